"""The Activity Analysis report of real store rows, in headless Chromium.

usage: activity_report_test.py ACTIVITY_REPORT_CHILD
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import page_driver as pd
from page_driver import history_row, wait_for

CHILD = None

ROWS = [
    # Newest first in the store: by connection time.
    history_row('h-failed', '234567891', connectedAt='2026-02-03T09:00:00Z', disconnectedAt='2026-02-03T09:10:00Z',
                durationSeconds=600, status='failed', comment='@cmd', accountName='-Bob'),
    history_row('h-active', '123456789', connectedAt='2026-02-02T09:00:00Z', disconnectedAt=None,
                durationSeconds=None, status='active', direction='INCOMING', comment=''),
    history_row('h-61', '234567891', connectedAt='2026-01-05T09:00:00Z', disconnectedAt='2026-01-05T09:01:01Z',
                durationSeconds=61, comment='=1+1'),
    history_row('h-60', '234567891', connectedAt='2025-12-31T09:00:00Z', disconnectedAt='2025-12-31T09:01:00Z',
                durationSeconds=60, comment='</script><b>x "quoted"'),
]


def expected_csv(rows, names):
    def guard(v):
        return "'" + v if v[:1] in ('=', '+', '-', '@', '\t', '\r') else v

    def field(v):
        return '"' + ('' if v is None else str(v)).replace('"', '""') + '"'

    lines = [['Connected', 'Disconnected', 'Client', 'Remote ID', 'Account name', 'Account email', 'Role', 'Status',
              'Duration seconds', 'Work done']]
    for r in rows:
        shown = r['deviceId'][:3] + '-' + r['deviceId'][3:6] + '-' + r['deviceId'][6:]
        lines.append([r['connectedAt'], r['disconnectedAt'], guard(names.get(r['deviceId'], 'Device ' + shown)), shown,
                      guard(r['accountName']), guard(r['accountEmail']), r['direction'].title(), r['status'].title(),
                      r['durationSeconds'], guard(r['comment'])])
    return '\r\n'.join(','.join(field(v) for v in line) for line in lines).encode()


class Report(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.TemporaryDirectory()
        cls.downloads = tempfile.TemporaryDirectory()
        doc = {'devices': [{'id': '234567891', 'name': 'Desk'}], 'history': ROWS}
        out = subprocess.run([CHILD, cls.data.name, ' Ann Admin ', 'Ann@Example.TEST'], input=json.dumps(doc),
                             capture_output=True, text=True, check=True)
        cls.path = out.stdout.strip()
        cls.drv = pd.browser(download_dir=cls.downloads.name)

    @classmethod
    def tearDownClass(cls):
        cls.drv.quit()
        cls.data.cleanup()
        cls.downloads.cleanup()

    def setUp(self):
        self.drv.get('about:blank')
        self.drv.get('file://' + self.path)

    def tearDown(self):
        self.assertEqual(pd.csp_violations(self.drv), [])

    def js(self, script, *args):
        return self.drv.execute_script(script, *args)

    def text(self, element_id):
        return self.js('return document.getElementById(arguments[0]).textContent', element_id)

    def choose(self, element_id, value):
        self.js("var e = document.getElementById(arguments[0]); e.value = arguments[1];"
                "e.dispatchEvent(new Event('change'));", element_id, value)

    def test_analysis_page(self):
        self.assertEqual(self.drv.title, 'Zelvan Loomview — Activity Analysis')
        self.assertEqual(oct(os.stat(self.path).st_mode & 0o777), '0o600')
        # The comment is text: no element came out of it.
        self.assertEqual(self.js("return document.querySelectorAll('b').length"), 0)
        self.assertEqual(self.text('sessionCount'), '4')
        self.assertEqual(self.text('clientCount'), '2')
        self.assertEqual(self.text('accessorCount'), '1')
        self.assertEqual(self.text('totalTime'), '0.2 h')
        clients = self.js("return Array.from(document.querySelectorAll('#clientsTable tr'))"
                          ".map(r => Array.from(r.cells).map(c => c.textContent))")
        self.assertEqual(clients, [['Desk', '234-567-891', '3', '0.2'], ['Device 123-456-789', '123-456-789', '1', '0']])
        usage = self.js("return Array.from(document.querySelectorAll('#usageChart .bar-row span:first-child'))"
                        ".map(e => e.textContent)")
        self.assertEqual(usage, ['2025-12', '2026-01', '2026-02'])
        self.choose('periodFilter', 'year')
        usage = self.js("return Array.from(document.querySelectorAll('#usageChart .bar-row span:first-child'))"
                        ".map(e => e.textContent)")
        self.assertEqual(usage, ['2025', '2026'])
        self.choose('statusFilter', 'Completed')
        self.assertEqual(self.text('sessionCount'), '2')
        self.choose('roleFilter', 'Incoming')
        self.assertEqual(self.text('sessionCount'), '0')
        self.assertEqual(self.text('usageChart'), 'No matching connection history')
        self.assertEqual(self.text('clientsTable'), 'No matching data')
        self.assertEqual(self.text('accessorsTable'), 'No matching data')
        self.js("document.getElementById('resetFilters').click()")
        self.assertEqual(self.text('sessionCount'), '4')
        self.choose('fromDate', '2026-01-05')
        self.choose('toDate', '2026-02-02')
        self.assertEqual(self.text('sessionCount'), '2')

    def test_csv_download_matches(self):
        self.js("document.getElementById('exportCsv').click()")
        target = os.path.join(self.downloads.name, 'loomview-analysis.csv')
        wait_for(lambda: os.path.exists(target) and os.path.getsize(target) > 0, what='CSV download')
        with open(target, 'rb') as f:
            got = f.read()
        self.assertEqual(got, expected_csv(ROWS, {'234567891': 'Desk'}))
        self.assertIn(b'"\'=1+1"', got)

    def test_history_page_and_service_report(self):
        self.js("document.getElementById('menuButton').click()")
        self.js("document.getElementById('navHistory').click()")
        items = self.js("return Array.from(document.querySelectorAll('#deviceList .device-item'))"
                        ".map(e => [e.dataset.deviceId, e.querySelector('.eligibility').textContent])")
        # Sorted by name: "Desk" before "Device 123-456-789"; only the 61 s session is reportable.
        self.assertEqual(items, [['234-567-891', '1 reportable activities · 0.02 h'],
                                 ['123-456-789', '0 reportable activities · 0 h']])
        self.js("document.querySelector('#deviceList .device-item[data-device-id=\"123-456-789\"] button').click()")
        self.assertEqual(self.text('activityList'), 'No successful connection longer than one minute')
        self.js("document.querySelector('#deviceList .device-item[data-device-id=\"234-567-891\"] button').click()")
        self.assertEqual(self.js("return document.querySelectorAll('#activityList .activity').length"), 1)
        self.assertIn('=1+1', self.text('activityList'))
        self.assertFalse(self.js("return document.getElementById('printSelected').disabled === false"))
        self.js("document.getElementById('selectAll').click()")
        self.assertEqual(self.text('selectionCount'), '1 selected')
        # Printing is a dialog the test cannot answer: the service report is filled, then print is skipped.
        self.js("window.print = function () {}; document.getElementById('printSelected').click()")
        self.assertEqual(self.text('serviceTotal'), '00:01:01')
        self.assertEqual(self.text('servicePrintedBy'), 'Printed by: Ann Admin <ann@example.test>')
        self.assertEqual(self.drv.title, 'Desk — Service report')


if __name__ == '__main__':
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    if not pd.have_browser():
        print('chromium or chromedriver missing')
        sys.exit(77)
    CHILD = sys.argv.pop(1)
    unittest.main(verbosity=2)

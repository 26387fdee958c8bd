"""Screenshots of the launcher page and the report for docs/: welcome, dashboard, incoming
dialog, settings, report.

usage: screenshots.py UI_SERVER_CHILD ACTIVITY_REPORT_CHILD OUT_DIR
"""

import json
import os
import subprocess
import sys
import tempfile

import page_driver as pd
from page_driver import base_state, device, history_row


def main():
    server_child, report_child, out = sys.argv[1:4]
    devices = [device('234567891', 'Front desk', lastConnectedAt='2026-02-03T09:10:00Z',
                      lastSessionDurationSeconds=1840, latestComment='Printer driver updated'),
               device('345678912', 'Warehouse laptop', lastConnectedAt='2026-01-28T14:02:00Z',
                      lastSessionDurationSeconds=610, latestComment='VPN profile fixed'),
               device('456789123', 'Lab workstation')]
    dashboard = base_state(identity='111-222-333', devices=devices, onlineDevices=['234567891'],
                           accountName='Ann Admin', accountEmail='ann@example.test',
                           registeredDevices=[{'id': '111222333', 'name': 'Support PC', 'registeredAt': None,
                                               'online': True}],
                           accessIds=['234-567-891'])
    server = pd.UiServer(server_child)
    drv = pd.browser()
    try:
        page = pd.Page(drv, server.url)
        page.draw(base_state(authenticated=False, identity=''))
        drv.save_screenshot(os.path.join(out, 'page-welcome.png'))
        page.draw(dashboard)
        drv.save_screenshot(os.path.join(out, 'page-dashboard.png'))
        page.draw(dict(dashboard, incoming={'sessionId': 's-1', 'sourceId': '987654321', 'sourceName': 'Bob Builder',
                                            'sourceEmail': 'bob@example.test'}))
        drv.save_screenshot(os.path.join(out, 'page-incoming.png'))
        page.js("document.getElementById('incomingAccept').click()")
        page.draw(dashboard)
        page.click('settingsButton')
        drv.save_screenshot(os.path.join(out, 'page-settings.png'))
    finally:
        drv.quit()
        server.stop()

    with tempfile.TemporaryDirectory() as data:
        rows = [history_row('h-%d' % i, d, connectedAt='2026-0%d-1%dT09:00:00Z' % (1 + i % 3, i % 10),
                            durationSeconds=300 + 700 * i, comment='Work item %d' % i,
                            direction='INCOMING' if i % 2 else 'OUTGOING')
                for i, d in enumerate(['234567891', '345678912', '234567891', '456789123', '234567891', '345678912'])]
        rows.sort(key=lambda r: r['connectedAt'], reverse=True)
        doc = {'devices': [{'id': d['deviceId'], 'name': d['displayName']} for d in devices], 'history': rows}
        path = subprocess.run([report_child, data, 'Ann Admin', 'ann@example.test'], input=json.dumps(doc),
                              capture_output=True, text=True, check=True).stdout.strip()
        drv = pd.browser()
        try:
            drv.set_window_size(1280, 1000)
            drv.get('file://' + path)
            drv.save_screenshot(os.path.join(out, 'report.png'))
        finally:
            drv.quit()


if __name__ == '__main__':
    main()

"""Two real launchers and the signaling double over TLS, each driven through its page in headless
Chromium: sign-in, a saved device, settings that survive a reload, a session from A that B accepts
in its dialog, the work-done note, and the report that "Connection analysis" writes.

usage: launcher_flow_test.py LOOMVIEW SIGNALING_DOUBLE MAKE_TEST_CA
"""

import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request

import page_driver as pd
from page_driver import wait_for

LOOMVIEW = SIGNALING_DOUBLE = MAKE_TEST_CA = None
XSS_NAME = '<img src=x onerror="window.__pwned=1">'
WORK_DONE = 'Updated the printer driver </script><b>x'


class Launcher:
    def __init__(self, root, name, origin, ca):
        self.dir = os.path.join(root, name)
        self.tools = os.path.join(root, name + '-bin')
        self.opened = os.path.join(root, name + '-opened')
        os.makedirs(self.tools)
        opener = os.path.join(self.tools, 'xdg-open')
        with open(opener, 'w') as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$1" >> "' + self.opened + '"\n')
        os.chmod(opener, 0o700)
        env = dict(os.environ, LOOMVIEW_SIGNALING_URL=origin, SSL_CERT_FILE=ca,
                   PATH=self.tools + ':' + os.environ.get('PATH', '/usr/bin:/bin'), COMPUTERNAME=name,
                   HOSTNAME=name, XDG_RUNTIME_DIR=os.path.join(root, name + '-run'))
        os.mkdir(env['XDG_RUNTIME_DIR'], 0o700)
        env.pop('WAYLAND_DISPLAY', None)
        self.drv = None
        self.proc = subprocess.Popen([LOOMVIEW, '--data-dir', self.dir, 'launcher'], stdout=subprocess.PIPE,
                                     text=True, env=env)
        try:
            # On a desktop the launcher hands the opener its private redirect file, as it would a browser.
            page_file = wait_for(lambda: self.opened_paths()[:1], timeout=30, what='launcher ' + name + ' opener')[0]
            self.drv = pd.browser()
            self.drv.get('file://' + page_file)
            # The redirect file itself may still be the document: it has no loading layer.
            wait_for(lambda: self.js("var e = document.getElementById('loading'); return !!e && e.hidden"),
                     what=name + ' page')
        except BaseException:
            self.stop()
            raise

    def js(self, script, *args):
        return self.drv.execute_script(script, *args)

    def text(self, element_id):
        return self.js('return document.getElementById(arguments[0]).textContent', element_id)

    def shown(self, element_id):
        return self.js('var e = document.getElementById(arguments[0]); return !!e && !e.hidden && '
                       'e.getClientRects().length > 0', element_id)

    def type(self, element_id, text):
        e = self.drv.find_element('id', element_id)
        e.clear()
        e.send_keys(text)

    def click(self, element_id):
        self.drv.find_element('id', element_id).click()

    def opened_paths(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return [line.rstrip('\n') for line in f]

    def stop(self):
        try:
            if self.drv is not None:
                self.drv.quit()
        finally:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc.stdout.close()


class Flow(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # Class clean-ups run even when this fails part-way: a child left running would keep the
        # test's output open, and ctest would wait for it to its time-out.
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        ca_dir = os.path.join(cls.tmp.name, 'ca')
        subprocess.run([MAKE_TEST_CA, ca_dir], check=True)
        cls.ca = os.path.join(ca_dir, 'ca.pem')
        cls.double = subprocess.Popen([SIGNALING_DOUBLE, '--port', '0', '--tls', os.path.join(ca_dir, 'server.pem'),
                                       os.path.join(ca_dir, 'server.key')], stdout=subprocess.PIPE, text=True)
        cls.addClassCleanup(cls.stop_double)
        line = cls.double.stdout.readline().strip()
        cls.origin = line.rsplit(' ', 1)[-1]
        if not cls.origin.startswith('https://127.0.0.1:'):
            raise AssertionError('no double: ' + repr(line))
        cls.tls = ssl.create_default_context(cafile=cls.ca)
        cls.a = Launcher(cls.tmp.name, 'alpha', cls.origin, cls.ca)
        cls.addClassCleanup(cls.a.stop)
        cls.b = Launcher(cls.tmp.name, 'bravo', cls.origin, cls.ca)
        cls.addClassCleanup(cls.b.stop)

    @classmethod
    def stop_double(cls):
        cls.double.send_signal(signal.SIGTERM)
        cls.double.wait(timeout=30)
        cls.double.stdout.close()

    def otp(self, email):
        url = self.origin + '/__double/otp?email=' + urllib.parse.quote(email)
        with urllib.request.urlopen(url, context=self.tls, timeout=10) as r:
            return json.loads(r.read())['otp']

    def sign_in(self, launcher, name, email):
        launcher.click('welcomeSignIn')
        launcher.type('signInName', name)
        launcher.type('signInEmail', email)
        launcher.click('sendOtp')
        wait_for(lambda: launcher.js("return document.getElementById('sendOtp').disabled === false"),
                 what='code sent')
        launcher.type('signInCode', wait_for(lambda: self._try_otp(email), what='the code'))
        launcher.click('verifyOtp')
        return wait_for(lambda: launcher.shown('dashboard') and
                        launcher.js("var t = document.getElementById('yourId').textContent;"
                                    "return /^\\d{3}-\\d{3}-\\d{3}$/.test(t) ? t : null"), what=name + ' signed in')

    def _try_otp(self, email):
        try:
            return self.otp(email)
        except Exception:
            return None

    def test_flow(self):
        a, b = self.a, self.b
        self.sign_in(a, 'Alice Admin', 'alice@example.test')
        b_id = self.sign_in(b, 'Bob Host', 'bob@example.test')

        # A saves B under a name that is markup; it shows as text.
        a.click('addConnection')
        a.type('addName', XSS_NAME)
        a.type('addId', b_id)
        a.click('addSave')
        row = "document.querySelector('tr[data-device-id=\"" + b_id.replace('-', '') + "\"]')"
        wait_for(lambda: a.js('return ' + row + ' !== null'), what='saved row')
        self.assertEqual(a.js('return ' + row + ".querySelector('td.name').textContent"), XSS_NAME)
        self.assertIsNone(a.js('return window.__pwned === undefined ? null : window.__pwned'))

        # B's settings: saved, then read back after a reload.
        b.click('settingsButton')
        b.type('settingsPort', '9123')
        b.click('permClipboard')
        b.click('saveSettings')
        wait_for(lambda: b.text('liveStatus') == 'Access settings saved', what='settings saved')
        b.drv.refresh()
        wait_for(lambda: b.js("return document.getElementById('loading').hidden && "
                              "!document.getElementById('dashboard').hidden"), what='B reloaded')
        b.click('settingsButton')
        self.assertEqual(b.drv.find_element('id', 'settingsPort').get_attribute('value'), '9123')
        self.assertFalse(b.drv.find_element('id', 'permClipboard').is_selected())
        b.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")

        # A connects, B accepts in its dialog.
        a.js(row + ".querySelector('td.comment').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))")
        wait_for(lambda: b.shown('incomingDialog'), timeout=30, what='incoming dialog')
        self.assertEqual(b.text('incomingUser'), 'Alice Admin')
        b.click('incomingAccept')
        wait_for(lambda: b.text('liveStatus') == 'Connected / accessing', timeout=60,
                 what=lambda: 'B accessing (B shows %r, A %r)' % (b.text('liveStatus'), a.text('liveStatus')))

        # A disconnects and notes the work done.
        wait_for(lambda: a.js("var b = document.querySelector('#openSessionsList button');"
                              "return b && b.textContent === 'Disconnect' && !b.disabled"), timeout=60,
                 what=lambda: 'open session (A shows %r)' % a.text('liveStatus'))
        a.js("document.querySelector('#openSessionsList button').click()")
        wait_for(lambda: a.shown('workDoneDialog'), timeout=60, what='work-done dialog')
        a.type('workDoneText', WORK_DONE)
        a.click('workDoneSave')
        wait_for(lambda: a.js('return ' + row + ".querySelector('td.comment').textContent") == WORK_DONE,
                 timeout=30, what='comment saved')

        # "Connection analysis" writes the report and hands it to the desktop's opener.
        a.click('connectionAnalysis')
        report = wait_for(lambda: [p for p in a.opened_paths() if p.endswith('connection-analysis.html')],
                          timeout=30, what='report opened')[-1]
        self.assertEqual(report, os.path.join(a.dir, 'data', 'connection-analysis.html'))
        self.assertEqual(os.stat(report).st_mode & 0o777, 0o600)
        wait_for(lambda: a.text('liveStatus') == 'Connection analysis opened in your browser', what='status')
        a.drv.get('file://' + report)
        self.assertEqual(a.drv.title, 'Zelvan Loomview — Activity Analysis')
        self.assertEqual(a.js("return REPORT.printedByEmail"), 'alice@example.test')
        records = a.js('return REPORT.records')
        self.assertEqual([(r['deviceId'], r['deviceName'], r['direction'], r['workDone']) for r in records],
                         [(b_id, XSS_NAME, 'Outgoing', WORK_DONE)])
        self.assertEqual(a.js("return document.querySelector('#clientsTable td').textContent"), XSS_NAME)
        self.assertEqual(pd.csp_violations(a.drv), [])
        self.assertEqual(pd.csp_violations(b.drv), [])


if __name__ == '__main__':
    if len(sys.argv) < 4:
        print(__doc__)
        sys.exit(2)
    if not pd.have_browser() or not os.environ.get('DISPLAY'):
        print('chromium, chromedriver or an X display (for the viewer and the host) missing')
        sys.exit(77)
    LOOMVIEW, SIGNALING_DOUBLE, MAKE_TEST_CA = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)

"""The launcher page and its bridge in headless Chromium, served by the real UI server.

usage: launcher_page_test.py UI_SERVER_CHILD LOOMVIEW
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.webdriver.common.keys import Keys

import page_driver as pd
from page_driver import base_state, device, history_row, wait_for

UI_SERVER_CHILD = None
LOOMVIEW = None

CLOSED = ('The application is closed or this page has expired. Open Zelvan Loomview Legacy from its tray icon '
          'or applications menu.')
NEWER = 'A newer Zelvan Loomview page is open. Continue there, or reopen from the tray.'


def closed_text(drv):
    return drv.execute_script("var e = document.getElementById('browserBridgeClosedText');"
                              "return e ? e.textContent : null;")


class Controls(unittest.TestCase):
    """Each control posts exactly its JSON; bad input shows its text and posts nothing."""

    @classmethod
    def setUpClass(cls):
        cls.server = pd.UiServer(UI_SERVER_CHILD)
        cls.drv = pd.browser()

    @classmethod
    def tearDownClass(cls):
        cls.drv.quit()
        cls.server.stop()

    def setUp(self):
        self.page = pd.Page(self.drv, self.server.url)

    def tearDown(self):
        self.assertEqual(pd.csp_violations(self.drv), [])

    def desk_state(self, **changes):
        devices = [device('234567891', 'Desk', notes='n1', latestComment='fixed printer',
                          lastSessionDurationSeconds=3725),
                   device('345678912', '<img src=x onerror="window.__pwned=1">')]
        return base_state(devices=devices, onlineDevices=['234567891'], **changes)

    def test_table_of_controls(self):
        p = self.page
        state = self.desk_state(
            update={'available': True, 'required': False, 'critical': False, 'latest': '0.3.0', 'minimum': None,
                    'message': 'Faster', 'downloadUrl': None},
            activeSessions=[{'sessionId': 's-1', 'deviceId': '234567891', 'status': 'Waiting for approval'}],
            registeredDevices=[{'id': '111222333', 'name': 'This PC', 'registeredAt': None, 'online': True}],
            accessIds=['456-789-123'], history=[history_row('h-1', '234567891', comment='old note')])

        def open_row_menu(device_id, item):
            p.js("document.querySelector('tr[data-device-id=\"' + arguments[0] + '\"] .menu-button').click()",
                 device_id)
            p.click(item)

        def open_settings():
            p.click('settingsButton')

        def access_config():
            open_settings()
            p.type('settingsPort', '9100')
            p.click('settingsRecord')
            p.js("document.getElementById('settingsFps').value = '10';")
            p.js("document.querySelector('.auto-accept[data-id=\"234-567-891\"]').click()")
            p.click('permFiles')
            p.click('saveSettings')

        def history_comment():
            open_row_menu('234567891', 'menuHistory')
            self.assertEqual(p.posted(), ['{"action":"history","id":"234567891"}'])
            p.js("document.querySelector('#historyRows button').click()")
            p.type('historyComment', ' new note ')
            p.click('historyEditSave')
            self.assertEqual(p.js("return document.querySelector('#historyRows td:nth-child(8)').textContent"),
                             'new note')

        cases = [
            ('connect button', lambda: (p.type('remoteId', '123-456-789'), p.click('connectButton')),
             [{'action': 'connect', 'id': '123456789'}]),
            ('Enter in the box keeps digits and dashes',
             lambda: (p.type('remoteId', '9a87 654 321x'), p.el('remoteId').send_keys(Keys.ENTER)),
             [{'action': 'connect', 'id': '987654321'}]),
            ('copy own ID', lambda: p.click('copyYourId'), [{'action': 'copy_id', 'id': '111222333'}]),
            ('row copy', lambda: p.js("document.querySelector('tr[data-device-id=\"345678912\"] .icon-btn').click()"),
             [{'action': 'copy_id', 'id': '345678912'}]),
            ('row double-click', lambda: p.js(
                "document.querySelector('tr[data-device-id=\"345678912\"] td.comment')"
                ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))"),
             [{'action': 'connect', 'id': '345678912'}]),
            ('row menu connect', lambda: open_row_menu('345678912', 'menuConnect'),
             [{'action': 'connect', 'id': '345678912'}]),
            ('rename', lambda: (open_row_menu('234567891', 'menuRename'), p.type('renameName', '  Desk 2 '),
                                p.click('renameSave')),
             [{'action': 'edit', 'id': '234567891', 'name': 'Desk 2', 'notes': 'n1'}]),
            ('history comment', history_comment,
             [{'action': 'history_comment', 'id': '234567891', 'history_id': 'h-1', 'comment': ' new note '}]),
            ('delete after confirm', lambda: (open_row_menu('345678912', 'menuDelete'), p.click('confirmOk')),
             [{'action': 'delete', 'id': '345678912'}]),
            ('add', lambda: (p.click('addConnection'), p.type('addName', ' Lab '), p.type('addId', '456-789-123'),
                             p.click('addSave')),
             [{'action': 'save', 'id': '456789123', 'name': 'Lab'}]),
            ('cancel waiting session', lambda: p.js("document.querySelector('#openSessionsList button').click()"),
             [{'action': 'disconnect_session', 'session_id': 's-1'}]),
            ('download update', lambda: p.click('downloadUpdate'), [{'action': 'open_update'}]),
            ('analysis', lambda: p.click('connectionAnalysis'), [{'action': 'analytics'}]),
            ('choose folder', lambda: (open_settings(), p.click('chooseFolder')),
             [{'action': 'choose_recording_folder'}]),
            ('view recordings', lambda: (open_settings(), p.click('viewRecordings')), [{'action': 'view_recordings'}]),
            ('refresh registered', lambda: (open_settings(), p.click('refreshRegistered')),
             [{'action': 'registered_devices'}]),
            ('save settings', access_config,
             [{'action': 'access_config', 'id': 'ask', 'notes': '234-567-891\n456-789-123', 'enabled': True,
               'fps': 10, 'port': 9100, 'allow_input': True, 'allow_clipboard': True, 'allow_files': False,
               'lock_after_session': False}]),
            ('sign out here', lambda: (p.click('accountButton'), p.click('signOutHere')), [{'action': 'logout'}]),
            ('sign out everywhere', lambda: (p.click('accountButton'), p.click('signOutAll'), p.click('confirmOk')),
             [{'action': 'logout_all'}]),
        ]
        for name, drive, want in cases:
            with self.subTest(name):
                p.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));"
                     "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));")
                p.draw(state)
                p.posted()
                drive()
                got = p.posted()
                # Exact texts: member order is what the page writes.
                self.assertEqual(got, [json.dumps(w, separators=(',', ':')) for w in want])
        self.assertIsNone(p.js('return window.__pwned === undefined ? null : window.__pwned'))
        self.assertEqual(p.js("return document.querySelector('tr[data-device-id=\"345678912\"] td.name')"
                              ".textContent"), '<img src=x onerror="window.__pwned=1">')

    def test_bad_input_texts(self):
        p = self.page

        def toast():
            return p.text('pageToast') if p.shown('pageToast') else ''

        p.draw(self.desk_state())
        cases = [
            ('short ID', lambda: (p.type('remoteId', '12345'), p.click('connectButton')), toast,
             'Enter a valid 9-digit Remote ID'),
            ('leading zero', lambda: (p.type('remoteId', '012345678'), p.click('connectButton')), toast,
             'Enter a valid 9-digit Remote ID'),
            ('add without name', lambda: (p.click('addConnection'), p.type('addId', '456789123'), p.click('addSave')),
             lambda: p.text('addError'), 'Enter a connection name.'),
            ('add bad ID', lambda: (p.click('addConnection'), p.type('addName', 'X'), p.type('addId', '45678'),
                                    p.click('addSave')),
             lambda: p.text('addError'), 'Enter a valid 9-digit Remote ID.'),
            ('add saved ID', lambda: (p.click('addConnection'), p.type('addName', 'X'), p.type('addId', '234-567-891'),
                                      p.click('addSave')),
             lambda: p.text('addError'), 'This Remote ID is already in the Connection List.'),
            ('rename empty', lambda: (p.js("document.querySelector('tr[data-device-id=\"234567891\"] .menu-button')"
                                           ".click()"), p.click('menuRename'), p.type('renameName', '   '),
                                      p.click('renameSave')),
             lambda: p.text('renameError'), 'Enter a connection name.'),
            ('port out of range', lambda: (p.click('settingsButton'), p.type('settingsPort', '70000'),
                                           p.click('saveSettings')),
             lambda: p.text('settingsError'), 'Connection port must be between 1 and 65535.'),
        ]
        for name, drive, read, want in cases:
            with self.subTest(name):
                p.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
                p.draw(self.desk_state())
                drive()
                self.assertEqual(read(), want)
                self.assertEqual(p.posted(), [])

    def test_sign_in_dialog(self):
        p = self.page
        signed_out = base_state(authenticated=False, identity='', lastAccountName='Ann',
                                lastAccountEmail='ann@example.test', revision=5)
        p.draw(signed_out)
        self.assertTrue(p.shown('welcome'))
        self.assertEqual(p.text('accountName'), 'Sign in / Register')
        p.click('welcomeSignIn')
        self.assertEqual(p.el('signInName').get_attribute('value'), 'Ann')
        p.type('signInName', '   ')
        p.click('sendOtp')
        self.assertEqual(p.text('signInError'), 'Name and a valid email address are required.')
        p.type('signInName', ' Ann Admin ')
        p.type('signInEmail', ' Ann@Example.COM ')
        p.click('sendOtp')
        self.assertEqual(p.posted(), ['{"action":"request_otp","name":"Ann Admin","id":"ann@example.com"}'])
        # Waiting for the launcher: the button stays off until the revision moves.
        p.draw(signed_out)
        self.assertFalse(p.el('sendOtp').is_enabled())
        p.draw(dict(signed_out, revision=6, otpSent=True, status='Verification code sent'))
        self.assertTrue(p.el('sendOtp').is_enabled())
        self.assertEqual(p.text('signInStatus'), 'Verification code sent')
        p.type('signInCode', '12345')
        p.click('verifyOtp')
        self.assertEqual(p.text('signInError'), 'Enter the six-digit OTP sent to your email.')
        p.type('signInCode', '123456')
        p.click('verifyOtp')
        self.assertEqual(p.posted(), ['{"action":"verify_otp","id":"ann@example.com","comment":"123456"}'])
        p.click('signInCancel')
        self.assertEqual(p.posted(), ['{"action":"reset_otp"}'])
        # Signing in closes the dialog and shows the dashboard.
        p.click('accountButton')
        p.draw(base_state())
        self.assertFalse(p.shown('signInDialog'))
        self.assertTrue(p.shown('dashboard'))
        self.assertEqual(p.text('accountName'), 'Ann')

    def test_incoming_and_work_done_dialogs(self):
        p = self.page
        incoming = {'sessionId': 'sess-1', 'sourceId': '987654321', 'sourceName': '</dd><b>Eve</b>',
                    'sourceEmail': 'eve@example.test'}
        # Accepted automatically: no dialog.
        p.draw(base_state(incoming=incoming, automaticAccept=True))
        self.assertFalse(p.shown('incomingDialog'))
        p.draw(base_state())
        p.draw(base_state(incoming=incoming))
        self.assertTrue(p.shown('incomingDialog'))
        self.assertEqual(p.text('incomingUser'), '</dd><b>Eve</b>')
        self.assertEqual(p.text('incomingId'), '987-654-321')
        p.click('incomingAccept')
        self.assertEqual(p.posted(), ['{"action":"accept","id":"sess-1"}'])
        # Dismissed with Escape, the same request does not come back; a new one does.
        p.draw(base_state(incoming=dict(incoming, sessionId='sess-2')))
        p.el('incomingReject')
        p.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
        p.draw(base_state(incoming=dict(incoming, sessionId='sess-2')))
        self.assertFalse(p.shown('incomingDialog'))
        p.draw(base_state(incoming=dict(incoming, sessionId='sess-3')))
        p.click('incomingReject')
        self.assertEqual(p.posted(), ['{"action":"reject","id":"sess-3"}'])
        p.draw(base_state())

        devices = [device('234567891', 'Desk')]
        pending = [history_row('h-9', '234567891')]
        p.draw(base_state(devices=devices, pending=pending))
        self.assertTrue(p.shown('workDoneDialog'))
        self.assertEqual(p.text('workDoneSub'), 'Desk · Remote ID 234-567-891')
        p.type('workDoneText', 'Replaced the disk')
        p.click('workDoneSave')
        self.assertEqual(p.posted(), ['{"action":"comment","id":"234567891","history_id":"h-9",'
                                      '"comment":"Replaced the disk"}'])
        p.draw(base_state(pending=[history_row('h-10', '555666777')]))
        self.assertEqual(p.text('workDoneSub'), 'Remote computer · Remote ID 555-666-777')
        p.click('workDoneSkip')
        self.assertEqual(p.posted(), ['{"action":"skip","id":"555666777","history_id":"h-10"}'])

    def test_dashboard_rendering(self):
        p = self.page
        p.draw(base_state(status='The remote device is currently unavailable.', connectAttempt=3))
        self.assertEqual(p.text('liveStatus'), 'The remote device is currently unavailable.')
        # Typing hides it until the next attempt reports it again.
        p.type('remoteId', '1')
        self.assertEqual(p.text('liveStatus'), '')
        p.draw(base_state(status='The remote device is currently unavailable.', connectAttempt=3))
        self.assertEqual(p.text('liveStatus'), '')
        p.draw(base_state(status='The remote device is currently unavailable.', connectAttempt=4))
        self.assertEqual(p.text('liveStatus'), 'The remote device is currently unavailable.')
        p.draw(base_state(status='Connected / accessing', busy=True))
        self.assertIn('good', p.el('liveStatus').get_attribute('class'))
        self.assertFalse(p.el('connectButton').is_enabled())

        online = [device('234567891', 'Desk', lastSessionDurationSeconds=3725)]
        p.draw(base_state(devices=online, onlineDevices=['234567891'], accessMode='accept_all',
                          recordAutoSessions=True, recordingFps=5,
                          activeSessions=[{'sessionId': 's-1', 'deviceId': '234567891', 'status': 'Disconnecting'}]))
        row = "document.querySelector('tr[data-device-id=\"234567891\"]')"
        self.assertEqual(p.js('return ' + row + '.title'), 'Online · Double-click to connect')
        self.assertEqual(p.js('return ' + row + ".querySelector('img.presence').alt"), 'Online')
        self.assertEqual(p.js('return ' + row + ".querySelector('td:nth-child(4)').textContent"), '01:02:05')
        self.assertEqual(p.text('connectionCount'), '1 connection')
        self.assertEqual(p.text('openSessionsTitle'), 'Open sessions (1/4)')
        self.assertFalse(p.js("return document.querySelector('#openSessionsList button').disabled") is False)
        self.assertEqual(p.text('accessTitle'), 'Accept all requests')
        self.assertEqual(p.text('accessText'),
                         'Every incoming request is accepted automatically. Auto-session recording is on at 5 FPS.')
        # A later state changes the entry in place: a click that spans two polls still lands.
        p.js("window.__button = document.querySelector('#openSessionsList button')")
        p.draw(base_state(devices=online, activeSessions=[
            {'sessionId': 's-1', 'deviceId': '234567891', 'status': 'Connected'}]))
        self.assertTrue(p.js("return document.querySelector('#openSessionsList button') === window.__button"))
        self.assertEqual(p.js("return window.__button.textContent + '/' + window.__button.disabled"),
                         'Disconnect/false')
        # A session open to the device: it cannot be connected again.
        p.js(row + ".querySelector('.menu-button').click()")
        self.assertFalse(p.el('menuConnect').is_enabled())
        p.js("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
        self.assertFalse(p.shown('rowMenu'))
        p.draw(base_state())
        self.assertTrue(p.shown('connectionEmpty'))
        self.assertEqual(p.text('connectionEmpty'), 'No saved connections yet. Use + to add one.')
        # A required update makes the page inert and shows only the banner.
        p.draw(base_state(update={'available': True, 'required': True, 'critical': True, 'latest': '1.0',
                                  'minimum': '1.0', 'message': 'Security fix', 'downloadUrl': None},
                          apiStatus='Service unavailable: 503'))
        self.assertEqual(p.text('updateTitle'), 'Update required')
        self.assertTrue(p.js("return document.getElementById('dashboard').inert"))
        self.assertTrue(p.shown('serviceBanner'))


class Bridge(unittest.TestCase):
    """The bridge against the real server: token, tabs, expiry and the closed layer."""

    def setUp(self):
        self.server = pd.UiServer(UI_SERVER_CHILD)
        self.drv = pd.browser()

    def tearDown(self):
        try:
            self.assertEqual(pd.csp_violations(self.drv), [])
        finally:
            self.drv.quit()
            self.server.stop()

    def live(self):
        return pd.wait_for(lambda: self.drv.execute_script(
            "return document.getElementById('loading').hidden && document.title === 'Zelvan Loomview — Legacy'"),
            what='live page')

    def test_token_reload_and_fresh_tab(self):
        d = self.drv
        d.get(self.server.url)
        self.live()
        self.assertEqual(d.current_url, self.server.origin + '/')
        # The fragment is gone; a reload finds the token in the tab's storage.
        d.refresh()
        self.live()
        self.assertEqual(closed_text(d), None)
        # A fresh tab on "/" has no token: it stops at once.
        d.switch_to.new_window('tab')
        d.get(self.server.origin + '/')
        wait_for(lambda: closed_text(d), what='closed layer')
        self.assertEqual(closed_text(d), CLOSED)
        self.assertEqual(d.title, 'Zelvan Loomview — Closed')

    def test_newer_tab_wins(self):
        d = self.drv
        d.get(self.server.url)
        self.live()
        first = d.current_window_handle
        d.switch_to.new_window('tab')
        d.get(self.server.url)
        self.live()
        second = d.current_window_handle
        d.switch_to.window(first)
        wait_for(lambda: closed_text(d), what='newer-page text')
        self.assertEqual(closed_text(d), NEWER)
        # The later tab stays live.
        d.switch_to.window(second)
        self.assertIsNone(closed_text(d))
        self.assertEqual(d.title, 'Zelvan Loomview — Legacy')

    def test_altered_token_ends_in_the_closed_layer(self):
        d = self.drv
        altered = self.server.token[:-1] + ('0' if self.server.token[-1] != '0' else '1')
        d.get(self.server.origin + '/#' + altered)
        wait_for(lambda: closed_text(d), what='closed layer')
        self.assertEqual(closed_text(d), CLOSED)

    def test_refused_action_and_server_gone(self):
        d = self.drv
        d.get(self.server.url)
        self.live()
        # Signed out, the server refuses this action: a notice, and the page stays.
        d.execute_script("window.ipc.postMessage(JSON.stringify({action: 'analytics'}))")
        wait_for(lambda: d.execute_script(
            "var e = document.getElementById('browserBridgeStatus'); return e && !e.hidden && e.textContent"),
            what='notice')
        self.assertEqual(d.execute_script("return document.getElementById('browserBridgeStatus').textContent"),
                         'The application could not accept this action. Please retry.')
        self.assertEqual(closed_text(d), None)
        self.server.proc.kill()
        self.server.proc.wait()
        wait_for(lambda: closed_text(d), what='closed layer')
        self.assertEqual(closed_text(d), CLOSED)
        # Clicks no longer reach the page.
        self.assertEqual(d.execute_script(
            "var r = document.getElementById('browserBridgeClosed').getBoundingClientRect();"
            "return document.elementFromPoint(r.width / 2, r.height / 2).closest('#browserBridgeClosed') !== null"),
            True)


class RealLauncher(unittest.TestCase):
    """`loomview launcher` itself: its printed address and its redirect file lead to a live page."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data = os.path.join(self.tmp.name, 'data')
        self.drv = pd.browser()
        self.launcher = None

    def tearDown(self):
        try:
            self.assertEqual(pd.csp_violations(self.drv), [])
        finally:
            self.drv.quit()
            if self.launcher and self.launcher.poll() is None:
                self.launcher.kill()
                self.launcher.wait()
            if self.launcher:
                self.launcher.stdout.close()
            self.tmp.cleanup()

    def start(self, env_changes):
        env = dict(os.environ, LOOMVIEW_SIGNALING_URL='http://127.0.0.1:1')
        for k in ('DISPLAY', 'WAYLAND_DISPLAY'):
            env.pop(k, None)
        env.update(env_changes)
        self.launcher = subprocess.Popen([LOOMVIEW, '--data-dir', self.data, 'launcher'], stdout=subprocess.PIPE,
                                         text=True, env=env)

    def live(self):
        # The redirect file may still be the document: it has no loading layer.
        return wait_for(lambda: self.drv.execute_script(
            "var e = document.getElementById('loading'); "
            "return !!e && e.hidden && document.title === 'Zelvan Loomview — Legacy'"),
            what='live page')

    def test_printed_address_then_exit(self):
        self.start({})
        line = self.launcher.stdout.readline().strip()
        prefix = 'Zelvan Loomview is running. Open this address in a browser on this computer: '
        self.assertTrue(line.startswith(prefix), line)
        self.drv.get(line[len(prefix):])
        self.live()
        self.assertTrue(self.drv.execute_script("return !document.getElementById('welcome').hidden"))
        # Exit: the polling page ends in its closed layer.
        self.launcher.send_signal(signal.SIGTERM)
        self.assertEqual(self.launcher.wait(timeout=30), 0)
        wait_for(lambda: closed_text(self.drv), what='closed layer')
        self.assertEqual(closed_text(self.drv), CLOSED)

    def test_opened_through_the_redirect_file(self):
        runtime = os.path.join(self.tmp.name, 'run')
        os.mkdir(runtime, 0o700)
        tools = os.path.join(self.tmp.name, 'bin')
        os.mkdir(tools)
        record = os.path.join(self.tmp.name, 'opened')
        opener = os.path.join(tools, 'xdg-open')
        with open(opener, 'w') as f:
            f.write('#!/bin/sh\nprintf "%s" "$1" > "' + record + '.part" && mv "' + record + '.part" "' + record + '"\n')
        os.chmod(opener, 0o700)
        self.start({'DISPLAY': ':424242', 'XDG_RUNTIME_DIR': runtime,
                    'PATH': tools + ':' + os.environ.get('PATH', '/usr/bin:/bin')})
        wait_for(lambda: os.path.exists(record), what='the opener')
        with open(record) as f:
            page_file = f.read()
        self.assertEqual(os.path.dirname(page_file), os.path.join(runtime, 'loomview'))
        self.assertEqual(os.stat(page_file).st_mode & 0o777, 0o600)
        self.drv.get('file://' + page_file)
        self.live()
        self.assertTrue(self.drv.current_url.startswith('http://127.0.0.1:'))
        # Its first poll ends the file's use.
        wait_for(lambda: not os.path.exists(page_file), what='the redirect file removed')
        self.launcher.send_signal(signal.SIGINT)
        self.assertEqual(self.launcher.wait(timeout=30), 0)
        self.assertEqual(self.launcher.stdout.read(), '')


if __name__ == '__main__':
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    if not pd.have_browser():
        print('chromium or chromedriver missing')
        sys.exit(77)
    UI_SERVER_CHILD = sys.argv.pop(1)
    LOOMVIEW = sys.argv.pop(1)
    unittest.main(verbosity=2)

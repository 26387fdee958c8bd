"""Headless Chromium for the page tests: a browser, the UI server child and its page address."""

import json
import os
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'


def have_browser():
    return os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)


def browser(download_dir=None):
    options = webdriver.ChromeOptions()
    for a in ('--headless=new', '--disable-gpu', '--window-size=1280,900', '--no-first-run',
              '--disable-dev-shm-usage', '--lang=en-US'):
        options.add_argument(a)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    options.binary_location = CHROMIUM
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    drv = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    if download_dir:
        drv.execute_cdp_cmd('Browser.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': download_dir})
    return drv


def wait_for(check, timeout=20.0, what='condition'):
    """Polls check() until it gives a true value, which it returns; what (a text, or a function
    giving one at the time-out) names it in the failure."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError('timed out waiting for ' + (what() if callable(what) else what))
        time.sleep(0.05)


def csp_violations(drv):
    return [e for e in drv.get_log('browser') if 'Content Security Policy' in e.get('message', '')]


class UiServer:
    """tests/support/ui_server_child: the real server on the launcher back end of a fresh data
    directory (signed out; its signaling address a closed loopback port)."""

    def __init__(self, binary):
        self.dir = tempfile.TemporaryDirectory()
        env = dict(os.environ, LOOMVIEW_SIGNALING_URL='http://127.0.0.1:1')
        self.proc = subprocess.Popen([binary, self.dir.name], stdout=subprocess.PIPE, text=True, env=env)
        self.url = self.proc.stdout.readline().strip()
        if not self.url.startswith('http://127.0.0.1:'):
            raise AssertionError('no page address: ' + repr(self.url))
        self.origin, self.token = self.url.split('/#')

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.dir.cleanup()


# The page with its bridge cut off from later states, so that a test draws the states it builds;
# every posted message is recorded instead of sent.
FREEZE = """
window.__posted = [];
window.ipc.postMessage = function (text) { window.__posted.push(text); };
window.__draw = window.__loomviewUpdate;
window.__loomviewUpdate = function () {};
"""


def base_state(**changes):
    state = {
        'update': None, 'apiAddress': '', 'apiStatus': 'Online', 'hostStatus': '', 'hosting': False,
        'incoming': None, 'identity': '111-222-333', 'lastConnection': '',
        'devices': [], 'onlineDevices': [], 'history': [], 'status': 'Ready', 'pending': [], 'busy': False,
        'activeSessions': [], 'sessionLimit': 4, 'connectAttempt': 0, 'revision': 1, 'clipboardRevision': 0,
        'clipboardStatus': '', 'authenticated': True, 'accountName': 'Ann', 'accountEmail': 'ann@example.test',
        'registeredDevices': [], 'lastAccountName': '', 'lastAccountEmail': '', 'otpSent': False,
        'accessMode': 'ask', 'accessIds': [], 'automaticAccept': False, 'recordAutoSessions': False,
        'recordingFps': 2, 'recordingDirectory': '/home/ann/Videos', 'listenPort': 9000, 'allowInput': True,
        'allowClipboard': True, 'allowFiles': True, 'lockAfterSession': False,
    }
    state.update(changes)
    return state


def device(device_id, name, **changes):
    d = {'deviceId': device_id, 'displayName': name, 'notes': '', 'createdAt': '2026-01-01T00:00:00Z',
         'updatedAt': '2026-01-01T00:00:00Z', 'lastConnectedAt': None, 'lastDisconnectedAt': None,
         'lastSessionDurationSeconds': None, 'latestComment': '', 'totalConnectionCount': 0}
    d.update(changes)
    return d


def history_row(history_id, device_id, **changes):
    h = {'commentPending': False, 'historyId': history_id, 'deviceId': device_id, 'accountName': 'Bob',
         'accountEmail': 'bob@example.test', 'connectedAt': '2026-01-02T10:00:00Z',
         'disconnectedAt': '2026-01-02T10:05:00Z', 'durationSeconds': 300, 'comment': '',
         'direction': 'OUTGOING', 'status': 'completed', 'disconnectReason': ''}
    h.update(changes)
    return h


class Page:
    """One frozen page: draw(state), then drive controls and read what was posted."""

    def __init__(self, drv, url):
        self.drv = drv
        # A new document each time: a fragment-only change would keep the last one.
        drv.get('about:blank')
        drv.get(url)
        wait_for(lambda: drv.execute_script("return document.getElementById('loading').hidden"), what='first state')
        drv.execute_script(FREEZE)

    def draw(self, state):
        self.drv.execute_script('window.__draw(arguments[0]);', json.loads(json.dumps(state)))

    def js(self, script, *args):
        return self.drv.execute_script(script, *args)

    def el(self, element_id):
        return self.drv.find_element('id', element_id)

    def click(self, element_id):
        self.el(element_id).click()

    def type(self, element_id, text, clear=True):
        e = self.el(element_id)
        if clear:
            e.clear()
        e.send_keys(text)

    def text(self, element_id):
        return self.js('return document.getElementById(arguments[0]).textContent', element_id)

    def shown(self, element_id):
        return self.js('var e = document.getElementById(arguments[0]); return !!e && !e.hidden && '
                       'e.getClientRects().length > 0', element_id)

    def posted(self):
        out = self.js('var p = window.__posted; window.__posted = []; return p;')
        return out

"""A real launcher's page in headless Chromium while 200 silent sockets, each connecting again as
soon as it is closed, hold the places of the launcher's UI server for 20 s: the page's own /state
polls (on the connection Chromium keeps) and those of a client that opens a new connection for
each are answered, and the page stays open.

usage: page_flood_test.py LOOMVIEW
"""

import asyncio
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import page_driver as pd

LOOMVIEW = None
SOCKETS = 200
SECONDS = 20


def flood(port, sockets, seconds, counts):
    """Sockets that say nothing; each connects again once the server has closed it."""

    async def silent(end):
        while time.monotonic() < end:
            try:
                reader, writer = await asyncio.open_connection('127.0.0.1', port)
            except OSError:
                await asyncio.sleep(0.01)
                continue
            counts['connects'] += 1
            try:
                while True:
                    left = end - time.monotonic()
                    if left <= 0 or not await asyncio.wait_for(reader.read(256), timeout=left):
                        break
            except (asyncio.TimeoutError, OSError):
                pass
            writer.close()

    async def run():
        end = time.monotonic() + seconds
        await asyncio.gather(*(silent(end) for _ in range(sockets)))

    asyncio.run(run())


def poll_fresh(port, token, seconds, results):
    """/state with the token on a new connection every 250 ms: (status, seconds) of each."""
    request = ('GET /state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n'
               'Connection: close\r\n\r\n' % (port, token)).encode()
    end = time.monotonic() + seconds
    time.sleep(1)  # the flood has taken every place by now
    while time.monotonic() + 1.5 < end:
        began = time.monotonic()
        reply = b''
        try:
            with socket.create_connection(('127.0.0.1', port), timeout=1) as s:
                s.sendall(request)
                while time.monotonic() - began < 1:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
        except OSError:
            pass
        status = int(reply.split(b' ', 2)[1]) if reply.startswith(b'HTTP/1.1 ') else 0
        results.append((status, time.monotonic() - began))
        time.sleep(0.25)


class PageUnderFlood(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        env = dict(os.environ, LOOMVIEW_SIGNALING_URL='http://127.0.0.1:1')
        for k in ('DISPLAY', 'WAYLAND_DISPLAY'):
            env.pop(k, None)
        self.launcher = subprocess.Popen([LOOMVIEW, '--data-dir', os.path.join(self.tmp.name, 'data'), 'launcher'],
                                         stdout=subprocess.PIPE, text=True, env=env)
        self.drv = pd.browser()

    def tearDown(self):
        self.drv.quit()
        if self.launcher.poll() is None:
            self.launcher.kill()
            self.launcher.wait()
        self.launcher.stdout.close()
        self.tmp.cleanup()

    def live(self):
        return self.drv.execute_script(
            "var e = document.getElementById('loading'); "
            "var c = document.getElementById('browserBridgeClosedText'); "
            "return !!e && e.hidden && !(c && c.textContent) && document.title === 'Zelvan Loomview — Legacy'")

    def test_polls_are_answered_while_silent_sockets_flood_the_server(self):
        line = self.launcher.stdout.readline().strip()
        prefix = 'Zelvan Loomview is running. Open this address in a browser on this computer: '
        self.assertTrue(line.startswith(prefix), line)
        url = line[len(prefix):]
        port = int(url.split('/#')[0].rsplit(':', 1)[1])
        d = self.drv
        d.get(url)
        pd.wait_for(self.live, what='live page')

        began = d.execute_script("performance.setResourceTimingBufferSize(100000); "
                                 "performance.clearResourceTimings(); return performance.now();")
        counts = {'connects': 0}
        fresh = []
        threads = [threading.Thread(target=flood, args=(port, SOCKETS, SECONDS, counts)),
                   threading.Thread(target=poll_fresh, args=(port, url.split('/#')[1], SECONDS, fresh))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ended = d.execute_script("return performance.now();")

        polls = d.execute_script(
            "return performance.getEntriesByType('resource')"
            ".filter(function (e) { return new URL(e.name).pathname === '/state'; })"
            ".map(function (e) { return [e.startTime, e.duration, e.responseStatus]; });")
        polls = [p for p in polls if began <= p[0] and p[0] + p[1] <= ended]
        answered = [p for p in polls if p[2] == 200 and p[1] <= 1000]
        fresh_answered = [f for f in fresh if f[0] == 200 and f[1] <= 1]
        print('page flood: flood_connects=%d polls=%d answered_within_1s=%d slowest=%.0f ms; '
              'new-connection polls=%d answered_within_1s=%d' % (
                  counts['connects'], len(polls), len(answered), max([p[1] for p in polls] or [0]), len(fresh),
                  len(fresh_answered)))
        # The page polls 250 ms after each answer: a stalled poll shows as too few of them.
        self.assertGreaterEqual(len(polls), 20)
        self.assertGreaterEqual(len(answered), 0.95 * len(polls), polls[:10])
        self.assertGreaterEqual(len(fresh), 20)
        self.assertGreaterEqual(len(fresh_answered), 0.95 * len(fresh), fresh[:10])
        self.assertTrue(self.live(), 'the page closed itself')
        self.assertGreater(counts['connects'], SOCKETS)  # places were taken over and the flood came back
        self.assertIsNone(self.launcher.poll())


if __name__ == '__main__':
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    if not pd.have_browser():
        print('chromium or chromedriver missing')
        sys.exit(77)
    LOOMVIEW = sys.argv.pop(1)
    unittest.main(verbosity=2)

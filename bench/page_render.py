#!/usr/bin/python3
"""Times the launcher page's drawing of a state with 1,000 saved devices in headless Chromium:
unchanged and all changed, beside a bare loop that sets the same cells' text. Each figure is the
median of the runs and includes the forced layout after it.

usage: bench/page_render.py [BUILD_DIR]   (default: build)
"""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support',
                                'launcher_page'))
import page_driver as pd  # noqa: E402

DEVICES = 1000
RUNS = 21

TIMING = """
const states = arguments[0], runs = arguments[1], out = {same: [], changed: [], bare: []};
const draw = window.__draw;
draw(states[0]);
document.body.offsetHeight;
for (let i = 0; i < runs; i++) {
  let t = performance.now(); draw(states[0]); document.body.offsetHeight; out.same.push(performance.now() - t);
}
for (let i = 0; i < runs; i++) {
  const s = states[1 + (i % 2)];
  let t = performance.now(); draw(s); document.body.offsetHeight; out.changed.push(performance.now() - t);
}
const rows = Array.from(document.querySelectorAll('#connectionRows tr'));
for (let i = 0; i < runs; i++) {
  const s = states[1 + (i % 2)];
  let t = performance.now();
  for (let r = 0; r < rows.length; r++) {
    const d = s.devices[r], cells = rows[r].cells;
    cells[0].lastChild.textContent = d.displayName;
    cells[1].textContent = d.deviceId.slice(0, 3) + '-' + d.deviceId.slice(3, 6) + '-' + d.deviceId.slice(6);
    cells[2].textContent = d.lastConnectedAt;
    cells[3].textContent = String(d.lastSessionDurationSeconds);
    cells[4].textContent = d.latestComment;
  }
  document.body.offsetHeight;
  out.bare.push(performance.now() - t);
}
return out;
"""


def state(variant):
    devices = [pd.device(str(100000000 + i * 7), 'Device %d %s' % (i, variant),
                         lastConnectedAt='2026-01-%02dT10:%02d:00Z' % (1 + i % 28, i % 60),
                         lastSessionDurationSeconds=60 + i + (7 if variant == 'b' else 0),
                         latestComment='Work %d %s' % (i, variant))
               for i in range(DEVICES)]
    return pd.base_state(devices=devices, onlineDevices=[d['deviceId'] for d in devices[::3]])


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else 'build'
    server = pd.UiServer(os.path.join(build, 'tests', 'ui_server_child'))
    drv = pd.browser()
    try:
        page = pd.Page(drv, server.url)
        times = page.js(TIMING, [state('a'), state('b'), state('c')], RUNS)
    finally:
        drv.quit()
        server.stop()
    same = statistics.median(times['same'])
    changed = statistics.median(times['changed'])
    bare = statistics.median(times['bare'])
    print('page_render devices=%d same_ms=%.2f changed_ms=%.2f bare_ms=%.2f' % (DEVICES, same, changed, bare))
    print('targets: same_ms < 16 (%s), changed_ms < 3 x bare_ms = %.2f (%s)' % (
        'met' if same < 16 else 'missed', 3 * bare, 'met' if changed < 3 * bare else 'missed'))


if __name__ == '__main__':
    main()

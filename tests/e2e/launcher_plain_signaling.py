#!/usr/bin/env python3
"""Two real launchers on the signaling double over plain http:// without its relay (--no-relay),
each driven through its page in headless Chromium. With neither a relay nor a direct route, the
session goes straight to Desk's listening port:

1. Laptop connects, Desk accepts, Laptop's viewer shows Desk's screen; Disconnect on Laptop's page
   ends it as the user's own end: both history rows read completed, and Laptop's status says the
   session ended.
2. A second session ends with SIGTERM to Laptop's launcher: its worker finds its input gone and
   closes the row as interrupted.

  launcher_plain_signaling.py --build-dir B     exit 0, 1, or 77 without Chromium or a display
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

SKIP = 77
SESSION_ENDED = "Session ended; you can save an optional Work Done comment"


def reserve_port():
    """A port nobody else is handed: bound with SO_REUSEADDR and never listening, so the host can
    still listen on it (it binds with SO_REUSEADDR too)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 0))
    return s


def set_listen_port(page, port):
    page.click("settingsButton")
    page.wait("the settings dialog", lambda: page.shown("settingsPort"))
    page.type_into("settingsPort", str(port))
    page.click("saveSettings")
    page.wait_status("Access settings saved")
    page.close_dialog()


def outgoing_rows(rig, launcher, device_id):
    """The launcher's history of the device as the command line reads it from its store."""
    out = subprocess.run([rig.loomview, "--data-dir", launcher.data_dir, "library", "history", device_id],
                         capture_output=True, text=True, timeout=30, env=rig.base_env())
    if out.returncode != 0:
        raise RuntimeError("library history failed: " + out.stderr)
    return [r for r in json.loads(out.stdout) if r["direction"] == "OUTGOING"]


def plain_sessions(flow):
    from product_rig import live_processes, say, wait_for
    from whole_product import check, wait_row
    rig = flow.rig
    reserved = reserve_port()
    try:
        set_listen_port(flow.desk_page, reserved.getsockname()[1])

        # 1. Straight to Desk's port, ended by Disconnect on the page.
        flow.connect_and_accept()
        window = flow.wait_viewer()
        share, what, _ = flow.wait_first_picture(window)
        flow.desk_page.wait_status("Connected / accessing")
        say("viewer shows Desk's screen: %.1f%% of samples equal (%s)" % (share * 100, what))
        check(": selected " not in rig.laptop.log_text(), "no route was selected: %r" % rig.laptop.log_text())
        flow.laptop_page.disconnect()
        status = flow.laptop_page.wait_status(SESSION_ENDED)
        flow.laptop_page.work_done("Disconnected from the page")
        laptop = wait_row(flow.laptop_page, flow.desk_id, "Outgoing", "Completed", "Laptop's history of Desk")
        desk = wait_row(flow.desk_page, flow.laptop_id, "Incoming", "Completed", "Desk's history of Laptop")
        say("Disconnect: Laptop shows %r; rows Laptop %r, Desk %r" % (status, laptop, desk))
        wait_for("Desk's host worker to end", lambda: not rig.desk.workers("host-worker"), 60)
        flow.desk_page.wait("Connect to be enabled", lambda: flow.desk_page.el("connectButton").is_enabled(), 60)

        # 2. The same, ended by SIGTERM to Laptop's launcher alone.
        flow.connect_and_accept()
        flow.wait_first_picture(flow.wait_viewer())
        flow.desk_page.wait_status("Connected / accessing")
        worker = rig.laptop.workers("session-worker")[0]
        os.kill(rig.laptop.child.pid, signal.SIGTERM)
        wait_for("Laptop's session worker to end",
                 lambda: all(pid != worker for pid, _ppid, _group, _argv in live_processes()), 60)
        rows = outgoing_rows(rig, rig.laptop, flow.desk_id)
        newest = max(rows, key=lambda r: r["connectedAt"])
        check(len(rows) == 2 and (newest["status"], newest["disconnectReason"]) == ("interrupted", "session_interrupted"),
              "the second session's row reads interrupted: %r" % rows)
        say("SIGTERM of Laptop's launcher: its row reads %s / %s" % (newest["status"], newest["disconnectReason"]))
    finally:
        reserved.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default=os.environ.get("LOOMVIEW_BUILD_DIR", "build"))
    args = p.parse_args()
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("skipped: python3-selenium is missing")
        return SKIP
    from page_driver import chromium_binary
    from product_rig import Rig, RigError, say
    from whole_product import run_in_rig
    try:
        chromium_binary()
    except RigError as e:
        print("skipped: %s" % e)
        return SKIP
    rig = Rig(args.build_dir, route="plain", plain_http=True)
    rig.double_args = ["--no-relay"]

    def body(flow):
        plain_sessions(flow)
        say("launcher_plain_signaling: passed")
    try:
        return 0 if run_in_rig(rig, body) else 1
    except Exception:
        traceback.print_exc()
        return 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Faults of the whole product, each ending with both launchers usable again and nothing lost.

  whole_product_faults.py --build-dir B [--form relay|direct|both] [--only NAME,...]

Relay form (LOOMVIEW_DIRECT_TCP=false): kill -9 of Laptop's session worker, kill -9 of Desk's
launcher during a copy, the relay cutting the session during its TLS set-up and once frames flow.
Direct form (two network namespaces, needs root; skipped with a message without): kill -9 of the
signaling double while a direct session runs, and the double started again on the same port.
"""

import argparse
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from product_rig import Netns, Rig, live_processes, say, wait_for  # noqa: E402
from whole_product import (ClipboardOwner, FileWindow, check, clipboard_text,  # noqa: E402
                           newest_row, run_in_rig, wait_row)

SKIP = 77
# What Laptop's page shows when the relay cuts the session.
CLOSED_DURING_TLS = "Connection closed during the TLS handshake"
REMOTE_CLOSED = "Remote connection closed or was interrupted"


def double_control(rig, path, body):
    import json
    import ssl
    import urllib.request
    context = ssl.create_default_context(cafile=rig.ca_file)
    request = urllib.request.Request("https://127.0.0.1:%d%s" % (rig.double_port, path), data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(request, context=context, timeout=10) as answer:
        return json.loads(answer.read() or b"{}")


def restart_launcher(flow, launcher):
    """Stops one launcher (what is left of it after a kill) and starts it again on the same data
    directory; its page is opened afresh, as the user would reopen it."""
    from page_driver import PageDriver
    rig = flow.rig
    page_attr = "desk_page" if launcher is rig.desk else "laptop_page"
    getattr(flow, page_attr).close()
    launcher.stop()
    launcher.start()
    page = PageDriver(rig, launcher.name + str(launcher.starts), launcher.page_url,
                      netns=rig.netns if launcher is rig.laptop else None)
    page.wait("the dashboard after the restart", lambda: page.shown("dashboard"))
    setattr(flow, page_attr, page)
    return page


def session_over(flow, comment):
    """Waits for Laptop's session to leave the page and Desk's host worker to end; saves the
    work-done comment when the page asks for one. Gives Laptop's status line."""
    flow.laptop_page.wait("Laptop's session to end", lambda: not flow.laptop_page.open_sessions(), 60)
    status = flow.laptop_page.status()
    if flow.laptop_page.shown("workDoneDialog"):
        flow.laptop_page.work_done(comment)
    wait_for("Desk's host worker to end", lambda: not flow.rig.desk.workers("host-worker"), 60)
    return status


def usable_again(flow, fault):
    """A fresh session from Laptop to Desk shows Desk's screen and ends cleanly; its work-done
    comment names the fault, which tells its history row from the others."""
    flow.connect_and_accept()
    flow.session_up()
    flow.laptop_page.disconnect()
    flow.after_fault = "after " + fault.__name__
    flow.laptop_page.work_done(flow.after_fault)
    wait_for("Desk's host worker to end", lambda: not flow.rig.desk.workers("host-worker"), 60)
    flow.desk_page.wait("Connect to be enabled", lambda: flow.desk_page.el("connectButton").is_enabled(), 60)


def fault_session_worker_killed(flow):
    rig = flow.rig
    flow.connect_and_accept()
    flow.session_up()
    worker = rig.laptop.workers("session-worker")[0]
    os.kill(worker, signal.SIGKILL)
    wait_for("Desk's host worker to end", lambda: not rig.desk.workers("host-worker"), 60)
    # The host's status keeps its last word: "Host ready" with hosting over (Connect usable again).
    status = flow.desk_page.wait_status("Host ready", timeout=60)
    flow.desk_page.wait("Connect to be enabled", lambda: flow.desk_page.el("connectButton").is_enabled(), 60)
    say("kill -9 of Laptop's session worker: Desk's host worker ended, Desk shows %r; Laptop shows %r"
        % (status, flow.laptop_page.status()))
    flow.laptop_page.wait("the open session to go", lambda: not flow.laptop_page.open_sessions(), 60)
    if flow.laptop_page.shown("workDoneDialog"):
        flow.laptop_page.work_done("worker killed")
    restart_launcher(flow, rig.laptop)
    row = wait_row(flow.laptop_page, flow.desk_id, "Outgoing", "Interrupted", "the killed session's row")
    say("  after Laptop's next start its row reads %r" % row[6])
    usable_again(flow, fault_session_worker_killed)


def fault_desk_launcher_killed_during_copy(flow):
    rig = flow.rig
    flow.connect_and_accept()
    viewer = flow.session_up()
    outbound = os.path.join(rig.laptop.home, "kill-out")
    at_desk = os.path.join(rig.desk.home, "kill-in")
    os.makedirs(outbound)
    os.makedirs(at_desk)
    with open(os.path.join(outbound, "large.bin"), "wb") as f:
        for _ in range(200):
            f.write(os.urandom(1 << 20))
    ft = FileWindow(rig, viewer)
    ft.go("local", outbound)
    ft.go("remote", at_desk)
    ft.copy_all("local")
    wait_for("a part file at Desk", lambda: [n for n in os.listdir(at_desk) if n != "large.bin"], 60, 0.05)
    group = rig.desk.child.pid
    rig.desk.kill9()
    # The orphaned host worker notices its closed pipe and ends by itself.
    wait_for("Desk's host worker to end", lambda: not group_members(group, "host-worker"), 60)
    final = os.path.join(at_desk, "large.bin")
    check(not os.path.exists(final), "no partial file under the final name (%d bytes there)" %
          (os.path.getsize(final) if os.path.exists(final) else 0))
    flow.laptop_page.wait("Laptop's session to end", lambda: not flow.laptop_page.open_sessions(), 60)
    if flow.laptop_page.shown("workDoneDialog"):
        flow.laptop_page.work_done("launcher killed")
    restart_launcher(flow, rig.desk)
    row = wait_row(flow.desk_page, flow.laptop_id, "Incoming", "Interrupted", "the killed session's row at Desk")
    say("kill -9 of Desk's launcher during a copy: nothing under the final name; after the next start "
        "Desk's row reads %r" % row[6])
    usable_again(flow, fault_desk_launcher_killed_during_copy)


def fault_relay_cuts_during_set_up(flow):
    """The relay passes the controller's first message (its TLS hello) and cuts both sides."""
    rig = flow.rig
    double_control(rig, "/__double/fault", {"path": "/api/connections/tunnel", "fault": "close-mid", "count": 2})
    flow.connect_and_accept()
    status = session_over(flow, "relay cut early")
    say("relay cut during the session's set-up: Laptop shows %r" % status)
    check(status == CLOSED_DURING_TLS, "Laptop's status reads %r, not %r" % (status, CLOSED_DURING_TLS))
    # No history row begins before the host has admitted the controller: the newest is still the
    # one before the fault (its comment tells it), or there is none.
    before = getattr(flow, "after_fault", None)
    if before is None:
        after = newest_row(flow.laptop_page, flow.desk_id, "Outgoing")
        check(after is None, "no row in Laptop's history: %r" % (after,))
    else:
        flow.laptop_page.wait("Laptop's newest row to be the one before the fault", lambda: (
            (newest_row(flow.laptop_page, flow.desk_id, "Outgoing") or [""] * 8)[7] == before), 60)
    double_control(rig, "/__double/fault", {"path": "/api/connections/tunnel", "fault": "none"})
    usable_again(flow, fault_relay_cuts_during_set_up)


def fault_relay_cuts_mid_stream(flow):
    rig = flow.rig
    flow.connect_and_accept()
    flow.session_up()
    cut = double_control(rig, "/__double/relay-cut", {})
    check(cut.get("cut") == 1, "the relay cut one running session: %r" % cut)
    status = session_over(flow, "relay cut")
    say("relay cut mid-stream: Laptop shows %r" % status)
    check(status == REMOTE_CLOSED, "Laptop's status reads %r, not %r" % (status, REMOTE_CLOSED))
    row = wait_row(flow.laptop_page, flow.desk_id, "Outgoing", "Failed", "Laptop's row of the cut session")
    desk = newest_row(flow.desk_page, flow.laptop_id, "Incoming")
    say("  Laptop's row reads %r; Desk's %r" % (row[6], desk and desk[6]))
    usable_again(flow, fault_relay_cuts_mid_stream)


def fault_double_killed(flow):
    """kill -9 of the signaling double while a direct session runs; started again on its port."""
    rig = flow.rig
    flow.connect_and_accept()
    flow.session_up()
    session_worker = rig.laptop.workers("session-worker")
    host_worker = rig.desk.workers("host-worker")
    rig.double.kill9()
    for page in (flow.desk_page, flow.laptop_page):
        page.wait("%s's page to show the signaling error" % page.label, page.service_banner, 120)
    # The session goes on without the double: text still crosses, the same workers still run.
    during = "during the outage %d" % os.getpid()
    ClipboardOwner(rig, rig.laptop.display.name, during, "outage")
    wait_for("Laptop's clipboard text on Desk", lambda: clipboard_text(rig, rig.desk.display.name) == during, 30)
    check(rig.laptop.workers("session-worker") == session_worker and rig.desk.workers("host-worker") == host_worker,
          "the session's workers lived through the outage")
    say("kill -9 of the double: both pages show the signaling error; the direct session goes on")
    rig.restart_double()
    for page in (flow.desk_page, flow.laptop_page):
        page.wait("%s's page to recover" % page.label, lambda p=page: not p.service_banner(), 90)
    say("  the double is back: both pages recovered")
    flow.disconnect_and_comment()
    flow.histories("Completed", "Completed")
    flow.desk_sees_comment()
    usable_again(flow, fault_double_killed)


def group_members(pgid, word):
    """Live processes of the process group whose command line holds `word`."""
    return [pid for pid, _ppid, group, argv in live_processes() if group == pgid and word in " ".join(argv)]


RELAY_FAULTS = [fault_session_worker_killed, fault_desk_launcher_killed_during_copy, fault_relay_cuts_during_set_up,
                fault_relay_cuts_mid_stream]
DIRECT_FAULTS = [fault_double_killed]


def run_faults(build_dir, route, faults):
    rig = Rig(build_dir, route=route)
    # The double keeps its accounts, devices and sessions across its own kill.
    rig.double_args = ["--state", os.path.join(rig.tmp, "double-state.json")]

    def body(flow):
        for fault in faults:
            say("-- %s (%s)" % (fault.__name__, route))
            fault(flow)
    return run_in_rig(rig, body)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default=os.environ.get("LOOMVIEW_BUILD_DIR", "build"))
    p.add_argument("--only", default="", help="comma-separated fault function names")
    p.add_argument("--form", choices=("relay", "direct", "both"), default="both")
    args = p.parse_args()
    only = [n for n in args.only.split(",") if n]

    def chosen(faults):
        return [f for f in faults if not only or f.__name__ in only]
    ok = True
    if args.form == "direct":
        RELAY_FAULTS.clear()
    if args.form == "relay":
        DIRECT_FAULTS.clear()
    if chosen(RELAY_FAULTS):
        ok = run_faults(args.build_dir, "relay", chosen(RELAY_FAULTS)) and ok
    if chosen(DIRECT_FAULTS):
        if Netns.available():
            ok = run_faults(args.build_dir, "direct", chosen(DIRECT_FAULTS)) and ok
        else:
            say("skipped: kill -9 of the double needs the direct form, whose two network namespaces need root, "
                "unshare, nsenter and ip")
    say("whole_product faults: %s" % ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

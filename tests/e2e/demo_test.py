#!/usr/bin/python3
"""scripts/demo as a user runs it, driven from outside: its printed pages in headless Chromium
(sign in with the printed code, connect, accept), then Ctrl+C.

  demo_test.py --source-dir S --build-dir B --form display     a private X server with openbox
                                                               stands for the user's display
  demo_test.py --source-dir S --build-dir B --form no-display  no DISPLAY; the printed
                                                               screenshot commands are run

The user's desktop has no browser that xdg-open could start, so the demo must say so for both pages.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from product_rig import (DESK_COLOUR, Display, RigError, listeners_of, live_processes, say,  # noqa: E402
                         wait_for)
from whole_product import DESK_COLOURS, Flow, find_window, picture_rect  # noqa: E402

USER_COLOUR = "#6d4c41"
# The viewer is titled with the saved device's name and its Remote ID.
VIEWER_TITLE = r"^Desk \([0-9-]+\)$"

# xdg-open on a desktop without a browser: "a required tool could not be found".
NO_BROWSER = "#!/bin/sh\nexit 3\n"


class Harness:
    """What the page drivers and the user's display need of a rig: a folder, logs, children."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="loomview-demo-test-")
        self.logs = os.path.join(self.tmp, "logs")
        os.makedirs(self.logs)
        self.children = []
        self.netns = None
        self.otp = None

    def base_env(self):
        env = dict(os.environ)
        for key in ("LOOMVIEW_DIRECT_TCP", "LOOMVIEW_SIGNALING_URL", "BROWSER"):
            env.pop(key, None)
        return env

    def stop(self):
        for child in reversed(self.children):
            try:
                child.stop()
            except RigError as e:
                say("teardown: %s" % e)
        shutil.rmtree(self.tmp, ignore_errors=True)


class Demo:
    """scripts/demo in a session of its own, as a terminal would run it; its output collected."""

    def __init__(self, harness, source_dir, build_dir, user_display):
        # Short: the launchers' sockets live below it, and a socket path has at most 107 bytes.
        self.tmpdir = tempfile.mkdtemp(prefix="lv")
        tools = os.path.join(harness.tmp, "user-bin")
        os.makedirs(tools)
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write(NO_BROWSER)
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)
        env = harness.base_env()
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        if user_display:
            env["DISPLAY"] = user_display
        # The build folder is configured already: the demo only checks that it is built.
        env.pop("CMAKE_BUILD_TYPE", None)
        env.update({"TMPDIR": self.tmpdir, "LOOMVIEW_BUILD_DIR": build_dir,
                    "PATH": tools + os.pathsep + env.get("PATH", "/usr/bin:/bin"), "PYTHONUNBUFFERED": "1"})
        self.log_path = os.path.join(harness.logs, "demo.log")
        self.lines = []
        self.proc = subprocess.Popen([os.path.join(source_dir, "scripts", "demo")], cwd=harness.tmp, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        with open(self.log_path, "wb") as log:
            for raw in self.proc.stdout:
                log.write(raw)
                log.flush()
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def find(self, pattern, what, timeout=300):
        regex = re.compile(pattern)

        def found():
            for line in list(self.lines):
                m = regex.search(line)
                if m:
                    return m
            if self.proc.poll() is not None:
                raise RigError("scripts/demo ended (%s) before %s:\n%s" % (self.proc.returncode, what, self.output()))
            return None
        return wait_for(what, found, timeout=timeout, interval=0.2)

    def output(self):
        return "\n".join(self.lines[-80:])

    def ctrl_c(self):
        os.killpg(self.proc.pid, signal.SIGINT)
        try:
            self.proc.wait(timeout=90)
        except subprocess.TimeoutExpired:
            raise RigError("scripts/demo did not end within 90 s of Ctrl+C:\n" + self.output())
        self.reader.join(timeout=10)
        return self.proc.returncode


def start_time(pid):
    """The start time of a live process, None when it is gone (a zombie counts as gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else fields[19]


def descendants(root):
    """{pid: start time} of every live process below `root` (its own session or not)."""
    parents = {pid: ppid for pid, ppid, _group, _argv in live_processes()}
    found = {}
    for pid in parents:
        p = pid
        while p in parents and p > 1:
            p = parents[p]
            if p == root:
                found[pid] = start_time(pid)
                break
    return found


def listening_inodes(pids):
    return {link for _pid, link in listeners_of(pids)}


def still_listening(inodes):
    alive = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                if parts[3] == "0A" and "socket:[%s]" % parts[9] in inodes:
                    alive.add(parts[9])
    return alive


def colour_share(shot, colour):
    """The share of a picture's pixels within 6% of `colour`."""
    out = subprocess.run(["convert", shot, "-fuzz", "6%", "-fill", "white", "-opaque", colour, "-fill", "black",
                          "+opaque", "white", "-colorspace", "gray", "-format", "%[fx:mean]", "info:"],
                         check=True, capture_output=True, text=True).stdout
    return float(out.strip())


def capture(display, path, window="root"):
    subprocess.run(["import", "-window", window, path], check=True, env=dict(os.environ, DISPLAY=display),
                   timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def viewer_shows_desk(folder, viewer_display, window, desk_display):
    """The share of the viewer's picture equal to Desk's screen scaled to the same size."""
    viewer = capture(viewer_display, os.path.join(folder, "viewer.png"), window)
    desk = capture(desk_display, os.path.join(folder, "desk-root.png"))
    rect = picture_rect(viewer)
    if rect is None:
        return 0.0
    x, y, w, h = rect
    scaled = os.path.join(folder, "desk-scaled.png")
    crop = os.path.join(folder, "viewer-crop.png")
    subprocess.run(["convert", desk, "-sample", "%dx%d!" % (w, h), scaled], check=True)
    subprocess.run(["convert", viewer, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", crop], check=True)
    out = subprocess.run(["compare", "-metric", "AE", "-fuzz", "12%", scaled, crop, "null:"], capture_output=True,
                         text=True)
    different = float((out.stderr.split() or ["inf"])[0])
    return 1.0 - different / (w * h)


def laptop_launcher_pid(demo_tmp):
    for pid, _ppid, _group, argv in live_processes():
        if "launcher" in argv and any(a.startswith(demo_tmp) and a.endswith("/Laptop") for a in argv):
            return pid
    return None


def window_owners(display):
    """(window, pid or None) of each window the window manager of `display` manages."""
    env = dict(os.environ, DISPLAY=display)
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST"], env=env, capture_output=True, text=True,
                         timeout=10).stdout
    owners = []
    for window in re.findall(r"0x[0-9a-f]+", out):
        pid_out = subprocess.run(["xprop", "-id", window, "_NET_WM_PID"], env=env, capture_output=True, text=True,
                                 timeout=10).stdout
        m = re.search(r"= (\d+)", pid_out)
        owners.append((window, int(m.group(1)) if m else None))
    return owners


def below(pid, ancestor):
    parents = {p: pp for p, pp, _g, _a in live_processes()}
    while pid in parents and pid > 1:
        if pid == ancestor:
            return True
        pid = parents[pid]
    return False


def check(condition, what):
    if not condition:
        raise RigError("check failed: " + what)


def run(args):
    harness = Harness()
    demo = None
    snapshot = {}
    ok = False
    flow = Flow(harness)
    try:
        user_display = None
        if args.form == "display":
            user = Display.private(harness, "User", "1280x800", USER_COLOUR, window_manager=True)
            user_display = user.name
        demo = Demo(harness, args.source_dir, args.build_dir, user_display)
        desk_url = demo.find(r"Desk's page: +(\S+)", "Desk's page address").group(1)
        laptop_url = demo.find(r"Laptop's page: +(\S+)", "Laptop's page address").group(1)
        harness.otp = demo.find(r"one-time code: +(\d{6})", "the one-time code").group(1)
        demo_tmp = demo.find(r"removes (\S+)$", "the demo's folder").group(1)
        check(demo_tmp.startswith(demo.tmpdir + os.sep), "the demo's folder %s is in its TMPDIR" % demo_tmp)
        if user_display:
            desk_display = demo.find(r"Desk \(hosts\) has a private display (:\d+)", "Desk's display").group(1)
            laptop_display = user_display
            check(demo.find(r"Laptop \(controls\) runs on your display (:\d+)", "Laptop's display").group(1)
                  == user_display, "Laptop runs on the user's display")
            # Both launchers tried the user's browser; the console says so and gives each address.
            for name, url in (("Desk", desk_url), ("Laptop", laptop_url)):
                demo.find(r"^%s: the browser could not be started .*by hand: %s$" % (name, re.escape(url)),
                          "the notice of %s's browser" % name, timeout=30)
        else:
            desk_display = demo.find(r"Desk \(hosts\) is the private display (:\d+)", "Desk's display").group(1)
            laptop_display = demo.find(r"Laptop \(controls\) is the private display (:\d+)",
                                       "Laptop's display").group(1)
            demo.find(r"scripts/demo --check", "the pointer to the unattended tour")
        say("demo: Desk on %s, Laptop on %s, folder %s" % (desk_display, laptop_display, demo_tmp))

        from page_driver import PageDriver
        flow.desk_page = PageDriver(harness, "Desk", desk_url)
        flow.laptop_page = PageDriver(harness, "Laptop", laptop_url)
        flow.sign_in_both()
        flow.connect_and_accept()

        env = harness.base_env()
        viewer = wait_for("Laptop's viewer window on %s" % laptop_display,
                          lambda: find_window(laptop_display, VIEWER_TITLE, env), timeout=60, interval=0.2)
        check(find_window(desk_display, VIEWER_TITLE, env) is None, "no viewer window on Desk's own display")
        share = wait_for("Desk's screen in the viewer",
                         lambda: (lambda s: s >= 0.95 and s)(viewer_shows_desk(harness.tmp, laptop_display, viewer,
                                                                                desk_display)),
                         timeout=60, interval=0.3)
        say("the viewer on %s shows Desk's screen: %.1f%% equal" % (laptop_display, share * 100))
        desk_shot = capture(desk_display, os.path.join(harness.tmp, "desk-now.png"))
        check(colour_share(desk_shot, DESK_COLOUR) > 0.05, "Desk's screen shows its desktop picture")

        if user_display:
            launcher = laptop_launcher_pid(demo_tmp)
            check(launcher is not None, "Laptop's launcher is running")
            owners = window_owners(user_display)
            check(any(w for w, _pid in owners if int(w, 16) == int(viewer)), "the viewer is a window of the user's"
                  " display: %r" % owners)
            strangers = [(w, pid) for w, pid in owners if pid is None or not below(pid, launcher)]
            check(not strangers, "the user's display holds only Laptop's windows; others: %r" % strangers)
            say("the user's display holds %d windows, all Laptop's" % len(owners))
        else:
            shots = os.path.join(harness.tmp, "shots")
            os.makedirs(shots)
            commands = [line.strip() for line in demo.lines if line.strip().startswith("DISPLAY=")]
            check(len(commands) == 2, "one screenshot command per display: %r" % commands)
            for command in commands:
                subprocess.run(["sh", "-c", command], cwd=shots, check=True, timeout=60, env=harness.base_env())
            desk_png = os.path.join(shots, "desk-screen.png")
            laptop_png = os.path.join(shots, "laptop-screen.png")
            check(os.path.exists(desk_png) and os.path.exists(laptop_png), "both screenshots were saved")
            check(colour_share(desk_png, DESK_COLOUR) > 0.05, "Desk's screenshot shows Desk's desktop picture")
            picture = sum(colour_share(desk_png, c) for c in DESK_COLOURS)
            check(picture > 0.5, "Desk's picture fills most of its screenshot (%.2f)" % picture)
            # Only the viewer brings Desk's colour onto Laptop's screen.
            check(colour_share(laptop_png, DESK_COLOUR) > 0.02, "Laptop's screenshot shows the viewer")

        snapshot = descendants(demo.proc.pid)
        inodes = listening_inodes(list(snapshot))
        check(inodes, "the demo's processes listen (the pages and the signaling server)")

        status = demo.ctrl_c()
        check(status == 0, "scripts/demo ends with 0 after Ctrl+C, not %s:\n%s" % (status, demo.output()))
        check(any("demo stopped" in line for line in demo.lines), "the demo says it stopped")
        left = [pid for pid, started in snapshot.items() if started is not None and start_time(pid) == started]
        check(not left, "no process of the demo is left: %r" % [(pid, open("/proc/%d/cmdline" % pid).read())
                                                               for pid in left])
        mentions = [(pid, argv) for pid, _pp, _g, argv in live_processes() if any(demo_tmp in a for a in argv)]
        check(not mentions, "no process names the demo's folder: %r" % mentions)
        check(not still_listening(inodes), "no listener of the demo is left")
        check(not os.path.exists(demo_tmp) and os.listdir(demo.tmpdir) == [],
              "the demo's temporary folder is gone: %r" % os.listdir(demo.tmpdir))
        say("demo_test form=%s: passed" % args.form)
        ok = True
    except Exception as e:
        say("FAIL: %s" % e)
        traceback.print_exc()
        if demo is not None:
            say("----- scripts/demo\n" + demo.output())
    finally:
        flow.close_pages()
        if demo is not None and demo.proc.poll() is None:
            try:
                demo.ctrl_c()
            except RigError as e:
                say(str(e))
                demo.proc.kill()
                demo.proc.wait()
        for pid, started in snapshot.items():
            if started is not None and start_time(pid) == started:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        harness.stop()
        if demo is not None:
            shutil.rmtree(demo.tmpdir, ignore_errors=True)
    return 0 if ok else 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--source-dir", required=True)
    p.add_argument("--build-dir", required=True)
    p.add_argument("--form", choices=("display", "no-display"), required=True)
    args = p.parse_args()
    args.source_dir = os.path.abspath(args.source_dir)
    args.build_dir = os.path.abspath(args.build_dir)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())

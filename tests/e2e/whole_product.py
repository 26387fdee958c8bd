#!/usr/bin/python3
"""The whole product on one machine.

  whole_product.py --build-dir B --check [--route relay|direct]
                                                   runs the user's flow unattended; exit 0, 1, or 77
                                                   when the direct form cannot make its namespaces
  whole_product.py --build-dir B --bench --route R prints the figures of one run
Faults in the same rig: whole_product_faults.py; the form a user watches: product_demo.py.

A failed check prints the children's output, the launchers' logs and the windows of each display.
LOOMVIEW_E2E_KEEP_TMP=1 keeps the rig's folder (data directories, logs); LOOMVIEW_E2E_STACKS=1 also
writes the live workers' stacks there (needs gdb).
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402

from product_rig import Child, Netns, Rig, RigError, listeners_of, say, wait_for  # noqa: E402

DESK_USER = ("Desk Owner", "desk.owner@example.test")
LAPTOP_USER = ("Laptop User", "laptop.user@example.test")
WORK_DONE = "Checked the backups and cleaned the desktop."

SKIP = 77


# --- pictures ------------------------------------------------------------------------------------
DESK_COLOURS = ["#1f4e79", "#f2c14e", "#2e7d32", "#c0392b"]


def magick(*args):
    return subprocess.run(list(args), check=True, capture_output=True, text=True).stdout.strip()


def picture_rect(shot):
    """The rectangle of a window shot that shows Desk's desktop picture: where its colours are.
    Near-white (menus) goes black first, so that only the picture's colours stay white."""
    args = ["convert", shot, "-fuzz", "6%", "-fill", "black", "-opaque", "white", "-fill", "white"]
    for c in DESK_COLOURS:
        args += ["-opaque", c]
    args += ["-fill", "black", "+opaque", "white", "-bordercolor", "black", "-border", "1", "-format", "%@", "info:"]
    m = re.match(r"(\d+)x(\d+)\+(\d+)\+(\d+)", magick(*args))
    if not m:
        return None
    w, h, x, y = (int(v) for v in m.groups())
    x, y = x - 1, y - 1  # the border
    return None if w < 16 or h < 16 else (x, y, w, h)


def viewer_matches_desk(rig, viewer_window):
    """Compares the viewer's picture with a capture of Desk's display scaled to the same size.
    Gives (share of equal pixels, description, when the viewer's capture had been taken): the
    viewer showed what was compared by then, whatever the comparison itself costs after it."""
    viewer_shot = rig.laptop.display.capture(rig, os.path.join(rig.tmp, "viewer.png"), window=viewer_window)
    seen_at = time.monotonic()
    desk_shot = rig.desk.display.capture(rig, os.path.join(rig.tmp, "desk-screen.png"))
    rect = picture_rect(viewer_shot)
    if rect is None:
        return 0.0, "the viewer shows none of Desk's colours", seen_at
    x, y, w, h = rect
    scaled = os.path.join(rig.tmp, "desk-scaled.png")
    crop = os.path.join(rig.tmp, "viewer-crop.png")
    subprocess.run(["convert", desk_shot, "-sample", "%dx%d!" % (w, h), scaled], check=True)
    subprocess.run(["convert", viewer_shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", crop], check=True)
    out = subprocess.run(["compare", "-metric", "AE", "-fuzz", "12%", scaled, crop, "null:"],
                         capture_output=True, text=True)
    different = float((out.stderr.split() or ["inf"])[0])
    return 1.0 - different / (w * h), "picture at %dx%d+%d+%d" % (w, h, x, y), seen_at


def keep_pictures(rig):
    """Copies the last shots where a failed run can be looked at."""
    keep = os.environ.get("LOOMVIEW_E2E_KEEP") or os.path.join(rig.build_dir, "whole_product-failure",
                                                                 os.path.basename(rig.tmp))
    os.makedirs(keep, exist_ok=True)
    for launcher in (rig.desk, rig.laptop):
        try:
            launcher.display.capture(rig, os.path.join(keep, launcher.name.lower() + "-display.png"))
        except (subprocess.SubprocessError, OSError):
            pass
    for name in ("desk-screen.png", "viewer.png", "desk-scaled.png", "viewer-crop.png"):
        if os.path.exists(os.path.join(rig.tmp, name)):
            shutil.copy(os.path.join(rig.tmp, name), keep)
    say("pictures kept in " + keep)


def find_window(display, name_pattern, env):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name_pattern],
                         env=dict(env, DISPLAY=display), capture_output=True, text=True)
    ids = out.stdout.split()
    return ids[-1] if ids else None


# --- clipboard -----------------------------------------------------------------------------------
class ClipboardOwner:
    """Holds `text` in the CLIPBOARD selection of `display` until stopped."""

    def __init__(self, rig, display, text, label):
        self.path = os.path.join(rig.tmp, "clip-" + label)
        with open(self.path, "w") as f:
            f.write(text)
        env = dict(rig.base_env(), DISPLAY=display)
        self.child = Child("xclip-" + label, ["xclip", "-quiet", "-selection", "clipboard", "-i", self.path], env,
                           rig.logs)
        rig.children.append(self.child)


def clipboard_text(rig, display):
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=dict(rig.base_env(), DISPLAY=display),
                         capture_output=True, text=True, timeout=10)
    return out.stdout if out.returncode == 0 else None


# --- files ---------------------------------------------------------------------------------------
def write_tree(root):
    """A 20 MiB file and a folder of 50 files of assorted sizes under `root`."""
    os.makedirs(os.path.join(root, "fifty files"))
    with open(os.path.join(root, "big.bin"), "wb") as f:
        for _ in range(20):
            f.write(os.urandom(1 << 20))
    for i in range(50):
        with open(os.path.join(root, "fifty files", "file %02d.dat" % i), "wb") as f:
            f.write(os.urandom(997 * (i * 37 % 211) + i))


def tree_hashes(root):
    """{relative path: SHA-256} of every file under `root`; part files show as such."""
    out = {}
    for folder, _dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            h = hashlib.sha256()
            try:
                with open(path, "rb") as f:
                    for chunk in iter(lambda: f.read(1 << 20), b""):
                        h.update(chunk)
            except FileNotFoundError:  # a part file renamed meanwhile
                continue
            out[os.path.relpath(path, root)] = h.hexdigest()
    return out


class Xdo:
    def __init__(self, rig, display):
        self.env = dict(rig.base_env(), DISPLAY=display)

    def run(self, *args):
        return subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env, capture_output=True,
                              text=True, timeout=30).stdout

    def geometry(self, window):
        g = {}
        for line in self.run("getwindowgeometry", "--shell", window).splitlines():
            k, _, v = line.partition("=")
            g[k] = int(v) if v.lstrip("-").isdigit() else v
        return g

    def click(self, x, y):
        self.run("mousemove", "--sync", x, y)
        self.run("click", 1)

    def click_rect(self, window, rect, dy=None):
        g = self.geometry(window)
        x, y, w, h = rect
        self.click(g["X"] + x + w // 2, g["Y"] + y + (h // 2 if dy is None else dy))

    def keys(self, *keys):
        self.run("key", "--clearmodifiers", *keys)

    def type(self, text):
        self.run("type", "--clearmodifiers", "--delay", 5, text)


class FileWindow:
    """The File Transfer window, driven through its controls."""

    TITLE = "^Zelvan Loomview .* File Transfer$"

    def __init__(self, rig, viewer_window):
        self.rig = rig
        self.xdo = Xdo(rig, rig.laptop.display.name)
        env = rig.base_env()

        def opened():
            # Control, then Right to Files, whose first item opens the file manager.
            g = self.xdo.geometry(viewer_window)
            self.xdo.click(g["X"] + 24, g["Y"] + 10)
            self.xdo.keys("Right")
            self.xdo.keys("Return")
            return wait_for_quietly(lambda: find_window(rig.laptop.display.name, self.TITLE, env), 5)
        self.window = wait_for("the File Transfer window", opened, timeout=60, interval=0.5)
        g = self.xdo.geometry(self.window)
        out = subprocess.run([rig.tool("file_window_layout"), str(g["WIDTH"]), str(g["HEIGHT"])],
                             check=True, capture_output=True, text=True).stdout
        import json
        self.layout = json.loads(out)

    def pane(self, side):
        return self.layout["panes"][0 if side == "local" else 1]

    def go(self, side, path):
        self.xdo.click_rect(self.window, self.pane(side)["address"])
        self.xdo.keys("ctrl+a")
        self.xdo.type(path)
        self.xdo.keys("Return")

    def copy_all(self, side):
        pane = self.pane(side)
        x, y, w, h = pane["list"]
        self.xdo.click_rect(self.window, pane["list"], dy=h - 12)
        self.xdo.keys("ctrl+a")
        self.xdo.click_rect(self.window, pane["buttons"][5]["rect"])

    def refresh(self, side):
        self.xdo.click_rect(self.window, self.pane(side)["buttons"][3]["rect"])

    def list_picture(self, side, name):
        """A capture of the pane's list, as the user sees it."""
        shot = self.rig.laptop.display.capture(self.rig, os.path.join(self.rig.tmp, "ft-%s.png" % name),
                                               window=self.window)
        x, y, w, h = self.pane(side)["list"]
        crop = os.path.join(self.rig.tmp, "ft-%s-list.png" % name)
        subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", crop], check=True)
        return crop

    def wait_listed(self, side, before, what):
        """Waits until the pane's list shows something other than the picture `before` (when one is
        given) and has stopped changing: a listing arrives on its own time, and a selection or a
        copy made before it would take the old entries or the old folder."""
        def settled():
            first = self.list_picture(side, side + "-a")
            if before is not None and same_picture(first, before):
                return False
            time.sleep(0.3)
            return same_picture(first, self.list_picture(side, side + "-b"))
        wait_for(what, settled, timeout=60, interval=0.2)


def same_picture(a, b):
    out = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True)
    return (out.stderr.split() or ["x"])[0] == "0"


def wait_for_quietly(check, timeout):
    try:
        return wait_for("", check, timeout=timeout)
    except RigError:
        return None


# --- the flow ------------------------------------------------------------------------------------
def newest_row(page, device_id, direction):
    """The newest history row of that direction, or None (no saved device, or no row). The table
    is drawn afresh on the page's polls, so a read that a redraw cuts short is read again."""
    for _attempt in range(20):
        if page.row(device_id) is None:
            return None
        try:
            rows = [r for r in page.history_rows(device_id) if direction in r]
        except StaleElementReferenceException:
            continue
        except RigError:  # a device without history shows no rows
            rows = []
        page.close_dialog()
        return rows[0] if rows else None
    raise RigError("the history table of %s kept changing" % device_id)


def wait_row(page, device_id, direction, status, what):
    """Waits for the newest row of that direction to read `status`. The page shows the rows of its
    last history request at first, so a row that just changed needs a second look."""
    def newest():
        row = newest_row(page, device_id, direction)
        if row and status in row:
            return row
        say("  %s's newest %s row so far: %r" % (page.label, direction, row))
        return None
    return page.wait(what, newest, 120)


class Flow:
    def __init__(self, rig):
        self.rig = rig
        self.desk_page = None
        self.laptop_page = None
        self.desk_id = None
        self.laptop_id = None
        self.marks = {}

    def open_pages(self):
        from page_driver import PageDriver
        self.desk_page = PageDriver(self.rig, "Desk", self.rig.desk.page_url)
        self.laptop_page = PageDriver(self.rig, "Laptop", self.rig.laptop.page_url, netns=self.rig.netns)

    def close_pages(self):
        for page in (self.desk_page, self.laptop_page):
            if page:
                page.close()

    def sign_in_both(self):
        self.desk_page.sign_in(*DESK_USER, self.rig.otp)
        self.laptop_page.sign_in(*LAPTOP_USER, self.rig.otp)
        self.desk_id = self.desk_page.remote_id()
        self.laptop_id = self.laptop_page.remote_id()
        say("signed in: Desk %s, Laptop %s" % (self.desk_id, self.laptop_id))

    def connect_and_accept(self):
        if self.laptop_page.row(self.desk_id) is None:
            self.laptop_page.add_connection("Desk", self.desk_id)
        self.laptop_page.connect_to_row(self.desk_id)
        user, email, rid = self.desk_page.incoming_request()
        check(user == LAPTOP_USER[0] and email == LAPTOP_USER[1], "incoming dialog shows %r %r" % (user, email))
        check(rid.replace("-", "") == self.laptop_id, "incoming dialog shows Remote ID %r" % rid)
        self.marks["accept"] = time.monotonic()
        self.desk_page.accept()

    def wait_viewer(self, timeout=60):
        env = self.rig.base_env()

        def shown():
            if not self.rig.laptop.workers("session-worker"):
                return None
            return find_window(self.rig.laptop.display.name, "^Desk", env)
        try:
            return wait_for("Laptop's viewer window", shown, timeout=timeout, interval=0.05)
        except RigError:
            keep_pictures(self.rig)
            say("Laptop's session workers: %r; Laptop shows %r" % (self.rig.laptop.workers("session-worker"),
                                                                   self.laptop_page.status()))
            raise

    def wait_first_picture(self, window, timeout=60):
        def picture():
            share, what, seen_at = viewer_matches_desk(self.rig, window)
            return share >= 0.95 and (share, what, seen_at)
        try:
            return wait_for("Desk's screen in Laptop's viewer", picture, timeout=timeout, interval=0.2)
        except RigError:
            keep_pictures(self.rig)
            raise

    def session_up(self):
        window = self.wait_viewer()
        share, what, _ = self.wait_first_picture(window)
        self.marks["first_frame"] = time.monotonic()
        self.desk_page.wait_status("Connected / accessing")
        say("viewer shows Desk's screen: %.1f%% of samples equal (%s)" % (share * 100, what))
        routes = re.findall(r"session \S+: selected (.+)", self.rig.laptop.log_text())
        wanted = "direct TLS" if self.rig.route == "direct" else "AWS relay"
        check(routes and routes[-1] == wanted, "Laptop's route is %s: %r" % (wanted, routes))
        return window

    def clipboard_both_ways(self):
        rig = self.rig
        there = "from Laptop %d" % os.getpid()
        ClipboardOwner(rig, rig.laptop.display.name, there, "laptop")
        wait_for("Laptop's clipboard text on Desk", lambda: clipboard_text(rig, rig.desk.display.name) == there, 30)
        back = "from Desk %d" % os.getpid()
        ClipboardOwner(rig, rig.desk.display.name, back, "desk")
        wait_for("Desk's clipboard text on Laptop", lambda: clipboard_text(rig, rig.laptop.display.name) == back, 30)
        say("clipboard text crossed both ways")

    def files_both_ways(self, viewer_window):
        rig = self.rig
        outbound = os.path.join(rig.laptop.home, "out")
        inbound = os.path.join(rig.laptop.home, "in")
        write_tree(outbound)
        os.makedirs(inbound)
        # Desk's home holds files of its own programs; the copy goes to a folder of its own.
        at_desk = os.path.join(rig.desk.home, "inbox")
        os.makedirs(at_desk)
        sent = tree_hashes(outbound)
        ft = FileWindow(rig, viewer_window)
        before = ft.list_picture("local", "before")
        ft.go("local", outbound)
        ft.wait_listed("local", before, "Laptop's pane listing the files to send")
        before = ft.list_picture("remote", "before")
        ft.go("remote", at_desk)
        ft.wait_listed("remote", before, "Desk's pane showing the empty folder")
        ft.copy_all("local")
        try:
            wait_for("the copy to Desk", lambda: tree_hashes(at_desk) == sent, timeout=120, interval=0.5)
        except RigError:
            keep_pictures(rig)
            raise
        before = ft.list_picture("local", "before")
        ft.go("local", inbound)
        ft.wait_listed("local", before, "Laptop's pane showing the empty folder")
        # Desk's pane lists the copied files already; read again, it must be still when selected.
        ft.refresh("remote")
        ft.wait_listed("remote", None, "Desk's pane listing the copied files")
        ft.copy_all("remote")
        wait_for("the copy back to Laptop", lambda: tree_hashes(inbound) == sent, timeout=120, interval=0.5)
        say("File Transfer: %d files to Desk and back, every SHA-256 equal" % len(sent))

    def disconnect_and_comment(self):
        self.laptop_page.disconnect()
        self.laptop_page.work_done(WORK_DONE)
        self.desk_page.wait_status(["Ready", re.compile("^Host")], timeout=60)

    def histories(self, laptop_outcome, desk_outcome):
        """Both histories list the session: direction and status cells of the newest row."""
        laptop = wait_row(self.laptop_page, self.desk_id, "Outgoing", laptop_outcome, "Laptop's history of Desk")
        check(WORK_DONE in laptop, "Laptop's history keeps the comment: %r" % laptop)
        desk = wait_row(self.desk_page, self.laptop_id, "Incoming", desk_outcome, "Desk's history of Laptop")
        say("histories: Laptop %r; Desk %r" % (laptop, desk))

    def desk_sees_comment(self):
        self.desk_page.wait("Laptop's comment on Desk's page",
                            lambda: WORK_DONE in self.desk_page.device_comment(self.laptop_id), timeout=60)
        say("Desk's page shows Laptop's comment")

    def activity_report(self):
        launcher = self.rig.laptop
        before = len(launcher.opened_entries())
        self.laptop_page.connection_analysis()
        target = wait_for("the Activity Analysis report", lambda: [t for t, _u in launcher.opened_entries()[before:]],
                          timeout=30)[0]
        copy = target + ".rig-copy"
        path = copy if os.path.exists(copy) else target
        with open(path, errors="replace") as f:
            report = f.read()
        check(self.desk_id in report or "Desk" in report, "the report names Desk's session")
        check(WORK_DONE in report, "the report lists the session's comment")
        say("the Activity Analysis report lists the session")


def check(condition, what):
    if not condition:
        raise RigError("check failed: " + what)


def user_flow(flow):
    flow.connect_and_accept()
    viewer = flow.session_up()
    flow.clipboard_both_ways()
    flow.files_both_ways(viewer)
    flow.disconnect_and_comment()
    # Disconnect on the page is the user's own end: both rows read completed.
    flow.histories("Completed", "Completed")
    flow.desk_sees_comment()
    flow.activity_report()


def run_check(args):
    if args.route == "direct" and not Netns.available():
        say("skipped: the direct form needs root, unshare, nsenter and ip for its two network namespaces")
        return SKIP
    rig = Rig(args.build_dir, route=args.route)

    def body(flow):
        user_flow(flow)
        say("whole_product route=%s: passed" % args.route)
    return 0 if run_in_rig(rig, body) else 1


def run_in_rig(rig, body):
    """Starts the rig, opens both pages and signs both users in, then runs body(flow). A failure
    prints the logs. The rig is always stopped and must leave no listener behind. True when all
    of it went well."""
    flow = Flow(rig)
    ok = False
    try:
        rig.start()
        flow.open_pages()
        flow.sign_in_both()
        body(flow)
        ok = True
    except Exception as e:
        say("FAIL: %s" % e)
        traceback.print_exc()
        dump_logs(rig)
    finally:
        flow.close_pages()
        pids = [c.pid for c in rig.children]
        try:
            rig.stop()
        except RigError as e:
            say("FAIL: %s" % e)
            ok = False
        left = listeners_of(pids)
        if left:
            say("FAIL: listeners left behind: %r" % left)
            ok = False
    return ok


def dump_logs(rig):
    for launcher in (rig.desk, rig.laptop):
        if launcher is None:
            continue
        # Which windows each display holds shows a window that went to another display.
        tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, timeout=30,
                              env=dict(rig.base_env(), DISPLAY=launcher.display.name)).stdout
        say("----- %s's display %s\n%s" % (launcher.name, launcher.display.name,
                                             "\n".join(l for l in tree.splitlines() if '"' in l)))
        if os.environ.get("LOOMVIEW_E2E_STACKS") == "1" and launcher.child is not None:
            # The stacks of the live workers, into the rig's folder (kept with LOOMVIEW_E2E_KEEP_TMP=1).
            for role in ("session-worker", "host-worker"):
                for pid in launcher.workers(role):
                    out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                                         capture_output=True, text=True, timeout=120).stdout
                    with open(os.path.join(rig.tmp, "stacks-%s-%d.txt" % (role, pid)), "w") as f:
                        f.write(out)
    for child in rig.children:
        text = child.output()
        if text.strip():
            say("----- %s (last lines)" % child.name)
            say("\n".join(text.splitlines()[-40:]))
    for launcher in (rig.desk, rig.laptop):
        if launcher and launcher.log_text():
            say("----- %s logs/client.log (last lines)" % launcher.name)
            say("\n".join(launcher.log_text().splitlines()[-40:]))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default=os.environ.get("LOOMVIEW_BUILD_DIR", "build"))
    mode = p.add_mutually_exclusive_group(required=True)
    mode.add_argument("--check", action="store_true")
    mode.add_argument("--bench", action="store_true")
    p.add_argument("--route", choices=("relay", "direct"), default="relay")
    p.add_argument("--file-mib", type=int, default=64)
    p.add_argument("--exchange-mib-s", default="")
    args = p.parse_args()
    if args.check:
        return run_check(args)
    return run_bench(args)


def run_bench(args):
    """One measured run: accept click to the first picture in Laptop's viewer, beside a command-line
    controller reaching a command-line host on the same displays; the viewer's repaint rate and the
    host worker's CPU while Desk's screen moves; one file up through the File Transfer window."""
    if args.route == "direct" and not Netns.available():
        say("skipped: the direct form needs root for its two network namespaces")
        return SKIP
    rig = Rig(args.build_dir, route=args.route)
    flow = Flow(rig)
    figures = {}
    try:
        rig.start()
        flow.open_pages()
        flow.sign_in_both()
        flow.connect_and_accept()
        window = flow.wait_viewer()
        seen_at = flow.wait_first_picture(window)[2]
        figures["accept_to_first_frame_ms"] = (seen_at - flow.marks["accept"]) * 1000
        host = wait_for("Desk's host worker", lambda: rig.desk.workers("host-worker"), 10)[0]
        mover = Child("ico", ["ico", "-faces", "-sleep", "0"], dict(rig.base_env(), DISPLAY=rig.desk.display.name),
                      rig.logs)
        rig.children.append(mover)
        time.sleep(1)
        cpu_before, wall_before = process_cpu_seconds(host), time.monotonic()
        out = subprocess.run([rig.tool("damage_count"), window, "5"], capture_output=True, text=True,
                             env=dict(rig.base_env(), DISPLAY=rig.laptop.display.name)).stdout
        cpu = process_cpu_seconds(host) - cpu_before
        wall = time.monotonic() - wall_before
        m = re.search(r"repaints (\d+) seconds ([\d.]+)", out)
        figures["fps"] = int(m.group(1)) / float(m.group(2)) if m else 0.0
        figures["host_cpu_pct"] = cpu / wall * 100
        mover.stop()
        rig.children.remove(mover)
        figures["file_mib_s"] = file_rate(rig, window, args.file_mib)
        flow.laptop_page.disconnect()
        flow.laptop_page.work_done("bench")
        figures["cli_connect_to_first_frame_ms"] = cli_first_frame_ms(rig)
    except Exception as e:
        say("FAIL: %s" % e)
        traceback.print_exc()
        dump_logs(rig)
        return 1
    finally:
        flow.close_pages()
        rig.stop()
    f = figures
    say("targets: accept_to_first_frame_ms < 2000 and < 3x cli_connect_to_first_frame_ms plus the fixed "
        "polling waits (the status polls of 500 ms and 1 s); file_mib_s >= 0.8x exchange_mib_s")
    say("whole_product route=%s accept_to_first_frame_ms=%.0f cli_connect_to_first_frame_ms=%.0f fps=%.1f "
        "host_cpu_pct=%.1f file_mib_s=%.1f exchange_mib_s=%s" % (
            args.route, f["accept_to_first_frame_ms"], f["cli_connect_to_first_frame_ms"], f["fps"],
            f["host_cpu_pct"], f["file_mib_s"], args.exchange_mib_s or "n/a"))
    return 0


def process_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def file_rate(rig, viewer_window, mib):
    """MiB/s of one file sent to Desk through the File Transfer window, from the click to the file
    under its final name with its full size."""
    outbound = os.path.join(rig.laptop.home, "bench-out")
    os.makedirs(outbound)
    path = os.path.join(outbound, "bench.bin")
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))
    ft = FileWindow(rig, viewer_window)
    ft.go("local", outbound)
    ft.go("remote", rig.desk.home)
    time.sleep(1)
    start = time.monotonic()
    ft.copy_all("local")
    target = os.path.join(rig.desk.home, "bench.bin")
    wait_for("the bench file at Desk", lambda: os.path.exists(target) and os.path.getsize(target) == mib << 20,
             timeout=600, interval=0.02)
    return mib / (time.monotonic() - start)


def cli_first_frame_ms(rig):
    """A command-line host on Desk's display and a command-line viewer on Laptop's, over TLS on
    loopback: from the controller's start to Desk's picture in its window."""
    data = os.path.join(rig.tmp, "cli-host")
    os.makedirs(data)
    env = dict(rig.base_env(), LOOMVIEW_PASSWORD=secrets_token())
    cert = os.path.join(data, "host.der")
    subprocess.run([rig.loomview, "--data-dir", data, "export-certificate", cert], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    port = free_loopback_port()
    host = Child("cli-host", [rig.loomview, "--data-dir", data, "host", "--tls", "--bind", "127.0.0.1:%d" % port],
                 dict(env, DISPLAY=rig.desk.display.name), rig.logs)
    rig.children.append(host)
    wait_for("the command-line host", lambda: port_open(port), timeout=30, interval=0.05)
    start = time.monotonic()
    viewer = Child("cli-viewer", [rig.loomview, "--data-dir", os.path.join(rig.tmp, "cli-viewer"), "controller",
                                  "-c", "127.0.0.1:%d" % port, "--trust-cert", cert],
                   dict(env, DISPLAY=rig.laptop.display.name, LOOMVIEW_VIEWER_LABEL="Desk by command line"),
                   rig.logs)
    rig.children.append(viewer)
    window = wait_for("the command-line viewer", lambda: find_window(rig.laptop.display.name,
                                                                     "^Desk by command line$", rig.base_env()),
                      timeout=60, interval=0.05)
    def picture():
        share, _, seen_at = viewer_matches_desk(rig, window)
        return share >= 0.95 and seen_at
    seen_at = wait_for("Desk's screen in the command-line viewer", picture, timeout=60, interval=0.05)
    return (seen_at - start) * 1000


def secrets_token():
    import secrets
    return secrets.token_hex(16)


def free_loopback_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def port_open(port):
    import socket
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


if __name__ == "__main__":
    sys.exit(main())

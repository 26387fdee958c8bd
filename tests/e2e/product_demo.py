#!/usr/bin/python3
"""The whole product on this computer for a user to watch and drive: the signaling double over
HTTPS with its relay and two launchers, "Desk" (hosts) and "Laptop" (controls).

  product_demo.py --build-dir B      starts everything, prints what to do, waits for Ctrl+C

With a display (DISPLAY), Laptop runs on it and Desk hosts a private display of its own (a window
manager, a desktop picture and a terminal), so Laptop's viewer shows Desk's desktop. Without one
both displays are private and the demo prints a screenshot command for each. Ctrl+C stops every
process it started and removes its temporary folder.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from product_rig import Rig, RigError, say  # noqa: E402


def display_reachable(name):
    return subprocess.run(["xdpyinfo"], env=dict(os.environ, DISPLAY=name), stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=30).returncode == 0


def screenshot_command(display, file_name):
    return "DISPLAY=%s import -window root %s" % (display, file_name)


def print_header(rig, user_display):
    desk, laptop = rig.desk, rig.laptop
    say("")
    say("Zelvan Loomview demo: everything runs on this computer; Ctrl+C stops it and removes %s" % rig.tmp)
    if user_display:
        say("  Laptop (controls) runs on your display %s: its launcher and, once Desk accepts, its viewer window." %
            user_display)
        say("  Desk (hosts) has a private display %s of its own: a desktop picture, a window manager and a"
            " terminal; you see it in Laptop's viewer." % desk.display.name)
    else:
        say("  No display (DISPLAY is not set): both computers have private displays of their own.")
        say("  Desk (hosts) is the private display %s: a desktop picture, a window manager and a terminal." %
            desk.display.name)
        say("  Laptop (controls) is the private display %s: its viewer window opens there once Desk accepts." %
            laptop.display.name)
        say("  A screenshot of each display (run them at any step, then look at the pictures):")
        say("    " + screenshot_command(desk.display.name, "desk-screen.png"))
        say("    " + screenshot_command(laptop.display.name, "laptop-screen.png"))
        say("  scripts/demo --check runs the whole tour below unattended and says whether it passed.")
    say("  Desk's page:      %s" % desk.page_url)
    say("  Laptop's page:    %s" % laptop.page_url)
    say("  one-time code:    %s (for any name and e-mail address)" % rig.otp)
    say("  signaling server: https://127.0.0.1:%d (test CA %s)" % (rig.double_port, rig.ca_file))
    say("")
    for line in tour(user_display):
        say(line)
    say("")


def tour(user_display):
    viewer = "Laptop's viewer window (titled with the name you gave and Desk's ID)"
    where = "on your display" if user_display else "on Laptop's display (see its screenshot)"
    return [
        "The tour, each step with what you should see:",
        " 1. Sign in, on both pages: \"Sign in or register\", a name and an e-mail, \"Send OTP\", the one-time"
        " code, \"Verify\". The dashboard shows your name and, under \"Your ID\", this computer's nine-digit"
        " Remote ID.",
        " 2. Connect: on Laptop's page \"+ Add connection\" with a name and Desk's ID (under \"Your ID\" on"
        " Desk's page), \"Add connection\", then double-click the new row. Laptop's page waits for Desk.",
        " 3. Accept: Desk's page shows the request with Laptop's name, e-mail and Remote ID; choose \"Accept\"."
        " %s opens %s and shows Desk's desktop picture and terminal; Desk's page reads"
        " \"Connected / accessing\"." % (viewer, where),
        " 4. Typing: click into Desk's terminal in the viewer and type; the letters appear there.",
        " 5. Clipboard, Laptop to Desk: copy a text on Laptop's side, then click the middle button in Desk's"
        " terminal in the viewer; the text is pasted there.",
        " 6. Clipboard, Desk to Laptop: select a text in Desk's terminal in the viewer (that copies it), then"
        " paste it on Laptop's side (Ctrl+V); the same text appears.",
        " 7. File Transfer, both ways: in the viewer's menu \"Files\" choose \"Open file manager…\". The File"
        " Transfer window shows Laptop's folders on the left (LOCAL) and Desk's on the right (REMOTE). Select"
        " files on the left and \"Copy to host\" (⧉): they appear on the right; select files on the right and"
        " \"Copy to local\": they appear on the left. Its queue lists each transfer; \"Cancel transfer\" in"
        " the viewer's \"Files\" menu stops a running one.",
        " 8. Disconnect: on Laptop's page choose \"Disconnect\" under the open session; the viewer closes and"
        " Desk's page is ready again.",
        " 9. Work Done comment: Laptop's page asks \"Connection completed\"; write what was done under"
        " \"Comments / Work done\" and \"Save\". Both pages show the comment in the saved device's row and in"
        " its \"History\" (row menu).",
        "10. Connection analysis: on Laptop's page \"Connection analysis\" writes the Activity Analysis"
        " report of the sessions and opens it; it lists this session with its comment.",
    ]


class Notices:
    """Says on the console what a launcher could only show where the user may not look: a browser
    that could not be started (with the address to open by hand) and the files it opened."""

    def __init__(self, rig, user_display):
        self.rig = rig
        self.user_display = user_display
        self.failures = {}
        self.opened = {}
        self.lines = {}

    def start_at_current(self):
        for launcher in (self.rig.desk, self.rig.laptop):
            self.opened[launcher.name] = len(launcher.opened_entries())

    def poll(self):
        for launcher in (self.rig.desk, self.rig.laptop):
            failures = launcher.open_failures()
            for url, status in failures[self.failures.get(launcher.name, 0):]:
                what = "its page" if url == launcher.page_url else url
                say("%s: the browser could not be started (xdg-open ended with status %s); open %s by hand: %s" %
                    (launcher.name, status, "this address" if what == "its page" else "it", url))
            self.failures[launcher.name] = len(failures)
            entries = launcher.opened_entries()
            for target, url in entries[self.opened.get(launcher.name, 0):]:
                if url != launcher.page_url and not self.user_display:
                    say("%s opened %s" % (launcher.name, url))
            self.opened[launcher.name] = len(entries)
            if launcher.child is None:
                continue
            lines = launcher.child.output().splitlines()
            for line in lines[self.lines.get(launcher.name, 0):]:
                if line.startswith("Cannot open"):
                    say("%s: %s" % (launcher.name, line))
            self.lines[launcher.name] = len(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", default=os.environ.get("LOOMVIEW_BUILD_DIR", "build"))
    args = p.parse_args()
    user_display = os.environ.get("DISPLAY") or None
    if user_display and not display_reachable(user_display):
        say("demo: the display %s named by DISPLAY cannot be reached; running without it" % user_display)
        user_display = None
    browser = shutil.which("xdg-open") if user_display else None
    relay_only = os.environ.get("LOOMVIEW_DIRECT_TCP") == "false"
    rig = Rig(args.build_dir, route="relay" if relay_only else "local", real_display=user_display,
              real_opener=browser, desktops=not user_display)
    rig.direct_tcp = not relay_only
    stopping = []

    def on_signal(_sig, _frame):
        stopping.append(True)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    try:
        say("starting the signaling server, the displays and both launchers…")
        rig.start()
        notices = Notices(rig, user_display)
        print_header(rig, user_display)
        notices.start_at_current()
        while not stopping:
            notices.poll()
            for c in rig.children:
                if not c.alive() and c.name.startswith(("launcher", "signaling", "xvfb")):
                    say("%s ended:\n%s" % (c.name, c.output()[-2000:]))
                    stopping.append(True)
                    break
            time.sleep(0.3)
        return 0
    except RigError as e:
        say("demo: %s" % e)
        for child in rig.children:
            text = child.output()
            if text.strip():
                say("----- %s (last lines)\n%s" % (child.name, "\n".join(text.splitlines()[-20:])))
        return 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        rig.stop()
        say("demo stopped; nothing it started is left running")


if __name__ == "__main__":
    sys.exit(main())

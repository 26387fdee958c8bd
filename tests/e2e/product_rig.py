"""The whole product on one machine: the signaling double over HTTPS with its relay, two launchers
("Desk" hosts, "Laptop" controls) with data directories of their own, and a display for each.

Every process is started in a process group of its own and stopped with it; the temporary folder
goes with the rig. Nothing listens beyond loopback, or beyond the two network namespaces the rig
makes for the direct form.
"""

import ctypes
import html
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# The address pair of the direct form: Desk and the double in A, Laptop in B.
NS_A_ADDR = "10.77.0.1"
NS_B_ADDR = "10.77.0.2"


# The base colours of the two private desktop pictures (Display.paint adds the same three others).
DESK_COLOUR = "#1f4e79"
LAPTOP_COLOUR = "#5b2c6f"


class RigError(Exception):
    pass


def wait_for(what, check, timeout=30.0, interval=0.1):
    """Polls `check` until it gives a true value; raises RigError naming `what` after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise RigError("timed out waiting for " + what)
        time.sleep(interval)


class Child:
    """A child process in a process group of its own, its output in a file of the rig's folder."""

    def __init__(self, name, argv, env, log_dir, stdin=subprocess.DEVNULL, pass_fds=(), cwd=None):
        self.name = name
        self.log_path = os.path.join(log_dir, name + ".log")
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(argv, env=env, stdin=stdin, stdout=self._log, stderr=subprocess.STDOUT,
                                     start_new_session=True, pass_fds=pass_fds, cwd=cwd)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def output(self):
        try:
            with open(self.log_path, "r", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self, grace=5.0):
        """SIGTERM to the group, then SIGKILL to whatever of the group is left after `grace`."""
        pgid = self.proc.pid
        try:
            os.killpg(pgid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
        # Children of the leader (workers, windows) may outlive it; the group goes in any case.
        deadline = time.monotonic() + grace
        while group_alive(pgid) and time.monotonic() < deadline:
            time.sleep(0.05)
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if self.proc.poll() is None:
            self.proc.wait()
        wait_for("process group %d of %s to end" % (pgid, self.name), lambda: not group_alive(pgid), timeout=10)
        self._log.close()

    def kill9(self):
        try:
            os.kill(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def live_processes():
    """Every process that is not a zombie, as (pid, ppid, pgid, argv) tuples."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if fields[0] == "Z":
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmd = f.read().split(b"\0")
        except OSError:
            continue
        yield int(entry), int(fields[1]), int(fields[2]), [c.decode(errors="replace") for c in cmd if c]


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # Zombies of the group count as gone.
    return any(group == pgid for _pid, _ppid, group, _argv in live_processes())


def children_of(pid):
    """Direct children of `pid`, as (pid, command line) pairs."""
    return [(child, argv) for child, ppid, _group, argv in live_processes() if ppid == pid]


class Display:
    """The X display one launcher lives on: the user's own, or a private Xvfb with a picture."""

    def __init__(self, name, child=None):
        self.name = name
        self.child = child

    @staticmethod
    def private(rig, label, size, picture_colour, window_manager=False, terminal=False):
        # Xvfb with -displayfd alone takes the lowest number whose abstract socket is free in its
        # network namespace, and replaces /tmp/.X11-unix/X<n> of any server in another namespace
        # with the same number; clients in a namespace without that abstract socket (Laptop in B)
        # then reach whichever server bound the path last. So the number is ours by its lock file,
        # taken from a range those servers never reach, and the server runs in the rig's home
        # namespace, where its abstract socket keeps other -displayfd servers off it.
        for _attempt in range(20):
            number = 300 + secrets.randbelow(600)
            display = Display._start_xvfb(rig, label, size, number)
            if display:
                break
        else:
            raise RigError("Xvfb did not start on any display number")
        rig.children.append(display.child)
        display.paint(rig, label, size, picture_colour)
        if window_manager:
            display.start_window_manager(rig, label)
        if terminal:
            display.start_terminal(rig, label)
        return display

    def start_window_manager(self, rig, label):
        """openbox, ready once it names itself on the root window."""
        env = dict(rig.base_env(), DISPLAY=self.name)
        wm = Child("openbox-" + label.lower(), ["openbox", "--sm-disable"], env, rig.logs)
        rig.children.append(wm)

        def managing():
            if not wm.alive():
                raise RigError("openbox ended on %s: %s" % (self.name, wm.output()))
            out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True,
                                 text=True, timeout=10).stdout
            return "window id" in out
        wait_for("openbox on " + self.name, managing, timeout=30)

    def start_terminal(self, rig, label):
        """An open terminal, something to type into; a selection in it goes to the clipboard, and
        the middle button pastes the clipboard."""
        env = dict(rig.base_env(), DISPLAY=self.name)
        title = "%s's terminal" % label
        home = os.path.join(rig.tmp, "home-" + label.lower())
        os.makedirs(home, exist_ok=True)
        term = Child("xterm-" + label.lower(),
                     ["xterm", "-T", title, "-geometry", "80x20+60+90", "-xrm", "XTerm*selectToClipboard: true"],
                     env, rig.logs, cwd=home)
        rig.children.append(term)

        def shown():
            if not term.alive():
                raise RigError("xterm ended on %s: %s" % (self.name, term.output()))
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title], env=env,
                                 capture_output=True, text=True, timeout=10).stdout
            return out.strip()
        wait_for(title, shown, timeout=30)

    @staticmethod
    def _start_xvfb(rig, label, size, number):
        """An Xvfb on :`number`, or None when that number is taken (the server ends at once)."""
        read_fd, write_fd = os.pipe()
        argv = ["Xvfb", ":%d" % number, "-displayfd", str(write_fd), "-screen", "0", size + "x24",
                "-nolisten", "tcp", "-noreset"]
        pass_fds = (write_fd,)
        if rig.netns:
            argv = ["nsenter", "--net=/proc/%d/fd/%d" % (os.getpid(), rig.netns.home_fd()), "--"] + argv
        child = Child("xvfb-" + label.lower(), argv, rig.base_env(), rig.logs, pass_fds=pass_fds)
        os.close(write_fd)
        got = b""
        with os.fdopen(read_fd, "rb") as r:
            while not got.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    break
                got += chunk
        if got.strip() != str(number).encode():
            child.stop()
            return None
        return Display(":%d" % number, child)

    def paint(self, rig, label, size, colour):
        """A desktop picture that a scaled copy of is easy to recognise: four quadrants and a name."""
        w, h = (int(v) for v in size.split("x"))
        picture = os.path.join(rig.tmp, label.lower() + "-desktop.png")
        subprocess.run(
            ["convert", "-size", "%dx%d" % (w, h), "xc:" + colour,
             "-fill", "#f2c14e", "-draw", "rectangle %d,0 %d,%d" % (w // 2, w, h // 2),
             "-fill", "#2e7d32", "-draw", "rectangle 0,%d %d,%d" % (h // 2, w // 2, h),
             "-fill", "#c0392b", "-draw", "rectangle %d,%d %d,%d" % (w // 2, h // 2, w, h),
             "-fill", "#101010", "-pointsize", str(h // 8), "-gravity", "center", "-annotate", "0", label,
             picture], check=True, env=rig.base_env())
        env = dict(rig.base_env(), DISPLAY=self.name)
        # display may exit 1 with a harmless warning once the root window is painted.
        subprocess.run(["display", "-window", "root", picture], env=env, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def capture(self, rig, path, window="root"):
        env = dict(rig.base_env(), DISPLAY=self.name)
        subprocess.run(["import", "-window", window, path], check=True, env=env, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path


# xdg-open as the launchers find it on PATH: notes each address it is given (the page's redirect
# file, the report) in the launcher's list, and passes it on to the desktop's opener when asked.
OPENER = r"""#!/bin/sh
target=$1
case "$target" in
  *.html) url=$(sed -n 's/.*http-equiv="refresh" content="0;url=\([^"]*\)".*/\1/p' "$target" 2>/dev/null) ;;
  *) url= ;;
esac
[ -n "$url" ] || url=$target
umask 077
printf '%s\t%s\n' "$target" "$url" >> "$LOOMVIEW_RIG_OPENED"
if [ -n "$LOOMVIEW_RIG_REAL_OPENER" ]; then
  # The user's own browser: on the user's display, with the user's home and run-time folder.
  DISPLAY=$LOOMVIEW_RIG_USER_DISPLAY HOME=$LOOMVIEW_RIG_USER_HOME
  export DISPLAY HOME
  if [ -n "$LOOMVIEW_RIG_USER_RUNTIME_DIR" ]; then
    XDG_RUNTIME_DIR=$LOOMVIEW_RIG_USER_RUNTIME_DIR; export XDG_RUNTIME_DIR
  else
    unset XDG_RUNTIME_DIR
  fi
  status=0
  "$LOOMVIEW_RIG_REAL_OPENER" "$target" || status=$?
  [ "$status" -eq 0 ] || printf '%s\t%s\n' "$url" "$status" >> "$LOOMVIEW_RIG_OPEN_FAILED"
  exit "$status"
fi
# Report files are read by the rig before the launcher may remove them.
case "$target" in
  *.html) cp "$target" "$target.rig-copy" 2>/dev/null ;;
esac
exit 0
"""


class Launcher:
    def __init__(self, rig, name, display, netns_pid=None):
        self.rig = rig
        self.name = name
        self.display = display
        self.netns_pid = netns_pid
        self.data_dir = os.path.join(rig.tmp, name)
        self.runtime_dir = os.path.join(rig.tmp, "run-" + name.lower())
        self.opened = os.path.join(self.runtime_dir, "opened.tsv")
        self.open_failed = os.path.join(self.runtime_dir, "open-failed.tsv")
        # The File Transfer window's panes open on the user's home folder.
        self.home = os.path.join(rig.tmp, "home-" + name.lower())
        os.makedirs(self.home, exist_ok=True)
        # Private, as the launcher makes one: an open data directory is warned of by every command,
        # whose log lines share standard output with the command-line modes' results.
        os.makedirs(self.data_dir, mode=0o700, exist_ok=True)
        os.makedirs(self.runtime_dir, mode=0o700, exist_ok=True)
        self.child = None
        self.page_url = None
        self.starts = 0

    def env(self):
        env = self.rig.base_env()
        env.update({
            "DISPLAY": self.display.name,
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "PATH": self.rig.bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
            "LOOMVIEW_SIGNALING_URL": self.rig.signaling_origin_for(self),
            "SSL_CERT_FILE": self.rig.ca_file,
            "LOOMVIEW_RIG_OPENED": self.opened,
            "LOOMVIEW_RIG_REAL_OPENER": self.rig.real_opener or "",
            "LOOMVIEW_RIG_OPEN_FAILED": self.open_failed,
            "LOOMVIEW_RIG_USER_DISPLAY": self.rig.real_display or "",
            "LOOMVIEW_RIG_USER_HOME": os.environ.get("HOME", ""),
            "LOOMVIEW_RIG_USER_RUNTIME_DIR": os.environ.get("XDG_RUNTIME_DIR", ""),
        })
        if not self.rig.direct_tcp:
            env["LOOMVIEW_DIRECT_TCP"] = "false"
        return env

    def start(self):
        """Starts the launcher and waits for the address of its page."""
        self.starts += 1
        before = self.opened_entries()
        argv = [self.rig.loomview, "--data-dir", self.data_dir, "launcher"]
        if self.netns_pid:
            argv = ["nsenter", "-t", str(self.netns_pid), "-n", "--"] + argv
        self.child = Child("launcher-%s-%d" % (self.name.lower(), self.starts), argv, self.env(), self.rig.logs)
        self.rig.children.append(self.child)

        def page_address():
            if not self.child.alive():
                raise RigError("%s's launcher ended: %s" % (self.name, self.child.output()))
            for _target, url in self.opened_entries()[len(before):]:
                if "/#" in url and url.startswith("http://"):
                    return url
            match = re.search(r"Open this address in a browser on this computer: (\S+)", self.child.output())
            return match.group(1) if match else None

        self.page_url = wait_for(self.name + "'s page address", page_address, timeout=60)
        return self.page_url

    def opened_entries(self):
        try:
            with open(self.opened) as f:
                return [tuple(line.rstrip("\n").split("\t", 1)) for line in f if "\t" in line]
        except OSError:
            return []

    def open_failures(self):
        """(page address, exit status) of each time the user's browser could not be started."""
        try:
            with open(self.open_failed) as f:
                return [tuple(line.rstrip("\n").split("\t", 1)) for line in f if "\t" in line]
        except OSError:
            return []

    def stop(self):
        if self.child is not None:
            self.child.stop()
            self.rig.children.remove(self.child)
            self.child = None

    def kill9(self):
        self.child.kill9()

    def workers(self, role):
        """Worker processes of the running launcher whose role argument is `role`."""
        if self.child is None:
            return []
        leader = self.child.pid
        try:
            with open("/proc/%d/cmdline" % leader, "rb") as f:
                leader_cmd = f.read().split(b"\0")[0]
        except OSError:
            return []
        if leader_cmd.endswith(b"nsenter"):
            # An nsenter that forked runs the launcher as its child.
            kids = children_of(leader)
            leader = kids[0][0] if kids else leader
        return [pid for pid, cmd in children_of(leader) if role in cmd]

    def log_text(self):
        path = os.path.join(self.data_dir, "logs", "client.log")
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class Netns:
    """Two network namespaces joined by a veth pair: the rig's process moves into A (with a default
    route into the pair, so nothing leaves the two), B is held by a sleeping child. Needs root."""

    _CLONE_NEWNET = 0x40000000

    @staticmethod
    def available():
        if os.geteuid() != 0:
            return False
        for tool in ("unshare", "nsenter", "ip"):
            if shutil.which(tool) is None:
                return False
        return subprocess.run(["unshare", "--net", "true"], stderr=subprocess.DEVNULL).returncode == 0

    def __init__(self):
        libc = ctypes.CDLL(None, use_errno=True)
        self._libc = libc
        self._home = open("/proc/self/ns/net")
        if libc.unshare(self._CLONE_NEWNET) != 0:
            raise RigError("unshare: " + os.strerror(ctypes.get_errno()))
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "86400"], start_new_session=True)
        wait_for("namespace B", lambda: os.readlink("/proc/%d/ns/net" % self.holder.pid)
                 != os.readlink("/proc/self/ns/net"), timeout=10, interval=0.02)
        self.b_pid = self.holder.pid

        def run(*cmd, in_b=False):
            argv = (["nsenter", "-t", str(self.b_pid), "-n"] if in_b else []) + list(cmd)
            subprocess.run(argv, check=True)

        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", str(self.b_pid))
        run("ip", "addr", "add", NS_A_ADDR + "/24", "dev", "va")
        run("ip", "link", "set", "va", "up")
        # The host finds the address it offers through its default route; this one ends in B.
        run("ip", "route", "add", "default", "dev", "va")
        run("ip", "link", "set", "lo", "up", in_b=True)
        run("ip", "addr", "add", NS_B_ADDR + "/24", "dev", "vb", in_b=True)
        run("ip", "link", "set", "vb", "up", in_b=True)

    def home_fd(self):
        """A descriptor of the namespace the rig started in."""
        return self._home.fileno()

    def forward_into_b(self, port):
        """A loopback port of namespace A whose connections reach 127.0.0.1:`port` in namespace B."""
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        b_ns = "/proc/%d/ns/net" % self.b_pid
        libc = self._libc

        def connector():
            # Sockets this thread makes from here on belong to namespace B.
            with open(b_ns) as ns:
                if libc.setns(ns.fileno(), self._CLONE_NEWNET) != 0:
                    return
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                try:
                    out = socket.create_connection(("127.0.0.1", port), timeout=10)
                    out.settimeout(None)
                except OSError:
                    conn.close()
                    continue
                for a, b in ((conn, out), (out, conn)):
                    threading.Thread(target=_pump, args=(a, b), daemon=True).start()

        threading.Thread(target=connector, daemon=True).start()
        return listener.getsockname()[1]

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait()


def _pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Rig:
    def __init__(self, build_dir, route="relay", real_display=None, real_opener=None, otp=None, desktops=False,
                 plain_http=False):
        """`real_display`: the user's display, where Laptop runs; Desk then hosts a private display
        with a window manager and a terminal. Without it both are private, with a window manager
        each when `desktops`, Desk's with a terminal. `real_opener` opens pages for the user.
        `plain_http`: the double over plain http:// (no TLS, so no relay and no direct proof)."""
        self.build_dir = os.path.abspath(build_dir)
        self.loomview = os.path.join(self.build_dir, "loomview")
        self.route = route
        self.direct_tcp = route == "direct"
        self.real_display = real_display
        self.real_opener = real_opener
        self.desktops = desktops
        self.otp = otp or "%06d" % (100000 + secrets.randbelow(900000))
        # The double over plain http:// (no TLS, so no relay and no direct proof either).
        self.plain_http = plain_http
        self.children = []
        self.netns = None
        self.tmp = tempfile.mkdtemp(prefix="loomview-demo-")
        os.chmod(self.tmp, 0o700)
        self.logs = os.path.join(self.tmp, "logs")
        os.makedirs(self.logs)
        self.bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin_dir)
        opener = os.path.join(self.bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(OPENER)
        os.chmod(opener, 0o755)
        self.ca_dir = os.path.join(self.tmp, "ca")
        self.ca_file = os.path.join(self.ca_dir, "ca.pem")
        self.double = None
        self.double_port = None
        self.double_args = []
        self.desk = None
        self.laptop = None

    def base_env(self):
        env = dict(os.environ)
        for key in ("LOOMVIEW_DIRECT_TCP", "LOOMVIEW_SIGNALING_URL", "BROWSER"):
            env.pop(key, None)
        return env

    def tool(self, name):
        path = os.path.join(self.build_dir, "tests", name)
        if not os.access(path, os.X_OK):
            raise RigError("missing %s: build its target first" % path)
        return path

    def signaling_origin_for(self, launcher):
        host = NS_A_ADDR if self.netns else "127.0.0.1"
        return "%s://%s:%d" % ("http" if self.plain_http else "https", host, self.double_port)

    def start(self, desk_size="1280x800", laptop_size="1280x800"):
        if not os.access(self.loomview, os.X_OK):
            raise RigError("missing " + self.loomview)
        if self.route == "direct":
            self.netns = Netns()
        extra = ["--ip", NS_A_ADDR] if self.netns else []
        subprocess.run([self.tool("make_test_ca"), self.ca_dir] + extra, check=True, stdout=subprocess.DEVNULL,
                       env=self.base_env())
        self.start_double()
        # Desk's screen is never the one its viewer is shown on, or the picture would show itself.
        desktop = bool(self.real_display) or self.desktops
        desk_display = Display.private(self, "Desk", desk_size, DESK_COLOUR, window_manager=desktop, terminal=desktop)
        if self.real_display:
            laptop_display = Display(self.real_display)
        else:
            laptop_display = Display.private(self, "Laptop", laptop_size, LAPTOP_COLOUR, window_manager=desktop)
        self.desk = Launcher(self, "Desk", desk_display)
        self.laptop = Launcher(self, "Laptop", laptop_display, netns_pid=self.netns.b_pid if self.netns else None)
        self.desk.start()
        self.laptop.start()

    def start_double(self):
        bind = "0.0.0.0" if self.netns else "127.0.0.1"
        port = self.double_port or 0
        tls = [] if self.plain_http else ["--tls", os.path.join(self.ca_dir, "server.pem"),
                                          os.path.join(self.ca_dir, "server.key")]
        argv = [self.tool("signaling_double"), "--port", str(port), "--bind", bind] + tls + [
                "--otp", self.otp] + self.double_args
        self.double = Child("signaling-double", argv, self.base_env(), self.logs)
        self.children.append(self.double)

        def listening():
            if not self.double.alive():
                raise RigError("the signaling double ended: " + self.double.output())
            m = re.search(r"signaling_double listening on https?://[^:]+:(\d+)", self.double.output())
            return m and int(m.group(1))

        got = wait_for("the signaling double", listening, timeout=30)
        self.double_port = got

    def restart_double(self):
        """Starts the double again on the same port after it was stopped or killed."""
        if self.double in self.children:
            self.children.remove(self.double)
        self.start_double()

    def stop(self):
        errors = []
        for child in reversed(self.children):
            try:
                child.stop()
            except Exception as e:  # keep tearing down
                errors.append("%s: %s" % (child.name, e))
        self.children = []
        if self.netns:
            self.netns.close()
        if os.environ.get("LOOMVIEW_E2E_KEEP_TMP") == "1":
            print("kept " + self.tmp, flush=True)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)
        if errors:
            raise RigError("teardown: " + "; ".join(errors))


def listeners_of(pids):
    """TCP listening sockets (inode numbers) held by any of `pids`."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                for line in f.readlines()[1:]:
                    parts = line.split()
                    if parts[3] == "0A":
                        inodes.add(parts[9])
        except OSError:
            pass
    held = []
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    held.append((pid, link))
        except OSError:
            pass
    return held


def say(*parts):
    print(*parts, flush=True)


def html_unescape(text):
    return html.unescape(text)


if __name__ == "__main__":
    sys.exit("product_rig is a module; run whole_product.py")

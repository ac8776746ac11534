"""Drives the real executable in a desktop session of its own, for the
end-to-end tests: Xvfb + openbox + a D-Bus session (+ xcompmgr), the program
started with --control-socket, requests sent one JSON line at a time.

Standard library only (Debian's /usr/bin/python3)."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SCREEN = "1280x800x24"

# How long the program may take to start: its control socket up, its page
# loaded. Generous, since a loaded machine starts a web view slowly.
START_TIMEOUT = 120


class ControlError(Exception):
    """An operation the program answered with {"ok": false}."""


def artifacts_dir():
    d = os.environ.get("VELMIRA_ARTIFACTS")
    if not d:
        exe = os.environ.get("VELMIRA_EXE", "")
        build = os.path.dirname(os.path.dirname(exe)) if exe else tempfile.gettempdir()
        d = os.path.join(build, "artifacts")
    os.makedirs(d, exist_ok=True)
    return d


def executable():
    """The program under test, as ctest hands it over."""
    exe = os.environ.get("VELMIRA_EXE")
    if not exe or not os.access(exe, os.X_OK):
        raise RuntimeError("VELMIRA_EXE must name the built program")
    return exe


def wait_until(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(interval)


class DesktopSession:
    """An X server of its own (1280x800x24), a window manager and a session
    bus; everything lives under `tmpdir` and is stopped by close()."""

    def __init__(self, tmpdir, compositor=False, xvfb_memory=None):
        self.tmpdir = str(tmpdir)
        # A cap on the X server's address space (bytes), for tests that ask
        # it for what could otherwise exhaust the machine.
        self.xvfb_memory = xvfb_memory
        self._procs = []
        self._logs = []
        try:
            self._start_x()
            self._start_dbus()
            self._start_wm()
            if compositor:
                self._spawn(["xcompmgr", "-n"], "xcompmgr")
        except Exception:
            self.close()
            raise

    # Environment every program of the session gets.
    def env(self):
        return {
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "NO_AT_BRIDGE": "1",
        }

    def _log(self, name):
        f = open(os.path.join(self.tmpdir, name + ".log"), "wb")
        self._logs.append(f)
        return f

    def _spawn(self, argv, name, env=None):
        e = dict(os.environ)
        if hasattr(self, "display"):
            e.update(self.env() if hasattr(self, "bus_address") else {"DISPLAY": self.display})
        e.update(env or {})
        p = subprocess.Popen(argv, stdout=self._log(name), stderr=subprocess.STDOUT, env=e,
                             stdin=subprocess.DEVNULL, start_new_session=True)
        self._procs.append(p)
        return p

    def _start_x(self):
        r, w = os.pipe()
        cap = ["prlimit", "--as=%d" % self.xvfb_memory, "--"] if self.xvfb_memory else []
        p = subprocess.Popen(cap + ["Xvfb", "-displayfd", str(w), "-screen", "0", SCREEN, "-nolisten", "tcp",
                                    "-noreset"], pass_fds=(w,), stdout=self._log("xvfb"),
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        os.close(w)
        self._procs.append(p)
        number = b""
        with os.fdopen(r, "rb") as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode()

    def _start_dbus(self):
        p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                              "--address=unix:path=" + os.path.join(self.tmpdir, "bus")],
                             stdout=subprocess.PIPE, stderr=self._log("dbus"), stdin=subprocess.DEVNULL,
                             start_new_session=True)
        self._procs.append(p)
        self._dbus = p
        self.bus_address = p.stdout.readline().decode().strip()
        if not self.bus_address:
            raise RuntimeError("dbus-daemon did not start")

    def _start_wm(self):
        self._spawn(["openbox", "--sm-disable"], "openbox")
        wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.x(["xprop", "-root"], check=False), 15,
                   "the window manager")

    def x(self, argv, check=True):
        """Runs an X tool in the session; returns its standard output."""
        e = dict(os.environ)
        e.update(self.env())
        r = subprocess.run(argv, env=e, capture_output=True, text=True, timeout=30)
        if check and r.returncode != 0:
            raise RuntimeError("%s failed: %s" % (argv[0], r.stderr.strip()))
        return r.stdout

    def screenshot(self, path=None, name="screen.png"):
        """The whole screen as a PNG (kept as a test artefact). Written beside
        its place and moved there, so that copies of a test running at once
        never read each other's half-written picture."""
        path = path or os.path.join(artifacts_dir(), name)
        part = "%s.%d.png" % (path, os.getpid())
        self.x(["import", "-window", "root", part])
        os.replace(part, path)
        return path

    def close(self):
        for p in reversed(self._procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in reversed(self._procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self._procs = []
        if getattr(self, "_dbus", None) is not None:
            self._dbus.stdout.close()
            self._dbus = None
        for f in self._logs:
            f.close()
        self._logs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def user_env(home, runtime):
    """The folders of a user of this machine, all inside the test's folder."""
    return {
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": runtime,
    }


class App:
    """The program in `session`, with a control socket; returns once its page
    has loaded. `home` (default <tmpdir>/home) holds its user folders, so a
    second App with the same home sees what the first one kept."""

    count = 0

    def __init__(self, session, exe=None, args=(), env=None, home=None, wait=True, socket_path=None, prefix=()):
        App.count += 1
        self.session = session
        self.exe = exe or executable()
        self.name = "app%d" % App.count
        self.home = home or os.path.join(session.tmpdir, "home")
        self.runtime = os.path.join(session.tmpdir, "runtime")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        self.socket_path = socket_path or os.path.join(session.tmpdir, self.name + ".sock")
        e = dict(os.environ)
        for k in ("APPDATA", "LOCALAPPDATA"):
            e.pop(k, None)
        e.update(session.env())
        e.update(user_env(self.home, self.runtime))
        # The back end stays offline and away from any sound server.
        e.update({
            "PULSE_SERVER": "unix:" + os.path.join(session.tmpdir, "no-sound-server"),
            "VELMIRA_HF_MIRROR": "https://127.0.0.1:1",
            "VELMIRA_HF_ORIGIN": "https://127.0.0.1:1",
        })
        e.update(env or {})
        self.env = e
        self.stdout_path = os.path.join(session.tmpdir, self.name + ".out")
        self.stderr_path = os.path.join(session.tmpdir, self.name + ".err")
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        # `prefix`: a command the program runs under (unshare, prlimit, ...).
        self.proc = subprocess.Popen(list(prefix) + [self.exe, "--control-socket=" + self.socket_path] + list(args),
                                     env=e,
                                     stdout=self._out, stderr=self._err, stdin=subprocess.DEVNULL)
        self._sock = None
        self._file = None
        if wait:
            self.wait_loaded()

    # ---- connection ----

    def _connect(self):
        def attempt():
            if self.proc.poll() is not None:
                raise RuntimeError("the program ended with %s before its control socket was up:\n%s"
                                   % (self.proc.returncode, self.stderr()))
            if not os.path.exists(self.socket_path):
                return None
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.socket_path)
            except OSError:
                s.close()
                return None
            return s

        self._sock = wait_until(attempt, START_TIMEOUT, "the control socket")
        self._file = self._sock.makefile("rw", encoding="utf-8", newline="\n")

    def request(self, obj, timeout=30):
        if self._file is None:
            self._connect()
        self._sock.settimeout(timeout)
        self._file.write(json.dumps(obj) + "\n")
        self._file.flush()
        line = self._file.readline()
        if not line:
            raise ConnectionError("the program closed the control socket (exit %s)" % self.proc.poll())
        answer = json.loads(line)
        if not answer.get("ok"):
            raise ControlError(answer.get("error"))
        return answer.get("value")

    def wait_loaded(self, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            left = max(1.0, deadline - time.monotonic())
            try:
                # One question about one document: asked apart, the first
                # answer could come from the blank document the view opens
                # with and the second from the app's page, not yet loaded.
                if self.eval("return document.readyState === 'complete'"
                             " && location.href.startsWith('app://localhost/');", left):
                    return
            except ControlError:
                pass
            if time.monotonic() > deadline:
                raise TimeoutError("the page did not load:\n" + self.stderr())
            time.sleep(0.1)

    # ---- operations ----

    def eval(self, js, timeout=30):
        """Runs `js`, the body of an async function, in the page; returns the
        JSON of what it returns. A thrown error raises ControlError."""
        return self.request({"op": "eval", "js": js}, timeout)

    def emit(self, event, payload):
        return self.request({"op": "emit", "event": event, "payload": payload})

    def commands(self, clear=False):
        return self.request({"op": "commands", "clear": clear})

    def script(self, cmd, answer=None, hold=False):
        return self.request({"op": "script", "cmd": cmd, "answer": answer, "hold": hold})

    def release(self, cmd, answer):
        return self.request({"op": "release", "cmd": cmd, "answer": answer})

    def window(self):
        return self.request({"op": "window"})

    def clipboard(self):
        return self.request({"op": "clipboard"})

    def screenshot(self, path=None, name=None):
        return self.session.screenshot(path, name or (self.name + ".png"))

    def wait_for(self, js_condition, timeout=30):
        """Waits until the JavaScript expression is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.eval("return (" + js_condition + ")")
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError("timed out waiting for " + js_condition)
            time.sleep(0.05)

    def wait_window(self, predicate, timeout=30, what="the window"):
        """Waits until predicate(window state) holds; returns the state."""
        last = {}

        def check():
            last["w"] = self.window()
            return predicate(last["w"])

        try:
            wait_until(check, timeout, what)
        except TimeoutError:
            raise TimeoutError("timed out waiting for %s; last state %s" % (what, last.get("w")))
        return last["w"]

    # ---- ending ----

    def close(self, timeout=60):
        """Closes the window as the page's close button does; returns the exit code."""
        try:
            self.eval("setTimeout(() => window.__VELMIRA__.window.close(), 0); return true")
        except (ControlError, ConnectionError, OSError):
            pass
        return self.wait_exit(timeout)

    def wait_exit(self, timeout=60):
        try:
            self.proc.wait(timeout=timeout)
        finally:
            self._cleanup()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._cleanup()
        return self.proc.returncode

    def _cleanup(self):
        if self._sock is not None:
            try:
                self._file.close()
                self._sock.close()
            except OSError:
                pass
            self._sock = self._file = None
        if self.proc.poll() is not None:
            self._out.close()
            self._err.close()

    @property
    def returncode(self):
        return self.proc.poll()

    def stdout(self):
        if not self._out.closed:
            self._out.flush()
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        if not self._err.closed:
            self._err.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")


def which(tool):
    return shutil.which(tool) is not None

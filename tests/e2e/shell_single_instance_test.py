"""One running program per user session: a second start brings the running
window to the front and ends with 0 before it has a window or a back end of
its own, over the session bus or, without one, through a lock in the
temporary folder; starts in other sessions run beside it."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_client import App, DesktopSession, wait_until  # noqa: E402

TMP = None
SESSION = None

LOCK = "com.vornik.velmira.lock"
ALREADY = "the program already runs in this session"
AGAIN = "the program was started again: its window comes to the front"


def setUpModule():
    global TMP, SESSION
    TMP = tempfile.TemporaryDirectory(prefix="velmira-e2e-")
    SESSION = DesktopSession(TMP.name)


def tearDownModule():
    SESSION.close()
    TMP.cleanup()


def active_window():
    out = SESSION.x(["xprop", "-root", "_NET_ACTIVE_WINDOW"], check=False)
    return int(out.split()[-1], 16) if "#" in out else 0


def without_bus(name):
    """A user session with no session bus: a runtime folder of its own and a
    bus address nobody listens at."""
    runtime = os.path.join(TMP.name, name + "-runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    return {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(runtime, "no-bus"), "XDG_RUNTIME_DIR": runtime}


def holders(path):
    """The processes with `path` open."""
    pids = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == path:
                    pids.add(int(pid))
            except OSError:
                pass
    return pids


class SingleInstance(unittest.TestCase):
    def second_start_ends(self, home, env=None):
        """Starts the program again, with its real back end; returns its
        standard output once it has ended with 0."""
        second = App(SESSION, home=home, env=env, wait=False)
        try:
            code = second.wait_exit(120)
        finally:
            if second.returncode is None:
                second.kill()
        self.assertEqual(code, 0, second.stderr())
        # It never got as far as a window or its back end (whose start says
        # more, on both streams): no control socket, nothing on standard error.
        self.assertFalse(os.path.exists(second.socket_path))
        self.assertEqual(second.stderr(), "")
        return second.stdout()

    def test_a_second_start_brings_the_first_to_the_front_and_ends(self):
        home = os.path.join(TMP.name, "same-bus")
        first = App(SESSION, args=["--scripted-backend"], home=home)
        try:
            xid = first.window()["xid"]
            first.eval("await window.__VELMIRA__.core.invoke('minimize_window'); return 1")
            first.wait_window(lambda w: w["iconified"], what="the first window minimised")
            out = self.second_start_ends(home)
            self.assertEqual(out.splitlines(), [ALREADY + ": its window comes to the front"])
            # The first comes out of the taskbar as the active window, and
            # still serves its page.
            first.wait_window(lambda w: not w["iconified"], 60, "the first window shown again")
            wait_until(lambda: active_window() == xid, 60, "the first window active")
            wait_until(lambda: AGAIN in first.stdout(), 60, "the first's line about the second start")
            self.assertEqual(first.eval("return 6 * 7"), 42)
            self.assertIsNone(first.returncode)
            self.assertEqual(first.close(), 0, first.stderr())
        finally:
            if first.returncode is None:
                first.kill()
        # Once it has ended, the next start runs.
        third = App(SESSION, args=["--scripted-backend"], home=home)
        try:
            self.assertEqual(third.eval("return 1"), 1)
        finally:
            third.kill()

    def test_without_a_session_bus_a_lock_keeps_the_second_start_out(self):
        home = os.path.join(TMP.name, "lock")
        env = without_bus("lock")
        first = App(SESSION, args=["--scripted-backend"], home=home, env=env)
        try:
            lock = os.path.join(env["XDG_RUNTIME_DIR"], LOCK)
            self.assertTrue(os.path.isfile(lock))
            # Held by the program itself (after its restart at the start,
            # which keeps its process id), and by none of the web view's
            # processes it has started.
            self.assertEqual(holders(lock), {first.proc.pid})
            out = self.second_start_ends(home, env)
            self.assertEqual(out.splitlines(), [ALREADY])
            self.assertEqual(first.eval("return 6 * 7"), 42)
            self.assertIsNone(first.returncode)
        finally:
            # Killed: a lock is released however its holder ends.
            first.kill()
        third = App(SESSION, args=["--scripted-backend"], home=home, env=env)
        try:
            self.assertEqual(third.eval("return 1"), 1)
        finally:
            third.kill()

    def test_starts_in_other_sessions_run_beside_each_other(self):
        # Another session bus, and another user session without one.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                "--address=unix:path=" + os.path.join(TMP.name, "other-bus")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                               start_new_session=True)
        apps = []
        try:
            address = bus.stdout.readline().decode().strip()
            self.assertTrue(address)
            other = os.path.join(TMP.name, "other-runtime")
            os.makedirs(other, mode=0o700)
            envs = [None, {"DBUS_SESSION_BUS_ADDRESS": address, "XDG_RUNTIME_DIR": other}, without_bus("beside")]
            for n, env in enumerate(envs):
                apps.append(App(SESSION, args=["--scripted-backend"], home=os.path.join(TMP.name, "beside-%d" % n),
                                env=env, wait=False))
            for app in apps:
                app.wait_loaded()
            for app in apps:
                self.assertIsNone(app.returncode)
                self.assertEqual(app.eval("return 2 + 2"), 4)
        finally:
            for app in apps:
                app.kill()
            bus.terminate()
            bus.wait()
            bus.stdout.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)

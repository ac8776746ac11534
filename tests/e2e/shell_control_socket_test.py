"""The test control socket (--control-socket=PATH): it replaces only a socket
left at PATH, refuses anything else there and leaves it as it was, is closed
to other users, and is removed when the window closes."""

import os
import socket
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_client import App, DesktopSession  # noqa: E402

TMP = None
SESSION = None


def setUpModule():
    global TMP, SESSION
    TMP = tempfile.TemporaryDirectory(prefix="velmira-e2e-")
    SESSION = DesktopSession(TMP.name)


def tearDownModule():
    SESSION.close()
    TMP.cleanup()


def stale_socket(path):
    """A socket file nobody listens on, as a run that was killed leaves it."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()


class ControlSocket(unittest.TestCase):
    def test_anything_but_a_socket_at_the_path_is_an_error_and_stays(self):
        folder = os.path.join(TMP.name, "taken")
        os.makedirs(folder)
        target = os.path.join(folder, "target.txt")
        with open(target, "w") as f:
            f.write("keep me")

        def regular(path):
            with open(path, "w") as f:
                f.write("keep me")

        cases = (
            ("a regular file", regular),
            ("a folder", os.mkdir),
            ("a symbolic link to a file", lambda p: os.symlink(target, p)),
            ("a dangling symbolic link", lambda p: os.symlink(os.path.join(folder, "nothing"), p)),
            ("a named pipe", os.mkfifo),
        )
        # All at once: each start gets as far as the window before it fails.
        # Each in a user session of its own (a runtime folder, no session
        # bus), since a second start in one session only hands over to the
        # first.
        started = []
        for n, (what, make) in enumerate(cases):
            path = os.path.join(folder, "control-%d" % n)
            make(path)
            runtime = os.path.join(TMP.name, "taken-runtime-%d" % n)
            os.makedirs(runtime, mode=0o700)
            env = {"XDG_RUNTIME_DIR": runtime, "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(runtime, "bus")}
            app = App(SESSION, args=["--scripted-backend"], home=os.path.join(TMP.name, "taken-home-%d" % n),
                      socket_path=path, wait=False, env=env)
            started.append((what, path, os.lstat(path), app))
        for what, path, before, app in started:
            with self.subTest(what):
                try:
                    code = app.wait_exit(120)
                finally:
                    if app.returncode is None:
                        app.kill()
                lines = app.stderr().splitlines()
                self.assertNotEqual(code, 0, lines)
                self.assertIn("Failed to setup app: control socket: %s exists and is not a socket" % path, lines)
                after = os.lstat(path)
                self.assertEqual((after.st_ino, after.st_mode), (before.st_ino, before.st_mode))
        with open(target) as f:
            self.assertEqual(f.read(), "keep me")
        with open(os.path.join(folder, "control-0")) as f:
            self.assertEqual(f.read(), "keep me")
        # Nothing of the program's is left in the folder.
        self.assertEqual(sorted(os.listdir(folder)), ["control-%d" % n for n in range(len(cases))] + ["target.txt"])

    def test_a_left_socket_is_replaced_closed_to_others_and_removed_at_the_end(self):
        folder = os.path.join(TMP.name, "left")
        os.makedirs(folder)
        path = os.path.join(folder, "control.sock")
        stale_socket(path)
        # Even under a umask that lets everybody in.
        old_umask = os.umask(0)
        try:
            app = App(SESSION, args=["--scripted-backend"], home=os.path.join(TMP.name, "left-home"),
                      socket_path=path)
        finally:
            os.umask(old_umask)
        try:
            # The program listens at the path (the stale socket would refuse).
            self.assertEqual(app.eval("return 1 + 1"), 2)
            st = os.lstat(path)
            self.assertTrue(stat.S_ISSOCK(st.st_mode))
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
            self.assertEqual(os.listdir(folder), ["control.sock"])
            self.assertEqual(app.close(), 0, app.stderr())
        finally:
            if app.returncode is None:
                app.kill()
        self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)

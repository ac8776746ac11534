"""Start and end of the real program with its real back end: no display,
a greeting through the bridge, local storage across a restart, and an end
with 0 when the window closes while a download is in flight."""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_client import App, DesktopSession, executable, user_env  # noqa: E402

TMP = None
SESSION = None

DATA = os.path.join(".local", "share", "com.vornik.velmira")


def setUpModule():
    global TMP, SESSION
    TMP = tempfile.TemporaryDirectory(prefix="velmira-e2e-")
    SESSION = DesktopSession(TMP.name)


def tearDownModule():
    SESSION.close()
    TMP.cleanup()


class SilentServer:
    """Accepts connections and never answers: a download that stays in flight."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.sock.close()
        for c in self.accepted:
            c.close()


class Lifecycle(unittest.TestCase):
    def test_without_a_display_the_program_says_so_and_starts_nothing(self):
        home = os.path.join(TMP.name, "no-display")
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "APPDATA")}
        env.update(user_env(home, runtime))
        r = subprocess.run([executable()], env=env, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertTrue(lines[0].startswith("Failed to setup app: cannot open display"), lines[0])
        # The back end never ran: no transcripts folder, no log, no output.
        self.assertFalse(os.path.exists(os.path.join(home, DATA, "transcripts")))
        self.assertFalse(os.path.exists(os.path.join(runtime, "velmira.log")))
        self.assertEqual(r.stdout, "")

    def test_real_back_end_greets_and_the_window_closes_with_0_while_a_download_runs(self):
        server = SilentServer()
        try:
            # Plain HTTP: the request is sent and never answered, so the download
            # would last its whole half-hour limit (a TLS hub would end it at the
            # connect limit, too soon to tell a close that waits for it).
            hub = "http://127.0.0.1:%d" % server.port
            app = App(SESSION, home=os.path.join(TMP.name, "real"),
                      env={"VELMIRA_HF_MIRROR": hub, "VELMIRA_HF_ORIGIN": hub})
            try:
                greeting = app.eval("return await window.__VELMIRA__.core.invoke('greet', {name: 'Ada'})")
                self.assertIn("Ada", greeting)
                # The setup hook ran: the transcripts folder exists.
                self.assertTrue(os.path.isdir(os.path.join(app.home, DATA, "transcripts")))
                app.eval("window.__VELMIRA__.core.invoke('download_model', {modelId: 'base'}); return 1")
                deadline = time.monotonic() + 60
                while not server.accepted and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(server.accepted, "the download never reached the hub")
                started = time.monotonic()
                self.assertEqual(app.close(timeout=90), 0, app.stderr())
                # The close does not wait for the download, however slow the machine.
                self.assertLess(time.monotonic() - started, 60)
            finally:
                if app.returncode is None:
                    app.kill()
        finally:
            server.close()

    def test_local_storage_survives_a_restart(self):
        home = os.path.join(TMP.name, "storage")
        first = App(SESSION, args=["--scripted-backend"], home=home)
        try:
            first.eval("localStorage.setItem('velmira-e2e', '主题 🎉'); return 1")
            self.assertEqual(first.close(), 0)
        finally:
            if first.returncode is None:
                first.kill()
        # The web view keeps it under the local application-data folder.
        self.assertTrue(os.path.isdir(os.path.join(home, DATA)))
        second = App(SESSION, args=["--scripted-backend"], home=home)
        try:
            self.assertEqual(second.eval("return localStorage.getItem('velmira-e2e')"), "主题 🎉")
        finally:
            second.kill()

    def test_closed_by_the_window_manager(self):
        app = App(SESSION, args=["--scripted-backend"], home=os.path.join(TMP.name, "wm-close"))
        try:
            xid = str(app.window()["xid"])
            # The key reaches the window manager only once the window has
            # the focus; a key sent before that is lost, so try again.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                SESSION.x(["xdotool", "windowactivate", "--sync", xid], check=False)
                SESSION.x(["xdotool", "key", "--clearmodifiers", "alt+F4"])
                try:
                    app.proc.wait(timeout=4)
                    break
                except subprocess.TimeoutExpired:
                    pass
            self.assertEqual(app.wait_exit(60), 0)
        finally:
            if app.returncode is None:
                app.kill()


if __name__ == "__main__":
    unittest.main(verbosity=2)

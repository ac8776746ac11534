"""The page's web process ending under the program: the page comes back in
the same window and the back end's events reach it again; a web process
that keeps ending right after each reload ends the program; a web process
that cannot start at all ends it at start with a clear line."""

import glob
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shell_client  # noqa: E402
from shell_client import App, ControlError, DesktopSession  # noqa: E402

TMP = None
SESSION = None

RELOAD_LINE = "the web process crashed; loading the page again"


def setUpModule():
    global TMP, SESSION
    TMP = tempfile.TemporaryDirectory(prefix="velmira-e2e-")
    SESSION = DesktopSession(TMP.name)


def tearDownModule():
    SESSION.close()
    TMP.cleanup()


def web_processes(app):
    """Process ids of the program's web processes (its WebKitWebProcess children)."""
    found = []
    for path in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(path) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == app.proc.pid and name.startswith("WebKitWebProces"):
            found.append(int(path.split("/")[2]))
    return found


def wait(predicate, what, timeout=30):
    return shell_client.wait_until(predicate, timeout, what)


def page_value(app, js):
    """`js` evaluated in the page, or None while there is no page to ask."""
    try:
        return app.eval("return (" + js + ")")
    except ControlError:
        return None


def kill_web_process(app, old=()):
    """Kills the one web process that is not among `old`; returns its id."""
    pids = wait(lambda: [p for p in web_processes(app) if p not in old], "a web process")
    if len(pids) != 1:
        raise AssertionError("expected one web process, found %s" % pids)
    os.kill(pids[0], signal.SIGKILL)
    return pids[0]


def started_page(app):
    """Waits until the page has run its start sequence up to the automatic download check."""
    wait(lambda: any(c["cmd"] == "check_and_auto_download_model" for c in app.commands()), "the page's start")


class WebProcess(unittest.TestCase):
    def test_a_killed_web_process_gets_its_page_back_in_the_same_window(self):
        app = App(SESSION, args=["--scripted-backend"], home=os.path.join(TMP.name, "killed"))
        try:
            started_page(app)
            xid = app.window()["xid"]
            app.eval("window.__before_the_crash = true; return 1")
            app.commands(clear=True)
            kill_web_process(app)
            wait(lambda: RELOAD_LINE in app.stderr(), "the line about the web process")
            # A new document: the old page's state is gone, the bridge is there
            # and the page's start sequence ran again, in the same window.
            wait(lambda: page_value(app, "document.readyState === 'complete' && !window.__before_the_crash"
                                         " && !!window.__VELMIRA__"), "the page loaded again")
            started_page(app)
            seen = [c["cmd"] for c in app.commands()]
            for cmd in ("resize_window", "start_audio_capture", "get_available_models"):
                self.assertIn(cmd, seen)
            self.assertEqual(app.window()["xid"], xid)
            # The back end's events reach the new page's listeners.
            text = "after the crash 你好"

            def shown():
                app.emit("transcription", {"id": 1, "text": text, "language": "en", "is_final": True})
                return page_value(app, "document.body.textContent.includes(%r)" % text)

            wait(shown, "the event's text on the new page")
            app.screenshot(name="web-process-reloaded.png")
            self.assertEqual(app.stderr().count(RELOAD_LINE), 1, app.stderr())
            self.assertEqual(app.close(), 0, app.stderr())
        finally:
            if app.returncode is None:
                app.kill()

    def test_a_web_process_that_keeps_ending_ends_the_program(self):
        app = App(SESSION, args=["--scripted-backend"], home=os.path.join(TMP.name, "crash-loop"))
        try:
            killed = [kill_web_process(app)]
            # Each new web process ends soon after its reload, once it runs the
            # new document's scripts. A reload that took longer than the
            # program's quick-end window (a loaded machine) starts the count
            # afresh, so the page is killed again until the program gives up.
            reloads = 0
            while app.returncode is None and reloads < 12:
                reloads += 1
                wait(lambda: app.stderr().count(RELOAD_LINE) >= reloads or app.returncode is not None,
                     "reload %d" % reloads)
                if app.returncode is not None:
                    break
                wait(lambda: app.returncode is not None or page_value(app, "!!window.__VELMIRA__"),
                     "the page of reload %d" % reloads)
                if app.returncode is None:
                    killed.append(kill_web_process(app, killed))
            self.assertEqual(app.wait_exit(30), 1, app.stderr())
            lines = app.stderr().splitlines()
            # Never before three reloads in a row.
            self.assertGreaterEqual(lines.count(RELOAD_LINE), 3, lines)
            self.assertEqual(lines[-1], "the web process crashed again within 10 s of each of 3 reloads in a row;"
                                        " giving up")
            # The window is gone and with it the control socket.
            self.assertFalse(os.path.exists(app.socket_path))
        finally:
            if app.returncode is None:
                app.kill()

    def test_a_web_process_that_cannot_start_ends_the_start(self):
        # A broken installation: the web process's executable cannot be run.
        # A mount namespace of the program's own hides it behind /dev/null.
        libdir = subprocess.run(["pkg-config", "--variable=libdir", "webkit2gtk-4.1"], capture_output=True,
                                text=True).stdout.strip()
        binary = os.path.join(libdir, "webkit2gtk-4.1", "WebKitWebProcess")
        probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
        if not os.path.exists(binary) or probe.returncode != 0:
            self.skipTest("needs WebKitGTK's web process and a mount namespace (unshare --mount)")
        script = 'mount --bind /dev/null "$0" && exec "$@"'
        home = os.path.join(TMP.name, "broken")
        app = App(SESSION, args=["--scripted-backend"], home=home, wait=False,
                  prefix=["unshare", "--mount", "--propagation", "private", "sh", "-c", script, binary])
        try:
            code = app.wait_exit(60)
            lines = app.stderr().splitlines()
            self.assertNotEqual(code, 0, lines)
            self.assertGreater(code, 0, "ended by a signal: %s" % lines)
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith("Failed to setup app: web view: "), lines)
            self.assertIn("WebKitWebProcess", lines[0])
            # The setup hook ran, but the window is gone and so is the socket.
            self.assertFalse(os.path.exists(app.socket_path))
        finally:
            if app.returncode is None:
                app.kill()


if __name__ == "__main__":
    unittest.main(verbosity=2)

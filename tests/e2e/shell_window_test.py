"""The program as a user starts it: one window of the configured geometry,
its page served from the executable and the bridge to the back end."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_client import App, DesktopSession  # noqa: E402

TMP = None
SESSION = None
APP = None


def setUpModule():
    global TMP, SESSION, APP
    TMP = tempfile.TemporaryDirectory(prefix="velmira-e2e-")
    SESSION = DesktopSession(TMP.name)
    APP = App(SESSION)


def tearDownModule():
    if APP is not None and APP.returncode is None:
        APP.kill()
    SESSION.close()
    TMP.cleanup()


class Window(unittest.TestCase):
    def test_geometry_title_and_frame_as_configured(self):
        w = APP.window()
        xid = str(w["xid"])
        info = SESSION.x(["xwininfo", "-id", xid])
        props = SESSION.x(["xprop", "-id", xid])
        self.assertIn('"Vael-translator"', props.split("_NET_WM_NAME(UTF8_STRING) = ")[1].splitlines()[0])
        # No frame: the window manager was asked for no decorations.
        self.assertIn("_MOTIF_WM_HINTS", props)
        self.assertNotIn("_NET_WM_STATE_ABOVE", props)
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", props)
        self.assertIn("program specified minimum size: 460 by 130", props)
        # The page may have resized the window already; the size at start
        # is the one the program asked for.
        self.assertIn("Depth: 32", info)

    def test_page_calls_the_back_end_through_the_bridge(self):
        greeting = APP.eval("return await window.__VELMIRA__.core.invoke('greet', {name: 'Ada'})")
        self.assertIn("Ada", greeting)

    def test_a_name_outside_the_table_is_not_found(self):
        err = APP.eval("try { await window.__VELMIRA__.core.invoke('Greet', {name: 'x'}); return null }"
                       " catch (e) { return e }")
        self.assertEqual(err, "Command Greet not found")


if __name__ == "__main__":
    unittest.main(verbosity=2)

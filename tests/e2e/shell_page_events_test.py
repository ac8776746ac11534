"""The back end's events on their way into the page: through the program's
module in the web process when it lies beside the program, through script
calls when it does not. Either way every event reaches the page's listeners
whole and in order, and what a listener's promises queue runs before the
next event, as after any DOM event."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shell_client  # noqa: E402
from shell_client import App, DesktopSession  # noqa: E402

TMP = None
SESSION = None

NO_MODULE_LINE = "No page event module in "
# The engine's collector writes a line for each collection when asked to.
GC_LOG = {"JSC_logGC": "1"}
FULL_COLLECTION = "=> FullCollection"

LISTEN = """
window.__log = [];
await window.__VELMIRA__.event.listen('probe', (e) => {
  window.__log.push('event ' + e.payload.n);
  Promise.resolve().then(() => window.__log.push('then ' + e.payload.n));
});
return true;
"""

NESTED = """
window.__nested = [];
const deliver = window.__VELMIRA_DELIVER__;
await window.__VELMIRA__.event.listen('inner', (e) => window.__nested.push('inner ' + e.payload.n));
await window.__VELMIRA__.event.listen('outer', (e) => {
  window.__nested.push('outer ' + e.payload.n);
  deliver('inner', { n: e.payload.n });
  window.__nested.push('outer ' + e.payload.n + ' done');
});
return true;
"""

# Text that JSON and the message's encoding must both keep: non-ASCII,
# characters JavaScript source may not hold raw, escapes, numbers and nesting.
PAYLOAD_TEXT = "你好 \u2028\u2029 \"quoted\" \\ </script> \U0001F600"


def setUpModule():
    global TMP, SESSION
    TMP = tempfile.TemporaryDirectory(prefix="velmira-e2e-")
    SESSION = DesktopSession(TMP.name)


def tearDownModule():
    SESSION.close()
    TMP.cleanup()


def wait(predicate, what, timeout=30):
    return shell_client.wait_until(predicate, timeout, what)


class PageEvents(unittest.TestCase):
    def check_delivery(self, app):
        app.eval(LISTEN)
        count = 20
        for n in range(1, count + 1):
            payload = {"n": n, "text": PAYLOAD_TEXT, "list": [1, 2.5, -0.0, None, True, {"k": []}]}
            app.emit("probe", payload)
        wait(lambda: len(app.eval("return window.__log;")) == 2 * count, "every event and its promise")
        expected = [f"{step} {n}" for n in range(1, count + 1) for step in ("event", "then")]
        self.assertEqual(app.eval("return window.__log;"), expected)
        # The payload arrives as it was sent.
        app.eval("window.__seen = null; await window.__VELMIRA__.event.listen('whole',"
                 " (e) => { window.__seen = JSON.stringify(e.payload); }); return true;")
        sent = {"text": PAYLOAD_TEXT, "list": [1, 2.5, None, True, {"k": []}], "big": 12345678901234}
        app.emit("whole", sent)
        seen = wait(lambda: app.eval("return window.__seen;"), "the whole payload")
        self.assertEqual(json.loads(seen), sent)
        # A listener may hand on an event of its own while its own is handed out.
        app.eval(NESTED)
        app.emit("outer", {"n": 1})
        app.emit("outer", {"n": 2})
        wait(lambda: len(app.eval("return window.__nested;")) == 6, "both outer events")
        self.assertEqual(app.eval("return window.__nested;"),
                         ["outer 1", "inner 1", "outer 1 done", "outer 2", "inner 2", "outer 2 done"])

    def test_events_go_through_the_module_beside_the_program(self):
        app = App(SESSION, args=["--scripted-backend"], home=os.path.join(TMP.name, "module"))
        try:
            wait(lambda: app.window()["events_by_message"], "the module's word")
            self.check_delivery(app)
            self.assertTrue(app.window()["events_by_message"])
            self.assertNotIn(NO_MODULE_LINE, app.stderr())
            self.assertEqual(app.close(), 0, app.stderr())
        finally:
            if app.returncode is None:
                app.kill()

    def test_the_module_collects_the_pages_heap_while_the_meter_draws(self):
        # The engine's own full collections wait for a moment without a frame
        # to draw, and the meter draws all the time the program listens.
        app = App(SESSION, args=["--scripted-backend"], env=GC_LOG, home=os.path.join(TMP.name, "collect"))
        try:
            wait(lambda: app.window()["events_by_message"], "the module's word")
            app.eval("window.__levels = 0; await window.__VELMIRA__.event.listen('mic-volume',"
                     " () => { window.__levels += 1; }); return true;")
            before = app.stderr().count(FULL_COLLECTION)
            # A little over two minutes of a quiet room's levels, sent at once.
            count = 1600
            for n in range(count):
                app.emit("mic-volume", 0.0004 + 0.0001 * (n % 3))
            wait(lambda: app.eval("return window.__levels;") == count, "every level")
            wait(lambda: app.stderr().count(FULL_COLLECTION) >= before + 2, "two full collections of the page's heap")
            self.assertEqual(app.close(), 0, app.stderr())
        finally:
            if app.returncode is None:
                app.kill()

    def test_without_the_module_events_go_as_script_calls(self):
        # The program's own file in a folder without the module beside it.
        folder = os.path.join(TMP.name, "alone")
        os.makedirs(folder)
        exe = os.path.join(folder, "velmira")
        os.link(os.path.realpath(shell_client.executable()), exe)
        app = App(SESSION, exe=exe, args=["--scripted-backend"], home=os.path.join(TMP.name, "no-module"))
        try:
            self.assertIn(NO_MODULE_LINE + os.path.join(folder, "web-extensions"), app.stderr())
            self.check_delivery(app)
            self.assertFalse(app.window()["events_by_message"])
            self.assertEqual(app.close(), 0, app.stderr())
        finally:
            if app.returncode is None:
                app.kill()


if __name__ == "__main__":
    unittest.main()

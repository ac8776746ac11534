"""The shell against a page that asks for what it should not get: window
sizes far beyond the screen (the X server runs under a memory cap, so a
fault here cannot exhaust the machine), arguments that have no JSON form,
and blob: frames; and where exports go in a home without a download folder.
One desktop session with a compositor (the window has a 32-bit visual)."""

import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_client import App, DesktopSession  # noqa: E402

TMP = None
SESSION = None
APP = None
HOME = None

API = "window.__VELMIRA__"
# Far more than the X server needs for a 1280 x 800 screen, far less than a
# window of 32767 x 32767 pixels costs it.
XVFB_MEMORY = 1 << 30


def setUpModule():
    global TMP, SESSION, APP, HOME
    TMP = tempfile.TemporaryDirectory(prefix="velmira-e2e-")
    SESSION = DesktopSession(TMP.name, compositor=True, xvfb_memory=XVFB_MEMORY)
    # A home without ~/Downloads and without a configured download folder.
    HOME = os.path.join(TMP.name, "home")
    APP = App(SESSION, args=["--scripted-backend"], home=HOME)
    # The page has sized the window at its start.
    APP.wait_window(lambda w: (w["width"], w["height"]) == (780, 300), timeout=30, what="the page's start size")


def tearDownModule():
    if APP is not None and APP.returncode is None:
        APP.kill()
    SESSION.close()
    TMP.cleanup()


def settled(js_call, timeout_ms=5000):
    """What a call made in the page settles to within `timeout_ms`: {ok: value},
    {error: text}, or "pending"."""
    return APP.eval("""
        const call = (async () => %s)();
        const late = new Promise((r) => setTimeout(() => r('pending'), %d));
        return await Promise.race([call.then((v) => ({ok: v === undefined ? null : v}), (e) => ({error: String(e)})),
                                   late]);""" % (js_call, timeout_ms))


def work_area():
    """The root window's _NET_WORKAREA (x, y, width, height) of the first desktop."""
    text = SESSION.x(["xprop", "-root", "_NET_WORKAREA"])
    return tuple(int(v) for v in text.split("=", 1)[1].split(",")[:4])


def home_files():
    return sorted(n for n in os.listdir(HOME) if os.path.isfile(os.path.join(HOME, n)))


def page_download(name, text):
    """The page's own export: a blob link with a download name, clicked in the main frame."""
    APP.eval("""
        const a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob([%s], {type: 'text/plain'}));
        a.download = %s;
        document.body.append(a); a.click(); a.remove();
        return 1""" % (json.dumps(text), json.dumps(name)))


class A_WindowSize(unittest.TestCase):
    def test_sizes_beyond_the_screen_stop_at_the_work_area_and_keep_the_place(self):
        # A size larger than the work area fills it from the window's corner:
        # the window stays where it is and no part of it leaves the work area.
        area_x, area_y, area_w, area_h = work_area()
        cases = (
            ("%s.core.invoke('resize_window', {width: 1e308, height: 1e308})" % API, "resize_window 1e308"),
            ("%s.window.setSize(1e9, 1e9)" % API, "set_size 1e9"),
            ("%s.core.invoke('resize_window', {width: %d, height: %d})" % (API, area_w + 1, area_h + 1),
             "resize_window just over the screen"),
            ("%s.window.setSize(1e308, 300)" % API, "set_size 1e308 wide"),
        )
        for call, what in cases:
            with self.subTest(what):
                self.assertEqual(settled("%s.core.invoke('resize_window', {width: 700, height: 350})" % API),
                                 {"ok": None})
                before = APP.wait_window(lambda w: (w["width"], w["height"]) == (700, 350), what="700 x 350")
                self.assertEqual(settled(call), {"ok": None}, what)
                wanted = (area_x + area_w - before["x"], 300 if "wide" in what else area_y + area_h - before["y"])
                w = APP.wait_window(lambda w: (w["width"], w["height"]) == wanted, what="%s: %s" % (what, wanted))
                info = SESSION.x(["xwininfo", "-id", str(w["xid"])])
                self.assertIn("Width: %d" % wanted[0], info)
                self.assertIn("Height: %d" % wanted[1], info)
                self.assertEqual((w["x"], w["y"]), (before["x"], before["y"]), what)
        APP.screenshot(name="hostile-window-size.png")
        # The X server is still there and answers.
        self.assertIn("Width: 1280", SESSION.x(["xwininfo", "-root"]))


class B_Arguments(unittest.TestCase):
    def setUp(self):
        APP.commands(clear=True)

    def test_arguments_without_a_json_form_are_refused_at_once(self):
        APP.script("greet", {"ok": True, "value": "Hello!"})
        cases = (
            ("{name: 'a', f() {}}", "argument `f` is a function, which cannot be sent"),
            ("{name: 'a', s: Symbol('s')}", "argument `s` is a symbol, which cannot be sent"),
            ("{name: 'a', list: [1, () => 2]}", "argument `1` is a function, which cannot be sent"),
            ("{name: 'a', deep: {deeper: class {}}}", "argument `deeper` is a function, which cannot be sent"),
            ("() => 1", "the arguments are a function, which cannot be sent"),
            ("new Proxy({}, {ownKeys: () => ['f'], get: (t, k) => k === 'f' ? () => 0 : undefined,"
             " getOwnPropertyDescriptor: () =>"
             " ({value: () => 0, enumerable: true, configurable: true})})",
             "argument `f` is a function, which cannot be sent"),
        )
        for args, error in cases:
            with self.subTest(args):
                self.assertEqual(settled("%s.core.invoke('greet', %s)" % (API, args)), {"error": error})
        # A revoked proxy cannot be read at all: refused with the engine's own text.
        revoked = settled("%s.core.invoke('greet', (() => { const p = Proxy.revocable({}, {}); p.revoke();"
                          " return p.proxy })())" % API)
        self.assertIn("error", revoked)
        self.assertIn("revoked", revoked["error"])
        # A shell function's arguments are checked the same way.
        self.assertEqual(settled("%s.window.setSize(() => 1, 300)" % API),
                         {"error": "argument `width` is a function, which cannot be sent"})
        self.assertEqual(APP.commands(), [])
        # What has a JSON form still goes, read through a proxy included.
        self.assertEqual(settled("%s.core.invoke('greet', new Proxy({name: 'Ada'}, {}))" % API), {"ok": "Hello!"})
        self.assertEqual(settled("%s.core.invoke('greet', {name: 'Ada', gone: undefined, n: [1, 'x']})" % API),
                         {"ok": "Hello!"})
        self.assertEqual(APP.commands(), [{"cmd": "greet", "args": {"name": "Ada"}},
                                          {"cmd": "greet", "args": {"name": "Ada", "n": [1, "x"]}}])


class C_Downloads(unittest.TestCase):
    def wait_home_files(self, wanted):
        deadline = time.monotonic() + 15
        while home_files() != wanted and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(home_files(), wanted)

    def test_a_exports_land_in_the_home_folder_without_a_download_folder(self):
        page_download("transcript.txt", "第一行\n")
        self.wait_home_files(["transcript.txt"])
        with open(os.path.join(HOME, "transcript.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "第一行\n")
        self.assertFalse(os.path.exists(os.path.join(HOME, "Downloads")))
        os.remove(os.path.join(HOME, "transcript.txt"))

    def test_b_blob_navigations_of_frames_are_refused(self):
        result = APP.eval("""
            const blob = (type) => URL.createObjectURL(new Blob(['from a frame'], {type}));
            const frames = [];
            const frame = (src) => {
              const f = document.createElement('iframe');
              f.src = src; document.body.append(f); frames.push(f);
              return new Promise((r) => { f.addEventListener('load', r); setTimeout(r, 3000) });
            };
            // Frames whose own address is a blob: one the web view shows, one it cannot.
            await frame(blob('text/plain'));
            await frame(blob('application/octet-stream'));
            // A frame of the application's own that moves itself to a blob.
            await frame('app://localhost/nothing-here.js');
            const inner = frames[2].contentWindow;
            const moved = new Promise((r) => { frames[2].addEventListener('load', r); setTimeout(r, 3000) });
            inner.location.href = blob('application/octet-stream');
            await moved;
            const shown = frames.map((f) => { try { return f.contentDocument.body.textContent } catch (e) { return null } });
            frames.forEach((f) => f.remove());
            return [shown.filter((t) => t && t.includes('from a frame')).length, location.href];""")
        self.assertEqual(result, [0, "app://localhost/index.html"])
        # The main frame's own export still lands, and is the only file.
        page_download("after-frames.txt", "x")
        self.wait_home_files(["after-frames.txt"])


if __name__ == "__main__":
    unittest.main(verbosity=2, failfast=False)

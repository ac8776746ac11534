"""The program's window as a user gets it, the bridge between its page and
the back end, and the window commands, in one desktop session (Xvfb,
openbox, a session bus and a compositor). The back end is scripted here;
shell_lifecycle_test.py runs the real one."""

import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_client import App, ControlError, DesktopSession, wait_until  # noqa: E402

TMP = None
SESSION = None
APP = None

API = "window.__VELMIRA__"


def setUpModule():
    global TMP, SESSION, APP
    TMP = tempfile.TemporaryDirectory(prefix="velmira-e2e-")
    SESSION = DesktopSession(TMP.name, compositor=True)
    # A user's home has a download folder.
    os.makedirs(os.path.join(TMP.name, "home", "Downloads"))
    APP = App(SESSION, args=["--scripted-backend"])


def tearDownModule():
    if APP is not None and APP.returncode is None:
        APP.kill()
    SESSION.close()
    TMP.cleanup()


def invoke(cmd, args=None):
    """A page command as the page sends it; the answer, or the error text."""
    return APP.eval("try { return {ok: await %s.core.invoke(%s, %s)} } catch (e) { return {error: e} }"
                    % (API, json_text(cmd), json_text(args or {})))


def json_text(v):
    import json
    return json.dumps(v)


def xprop():
    return SESSION.x(["xprop", "-id", str(APP.window()["xid"])])


def icon_sizes(xid):
    """The square sizes of the icons in _NET_WM_ICON (width, height, pixels...)."""
    text = SESSION.x(["xprop", "-id", str(xid), "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"])
    values = [int(v) for v in text.split("=", 1)[1].split(",")]
    sizes, i = [], 0
    while i + 1 < len(values):
        width, height = values[i], values[i + 1]
        sizes.append(width if width == height else (width, height))
        i += 2 + width * height
    return sizes


def screen_area(name, x, y, width, height):
    """Raw RGB bytes of a part of the screen. The shot goes to this run's own
    folder: several copies of the test may run at once."""
    png = APP.screenshot(path=os.path.join(TMP.name, name + ".png"))
    raw = os.path.join(TMP.name, name + ".rgb")
    SESSION.x(["convert", png, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage", "-depth", "8",
               "rgb:" + raw])
    with open(raw, "rb") as f:
        return f.read()


def differing_pixels(a, b, tolerance=16):
    """How many pixels of two equal-sized RGB areas differ by more than `tolerance` in a channel."""
    return sum(1 for i in range(0, len(a), 3)
               if max(abs(a[i] - b[i]), abs(a[i + 1] - b[i + 1]), abs(a[i + 2] - b[i + 2])) > tolerance)


def eventually(condition, what):
    """Waits up to a minute for `condition`; the caller then asserts on the
    state itself, so that a failure shows what was there."""
    try:
        wait_until(condition, 60, what)
    except TimeoutError:
        pass


def steady_area(name, x, y, width, height):
    """The area once two screenshots in a row agree: the page has finished
    drawing it."""
    last = screen_area(name, x, y, width, height)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = screen_area(name, x, y, width, height)
        if not differing_pixels(last, now):
            return now
        last = now
    return last


class A_Window(unittest.TestCase):
    def test_configured_window(self):
        w = APP.window()
        props = xprop()
        self.assertEqual(w["title"], "Vael-translator")
        self.assertIn('_NET_WM_NAME(UTF8_STRING) = "Vael-translator"', props)
        # Undecorated: the Motif hints ask for no decorations (second field
        # says which, the third is 0).
        motif = [l for l in props.splitlines() if l.startswith("_MOTIF_WM_HINTS")]
        self.assertEqual(len(motif), 1, props)
        self.assertEqual([int(x, 0) for x in motif[0].split("=")[1].split(",")][2], 0)
        self.assertIn("program specified minimum size: 460 by 130", props)
        self.assertNotIn("_NET_WM_STATE_ABOVE", props)
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", props)
        # The six icons (16 to 256 px) are on the window.
        self.assertIn("_NET_WM_ICON(CARDINAL)", props)
        self.assertEqual(icon_sizes(w["xid"]), [16, 24, 32, 48, 64, 256])
        # 32-bit visual: transparent where the page is.
        self.assertIn("Depth: 32", SESSION.x(["xwininfo", "-id", str(w["xid"])]))
        # Centred at the start size 560 x 460 on the 1280 x 800 screen (the
        # page's own resize keeps the top-left corner).
        self.assertEqual((w["x"], w["y"]), ((1280 - 560) // 2, (800 - 460) // 2))
        # Under Xvfb the only GL is a software one.
        self.assertTrue(w["software_rendering"])

    def test_page_served_from_the_executable(self):
        self.assertEqual(APP.eval("return location.href"), "app://localhost/index.html")
        # The module script ran (it needs text/javascript) and the style sheet applied.
        self.assertEqual(APP.eval("return (await fetch('main.js')).headers.get('content-type')"),
                         "text/javascript")
        self.assertEqual(APP.eval("return (await fetch('styles.css')).headers.get('content-type')"), "text/css")
        self.assertEqual(APP.eval("const r = await fetch('nothing-here.js'); return [r.status, await r.text()]"),
                         [404, "not found: /nothing-here.js"])


    def test_removed_content_leaves_no_ghost(self):
        # An opaque square over the bar's bottom-left corner: the rounded
        # corner is transparent (or outside the window's shape), the box
        # beside it translucent. Once it is gone, the place looks as it did
        # before it came.
        # The page sets its own size once its start sequence has run, which a
        # loaded machine runs late: the corner is measured after that.
        w = APP.wait_window(lambda w: (w["width"], w["height"]) == (780, 300), 120, "the page's own size")
        wait_until(lambda: APP.eval("return [innerWidth, innerHeight];") == [780, 300], 120,
                   "the page laid out at 780x300")
        width, height = 240, 90
        x, y = w["x"], w["y"] + w["height"] - height
        before = steady_area("repaint-before", x, y, width, height)
        APP.eval("""
            const d = document.createElement('div');
            d.id = '__probe';
            d.style.cssText = 'position:fixed;left:0;bottom:0;width:%dpx;height:%dpx;background:#ff0000;z-index:99999';
            document.body.append(d); return 1""" % (width, height))
        # Where the web view composites in software the window's shape
        # follows the bar's outline: the square shows inside the bar only,
        # clear of its 4 px margin and 16 px corner.
        edge = 20 if w["software_rendering"] else 0
        shown = (x + edge, y, width - edge, height - edge)
        red = bytes([255, 0, 0]) * (shown[2] * shown[3])
        eventually(lambda: not differing_pixels(screen_area("repaint-probe", *shown), red), "the square drawn")
        self.assertEqual(differing_pixels(screen_area("repaint-probe", *shown), red), 0)
        APP.screenshot(name="repaint-probe.png")
        APP.eval("document.getElementById('__probe').remove(); return 1")
        # A ghost stays for good; a late repaint only takes its time.
        eventually(lambda: not differing_pixels(before, screen_area("repaint-after", x, y, width, height)),
                   "the place as it was")
        self.assertEqual(differing_pixels(before, screen_area("repaint-after", x, y, width, height)), 0)

    def test_screenshot(self):
        time.sleep(0.5)
        path = APP.screenshot(name="shell-window.png")
        self.assertGreater(os.path.getsize(path), 5000)


class B_Bridge(unittest.TestCase):
    def setUp(self):
        APP.commands(clear=True)

    def test_commands_reach_the_back_end_with_their_arguments(self):
        APP.script("greet", {"ok": True, "value": "Hello, Ada!"})
        self.assertEqual(invoke("greet", {"name": "Ada"}), {"ok": "Hello, Ada!"})
        APP.script("download_model", {"ok": False, "error": "下载失败"})
        self.assertEqual(invoke("download_model", {"modelId": "base"}), {"error": "下载失败"})
        self.assertEqual(APP.commands(), [{"cmd": "greet", "args": {"name": "Ada"}},
                                          {"cmd": "download_model", "args": {"modelId": "base"}}])

    def test_a_forged_key_is_refused_and_nothing_runs(self):
        # A page script posting to the handler itself, with a guessed key or none.
        for key in ("'00000000000000000000000000000000'", "undefined"):
            answer = APP.eval("""
                return await window.webkit.messageHandlers.velmira.postMessage(
                  {key: %s, id: 1, top: true, cmd: 'set_asr_language', args: {language: 'en'}});""" % key)
            self.assertEqual(answer, '{"ok":false,"error":"refused: the invocation key is missing or wrong"}')
        self.assertEqual(APP.commands(), [])

    def test_the_key_is_not_reachable_from_page_scripts(self):
        found = APP.eval(r"""
            const hex = /[0-9a-f]{32}/;
            const seen = [];
            for (const name of Object.getOwnPropertyNames(window)) {
              let v; try { v = window[name] } catch (e) { continue }
              if (typeof v === 'string' && hex.test(v)) seen.push(name);
            }
            const fns = [__VELMIRA__.core.invoke, __VELMIRA__.event.listen, __VELMIRA__.window.close,
                         window.__VELMIRA_DELIVER__];
            for (const f of fns) if (hex.test(String(f))) seen.push(String(f));
            if (hex.test(JSON.stringify(__VELMIRA__))) seen.push('api');
            return seen;""")
        self.assertEqual(found, [])

    def test_the_api_object_is_frozen(self):
        self.assertEqual(APP.eval("""
            const before = __VELMIRA__.core.invoke;
            try { __VELMIRA__.core.invoke = null } catch (e) {}
            try { window.__VELMIRA__ = {} } catch (e) {}
            try { delete window.__VELMIRA__ } catch (e) {}
            return [Object.isFrozen(__VELMIRA__), Object.isFrozen(__VELMIRA__.window),
                    __VELMIRA__.core.invoke === before]"""), [True, True, True])

    def test_frames_get_no_api_and_foreign_pages_do_not_load(self):
        result = APP.eval("""
            const same = document.createElement('iframe');
            same.src = 'app://localhost/index.html';
            const foreign = document.createElement('iframe');
            foreign.src = 'data:text/html,<script>parent.postMessage("loaded","*")</script>';
            let heard = false;
            window.addEventListener('message', (e) => { if (e.data === 'loaded') heard = true });
            document.body.append(same, foreign);
            await new Promise((r) => same.addEventListener('load', r));
            await new Promise((r) => setTimeout(r, 500));
            const out = [typeof same.contentWindow.__VELMIRA__, heard, location.href];
            same.remove(); foreign.remove();
            return out;""")
        self.assertEqual(result, ["undefined", False, "app://localhost/index.html"])

    def test_top_level_navigation_stays_on_own_pages(self):
        APP.eval("location.href = 'data:text/html,<p>elsewhere</p>'; return 1")
        time.sleep(0.5)
        self.assertEqual(APP.eval("return location.href"), "app://localhost/index.html")

    def test_shell_functions_outside_the_table_are_refused(self):
        before = APP.window()
        for fn, args in (("window|set_position", {"x": 0, "y": 0}), ("window|maximize", {}),
                         ("fs|read_file", {"path": "/etc/passwd"})):
            self.assertEqual(invoke("shell:" + fn, args),
                             {"error": "shell function `%s` is not allowed by the permission table" % fn})
        after = APP.window()
        self.assertEqual((after["x"], after["y"], after["maximized"]), (before["x"], before["y"], False))
        self.assertEqual(APP.commands(), [])
        # The opener's scope binds the page's own use of it.
        self.assertEqual(APP.eval("try { await %s.opener.openUrl('file:///etc/passwd') } catch (e) { return e }"
                                  % API), "url `file:///etc/passwd` is outside the opener's scope")

    def test_events_reach_subscribed_listeners_until_they_unlisten(self):
        APP.eval("""
            window.__got = [];
            window.__unlisten = await %s.event.listen('transcription', (e) => __got.push([e.event, e.payload]));
            return 1""" % API)
        # An event's name is data, whatever it holds.
        odd = 'a");alert(1);("'
        APP.eval("await %s.event.listen(%s, (e) => __got.push([e.event, e.payload])); return 1" % (API, json.dumps(odd)))
        payload = {"id": 3, "text": "你好 🎉\u2028", "is_final": True, "n": 0.1}
        APP.emit("transcription", payload)
        APP.emit("translation-result", {"id": 3})
        APP.emit(odd, [odd])
        got = APP.wait_for("__got.length >= 2 && __got")
        self.assertEqual(got, [["transcription", payload], [odd, [odd]]])
        APP.eval("await __unlisten(); return 1")
        # Events arrive in order: once the later one is in, the earlier one
        # would have been.
        APP.emit("transcription", {"id": 4})
        APP.emit(odd, ["after"])
        got = APP.wait_for("__got.length >= 3 && __got")
        self.assertEqual(got[2:], [[odd, ["after"]]])
        # A payload is data as well: a key named like the prototype stays a
        # key, and nulls and nested values arrive as they were sent.
        APP.eval("window.__pay = []; await %s.event.listen('translation-result', (e) => __pay.push("
                 "[Object.getPrototypeOf(e.payload) === Object.prototype, JSON.stringify(e.payload)])); return 1" % API)
        data = {"id": 5, "__proto__": {"polluted": True}, "none": None, "list": [1, [2.5, "三"]], "big": 2 ** 53}
        APP.emit("translation-result", data)
        got = APP.wait_for("__pay.length >= 1 && __pay")
        self.assertEqual([[plain, json.loads(text)] for plain, text in got], [[True, data]])

    def test_page_download_lands_in_the_download_folder(self):
        folder = os.path.join(TMP.name, "home", "Downloads")
        # One save after the other: a navigation in the same frame before the
        # last one has become a download would replace it.
        for saved in (["transcript.txt"], ["transcript (1).txt", "transcript.txt"]):
            APP.eval("""
                const a = document.createElement('a');
                a.href = URL.createObjectURL(new Blob(['第一行\\n'], {type: 'text/plain'}));
                a.download = 'transcript.txt';
                document.body.append(a); a.click(); a.remove();
                return 1""")
            eventually(lambda: sorted(os.listdir(folder)) == saved, "the saves %s" % saved)
        self.assertEqual(sorted(os.listdir(folder)), ["transcript (1).txt", "transcript.txt"])
        with open(os.path.join(folder, "transcript.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "第一行\n")
        self.assertEqual(APP.eval("return location.href"), "app://localhost/index.html")


class C_WindowCommands(unittest.TestCase):
    def test_resize_window(self):
        self.assertEqual(invoke("resize_window", {"width": 700, "height": 350}), {"ok": None})
        w = APP.wait_window(lambda w: (w["width"], w["height"]) == (700, 350), what="700 x 350")
        info = SESSION.x(["xwininfo", "-id", str(w["xid"])])
        self.assertIn("Width: 700", info)
        self.assertIn("Height: 350", info)
        # Below the minimum the window stays at the minimum.
        self.assertEqual(invoke("resize_window", {"width": 100, "height": 50}), {"ok": None})
        APP.wait_window(lambda w: (w["width"], w["height"]) == (460, 130), what="the minimum size")
        self.assertEqual(invoke("resize_window", {"width": "780", "height": 300}),
                         {"error": "invalid args `width` for command `resize_window`: "
                                   "invalid type: string \"780\", expected f64"})
        invoke("resize_window", {"width": 780, "height": 300})
        APP.wait_window(lambda w: (w["width"], w["height"]) == (780, 300), what="780 x 300")

    def test_set_always_on_top(self):
        self.assertEqual(invoke("set_always_on_top", {"alwaysOnTop": True}), {"ok": None})
        APP.wait_window(lambda w: w["keep_above"], what="keep-above")
        self.assertIn("_NET_WM_STATE_ABOVE", xprop())
        self.assertEqual(invoke("set_always_on_top", {"alwaysOnTop": False}), {"ok": None})
        APP.wait_window(lambda w: not w["keep_above"], what="not keep-above")
        self.assertNotIn("_NET_WM_STATE_ABOVE", xprop())

    def test_copy_to_clipboard(self):
        for text in ("翻译 🎉 𝄞 — done", ""):
            self.assertEqual(invoke("copy_to_clipboard", {"text": text}), {"ok": None})
            self.assertEqual(APP.clipboard(), text)
            # Another program reads the same text off the X clipboard.
            self.assertEqual(SESSION.x(["xclip", "-o", "-selection", "clipboard"], check=False), text)

    def test_drag_region_moves_the_window_and_double_press_maximises(self):
        APP.eval("""
            const d = document.createElement('div');
            d.id = '__drag'; d.setAttribute('data-velmira-drag-region', '');
            d.style.cssText = 'position:fixed;left:0;top:0;width:200px;height:60px;z-index:99999';
            const child = document.createElement('span');
            child.id = '__drag_child'; child.textContent = 'x';
            child.style.cssText = 'position:absolute;left:150px;top:10px;width:40px;height:40px';
            d.append(child); document.body.append(d); return 1""")
        start = APP.window()
        # A real press and move of the pointer, as a user drags.
        x, y = start["x"] + 50, start["y"] + 30
        SESSION.x(["xdotool", "mousemove", str(x), str(y), "mousedown", "1"])
        for step in range(1, 11):
            SESSION.x(["xdotool", "mousemove", str(x + 12 * step), str(y + 6 * step)])
            time.sleep(0.03)
        SESSION.x(["xdotool", "mouseup", "1"])
        moved = APP.wait_window(lambda w: (w["x"], w["y"]) != (start["x"], start["y"]), what="the move")
        self.assertAlmostEqual(moved["x"] - start["x"], 120, delta=15)
        self.assertAlmostEqual(moved["y"] - start["y"], 60, delta=15)
        # A press on a child of the region is not a press on the region.
        cx, cy = moved["x"] + 165, moved["y"] + 25
        SESSION.x(["xdotool", "mousemove", str(cx), str(cy), "mousedown", "1", "mousemove", str(cx + 80),
                   str(cy + 40), "mouseup", "1"])
        time.sleep(0.4)
        now = APP.window()
        self.assertEqual((now["x"], now["y"]), (moved["x"], moved["y"]))
        # A double press toggles maximised, twice back.
        dbl = "document.getElementById('__drag').dispatchEvent(new MouseEvent('mousedown'," \
              " {bubbles: true, button: 0, detail: 2})); return 1"
        APP.eval(dbl)
        APP.wait_window(lambda w: w["maximized"], what="maximised")
        APP.eval(dbl)
        APP.wait_window(lambda w: not w["maximized"], what="not maximised")
        APP.eval("document.getElementById('__drag').remove(); return 1")

    def test_start_drag_without_a_held_button_does_nothing(self):
        before = APP.window()
        self.assertEqual(invoke("start_drag"), {"ok": None})
        time.sleep(0.3)
        SESSION.x(["xdotool", "mousemove", "5", "5"])
        time.sleep(0.3)
        after = APP.window()
        self.assertEqual((after["x"], after["y"]), (before["x"], before["y"]))

    def test_z_minimize_then_close_ends_the_program_with_0(self):
        self.assertEqual(invoke("minimize_window"), {"ok": None})
        APP.wait_window(lambda w: w["iconified"], what="iconified")
        self.assertIn("_NET_WM_STATE_HIDDEN", xprop())
        xid = str(APP.window()["xid"])
        SESSION.x(["xdotool", "windowactivate", "--sync", xid], check=False)
        APP.wait_window(lambda w: not w["iconified"], what="restored")
        # Late enough that this eval's own answer leaves before the program ends.
        APP.eval("setTimeout(() => %s.core.invoke('close_app'), 300); return 1" % API)
        self.assertEqual(APP.wait_exit(20), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2, failfast=False)

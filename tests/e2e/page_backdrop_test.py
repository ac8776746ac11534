#!/usr/bin/python3
"""The bar where the web view composites in software (as under Xvfb): it is
drawn on an opaque backdrop of the theme's own bar colour, so every theme
reads the same at every opacity setting, and the window's shape follows the
bar's rounded outline, so its corners and edges show the desktop. Checked on
the screen's pixels, over a desktop painted in a colour of its own; the
screenshots of the five themes at 20 % and 100 % opacity are kept as
artefacts for a person to look at.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import (check, check_eq, record_toasts, run_cases, start_past_guide, temp_folder,  # noqa: E402
                          wait_subscribed)
import shell_client  # noqa: E402

DESKTOP = (208, 48, 144)
# The bar colour each theme draws (the light theme's comes from its class).
THEMES = {
    "dark": (14, 16, 22),
    "light": (245, 247, 250),
    "cyber_blue": (10, 20, 38),
    "fresh_green": (13, 29, 23),
    "soft_pink": (34, 18, 28),
}
TOLERANCE = 6

BAR_BOX = """
const r = document.getElementById('floating-bar').getBoundingClientRect();
return { left: r.left, top: r.top, right: r.right, bottom: r.bottom,
         radius: parseFloat(getComputedStyle(document.getElementById('floating-bar')).borderTopLeftRadius) };
"""

SENTENCES = [("Good morning everyone, let's start with the quarterly numbers.", "大家早上好，我们先从季度数据开始。"),
             ("Revenue grew by twelve percent compared to last year.", "收入比去年增长了百分之十二。")]


class Screen:
    """The screen's pixels, read from one screenshot."""

    def __init__(self, session, name):
        self.path = session.screenshot(name=name)
        raw = os.path.join(session.tmpdir, name + ".rgb")
        session.x(["convert", self.path, "-depth", "8", "rgb:" + raw])
        with open(raw, "rb") as f:
            self.data = f.read()
        self.width = int(shell_client.SCREEN.split("x")[0])

    def at(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.data[i:i + 3])


def near(a, b, tolerance=TOLERANCE):
    return max(abs(p - q) for p, q in zip(a, b)) <= tolerance


def paint_desktop(session):
    image = os.path.join(session.tmpdir, "desktop.png")
    session.x(["convert", "-size", shell_client.SCREEN.rsplit("x", 1)[0], "xc:rgb(%d,%d,%d)" % DESKTOP, image])
    # It paints the root window's background, then answers 1 all the same.
    session.x(["display", "-window", "root", image], check=False)
    check(near(Screen(session, "backdrop-desktop.png").at(5, 5), DESKTOP), "the desktop painted")


def set_appearance(app, theme, opacity):
    app.eval(f"document.querySelector('.theme-chip[data-theme={theme}]').click();"
             f"const s = document.getElementById('slider-opacity'); s.value = {opacity};"
             "s.dispatchEvent(new Event('input', { bubbles: true })); return true;")


def wait_screen(session, name, predicate, what, timeout=30):
    """The first screenshot for which predicate(screen) holds."""
    deadline = time.monotonic() + timeout
    while True:
        screen = Screen(session, name)
        if predicate(screen):
            return screen
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what} ({screen.path})")
        time.sleep(0.2)


def case_themes_and_shape():
    with shell_client.DesktopSession(temp_folder("backdrop-session")) as session:
        paint_desktop(session)
        folder = temp_folder("backdrop")
        app = start_past_guide(session, folder)
        try:
            check(app.window()["software_rendering"], "the software renderer under Xvfb")
            app.wait_window(lambda w: (w["width"], w["height"]) == (780, 300), 30, "the page's window size")
            # Events sent before the page has subscribed are lost; the check
            # shows a toast of its own, gone before any picture is taken.
            record_toasts(app)
            wait_subscribed(app)
            app.wait_for("document.getElementById('toast-notice').classList.contains('hidden')", 30)
            for i, (orig, trans) in enumerate(SENTENCES, 1):
                app.emit("transcription", {"id": i, "text": orig, "language": "en", "is_final": True})
                app.emit("translation-result", {"id": i, "translated": trans, "tgt_lang": "zho_Hans"})
            shown = " && ".join(f"document.querySelectorAll('#{box} .sub-sentence').length === {len(SENTENCES)}"
                                for box in ("orig-stream-text", "trans-stream-text"))
            app.wait_for(shown, 30)
            w = app.window()
            bar = app.eval(BAR_BOX)
            left, top = w["x"] + round(bar["left"]), w["y"] + round(bar["top"])
            right, bottom = w["x"] + round(bar["right"]) - 1, w["y"] + round(bar["bottom"]) - 1
            # In the bar's left padding, half-way down: nothing but the bar's own background.
            inside = (left + 7, (top + bottom) // 2)
            # Outside the bar: the window's own corners and edges, and the
            # rounded corners' outer pixels just inside the bar's box.
            outside = [(w["x"], w["y"]), (w["x"] + w["width"] - 1, w["y"] + w["height"] - 1),
                       (w["x"] + 1, (top + bottom) // 2), ((left + right) // 2, w["y"] + 1),
                       (left + 1, top + 1), (right - 1, top + 1), (left + 1, bottom - 1), (right - 1, bottom - 1)]
            # Well inside the outline, near a corner.
            corner_inside = (left + round(bar["radius"]), top + round(bar["radius"]))
            for theme, color in THEMES.items():
                for opacity in (20, 100):
                    set_appearance(app, theme, opacity)
                    name = f"backdrop_{theme}_{opacity}.png"
                    screen = wait_screen(session, name, lambda s: near(s.at(*inside), color),
                                         f"the bar in {theme} at {opacity} % drawn in {color}")
                    print("screenshot", screen.path, flush=True)
                    for x, y in outside:
                        check(near(screen.at(x, y), DESKTOP),
                              f"{theme} {opacity} %: the desktop at {x},{y} outside the bar, got {screen.at(x, y)}")
                    check(not near(screen.at(*corner_inside), DESKTOP), f"{theme} {opacity} %: the bar near its corner")
            # The shape follows a new window size.
            app.eval("window.__VELMIRA__.core.invoke('resize_window', { width: 900, height: 420 }); return true;")
            w = app.wait_window(lambda v: (v["width"], v["height"]) == (900, 420), 30, "the larger window")
            screen = wait_screen(session, "backdrop_resized.png",
                                 lambda s: near(s.at(w["x"] + 450, w["y"] + w["height"] - 9), THEMES["soft_pink"]),
                                 "the bar filling the larger window")
            for x, y in [(w["x"], w["y"] + w["height"] - 1), (w["x"] + w["width"] - 1, w["y"]),
                         (w["x"] + 5, w["y"] + w["height"] - 6)]:
                check(near(screen.at(x, y), DESKTOP), f"resized: the desktop at {x},{y}, got {screen.at(x, y)}")
            check_eq(app.eval("return getComputedStyle(document.getElementById('floating-bar')).borderTopLeftRadius;"),
                     "16px", "the bar's corner radius")
            # A report the shell cannot read is refused with its reason and changes nothing.
            refused = app.eval("try { await window.webkit.messageHandlers.velmiraBarOutline.postMessage("
                               "JSON.stringify({ color: [1, 2], inset: [0, 0, 0, 0], radius: 0 })); return 'taken'; }"
                               " catch (e) { return String(e.message || e); }")
            check("`color` must be 3 finite numbers" in refused, f"a bad report refused: {refused}")
            time.sleep(0.5)
            screen = Screen(session, "backdrop_refused.png")
            check(near(screen.at(w["x"] + 450, w["y"] + w["height"] - 9), THEMES["soft_pink"])
                  and near(screen.at(w["x"], w["y"]), DESKTOP), "the backdrop and shape kept")
        finally:
            app.close()


if __name__ == "__main__":
    run_cases([("themes and shape on the software renderer", case_themes_and_shape)])

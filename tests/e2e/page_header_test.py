#!/usr/bin/python3
"""The live line's underline and presses on the header's level meter, in the
real web view of the real program with a scripted back end: the engine draws
the dashed underline in the accent colour, and a real press and drag on a
single meter bar leaves the window where it is, while one on the status text
moves it. Pointer input is real X input (xdotool).
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import check, check_eq, js, run_cases, start_translator, temp_folder, wait_js  # noqa: E402
import shell_client  # noqa: E402

# The accent of each theme as the engine computes it (the light theme draws
# with the body's own accent).
ACCENTS = {"dark": "rgb(56, 189, 248)", "light": "rgb(37, 99, 235)", "cyber_blue": "rgb(0, 240, 255)"}


def open_app(name):
    return start_translator(SESSION, temp_folder(name))


def case_live_line_underline():
    app = open_app("header-underline")
    try:
        wait_js(app, "window.__VELMIRA_DELIVER__('transcription', { id: 1, text: 'still speaking', language: 'en',"
                     " is_final: false }); return !!document.querySelector('.interim-stream');", what="the live line")
        for theme, accent in ACCENTS.items():
            app.eval(f"document.querySelector('.theme-chip[data-theme={theme}]').click(); return true;")
            style = app.eval("""
              const s = getComputedStyle(document.querySelector('.sub-sentence.live.interim-stream'));
              return { line: s.textDecorationLine, style: s.textDecorationStyle, color: s.textDecorationColor,
                       thickness: s.textDecorationThickness };""")
            check_eq(style, {"line": "underline", "style": "dashed", "color": accent, "thickness": "1px"},
                     f"live line's underline under {theme}")
        app.eval("document.querySelector('.theme-chip[data-theme=dark]').click(); return true;")
        time.sleep(0.6)  # the bar's 0.25 s colour transition, for the picture only
        print("screenshot", app.screenshot(name="page_header_live_line.png"))
    finally:
        app.close()


# Records the target of every press, so a test knows that its press arrived.
PRESS_RECORDER = """
window.__presses = [];
document.addEventListener('mousedown', (e) => window.__presses.push(
  e.target.className && typeof e.target.className === 'string' ? e.target.className : e.target.tagName), true);
return true;
"""


def drag(app, x, y, dx, dy):
    """A real press at (x, y) of the screen, moved by (dx, dy) in steps, then
    released; the moves begin once the page has seen the press."""
    seen = app.eval("return window.__presses.length;")
    SESSION.x(["xdotool", "mousemove", str(x), str(y), "mousedown", "1"])
    wait_js(app, f"return window.__presses.length > {seen};", 20, what="the press")
    for step in range(1, 11):
        SESSION.x(["xdotool", "mousemove", str(x + dx * step // 10), str(y + dy * step // 10)])
        time.sleep(0.03)
    SESSION.x(["xdotool", "mouseup", "1"])


def centre_on_screen(app, selector):
    w = app.window()
    r = app.eval(f"const r = document.querySelector({js(selector)}).getBoundingClientRect();"
                 " return [r.left + r.width / 2, r.top + r.height / 2];")
    return round(w["x"] + r[0]), round(w["y"] + r[1])


def case_press_on_a_meter_bar():
    app = open_app("header-meter")
    try:
        app.eval(PRESS_RECORDER)
        start = app.window()
        x, y = centre_on_screen(app, ".visualizer .bar-3")
        drag(app, x, y, 150, 0)
        # The status text is a drag region: its drag moves the window, and
        # the move then seen is that drag's alone.
        x, y = centre_on_screen(app, "#status-tip")
        drag(app, x, y, 0, 80)
        moved = app.wait_window(lambda w: abs(w["y"] - start["y"] - 80) <= 15, 20, "the status text's move")
        print("screenshot", app.screenshot(name="page_header_after_drags.png"))
        check(abs(moved["x"] - start["x"]) <= 15, f"the bar's drag moved the window ({start} -> {moved})")
        check_eq(app.eval("return window.__presses;"), ["bar bar-3", "status-tip"], "what the presses landed on")
    finally:
        app.close()


SESSION = None

if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("header-session")) as SESSION:
        run_cases([
            ("live line underline", case_live_line_underline),
            ("press on a meter bar", case_press_on_a_meter_bar),
        ])

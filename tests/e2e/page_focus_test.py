#!/usr/bin/python3
"""Keyboard focus, in the real web view of the real program with a scripted
back end. Keys and pointer presses are real X input (xdotool).

- Every control reached with Tab but the window buttons shows a ring in the
  theme's accent, in each of the five themes, in the bar and in the drawer;
  a pointer press on a control shows none.
- While the drawer or the first-run guide covers the bar, Tab (and Shift+Tab)
  stays inside it, never on the covered header; closing the drawer gives the
  focus back to the control that opened it.

Usage: page_focus_test.py (VELMIRA_EXE names the program)
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import (check, check_eq, js, run_cases, start_app, start_translator, temp_folder,  # noqa: E402
                          wait_js)
import shell_client  # noqa: E402

# The accent each theme draws with (the light theme draws with the body's own).
ACCENTS = {
    "dark": "rgb(56, 189, 248)",
    "light": "rgb(37, 99, 235)",
    "cyber_blue": "rgb(0, 240, 255)",
    "fresh_green": "rgb(16, 185, 129)",
    "soft_pink": "rgb(244, 114, 182)",
}

# The focused control, and the ring drawn for it: the switch's checkbox is
# invisible, so its drawn track carries the ring.
FOCUS_STATE = """
const el = document.activeElement;
if (!el || el === document.body) return { id: null };
const drawn = el.matches('.toggle-switch input') ? el.nextElementSibling : el;
const s = getComputedStyle(drawn);
const where = (sel) => !!el.closest(sel);
return {
  id: el.id || (el.dataset.theme ? 'theme-' + el.dataset.theme : el.dataset.scale ? 'font-' + el.dataset.scale
      : el.dataset.tab ? el.dataset.tab : el.tagName + '.' + el.className),
  winButton: el.classList.contains('win-btn'),
  style: s.outlineStyle, width: parseFloat(s.outlineWidth), color: s.outlineColor,
  inDrawer: where('#settings-panel'), inGuide: where('#onboarding-modal'), inView: where('#view-translator'),
};
"""

# Notes that the page has had the key's release: the press's own handling,
# its default action (a focus move) included, is over by then.
KEY_SEEN = """
window.__keySeen = false;
const seen = (e) => {
  if (e.key !== KEY && e.code !== KEY) return;
  window.removeEventListener('keyup', seen, true);
  setTimeout(() => { window.__keySeen = true; }, 0);
};
window.addEventListener('keyup', seen, true);
return true;
"""


def xid(app):
    return str(app.window()["xid"])


def focus_window(app):
    SESSION.x(["xdotool", "windowactivate", "--sync", xid(app)], check=False)
    SESSION.x(["xdotool", "windowfocus", "--sync", xid(app)], check=False)


def press(app, combo, key):
    """One real key press into the window; returns the focus state after it."""
    app.eval(KEY_SEEN.replace("KEY", js(key)))
    SESSION.x(["xdotool", "key", "--clearmodifiers", combo])
    wait_js(app, "return window.__keySeen === true;", 60, f"the page handling {combo}")
    return app.eval(FOCUS_STATE)


def set_theme(app, theme):
    app.eval(f"document.querySelector('.theme-chip[data-theme={theme}]').click(); return true;")


def check_ring(state, accent, where):
    if state["winButton"]:
        check(state["style"] == "none" or state["width"] == 0, f"{where}: window button {state['id']} shows a ring: {state!r}")
        return
    check(state["style"] not in ("none", "hidden") and state["width"] >= 1.5,
          f"{where}: no visible ring on {state['id']}: {state!r}")
    check_eq(state["color"], accent, f"{where}: ring colour on {state['id']}")


def tab_round(app, limit, inside=None):
    """Presses Tab until the focus comes back to where the round's first press
    put it (at most `limit` presses); returns the states seen, in order."""
    seen = []
    for _ in range(limit):
        state = press(app, "Tab", "Tab")
        if inside:
            check(state[inside], f"Tab left the {inside[2:].lower()}: {state!r} after {[s['id'] for s in seen]}")
        if seen and state["id"] == seen[0]["id"]:
            return seen
        if state["id"] is not None:
            seen.append(state)
    return seen


def tab_to(app, element_id, limit=40):
    """Presses Tab until `element_id` has the focus."""
    for _ in range(limit):
        if app.eval(FOCUS_STATE)["id"] == element_id:
            return
        press(app, "Tab", "Tab")
    raise AssertionError(f"Tab never reached {element_id}")


HEADER_CONTROLS = ["btn-close", "btn-min", "btn-pin-trans", "btn-pause", "audio-source-select", "src-lang-select",
                   "tgt-lang-select", "btn-copy", "btn-clear", "btn-settings"]
DRAWER_CONTROLS = ["btn-close-settings", "tab-appearance", "tab-engine", "tab-hotkeys", "tab-data-about",
                   "toggle-always-on-top", "slider-opacity", "slider-blur", "theme-dark", "theme-light",
                   "theme-cyber_blue", "theme-fresh_green", "theme-soft_pink", "font-normal", "font-large",
                   "btn-reset-settings"]


def case_rings_in_every_theme():
    app = start_translator(SESSION, temp_folder("velmira-focus-rings-"))
    try:
        focus_window(app)
        for theme, accent in ACCENTS.items():
            set_theme(app, theme)
            app.eval("document.activeElement && document.activeElement.blur(); return true;")
            states = tab_round(app, len(HEADER_CONTROLS) + 6)
            ids = [s["id"] for s in states]
            check(all(c in ids for c in HEADER_CONTROLS), f"{theme}: Tab reaches every header control: {ids}")
            if theme in ("dark", "light"):
                # The ring on a tool button, for the eye.
                tab_to(app, "btn-copy")
                time.sleep(0.3)
                print("screenshot", app.screenshot(name=f"page_focus_ring_{theme}.png"))
            for s in states:
                check_ring(s, accent, f"bar under {theme}")

            # The drawer's controls, opened from the keyboard.
            tab_to(app, "btn-settings")
            press(app, "Return", "Enter")
            wait_js(app, "return !document.getElementById('settings-panel').classList.contains('hidden');", 20,
                    "the drawer opened with Enter")
            states = tab_round(app, len(DRAWER_CONTROLS) + 4, inside="inDrawer")
            ids = [s["id"] for s in states]
            check(all(c in ids for c in DRAWER_CONTROLS), f"{theme}: Tab reaches every drawer control: {ids}")
            for s in states:
                check_ring(s, accent, f"drawer under {theme}")
            if theme == "dark":
                tab_to(app, "slider-opacity")
                time.sleep(0.3)
                print("screenshot", app.screenshot(name="page_focus_ring_drawer.png"))
            press(app, "Escape", "Escape")
            wait_js(app, "return document.getElementById('settings-panel').classList.contains('hidden');", 20,
                    "the drawer closed with Escape")
    finally:
        app.close()


def centre_on_screen(app, selector):
    w = app.window()
    r = app.eval(f"const r = document.querySelector({js(selector)}).getBoundingClientRect();"
                 " return [r.left + r.width / 2, r.top + r.height / 2];")
    return str(round(w["x"] + r[0])), str(round(w["y"] + r[1]))


def case_pointer_press_shows_no_ring():
    app = start_translator(SESSION, temp_folder("velmira-focus-pointer-"))
    try:
        focus_window(app)
        app.eval("window.__downs = 0; document.addEventListener('mouseup', () => { window.__downs += 1; }, true);"
                 " return true;")
        presses = 0
        for selector, opens_drawer in [("#btn-clear", False), ("#btn-pause", False), ("#btn-settings", True),
                                       ("#slider-blur", False), (".theme-chip[data-theme=soft_pink]", False),
                                       (".settings-tab-btn[data-tab=tab-hotkeys]", False)]:
            x, y = centre_on_screen(app, selector)
            SESSION.x(["xdotool", "mousemove", x, y, "click", "1"])
            presses += 1
            wait_js(app, f"return window.__downs >= {presses};", 20, f"the press on {selector}")
            state = app.eval(FOCUS_STATE)
            if opens_drawer:
                wait_js(app, "return !document.getElementById('settings-panel').classList.contains('hidden');", 20,
                        "the drawer opened by a press")
                # The focus handed into the drawer shows no ring either.
                state = app.eval(FOCUS_STATE)
                check(state.get("inDrawer"), f"the drawer opened by a press has the focus: {state!r}")
            check(state["id"] is not None, f"the press on {selector} focused it: {state!r}")
            check(state["style"] == "none" or state["width"] == 0, f"a pointer press on {selector} shows a ring: {state!r}")
        time.sleep(0.3)
        print("screenshot", app.screenshot(name="page_focus_pointer.png"))
    finally:
        app.close()


def case_drawer_keeps_the_focus():
    app = start_translator(SESSION, temp_folder("velmira-focus-drawer-"))
    try:
        focus_window(app)
        app.eval("document.activeElement && document.activeElement.blur(); return true;")
        tab_to(app, "btn-settings")
        press(app, "Return", "Enter")
        wait_js(app, "return !document.getElementById('settings-panel').classList.contains('hidden');", 20,
                "the drawer opened with Enter")
        opened = app.eval(FOCUS_STATE)
        states = [press(app, "Tab", "Tab") for _ in range(17)]
        time.sleep(0.3)
        print("screenshot", app.screenshot(name="page_focus_drawer_after_tabs.png"))
        check(opened.get("inDrawer"), f"opening the drawer puts the focus inside it: {opened!r}")
        for state in states:
            check(state.get("inDrawer") and not state.get("inView"), f"Tab went behind the drawer: {state!r}")
        for _ in range(5):
            state = press(app, "shift+Tab", "Tab")
            check(state["inDrawer"], f"Shift+Tab went behind the drawer: {state!r}")
        check(app.eval("return document.getElementById('view-translator').inert === true;"),
              "what the drawer covers is inert")
        time.sleep(0.3)
        print("screenshot", app.screenshot(name="page_focus_drawer_trap.png"))
        # The done button, reached and pressed from the keyboard, closes it;
        # the focus is back on the gear that opened it.
        tab_to(app, "btn-close-settings")
        press(app, "Return", "Enter")
        wait_js(app, "return document.getElementById('settings-panel').classList.contains('hidden');", 20,
                "the drawer closed by its done button")
        check_eq(app.eval(FOCUS_STATE)["id"], "btn-settings", "focus after closing the drawer")
        check(app.eval("return document.getElementById('view-translator').inert === false;"),
              "the view takes focus again")
        # The gear is the bar's last control: Shift+Tab goes on to the one before it.
        state = press(app, "shift+Tab", "Tab")
        check_eq((state["id"], state["inView"]), ("btn-clear", True), "Shift+Tab after the drawer")
        # Escape closes it too, with the same return.
        tab_to(app, "btn-settings")
        press(app, "Return", "Enter")
        wait_js(app, "return !document.getElementById('settings-panel').classList.contains('hidden');", 20,
                "the drawer opened again")
        press(app, "Tab", "Tab")
        press(app, "Escape", "Escape")
        wait_js(app, "return document.getElementById('settings-panel').classList.contains('hidden');", 20,
                "the drawer closed by Escape")
        check_eq(app.eval(FOCUS_STATE)["id"], "btn-settings", "focus after Escape")
        check(app.returncode is None, "the program still runs")
    finally:
        app.close()


def case_guide_keeps_the_focus():
    app = start_app(SESSION, temp_folder("velmira-focus-guide-"))
    try:
        wait_js(app, "return !document.getElementById('onboarding-modal').classList.contains('hidden');", 30,
                "the first-run guide")
        focus_window(app)
        ids = []
        for _ in range(9):
            state = press(app, "Tab", "Tab")
            check(state["inGuide"], f"Tab went behind the guide: {state!r}")
            check_ring(state, ACCENTS["dark"], "guide")
            ids.append(state["id"])
        check("btn-onboarding-skip" in ids and "btn-onboarding-next" in ids, f"the guide's buttons are reached: {ids}")
        for _ in range(3):
            check(press(app, "shift+Tab", "Tab")["inGuide"], "Shift+Tab stays in the guide")
        check(app.eval("return ['view-translator', 'settings-panel'].every((id) => document.getElementById(id).inert);"),
              "what the guide covers is inert")
        time.sleep(0.3)
        print("screenshot", app.screenshot(name="page_focus_guide_trap.png"))
        tab_to(app, "btn-onboarding-skip")
        press(app, "Return", "Enter")
        wait_js(app, "return document.getElementById('onboarding-modal').classList.contains('hidden');", 20,
                "the guide skipped with Enter")
        check(app.eval("return document.getElementById('view-translator').inert === false;"),
              "the bar takes focus once the guide is gone")
        # The skip button that had the focus is gone; Tab finds the bar's controls.
        states = [press(app, "Tab", "Tab") for _ in range(3)]
        check(any(s.get("inView") for s in states) and not any(s.get("inGuide") for s in states),
              f"Tab after the guide reaches the bar: {states!r}")
    finally:
        app.close()


SESSION = None

if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("velmira-focus-session-"), compositor=True) as SESSION:
        run_cases([
            ("rings in every theme", case_rings_in_every_theme),
            ("pointer press shows no ring", case_pointer_press_shows_no_ring),
            ("drawer keeps the focus", case_drawer_keeps_the_focus),
            ("guide keeps the focus", case_guide_keeps_the_focus),
        ])

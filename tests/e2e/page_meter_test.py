#!/usr/bin/python3
"""The level meter and the pulse dot in the real web view of the real
program: both move, and both change only in the meter's own frames (at most
about 25 a second), so that a silent bar does not keep the page drawing at
the display's rate. Paused, both are still; paused or minimised, the meter asks for no frame and
no timer at all until it has something to draw again.
"""
import contextlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import check, check_eq, run_cases, start_past_guide, temp_folder  # noqa: E402
import shell_client  # noqa: E402

# What the reader sees on every frame the web view draws for `ms`: the middle
# bar's height and the dot's scale and opacity, and how often each changed.
SAMPLE = """
const bar = document.querySelector('.visualizer .bar-3');
const dot = document.getElementById('pulse-dot');
const look = () => {
  const d = getComputedStyle(dot);
  const m = d.transform.match(/matrix\\(([^,]+)/);
  return { height: getComputedStyle(bar).height, scale: m ? Number(m[1]) : 1, opacity: Number(d.opacity) };
};
const seen = [];
const t0 = performance.now();
while (performance.now() - t0 < MS) {
  await new Promise((r) => requestAnimationFrame(r));
  seen.push(look());
}
const changes = (key) => seen.filter((s, i) => i > 0 && s[key] !== seen[i - 1][key]).length;
const values = (key) => seen.map((s) => s[key]);
return { frames: seen.length, seconds: (performance.now() - t0) / 1000,
         heightChanges: changes('height'), dotChanges: changes('scale'),
         heights: [...new Set(values('height'))].map(parseFloat),
         scales: values('scale'), opacities: values('opacity'),
         animations: document.getAnimations().map((a) => a.animationName || a.transitionProperty || 'animation') };
"""

# No transition left running but the meter's own.
SETTLED = "document.getAnimations().every((a) => !a.transitionProperty || a.transitionProperty === 'height')"


# Every timer and animation frame the page asks for, pending until it runs or
# is cancelled, and how many callbacks have run. The page's scripts look the
# functions up when they call them, so they go through these.
WAKE_RECORDER = """
if (!window.__wakes) {
  const w = window.__wakes = { timers: new Set(), frames: new Set(), ran: 0 };
  const [st, ct, raf, caf] = [setTimeout, clearTimeout, requestAnimationFrame, cancelAnimationFrame];
  window.setTimeout = (fn, ms, ...rest) => {
    const id = st((...a) => { w.timers.delete(id); w.ran += 1; if (typeof fn === 'function') fn(...a); }, ms, ...rest);
    w.timers.add(id);
    return id;
  };
  window.clearTimeout = (id) => { w.timers.delete(id); ct(id); };
  window.requestAnimationFrame = (fn) => {
    const id = raf((t) => { w.frames.delete(id); w.ran += 1; fn(t); });
    w.frames.add(id);
    return id;
  };
  window.cancelAnimationFrame = (id) => { w.frames.delete(id); caf(id); };
}
return true;
"""
# Nothing pending: no callback of the page can run until an event comes.
ASLEEP = "window.__wakes.timers.size === 0 && window.__wakes.frames.size === 0"
DOT_LOOK = "document.getElementById('pulse-dot').style.transform"


def wait_dot_moves(app, what):
    """The dot's look changes twice: the meter draws its frames again."""
    for _ in range(2):
        look = app.eval(f"return {DOT_LOOK};")
        app.wait_for(f"{DOT_LOOK} !== {json.dumps(look)} && {DOT_LOOK} !== ''", 30)
    print(f"the meter draws again {what}", flush=True)


def sample(app, ms):
    return app.eval(f"const MS = {ms};" + SAMPLE, timeout=ms / 1000 + 30)


@contextlib.contextmanager
def translator(name):
    """The program past its first-run guide, its translator view shown, in a
    desktop session of its own."""
    with shell_client.DesktopSession(temp_folder(name + "-session")) as session:
        app = start_past_guide(session, temp_folder(name))
        try:
            app.wait_for("!document.getElementById('view-translator').classList.contains('hidden')", 30)
            yield app
        finally:
            app.close()


def press_pause(app, paused):
    """The pause button pressed, the back end answering `paused`; waits for the look."""
    app.script("toggle_pause", {"ok": True, "value": paused})
    app.eval("document.getElementById('btn-pause').click(); return true;")
    app.wait_for(("" if paused else "!") + "document.getElementById('pulse-dot').classList.contains('paused')", 30)


def case_meter_and_pulse():
    with translator("meter") as app:
        # The page's start done: the window at the size it asked for (it
        # opens at the shell's own) and the page laid out in it; then no
        # transition of the start left running (a bar's height would be
        # the meter's own).
        app.wait_window(lambda w: (w["width"], w["height"]) == (780, 300), 60, "the page's 780x300 window")
        app.wait_for("innerWidth === 780 && innerHeight === 300", 60)
        app.wait_for(SETTLED, 30)
        # Silence: the idle wave alone moves the bars.
        s = sample(app, 2600)
        per_second = lambda n: n / s["seconds"]  # noqa: E731
        print(f"{s['frames']} frames drawn in {s['seconds']:.1f} s; the middle bar changed "
              f"{per_second(s['heightChanges']):.0f} times a second, the dot {per_second(s['dotChanges']):.0f}",
              flush=True)
        check_eq(s["animations"], [], "no animation or transition of its own keeps the page drawing")
        check(per_second(s["heightChanges"]) <= 30, f"the bar changes at most about 25 times a second: {s}")
        check(per_second(s["dotChanges"]) <= 30, f"the dot changes at most about 25 times a second: {s}")
        # Both move (a loaded machine draws fewer frames, never more).
        check(s["heightChanges"] >= 3 and min(s["heights"]) >= 3 and max(s["heights"]) <= 4.2
              and max(s["heights"]) - min(s["heights"]) >= 0.5,
              f"the middle bar moves with the idle wave between 3 px and 4.2 px: {s['heights']}")
        # The dot breathes: over a period (2 s) from scale 0.9 at 0.7
        # opacity to 1.15 at full opacity.
        check(s["dotChanges"] >= 3, f"the dot moves: {s['scales']}")
        check(0.9 - 1e-3 <= min(s["scales"]) <= 0.95 and 1.1 <= max(s["scales"]) <= 1.15 + 1e-3,
              f"the dot's scale from 0.9 to 1.15: {min(s['scales'])} .. {max(s['scales'])}")
        check(0.7 - 1e-3 <= min(s["opacities"]) <= 0.76 and 0.94 <= max(s["opacities"]) <= 1,
              f"the dot's opacity from 0.7 to 1: {min(s['opacities'])} .. {max(s['opacities'])}")

        # Paused: both still, the dot at its plain size.
        press_pause(app, True)
        app.wait_for(SETTLED, 30)
        p = sample(app, 800)
        check_eq((p["heightChanges"], p["dotChanges"]), (0, 0), "nothing moves while paused")
        check_eq((set(p["scales"]), set(p["opacities"])), ({1}, {1}), "the paused dot at its plain look")
        check_eq(p["animations"], [], "no animation while paused")


def case_meter_sleeps():
    with translator("meter-sleep") as app:
        app.eval(WAKE_RECORDER)
        wait_dot_moves(app, "at the start")
        check(not app.eval(f"return {ASLEEP};"), "the running meter waits on its next frame")

        # Paused: once the pause's own toast and timers are done, nothing
        # is left to wake the page, and a level does not wake it either.
        press_pause(app, True)
        app.wait_for(ASLEEP, 60)
        check_eq(app.eval(f"return {DOT_LOOK};"), "", "the paused dot at its plain look")
        ran = app.eval("return window.__wakes.ran;")
        for _ in range(5):
            app.emit("mic-volume", 0.5)
        app.eval("return true;")  # after the events, in order
        check_eq(app.eval(f"return [{ASLEEP}, window.__wakes.ran];"), [True, ran],
                 "levels while paused leave the meter asleep")

        # Pause lifted: the meter draws again.
        press_pause(app, False)
        wait_dot_moves(app, "once the pause is lifted")

        # Minimised: hidden, the page asks for nothing; shown, it draws.
        app.eval("window.__VELMIRA__.core.invoke('minimize_window'); return true;")
        app.wait_window(lambda w: w["iconified"], what="the window minimised")
        app.wait_for("document.hidden", 30)
        app.wait_for(ASLEEP, 60)
        app.session.x(["xdotool", "windowactivate", "--sync", str(app.window()["xid"])], check=False)
        app.wait_window(lambda w: not w["iconified"], what="the window restored")
        app.wait_for("!document.hidden", 30)
        wait_dot_moves(app, "once the window is shown again")


if __name__ == "__main__":
    run_cases([("meter and pulse in the meter's frames", case_meter_and_pulse),
               ("the meter sleeps while paused or minimised", case_meter_sleeps)])

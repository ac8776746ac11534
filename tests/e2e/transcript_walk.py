"""Walking back through a working day's transcript in the translator view:
the page side of a walk (what each step did to the view), the walks by wheel
and by 120 px steps, and the checks of each step. Shared by the long-scroll
tests."""
import ctypes
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import check, check_eq, fill, record_toasts, start_translator, temp_folder, wait_js, wait_subscribed  # noqa: E402

BOXES = ("orig-stream-text", "trans-stream-text")
SENTENCES = 4500
# Two lines of either box: the scroll height may move by less while a
# woken block is laid out with its real text instead of its kept height.
HEIGHT_SLACK = 48

# The page side of a walk. `mark` notes the sentence in the middle of the
# view (the element and where it sits in the box's content) and the box's
# place; `measure` says what the step since did: how far the view moved, the
# scroll height (and the lowest seen on the way, glides included), and where
# the marked sentence now sits in the content, and whether it is drawn there.
WALKER = """
if (!window.__walk) {
  // What the engine hits at a point: a block it does not draw hits as the
  // block, never as one of its sentences.
  const sentenceAt = (x, y) => {
    const hit = document.elementFromPoint(x, y);
    return hit && hit.closest('.sub-sentence');
  };
  const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
  const walk = { lowest: Infinity, last: null, frame };
  for (const b of document.querySelectorAll('.stream-content'))
    b.addEventListener('scroll', () => { walk.lowest = Math.min(walk.lowest, b.scrollHeight); });
  // A sentence about the middle of the view (a point there may fall on the
  // space between two sentences or between two lines).
  walk.middle = (box) => {
    const r = box.getBoundingClientRect();
    for (const dy of [0, -5, 5, -10, 10, -15, 15]) {
      for (let x = r.left + 8; x < r.right; x += 16) {
        const span = sentenceAt(x, r.top + r.height / 2 + dy);
        if (span) return span;
      }
    }
    return null;
  };
  walk.mark = (box) => {
    const r = box.getBoundingClientRect();
    const span = walk.middle(box);
    walk.last = { box, span, y: span ? span.getClientRects()[0].top - r.top + box.scrollTop : null,
                  top: box.scrollTop };
    walk.lowest = box.scrollHeight;
    return { top: box.scrollTop, height: box.scrollHeight, client: box.clientHeight };
  };
  walk.measure = () => {
    const { box, span, y, top } = walk.last;
    const r = box.getBoundingClientRect();
    let shown = null;
    if (span && span.isConnected) {
      // An inline sentence may wrap: its first line is where it starts.
      const s = span.getClientRects()[0];
      shown = { y: s.top - r.top + box.scrollTop, inView: s.top >= r.top && s.bottom <= r.bottom,
                drawn: sentenceAt(s.left + s.width / 2, s.top + s.height / 2) === span };
    }
    return { before: top, moved: top - box.scrollTop, top: box.scrollTop, height: box.scrollHeight,
             lowest: Math.min(walk.lowest, box.scrollHeight), markY: y, shown, text: span ? span.textContent : null };
  };
  // A wheel click glides: its step is over once the place has changed and
  // then stayed for a few frames and a quarter of a second (on a loaded
  // machine a glide can stall for a few frames).
  walk.settle = async () => {
    const { box, top } = walk.last;
    const deadline = performance.now() + 15000;
    let last = box.scrollTop;
    let still = 0;
    let since = performance.now();
    while (performance.now() < deadline && (box.scrollTop === top || still < 6 || performance.now() - since < 250)) {
      await frame();
      if (box.scrollTop === last) {
        still += 1;
      } else {
        still = 0;
        since = performance.now();
      }
      last = box.scrollTop;
    }
    return walk.measure();
  };
  window.__walk = walk;
}
return true;
"""

MARK = "return __walk.mark(document.getElementById(BOX));"
# The step just made, and a mark for the next.
STEP = "const step = await __walk.settle(); __walk.mark(document.getElementById(BOX)); return step;"
# Wheel clicks a step, in one quick turn of the wheel.
WHEEL_CLICKS = 4

# Up to COUNT steps of 120 px, each followed by two frames and 40 ms.
STEPS_120 = """
const box = document.getElementById(BOX);
const out = [];
for (let i = 0; i < COUNT && box.scrollTop > 0; i += 1) {
  __walk.mark(box);
  box.scrollBy({ top: -120, behavior: 'instant' });
  await __walk.frame(); await __walk.frame();
  await new Promise((done) => setTimeout(done, 40));
  out.push(__walk.measure());
}
return out;
"""

# Each group of the box: at rest or not, and where it sits in the content.
GROUPS = """
const box = document.getElementById(BOX);
const r = box.getBoundingClientRect();
return [...box.querySelectorAll('.stream-group')].map((g) => ({
  resting: g.classList.contains('resting'), top: g.getBoundingClientRect().top - r.top + box.scrollTop }));
"""

BOTTOM = """
for (const id of BOXES) { const b = document.getElementById(id); b.scrollTo({ top: b.scrollHeight, behavior: 'instant' }); }
return true;
""".replace("BOXES", repr(list(BOXES)))


def box_js(script, box_id):
    return script.replace("BOX", repr(box_id))


def pointer_over(session, app, box_id):
    w = app.window()
    r = app.eval(f"const r = document.getElementById({box_id!r}).getBoundingClientRect();"
                 " return [r.left + r.width / 2, r.top + r.height / 2];")
    session.x(["xdotool", "mousemove", str(int(w["x"] + r[0])), str(int(w["y"] + r[1]))])


def open_app(session, name):
    """The translator view at 780x300 with the whole transcript, at its bottom."""
    app = start_translator(session, temp_folder(name))
    record_toasts(app)
    wait_subscribed(app)
    wait_js(app, "return document.getElementById('toast-notice').classList.contains('hidden');", what="the toast gone")
    fill(app, 1, SENTENCES)
    wait_at_bottom(app)
    app.eval(WALKER)
    return app


def wait_at_bottom(app):
    wait_js(app, "return " + repr(list(BOXES)) + ".every((id) => { const b = document.getElementById(id);"
            " return b.scrollHeight - b.scrollTop - b.clientHeight < 2; });", what="both boxes at their bottoms")


def wait_far_groups_rest(app, box_id):
    """Every group far above the view at rest (at the bottom: all but the
    open group and the one just above it)."""
    wait_js(app, "const g = (() => {" + box_js(GROUPS, box_id) + "})(); return g.length >= 5 &&"
            " g.slice(0, g.length - 2).every((x) => x.resting);", timeout=60, what=f"the far groups of {box_id} at rest")


def check_step(box_id, i, step, height, amount):
    """One step of a walk back: the view moved by the step's own amount (less
    only at the very top), the scroll height held, and the sentence that was
    in the middle of the view is still there, where it was in the content,
    drawn."""
    where = f"{box_id} step {i} (at {step['top']} px)"
    if step["top"] > 0:
        check(abs(step["moved"] - amount) <= 1, f"{where}: moved {step['moved']} px, a step is {amount} px")
    else:
        check(0 < step["moved"] <= amount + 1, f"{where}: the last step moved {step['moved']} px")
    check(abs(step["height"] - height) <= HEIGHT_SLACK and height - step["lowest"] <= HEIGHT_SLACK,
          f"{where}: scroll height {step['height']} px (lowest {step['lowest']}), was {height} px")
    check(step["text"] is not None, f"{where}: no sentence in the middle of the view before the step")
    check(step["shown"] is not None, f"{where}: the sentence in the view ({step['text']!r}) is gone")
    check(abs(step["shown"]["y"] - step["markY"]) <= 1,
          f"{where}: {step['text']!r} moved in the content from {step['markY']} to {step['shown']['y']} px")
    if step["shown"]["inView"]:
        check(step["shown"]["drawn"], f"{where}: {step['text']!r} is in the view but not drawn")


class Wheel:
    """The X server's own input (XTest) in the session: wheel clicks at the
    pointer, as a mouse gives them, without starting a program for each."""

    def __init__(self, session):
        self._x11 = ctypes.CDLL("libX11.so.6")
        self._xtst = ctypes.CDLL("libXtst.so.6")
        self._x11.XOpenDisplay.restype = ctypes.c_void_p
        self._x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self._x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self._display = self._x11.XOpenDisplay(session.env()["DISPLAY"].encode())
        check(self._display, "the X display opened for wheel input")

    def up(self, clicks):
        for _ in range(clicks):
            self._xtst.XTestFakeButtonEvent(self._display, 4, 1, 0)
            self._xtst.XTestFakeButtonEvent(self._display, 4, 0, 0)
            self._x11.XSync(self._display, 0)

    def close(self):
        self._x11.XCloseDisplay(self._display)


# A wheel walk across a group boundary starts this far below it, where the
# group above is at rest (its watcher wakes it 1,500 px ahead of the view),
# and ends this far above it.
BELOW_EDGE = 2400
ABOVE_EDGE = 600


def scroll_to(app, box_id, top):
    """As the reader drags the scroll bar: straight to `top`, and on until the
    view shows a sentence in its middle (a group at rest there wakes only when
    its watcher has seen it come into view, later on a loaded machine)."""
    app.eval(f"document.getElementById({box_id!r}).scrollTo({{ top: {top}, behavior: 'instant' }}); return true;")
    wait_js(app, f"const b = document.getElementById({box_id!r});"
            f" return Math.abs(b.scrollTop - {top}) < 1 && __walk.middle(b) !== null;",
            timeout=120, what=f"{box_id} at {top} px with a sentence in the middle of its view")


def wheel_walk(session, app, box_id, shots):
    """Walks the box back with the wheel across each boundary between its
    groups, from the last to the first, a quick turn of a few clicks at a
    time: from below the boundary, where the group above is at rest, to above
    it. Returns the number of steps and their amount."""
    pointer_over(session, app, box_id)
    wheel = Wheel(session)
    try:
        count, amount = 0, None
        groups = app.eval(box_js(GROUPS, box_id))
        for k in range(len(groups) - 1, 0, -1):
            edge = groups[k]["top"]
            scroll_to(app, box_id, edge + BELOW_EDGE)
            wait_js(app, "const g = (() => {" + box_js(GROUPS, box_id) + f"}})(); return g[{k - 1}].resting;",
                    timeout=120, what=f"the group above {box_id}'s boundary at {edge} px at rest")
            steps = turn_back(wheel, app, box_id, edge - ABOVE_EDGE)
            if k <= 2:
                shots.append(app.screenshot(name=f"page_wheel_walk_{box_id}_{k}.png"))
            count += len(steps)
            amount = steps[0]["moved"]
        return count, amount
    finally:
        wheel.close()


def turn_back(wheel, app, box_id, until):
    """Turns the wheel back until the box's place is above `until` (or at its
    top), checking every step; returns the steps."""
    height = app.eval(box_js(MARK, box_id))["height"]
    steps = []
    while not steps or (steps[-1]["top"] > max(until, 0)):
        check(len(steps) < 2000, f"{box_id}: still not above {until} px after {len(steps)} turns of the wheel")
        wheel.up(WHEEL_CLICKS)
        step = app.eval(box_js(STEP, box_id), timeout=60)
        # The wheel's amount is what the first step moved.
        amount = steps[0]["moved"] if steps else step["moved"]
        check(amount > 0, f"{box_id}: a turn of the wheel moved the view by {amount} px")
        check_step(box_id, len(steps), step, height, amount)
        steps.append(step)
    return steps


def walk_120(app, box_id):
    """Walks the box from where it is to its top in 120 px steps; returns the
    number of steps."""
    height = app.eval(box_js(MARK, box_id))["height"]
    steps = []
    while True:
        got = app.eval(box_js(STEPS_120, box_id).replace("COUNT", "100"), timeout=300)
        for step in got:
            i = len(steps)
            check_step(box_id, i, step, height, min(120, step["before"]))
            steps.append(step)
        if not got or got[-1]["top"] == 0:
            break
    check_eq(steps[-1]["top"], 0, f"{box_id} walked back to its top in 120 px steps")
    return len(steps)

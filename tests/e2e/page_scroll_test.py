#!/usr/bin/python3
"""The transcript boxes through resizes and scrolling, in the real web view of
the real program with a scripted back end: a box at its bottom stays there
when the drawer opens and closes or the window is resized, a reader who
scrolled back with the wheel stays where they are, blocks filled while the
window was minimised keep their real height, so scrolling back one wheel
step at a time never jumps, and a group of blocks far from the view keeps
only its height until the reader comes back to it. The wheel is real X input
(xdotool).
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import (check, check_eq, click, fill, record_toasts, run_cases, start_translator,  # noqa: E402
                          temp_folder, wait_js, wait_subscribed)
import shell_client  # noqa: E402

BOXES = ("orig-stream-text", "trans-stream-text")

GAPS = """
return ['orig-stream-text', 'trans-stream-text'].map((id) => {
  const b = document.getElementById(id);
  return Math.round(b.scrollHeight - b.scrollTop - b.clientHeight);
});
"""

# The number in the sentence at the top left of a box, as the reader sees it.
TOP_SENTENCE = """
const box = document.getElementById(BOX);
const r = box.getBoundingClientRect();
const at = document.caretRangeFromPoint(r.left + 12, r.top + 8);
const span = at && at.startContainer.parentElement.closest('.sub-sentence');
const m = span && span.textContent.match(/(\\d+)/);
return { top: box.scrollTop, height: box.scrollHeight, sentence: m ? Number(m[1]) : null };
"""


def open_app(name):
    app = start_translator(SESSION, temp_folder(name))
    # Events delivered before the page has subscribed to all of them are
    # lost: a first sentence could show without its translation.
    record_toasts(app)
    wait_subscribed(app)
    # The check's own error toast is gone before any screenshot.
    wait_js(app, "return document.getElementById('toast-notice').classList.contains('hidden');", what="the toast gone")
    fill(app, 1, 1)
    return app


def gaps(app):
    return app.eval(GAPS)


def wait_gaps(app, test, what):
    """Waits until `test`, a JavaScript expression of `g` (the two boxes'
    distances from their bottoms), holds."""
    try:
        wait_js(app, "const g = (() => {" + GAPS + "})(); return " + test + ";", what=what)
    except AssertionError:
        raise AssertionError(f"{what}: boxes {gaps(app)} px above their bottoms")


def wait_at_bottom(app, what):
    wait_gaps(app, "g.every((x) => x < 2)", what)


def last_sentence_in_view(app, box_id):
    return app.eval(f"""
      const box = document.getElementById({box_id!r});
      const spans = box.querySelectorAll('.sub-sentence');
      const last = spans[spans.length - 1].getBoundingClientRect();
      const b = box.getBoundingClientRect();
      return last.bottom <= b.bottom + 1 && last.top >= b.top - 1;""")


def xid(app):
    return str(app.window()["xid"])


def resize(app, width, height):
    """As the window manager or the user resizes the window."""
    SESSION.x(["xdotool", "windowsize", xid(app), str(width), str(height)])
    app.wait_window(lambda w: (w["width"], w["height"]) == (width, height), what=f"the {width}x{height} window")
    wait_js(app, f"return innerWidth === {width} && innerHeight === {height};", what="the page resized")


def pointer_over(app, box_id):
    w = app.window()
    r = app.eval(f"const r = document.getElementById({box_id!r}).getBoundingClientRect();"
                 " return [r.left + r.width / 2, r.top + r.height / 2];")
    SESSION.x(["xdotool", "mousemove", str(int(w["x"] + r[0])), str(int(w["y"] + r[1]))])


def settled_top(app, box_id, before, timeout=5):
    """The box's scroll position once a wheel step has moved it and it has
    stopped gliding."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        now = app.eval(f"return document.getElementById({box_id!r}).scrollTop;")
        if now != before and now == last:
            return now
        if time.monotonic() > deadline:
            return now
        last = now
        time.sleep(0.08)


def wheel(app, box_id, button, steps):
    pointer_over(app, box_id)
    for _ in range(steps):
        before = app.eval(f"return document.getElementById({box_id!r}).scrollTop;")
        SESSION.x(["xdotool", "click", str(button)])
        settled_top(app, box_id, before)


def case_drawer_open_and_close():
    app = open_app("scroll-drawer")
    try:
        fill(app, 2, 19)
        wait_at_bottom(app, "20 sentences at the bottom")
        click(app, "btn-settings")
        app.wait_window(lambda w: (w["width"], w["height"]) == (780, 480), what="the drawer's 780x480 window")
        wait_at_bottom(app, "following with the drawer open")
        click(app, "btn-close-settings")
        app.wait_window(lambda w: (w["width"], w["height"]) == (780, 300), what="the 780x300 window again")
        wait_js(app, "return innerHeight === 300;", what="the page back at 300 px")
        wait_at_bottom(app, "following after the drawer closed")
        fill(app, 21, 1)
        wait_at_bottom(app, "sentence 21 followed")
        check(last_sentence_in_view(app, BOXES[0]) and last_sentence_in_view(app, BOXES[1]), "sentence 21 in view")
        print("screenshot", app.screenshot(name="page_scroll_after_drawer.png"))
    finally:
        app.close()


def case_resize_and_reader_who_scrolled_back():
    app = open_app("scroll-resize")
    try:
        fill(app, 2, 59)
        wait_at_bottom(app, "60 sentences at the bottom")
        for width, height in [(900, 420), (780, 300), (640, 260)]:
            resize(app, width, height)
            wait_at_bottom(app, f"following through the {width}x{height} resize")
        resize(app, 780, 300)
        wait_at_bottom(app, "following at 780x300")

        # The reader scrolls the heard box back with the wheel; the
        # translation box keeps following.
        wheel(app, BOXES[0], 4, 6)
        top = app.eval(f"return document.getElementById({BOXES[0]!r}).scrollTop;")
        check(gaps(app)[0] >= 200, f"the reader scrolled well back ({gaps(app)})")
        for width, height in [(780, 380), (780, 260), (780, 300)]:
            resize(app, width, height)
            fill(app, 1000 + width + height, 1)
            wait_gaps(app, "g[1] < 2", "the translation box following")
            check_eq(app.eval(f"return document.getElementById({BOXES[0]!r}).scrollTop;"), top,
                     f"the reader's place through the {width}x{height} resize")
        print("screenshot", app.screenshot(name="page_scroll_reader_back.png"))

        # Back at the bottom with the wheel, the reader follows again.
        wheel(app, BOXES[0], 5, 12)
        wait_gaps(app, "g[0] < 40", "the reader back at the bottom")
        resize(app, 780, 260)
        fill(app, 5000, 1)
        wait_at_bottom(app, "following again after the reader came back")
        check(last_sentence_in_view(app, BOXES[0]), "the new sentence in view")
    finally:
        app.close()


def walk_back(app, box_id):
    """Scrolls the box back to its top one wheel step at a time; returns the
    view after each step."""
    pointer_over(app, box_id)
    views = [app.eval(TOP_SENTENCE.replace("BOX", repr(box_id)))]
    for _ in range(400):
        if views[-1]["top"] == 0:
            break
        SESSION.x(["xdotool", "click", "4"])
        settled_top(app, box_id, views[-1]["top"])
        views.append(app.eval(TOP_SENTENCE.replace("BOX", repr(box_id))))
    return views


def case_blocks_filled_while_minimised():
    app = open_app("scroll-hidden")
    try:
        click(app, "btn-min")
        app.wait_window(lambda w: w["iconified"], what="minimised")
        wait_js(app, "return document.hidden;", what="the page hidden")
        # Three and a half blocks of sentences that were never drawn.
        fill(app, 2, 174)
        SESSION.x(["xdotool", "windowactivate", "--sync", xid(app)], check=False)
        app.wait_window(lambda w: not w["iconified"], what="restored")
        wait_js(app, "return !document.hidden;", what="the page shown")
        wait_at_bottom(app, "at the bottom after the restore")
        for box_id in BOXES:
            views = walk_back(app, box_id)
            check_eq(views[-1]["top"], 0, f"{box_id} scrolled back to its top")
            heights = sorted({v["height"] for v in views})
            check_eq(len(heights), 1, f"{box_id} scroll height while scrolling back (heights {heights})")
            numbers = [v["sentence"] for v in views if v["sentence"] is not None]
            steps = [a - b for a, b in zip(numbers, numbers[1:])]
            # A step moves a line or two; a jump skipped 30 sentences and more.
            check(steps and max(steps) <= 20 and min(steps) >= 0, f"{box_id} one wheel step moves a few sentences ({steps})")
        print("screenshot", app.screenshot(name="page_scroll_back_at_top.png"))
    finally:
        app.close()


# Each box's groups of blocks: at rest or not, how many sentence elements
# each holds, and the box's scroll height.
GROUPS = """
return ['orig-stream-text', 'trans-stream-text'].map((id) => {
  const box = document.getElementById(id);
  return { height: box.scrollHeight,
           groups: [...box.querySelectorAll('.stream-group')].map((g) => ({
             resting: g.classList.contains('resting'), sentences: g.querySelectorAll('.sub-sentence').length })) };
});
"""

FIRST_GROUP = """
return ['orig-stream-text', 'trans-stream-text'].map((id) =>
  [...document.getElementById(id).querySelector('.stream-group').querySelectorAll('.sub-sentence')]
    .map((e) => [e.className, e.textContent]));
"""


def case_far_groups_rest():
    app = open_app("scroll-rest")
    try:
        # Two groups of 1,000 sentences and a little more; the reader stays
        # at the bottom.
        fill(app, 2, 1299)
        wait_at_bottom(app, "1,300 sentences at the bottom")
        wait_js(app, "const g = (() => {" + GROUPS + "})(); return g.every((b) => b.groups[0].resting);",
                what="the first group of each box at rest")
        rested = app.eval(GROUPS)
        for box in rested:
            check_eq([(g["resting"], g["sentences"]) for g in box["groups"]], [(True, 0), (False, 300)],
                     "a group at rest holds no sentence, the open one all of its own")
        # A translation that arrives for a sentence at rest shows once it wakes.
        app.eval("window.__VELMIRA_DELIVER__('translation-result', { id: 7, translated: '第 7 句，迟到的译文。',"
                 " tgt_lang: 'zho_Hans' }); return true;")

        # The reader drags the scroll bars to the top.
        app.eval("for (const id of BOXES) document.getElementById(id).scrollTo({ top: 0, behavior: 'instant' });"
                 " return true;".replace("BOXES", repr(list(BOXES))))
        wait_js(app, "const g = (() => {" + GROUPS + "})(); return g.every((b) => !b.groups[0].resting);",
                what="the first group of each box awake")
        for box_id, before, after in zip(BOXES, rested, app.eval(GROUPS)):
            check_eq(after["height"], before["height"], f"{box_id} scroll height through the wake")
            # A woken block is laid out at the engine's next frame.
            top = "const v = (() => {" + TOP_SENTENCE.replace("BOX", repr(box_id)) + "})();"
            wait_js(app, top + " return v.sentence !== null;", what=f"a sentence at the top of {box_id}")
            view = app.eval(TOP_SENTENCE.replace("BOX", repr(box_id)))
            check_eq((view["top"], view["sentence"]), (0, 1), f"{box_id} shows its first sentence at the top")
        heard, translated = app.eval(FIRST_GROUP)
        check_eq(heard, [["sub-sentence history", f"sentence {i} of the long meeting, said clearly."]
                         for i in range(1, 1001)], "the heard sentences of the woken group")
        check_eq(translated, [["sub-sentence trans history", "第 7 句，迟到的译文。" if i == 7 else f"第 {i} 句，会议很长。"]
                              for i in range(1, 1001)], "the translations of the woken group")
        print("screenshot", app.screenshot(name="page_scroll_woken_group.png"))

        # A reader's selection keeps its group awake; the other box's group
        # goes back to rest once the reader is at the bottom again.
        app.eval("const r = document.createRange();"
                 f" r.selectNodeContents(document.getElementById({BOXES[0]!r}).querySelector('.sub-sentence'));"
                 " getSelection().removeAllRanges(); getSelection().addRange(r); return true;")
        app.eval("for (const id of BOXES) { const b = document.getElementById(id);"
                 " b.scrollTo({ top: b.scrollHeight, behavior: 'instant' }); } return true;"
                 .replace("BOXES", repr(list(BOXES))))
        wait_js(app, "const g = (() => {" + GROUPS + "})(); return g[1].groups[0].resting;",
                what="the translation box's first group at rest again")
        check(not app.eval(GROUPS)[0]["groups"][0]["resting"], "the group with the selection stays awake")
        check_eq(app.eval("return getSelection().toString();"), "sentence 1 of the long meeting, said clearly.",
                 "the selection kept")
    finally:
        app.close()


SESSION = None

if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("scroll-session")) as SESSION:
        run_cases([
            ("drawer open and close", case_drawer_open_and_close),
            ("resize and a reader who scrolled back", case_resize_and_reader_who_scrolled_back),
            ("blocks filled while minimised", case_blocks_filled_while_minimised),
            ("far groups at rest", case_far_groups_rest),
        ])

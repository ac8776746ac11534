#!/usr/bin/python3
"""Scrolling back through a working day's transcript (4,500 sentences with
their translations) in 120 px steps, in the real web view of the real
program with a scripted back end: each box walked from its bottom to its top
moves by each step's own amount across every boundary between groups of
blocks, its scroll height stays where it was and the text under the view
stays where it was; a selection made in a far group survives the reader
walking away and back.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import check, check_eq, run_cases, temp_folder, wait_js  # noqa: E402
import shell_client  # noqa: E402
from transcript_walk import BOTTOM, BOXES, GROUPS, box_js, open_app, wait_far_groups_rest, walk_120  # noqa: E402


def case_steps_of_120_px():
    app = open_app(SESSION, "long-scroll-steps")
    try:
        for box_id in BOXES:
            wait_far_groups_rest(app, box_id)
            print(f"{box_id}: {walk_120(app, box_id)} steps of 120 px from the bottom to the top", flush=True)
        print("screenshot", app.screenshot(name="page_long_scroll_top.png"))
    finally:
        app.close()


def case_selection_in_far_group():
    app = open_app(SESSION, "long-scroll-selection")
    try:
        heard = BOXES[0]
        wait_far_groups_rest(app, heard)
        # The reader goes back to the second group and selects a sentence
        # there, as a triple click does.
        second = app.eval(box_js(GROUPS, heard))[1]["top"]
        app.eval(f"document.getElementById({heard!r}).scrollTo({{ top: {second + 300}, behavior: 'instant' }});"
                 " return true;")
        chosen = wait_js(app, f"const s = __walk.middle(document.getElementById({heard!r}));"
                         " const n = s && Number(s.textContent.match(/\\d+/)[0]);"
                         " if (!(n > 1000 && n <= 2000)) return false;"
                         " const range = document.createRange(); range.selectNodeContents(s);"
                         " getSelection().removeAllRanges(); getSelection().addRange(range);"
                         " return getSelection().toString();", what="a sentence of the second group in the view")
        # Away to the bottom, where the first groups go to rest, and back in
        # 120 px steps past the selection to the top.
        app.eval(BOTTOM)
        wait_js(app, "const g = (() => {" + box_js(GROUPS, heard) + "})(); return g[0].resting && g[2].resting;",
                timeout=60, what="the groups around the selection's at rest")
        check(not app.eval(box_js(GROUPS, heard))[1]["resting"], "the group holding the selection stays awake")
        walk_120(app, heard)
        check_eq(app.eval("return getSelection().toString();"), chosen, "the selection after walking away and back")
        check(app.eval(f"return document.getElementById({heard!r}).contains(getSelection().anchorNode);"),
              "the selection still in the heard-text box")
        app.eval("const n = getSelection().anchorNode; (n.nodeType === 1 ? n : n.parentElement)"
                 ".scrollIntoView({ block: 'center', behavior: 'instant' }); return true;")
        wait_js(app, "const r = getSelection().getRangeAt(0).getBoundingClientRect();"
                f" const b = document.getElementById({heard!r}).getBoundingClientRect();"
                " return r.height > 0 && r.top >= b.top && r.bottom <= b.bottom;", what="the selection in view")
        print("screenshot", app.screenshot(name="page_long_scroll_selection.png"))
    finally:
        app.close()


SESSION = None

if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("long-scroll-session")) as SESSION:
        run_cases([
            ("a walk in 120 px steps from the bottom to the top", case_steps_of_120_px),
            ("a selection in a far group survives", case_selection_in_far_group),
        ])

#!/usr/bin/python3
"""Scrolling back through a working day's transcript (4,500 sentences with
their translations) with the wheel, in the real web view of the real program
with a scripted back end: each box is walked back with real X wheel clicks
(XTest) across every boundary between its groups of blocks, from below it,
where the group above is at rest and wakes on the way. Every step moves the
view by the wheel's own amount, the scroll height stays where it was, and the
sentence in the middle of the view stays where it was in the text, drawn. A
selection made in a far group survives the reader going away and walking
back to it with the wheel.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import check, check_eq, run_cases, temp_folder, wait_js  # noqa: E402
import shell_client  # noqa: E402
from transcript_walk import (ABOVE_EDGE, BELOW_EDGE, BOTTOM, BOXES, GROUPS, WHEEL_CLICKS, Wheel, box_js,  # noqa: E402
                             open_app, pointer_over, scroll_to, turn_back, wait_far_groups_rest, wheel_walk)


def case_wheel_walk_back():
    shots = []
    for box_id in BOXES:
        wait_far_groups_rest(APP, box_id)
        count, amount = wheel_walk(SESSION, APP, box_id, shots)
        print(f"{box_id}: {count} turns of {WHEEL_CLICKS} wheel clicks, {amount} px each, across its group boundaries",
              flush=True)
    for shot in shots:
        print("screenshot", shot)


def case_selection_in_far_group():
    heard = BOXES[0]
    # The reader goes back to the second group and selects a sentence there,
    # as a triple click does.
    groups = APP.eval(box_js(GROUPS, heard))
    scroll_to(APP, heard, groups[1]["top"] + 300)
    chosen = wait_js(APP, f"const s = __walk.middle(document.getElementById({heard!r}));"
                     " const n = s && Number(s.textContent.match(/\\d+/)[0]);"
                     " if (!(n > 1000 && n <= 2000)) return false;"
                     " const range = document.createRange(); range.selectNodeContents(s);"
                     " getSelection().removeAllRanges(); getSelection().addRange(range);"
                     " return getSelection().toString();",
                     timeout=120, what="a sentence of the second group in the view")
    # Away to the bottom, where the groups around it go to rest, and back
    # with the wheel from below the next group into the selection's.
    APP.eval(BOTTOM)
    wait_js(APP, "const g = (() => {" + box_js(GROUPS, heard) + "})(); return g[0].resting && g[2].resting;",
            timeout=120, what="the groups around the selection's at rest")
    check(not APP.eval(box_js(GROUPS, heard))[1]["resting"], "the group holding the selection stays awake")
    pointer_over(SESSION, APP, heard)
    wheel = Wheel(SESSION)
    try:
        scroll_to(APP, heard, groups[2]["top"] + BELOW_EDGE)
        turn_back(wheel, APP, heard, groups[2]["top"] - ABOVE_EDGE)
    finally:
        wheel.close()
    check_eq(APP.eval("return getSelection().toString();"), chosen, "the selection after going away and back")
    check(APP.eval(f"return document.getElementById({heard!r}).contains(getSelection().anchorNode);"),
          "the selection still in the heard-text box")
    APP.eval("const n = getSelection().anchorNode; (n.nodeType === 1 ? n : n.parentElement)"
             ".scrollIntoView({ block: 'center', behavior: 'instant' }); return true;")
    wait_js(APP, "const r = getSelection().getRangeAt(0).getBoundingClientRect();"
            f" const b = document.getElementById({heard!r}).getBoundingClientRect();"
            " return r.height > 0 && r.top >= b.top && r.bottom <= b.bottom;",
            timeout=120, what="the selection in view")
    print("screenshot", APP.screenshot(name="page_wheel_walk_selection.png"))


SESSION = None
APP = None

if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("wheel-walk-session")) as SESSION:
        # One transcript for both cases: filling it is the slow part.
        APP = open_app(SESSION, "wheel-walk")
        try:
            run_cases([
                ("a wheel walk back across every group boundary", case_wheel_walk_back),
                ("a selection in a far group survives", case_selection_in_far_group),
            ])
        finally:
            APP.close()

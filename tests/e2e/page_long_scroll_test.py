#!/usr/bin/python3
"""Scrolling back through a working day's transcript (4,500 sentences with
their translations) in 120 px steps, in the real web view of the real
program with a scripted back end: each box walked from its bottom to its top
moves by each step's own amount across every boundary between groups of
blocks, some of which wake from rest on the way; its scroll height stays
where it was and the text under the view stays where it was, drawn.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import run_cases, temp_folder  # noqa: E402
import shell_client  # noqa: E402
from transcript_walk import BOXES, open_app, wait_far_groups_rest, walk_120  # noqa: E402


def case_steps_of_120_px():
    app = open_app(SESSION, "long-scroll-steps")
    try:
        for box_id in BOXES:
            wait_far_groups_rest(app, box_id)
            print(f"{box_id}: {walk_120(app, box_id)} steps of 120 px from the bottom to the top", flush=True)
        print("screenshot", app.screenshot(name="page_long_scroll_top.png"))
    finally:
        app.close()


SESSION = None

if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("long-scroll-session")) as SESSION:
        run_cases([("a walk in 120 px steps from the bottom to the top", case_steps_of_120_px)])

#!/usr/bin/python3
"""Scrolling back through a working day's transcript (4,500 sentences with
their translations) with the wheel, in the real web view of the real program
with a scripted back end: each box is walked from its bottom to its top with
real X wheel clicks (xdotool), across every boundary between groups of
blocks, some of which wake from rest on the way. Every step moves the view by
the wheel's own amount, the scroll height stays where it was, and the
sentence in the middle of the view stays where it was in the text, drawn.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import run_cases, temp_folder  # noqa: E402
import shell_client  # noqa: E402
from transcript_walk import BOXES, WHEEL_CLICKS, open_app, wait_far_groups_rest, wheel_walk  # noqa: E402


def case_wheel_walk_back():
    app = open_app(SESSION, "long-scroll-wheel")
    try:
        shots = []
        for box_id in BOXES:
            wait_far_groups_rest(app, box_id)
            count, amount = wheel_walk(SESSION, app, box_id, shots)
            print(f"{box_id}: {count} steps of {WHEEL_CLICKS} wheel clicks, {amount} px each, from the bottom to the top",
                  flush=True)
        for shot in shots:
            print("screenshot", shot)
    finally:
        app.close()


SESSION = None

if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("wheel-walk-session")) as SESSION:
        run_cases([("a wheel walk from the bottom to the top", case_wheel_walk_back)])

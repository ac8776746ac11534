#!/usr/bin/python3
"""A test that fails on purpose once the program is up and a screenshot is
taken: own_tmp_run_test.py checks that such a failure keeps its screenshot
and its logs, and nothing else. Not a test of its own (not named *_test.py).

    fails_with_screenshot.py [--abandon]

With --abandon it ends at once, leaving the program, its X server and its
session bus running, as a test that crashes does."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import start_app, temp_folder  # noqa: E402
import shell_client  # noqa: E402

SHOT = "fails-with-screenshot.png"

session = shell_client.DesktopSession(temp_folder("fail-s-"))
app = start_app(session, temp_folder("fail-h-"))
print("screenshot", app.screenshot(name=SHOT), flush=True)
print("program pid", app.proc.pid, flush=True)
print("x server pid", session._procs[0].pid, flush=True)
if "--abandon" in sys.argv:
    os._exit(3)
try:
    raise AssertionError("failing on purpose, with the program running")
finally:
    app.close()
    session.close()

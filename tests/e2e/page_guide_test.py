#!/usr/bin/python3
"""The first-run guide, in the real web view of the real program with a
scripted back end: shown on a first run (turning always-on-top off), its three
steps, and never again once finished.

Usage: page_guide_test.py --exe PATH
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import (start_app as start_program, wait_above, wait_js, ONBOARDING_KEY, SETTINGS_KEY, check, check_eq, click,  # noqa: E402
                          count, js, run_cases, skip_guide, temp_folder, wait_count)
import shell_client  # noqa: E402

GUIDE_STATE = """
const modal = document.getElementById('onboarding-modal');
const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
return {
  visible: !modal.classList.contains('hidden') && getComputedStyle(modal).display === 'flex',
  steps: [1, 2, 3].filter((i) => {
    const s = document.getElementById('onboarding-step-' + i);
    return s.classList.contains('active') && !s.classList.contains('hidden');
  }),
  dots: Array.from(document.querySelectorAll('.onboarding-dot.active')).map((d) => d.dataset.step),
  prev: shown('btn-onboarding-prev'),
  next: shown('btn-onboarding-next'),
  finish: shown('btn-onboarding-finish'),
  hw: document.getElementById('onboarding-hw-accel').textContent,
  mac: /mac/i.test(navigator.userAgent),
};
"""


def start_app(folder):
    return start_program(SESSION, folder)


def guide(app):
    return app.eval(GUIDE_STATE)


def expect_step(app, step, shot):
    state = guide(app)
    check(state["visible"], "guide shown")
    check_eq((state["steps"], state["dots"]), ([step], [str(step)]), "shown step and dot")
    check_eq((state["prev"], state["next"], state["finish"]), (step >= 2, step < 3, step == 3),
             f"buttons on step {step}")
    if shot:
        time.sleep(0.3)
        app.screenshot(name=f"guide-step-{step}.png")


def wait_guide(app):
    wait_js(app, "return !document.getElementById('onboarding-modal').classList.contains('hidden');", 30,
            "the guide")


def case_first_run_guide_then_never_again():
    folder = temp_folder("velmira-guide-")
    app = start_app(folder)
    try:
        # A stored always-on-top choice of a first run is turned off by the guide.
        app.eval(f"localStorage.setItem({js(SETTINGS_KEY)}, JSON.stringify({{alwaysOnTop: true}}));"
                 f" localStorage.removeItem({js(ONBOARDING_KEY)}); return true;")
        # The first load's start-up ends with its own check and, a moment
        # later, its size request; cleared before those, a late one would
        # count as the reload's.
        wait_count(app, "check_and_auto_download_model", 1)
        wait_count(app, "resize_window", 1)
        app.commands(clear=True)
        app.eval("window.__reloading = true; setTimeout(() => location.reload(), 0); return true;")
        wait_js(app, "return !window.__reloading && document.readyState === 'complete';", 60)
        wait_guide(app)
        expect_step(app, 1, shot=True)
        state = guide(app)
        expected_hw = ("硬件加速已唤醒（Apple Silicon Metal / NEON 并行计算）" if state["mac"]
                       else "硬件加速已唤醒（AVX2 / SIMD 多核并行推理引擎）")
        check_eq(state["hw"], expected_hw, "hardware line")
        check_eq(json.loads(app.eval(f"return localStorage.getItem({js(SETTINGS_KEY)});"))["alwaysOnTop"], False,
                 "always-on-top stored off by the guide")
        # The view's entry asks for its size and then, on the same delay, for
        # always-on-top: once the size request is in, the other would be too.
        wait_count(app, "check_and_auto_download_model", 1)
        wait_count(app, "resize_window", 1)
        check_eq(count(app, "set_always_on_top"), 0, "the page never asked to stay above")
        wait_above(app, False)
        check_eq(count(app, "check_and_auto_download_model"), 1, "first-download check at start")

        click(app, "btn-onboarding-next")
        expect_step(app, 2, shot=True)
        click(app, "btn-onboarding-next")
        expect_step(app, 3, shot=True)
        click(app, "btn-onboarding-prev")
        expect_step(app, 2, shot=False)
        click(app, "btn-onboarding-prev")
        click(app, "btn-onboarding-prev")
        expect_step(app, 1, shot=False)
        for _ in range(4):
            click(app, "btn-onboarding-next")
        expect_step(app, 3, shot=False)
        click(app, "btn-onboarding-finish")
        wait_js(app, "return getComputedStyle(document.getElementById('onboarding-modal')).display === 'none';", 5)
        check_eq(app.eval(f"return localStorage.getItem({js(ONBOARDING_KEY)});"), "true", "guide flag stored")
        # Ending the guide runs the view's entry again: a second first-download check.
        wait_count(app, "check_and_auto_download_model", 2)
        check_eq(count(app, "check_and_auto_download_model"), 2, "first-download checks after the guide")
        check_eq(count(app, "start_audio_capture"), 2, "capture starts after the guide")
    finally:
        app.close()

    app = start_app(folder)
    try:
        wait_count(app, "check_and_auto_download_model", 1)
        check(not guide(app)["visible"], "no guide after it was finished")
        check_eq(count(app, "check_and_auto_download_model"), 1, "one first-download check on a later run")
    finally:
        app.close()


def case_skip_ends_the_guide():
    folder = temp_folder("velmira-guide-skip-")
    app = start_app(folder)
    try:
        wait_guide(app)
        expect_step(app, 1, shot=False)
        click(app, "btn-onboarding-next")
        skip_guide(app)
        # Skipping enters the view as finishing does: a second first-download check.
        wait_count(app, "check_and_auto_download_model", 2)
        check_eq(count(app, "check_and_auto_download_model"), 2, "first-download checks after a skip")
        check_eq(app.eval(f"return localStorage.getItem({js(ONBOARDING_KEY)});"), "true", "skip stores the flag")
    finally:
        app.close()
    app = start_app(folder)
    try:
        wait_count(app, "check_and_auto_download_model", 1)
        check(not guide(app)["visible"], "no guide after a skip")
    finally:
        app.close()


if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("velmira-guide-session-"), compositor=True) as SESSION:
        run_cases([
            ("first-run guide, then never again", case_first_run_guide_then_never_again),
            ("skip ends the guide", case_skip_ends_the_guide),
        ])

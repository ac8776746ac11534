#!/usr/bin/python3
"""Two corners of the settings drawer, in the real web view of the real
program:

- Opening the transcripts folder on a desktop without a file manager (no
  application handles folders: the program's data folders hold none) gives
  a Chinese failure that names the folder, with the real back end.
- With the window maximised, the drawer's footer sits at the panel's bottom.

Usage: page_drawer_test.py (VELMIRA_EXE names the program)
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import (check, check_eq, click, js, record_toasts, run_cases, skip_guide, start_app,  # noqa: E402
                          start_translator, temp_folder, toasts, wait_for_toast, wait_js)
import shell_client  # noqa: E402

IDENTIFIER = "com.vornik.velmira"


def open_data_tab(app):
    click(app, "btn-settings")
    app.eval("document.querySelector('.settings-tab-btn[data-tab=\"tab-data-about\"]').click(); return true;")


def case_open_folder_without_a_file_manager():
    home = temp_folder("velmira-drawer-folder-")
    # GIO looks for folder handlers in the data folders' applications/ and in
    # the configuration folders' mimeapps.list. The system's data folder as it
    # is (schemas, MIME database, icons) but with no applications, and no
    # configuration folder: a desktop without any file manager.
    data = os.path.join(home, "system-data")
    os.makedirs(os.path.join(data, "applications"))
    for name in os.listdir("/usr/share"):
        if name != "applications":
            os.symlink(os.path.join("/usr/share", name), os.path.join(data, name))
    no_config = os.path.join(home, "system-config")
    os.makedirs(no_config)
    app = start_app(SESSION, home, args=(), env={"XDG_DATA_DIRS": data, "XDG_CONFIG_DIRS": no_config})
    try:
        record_toasts(app)
        skip_guide(app)
        open_data_tab(app)
        folder = os.path.join(home, ".local", "share", IDENTIFIER, "transcripts")
        click(app, "btn-open-transcripts")
        wait_js(app, "return window.__toasts.some((t) => t.type === 'error');", 60, "a failure toast")
        time.sleep(0.4)
        print("screenshot", app.screenshot(name="page_drawer_open_folder_failure.png"))
        expected = f"打开失败: 记录文件夹位于 {folder}"
        try:
            wait_for_toast(app, expected, "error", timeout=60)
        except AssertionError:
            raise AssertionError(f"expected {expected!r}; toasts {toasts(app)!r}")
        check(os.path.isdir(folder), "the folder exists once asked for")
        check(all("No application" not in t["text"] for t in toasts(app)), f"no English in the page: {toasts(app)!r}")
    finally:
        app.close()


FOOTER = """
const panel = document.getElementById('settings-panel').getBoundingClientRect();
const footer = document.querySelector('.settings-footer').getBoundingClientRect();
const pad = parseFloat(getComputedStyle(document.getElementById('settings-panel')).paddingBottom);
return { panelBottom: panel.bottom, footerBottom: footer.bottom, pad, height: innerHeight };
"""


def case_maximised_drawer_footer():
    app = start_translator(SESSION, temp_folder("velmira-drawer-max-"))
    try:
        click(app, "btn-settings")
        app.wait_window(lambda w: (w["width"], w["height"]) == (780, 480), what="the 780x480 drawer window")
        at = app.eval(FOOTER)
        check(abs(at["footerBottom"] - (at["panelBottom"] - at["pad"])) <= 1, f"footer at the bottom at 780x480: {at!r}")
        time.sleep(0.4)
        print("screenshot", app.screenshot(name="page_drawer_footer_normal.png"))
        app.eval("await window.__VELMIRA__.window.toggleMaximize(); return true;")
        app.wait_window(lambda w: w["maximized"], what="the maximised window")
        wait_js(app, "return innerHeight > 600;", 30, "the page at the maximised size")
        time.sleep(0.4)
        print("screenshot", app.screenshot(name="page_drawer_footer_maximised.png"))
        at = app.eval(FOOTER)
        check(abs(at["footerBottom"] - (at["panelBottom"] - at["pad"])) <= 1,
              f"footer at the panel's bottom when maximised: {at!r}")
        app.eval("await window.__VELMIRA__.window.toggleMaximize(); return true;")
        app.wait_window(lambda w: not w["maximized"], what="the window back from maximised")
    finally:
        app.close()


SESSION = None

if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("velmira-drawer-session-"), compositor=True) as SESSION:
        run_cases([
            ("open folder without a file manager", case_open_folder_without_a_file_manager),
            ("maximised drawer footer", case_maximised_drawer_footer),
        ])

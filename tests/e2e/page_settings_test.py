#!/usr/bin/python3
"""The settings drawer and the stored appearance settings, in the real web view
of the real program with a scripted back end.

Usage: page_settings_test.py --exe PATH
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import (start_app as start_program, wait_above, wait_js, DEFAULT_RECORD, LEGACY_SETTINGS_KEY, SETTINGS_KEY, check, check_eq, click,  # noqa: E402
                          commands_named, js, record_toasts, run_cases, skip_guide, temp_folder,
                          toasts, wait_count, wait_for_toast)
import shell_client  # noqa: E402

TABS = ["tab-appearance", "tab-engine", "tab-hotkeys", "tab-data-about"]
MODELS = [
    {"id": "base", "name": "Whisper Base (推荐 · 流畅)", "description": "142MB · 速度与精度均衡", "size_mb": 142,
     "exists": True, "is_current": True},
    {"id": "tiny", "name": "Whisper Tiny (极速轻量)", "description": "75MB · 占用最低", "size_mb": 75,
     "exists": True, "is_current": False},
    {"id": "small", "name": "Whisper Small (高精度 · 需较强CPU)", "description": "466MB · 准确率更高",
     "size_mb": 466, "exists": False, "is_current": False},
]

APPLIED = """
const root = document.documentElement.style;
const active = (sel) => Array.from(document.querySelectorAll(sel + '.active')).map(
  (e) => e.dataset.theme || e.dataset.scale);
return {
  opacityVar: root.getPropertyValue('--bg-opacity'),
  blurVar: root.getPropertyValue('--bg-blur'),
  rgb: root.getPropertyValue('--bg-rgb'),
  accent: root.getPropertyValue('--accent-color'),
  light: document.body.classList.contains('theme-light'),
  large: document.body.classList.contains('font-large'),
  opacitySlider: document.getElementById('slider-opacity').value,
  blurSlider: document.getElementById('slider-blur').value,
  opacityText: document.getElementById('val-opacity').textContent,
  blurText: document.getElementById('val-blur').textContent,
  themes: active('.theme-chip'),
  scales: active('.font-btn'),
  topSwitch: document.getElementById('toggle-always-on-top').checked,
  topText: document.getElementById('val-always-on-top').textContent,
};
"""


def stored(app, key=SETTINGS_KEY):
    return app.eval(f"return localStorage.getItem({js(key)});")


def start_app(session, folder):
    app = start_program(session, folder)
    app.script("get_available_models", {"ok": True, "value": MODELS})
    record_toasts(app)
    return app


def reload_page(app):
    app.eval("window.__reloading = true; setTimeout(() => location.reload(), 0); return true;")
    wait_js(app, "return !window.__reloading && document.readyState === 'complete'"
                 " && !!document.getElementById('slider-opacity');", 60)
    record_toasts(app)


def set_slider(app, slider_id, value):
    app.eval(f"const s = document.getElementById({js(slider_id)}); s.value = {js(str(value))};"
             " s.dispatchEvent(new Event('input', { bubbles: true })); return true;")


def wait_window(app, width, height, timeout=15):
    for _ in range(int(timeout * 20)):
        w = app.window()
        if (w["width"], w["height"]) == (width, height):
            return w
        time.sleep(0.05)
    raise AssertionError(f"window never became {width}x{height}: {app.window()!r};"
                         f" resize requests {commands_named(app, 'resize_window')!r}")


def case_drawer_changes_survive_restart():
    folder = temp_folder("velmira-settings-")
    app = start_app(SESSION, folder)
    try:
        skip_guide(app)
        wait_window(app, 780, 300)
        app.commands(clear=True)
        click(app, "btn-settings")
        wait_window(app, 780, 480)
        check_eq([c["args"] for c in commands_named(app, "resize_window")], [{"width": 780, "height": 480}],
                 "resize requests on opening")
        # The list may have been asked for before the answer was scripted.
        app.eval("document.getElementById('btn-retry-models')?.click(); return true;")
        wait_js(app, "return document.querySelectorAll('#model-options-list .model-card').length === 3;", 30)
        for tab in TABS:
            app.eval(f"document.querySelector('.settings-tab-btn[data-tab={js(tab)}]').click(); return true;")
            shown = app.eval("return Array.from(document.querySelectorAll('.settings-tab-content'))"
                             ".filter(c => !c.classList.contains('hidden') && c.classList.contains('active'))"
                             ".map(c => c.id);")
            check_eq(shown, [tab], "visible tab content")
            selected = app.eval("return Array.from(document.querySelectorAll('.settings-tab-btn'))"
                                ".filter(b => b.getAttribute('aria-selected') === 'true' &&"
                                " b.classList.contains('active')).map(b => b.dataset.tab);")
            check_eq(selected, [tab], "selected tab button")
            time.sleep(0.4)
            app.screenshot(name=f"settings-drawer-{tab}.png")
        app.eval("document.querySelector('.settings-tab-btn[data-tab=\"tab-appearance\"]').click(); return true;")

        # One storage write per input event while a slider moves.
        app.eval("window.__writes = 0; const orig = Storage.prototype.setItem;"
                 " Storage.prototype.setItem = function (k, v) { if (k === " + js(SETTINGS_KEY) + ")"
                 " window.__writes++; return orig.call(this, k, v); }; return true;")
        for value in (70, 60, 55):
            set_slider(app, "slider-opacity", value)
        check_eq(app.eval("return window.__writes;"), 3, "record writes for three slider moves")
        set_slider(app, "slider-blur", 12)
        app.eval("document.querySelector('.theme-chip[data-theme=\"soft_pink\"]').click(); return true;")
        pink = app.eval(APPLIED)
        check_eq((pink["rgb"].strip(), pink["accent"].strip(), pink["light"]), ("34, 18, 28", "#f472b6", False),
                 "soft pink theme")
        app.eval("document.querySelector('.theme-chip[data-theme=\"light\"]').click();"
                 " document.querySelector('.font-btn[data-scale=\"large\"]').click(); return true;")
        app.commands(clear=True)
        click(app, "toggle-always-on-top")
        wait_for_toast(app, "✓ 窗口已开启始终置顶", "info")
        check_eq([c["args"] for c in commands_named(app, "set_always_on_top")], [{"alwaysOnTop": True}],
                 "always-on-top request")
        wait_above(app, True)
        expected_record = '{"opacity":55,"blur":12,"theme":"light","fontScale":"large","alwaysOnTop":true}'
        check_eq(stored(app), expected_record, "stored record")
        app.commands(clear=True)
        click(app, "btn-close-settings")
        wait_window(app, 780, 300)
        check_eq([c["args"] for c in commands_named(app, "resize_window")], [{"width": 780, "height": 300}],
                 "resize requests on closing")
    finally:
        app.close()

    app = start_app(SESSION, folder)
    try:
        applied = app.eval(APPLIED)
        check_eq({k: applied[k] for k in ("opacityVar", "blurVar", "light", "large", "opacitySlider",
                                          "blurSlider", "opacityText", "blurText", "themes", "scales",
                                          "topSwitch", "topText")},
                 {"opacityVar": "0.55", "blurVar": "12px", "light": True, "large": True, "opacitySlider": "55",
                  "blurSlider": "12", "opacityText": "55%", "blurText": "12px", "themes": ["light"],
                  "scales": ["large"], "topSwitch": True, "topText": "已开启"},
                 "settings after a restart")
        wait_count(app, "set_always_on_top", 1)
        check_eq([c["args"] for c in commands_named(app, "set_always_on_top")], [{"alwaysOnTop": True}],
                 "always-on-top sent at start")
        wait_above(app, True)
        check(app.eval("return document.getElementById('onboarding-modal').classList.contains('hidden');"),
              "the finished guide stays away after a restart")
        check_eq(stored(app), expected_record, "record after a restart")
    finally:
        app.close()


def case_older_key_and_stored_values():
    folder = temp_folder("velmira-legacy-")
    app = start_app(SESSION, folder)
    try:
        skip_guide(app)
        legacy = '{"opacity":150,"blur":-5,"theme":"neon","fontScale":"large","alwaysOnTop":1,"extra":{"a":[1,2]}}'
        app.eval(f"localStorage.removeItem({js(SETTINGS_KEY)});"
                 f" localStorage.setItem({js(LEGACY_SETTINGS_KEY)}, {js(legacy)}); return true;")
        app.commands(clear=True)
        reload_page(app)
        applied = app.eval(APPLIED)
        # Out-of-range values are applied as stored; an unknown theme starts dark.
        check_eq((applied["opacityVar"], applied["blurVar"], applied["opacityText"], applied["blurText"]),
                 ("1.50", "-5px", "150%", "-5px"), "stored values outside the sliders' ranges")
        check_eq((applied["rgb"].strip(), applied["light"], applied["themes"], applied["large"]),
                 ("14, 16, 22", False, ["dark"], True), "unknown theme")
        # The start's save writes the current key; the older one stays as it was.
        check_eq(stored(app),
                 '{"opacity":150,"blur":-5,"theme":"dark","fontScale":"large","alwaysOnTop":true,"extra":{"a":[1,2]}}',
                 "first save under the current key")
        check_eq(stored(app, LEGACY_SETTINGS_KEY), legacy, "older key untouched")

        # Once the current key exists, the older one is no longer read.
        app.eval(f"localStorage.setItem({js(LEGACY_SETTINGS_KEY)}, '{{\"opacity\":33}}'); return true;")
        reload_page(app)
        check_eq(app.eval(APPLIED)["opacityText"], "150%", "the current key wins over the older one")

        # A record that is not valid JSON gives the defaults for this run.
        app.eval(f"localStorage.setItem({js(SETTINGS_KEY)}, '{{not json'); return true;")
        reload_page(app)
        applied = app.eval(APPLIED)
        check_eq((applied["opacityText"], applied["blurText"], applied["themes"], applied["large"]),
                 ("90%", "32px", ["dark"], False), "defaults after a broken record")
        check_eq(stored(app), DEFAULT_RECORD, "broken record replaced by the next save")
    finally:
        app.close()


def case_reset():
    folder = temp_folder("velmira-reset-")
    app = start_app(SESSION, folder)
    try:
        skip_guide(app)
        app.eval("localStorage.setItem('vael_src_lang', 'en'); return true;")
        click(app, "btn-settings")
        set_slider(app, "slider-opacity", 40)
        app.eval("document.querySelector('.theme-chip[data-theme=\"cyber_blue\"]').click(); return true;")
        click(app, "toggle-always-on-top")
        wait_for_toast(app, "✓ 窗口已开启始终置顶", "info")
        app.commands(clear=True)
        app.eval("window.__toasts.length = 0; return true;")
        click(app, "btn-reset-settings")
        wait_for_toast(app, "已取消窗口置顶", "info")
        check_eq([t["text"] for t in toasts(app)], ["✓ 已恢复默认外观设置", "已取消窗口置顶"], "reset toasts")
        check_eq(toasts(app)[0]["type"], "success", "reset toast type")
        check_eq([c["args"] for c in commands_named(app, "set_always_on_top")], [{"alwaysOnTop": False}],
                 "always-on-top off after reset")
        check_eq(stored(app), DEFAULT_RECORD, "record after reset")
        applied = app.eval(APPLIED)
        check_eq((applied["opacityText"], applied["themes"], applied["topSwitch"], applied["topText"]),
                 ("90%", ["dark"], False, "已关闭"), "defaults shown after reset")
        wait_above(app, False)
        check_eq(app.eval("return [localStorage.getItem('vael_src_lang'),"
                          " localStorage.getItem('vael_onboarding_completed')];"), ["en", "true"],
                 "reset keeps the selectors and the guide flag")
    finally:
        app.close()


def case_open_transcripts_folder():
    app = start_app(SESSION, temp_folder("velmira-folder-"))
    try:
        skip_guide(app)
        click(app, "btn-settings")
        app.script("open_transcripts_folder", {"ok": False, "error": "转录目录尚未初始化"})
        click(app, "btn-open-transcripts")
        wait_for_toast(app, "打开失败: 转录目录尚未初始化", "error")
        app.script("open_transcripts_folder", {"ok": True, "value": None})
        click(app, "btn-open-transcripts")
        wait_for_toast(app, "✓ 已打开记录文件夹", "success")
    finally:
        app.close()


if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("velmira-settings-session-"), compositor=True) as SESSION:
        run_cases([
            ("drawer changes survive a restart", case_drawer_changes_survive_restart),
            ("older key and stored values", case_older_key_and_stored_values),
            ("reset", case_reset),
            ("open transcripts folder", case_open_transcripts_folder),
        ])

#!/usr/bin/python3
"""Keyboard shortcuts, copying, clearing and the two exports, in the real web
view of the real program with a scripted back end. Keys are real X key
presses (xdotool); the clipboard is read back through the control socket;
exported files are read from the download folder.

Usage: page_tools_test.py --exe PATH
"""
import glob
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import (start_app as start_program, wait_js, SETTINGS_KEY, check, check_eq, click, commands_named, fill,  # noqa: E402
                          js, record_toasts, run_cases, skip_guide, temp_folder, toasts, wait_for_toast, wait_subscribed)
import shell_client  # noqa: E402

EQUALS = "=" * 66
HYPHENS = "-" * 66
# 16:30:05 UTC is 00:30:05 of the next day in Shanghai: the file name keeps the UTC date.
FIXED_ISO = "2024-03-01T16:30:05.123Z"
TIME_ZONE = "Asia/Shanghai"

FIXED_CLOCK = f"""
const RealDate = Date;
const fixed = new RealDate({js(FIXED_ISO)}).getTime();
window.Date = class extends RealDate {{
  constructor(...a) {{ if (a.length === 0) super(fixed); else super(...a); }}
  static now() {{ return fixed; }}
}};
return true;
"""


def start_app(folder):
    app = start_program(SESSION, folder, env={"TZ": TIME_ZONE})
    skip_guide(app)
    app.script("toggle_pause", {"ok": True, "value": True})
    record_toasts(app)
    wait_subscribed(app)
    app.eval("window.__toasts.length = 0; return true;")
    return app


def say(app, sid, text, translation=None, language="en"):
    app.emit("transcription", {"id": sid, "text": text, "language": language, "is_final": True})
    if translation is not None:
        app.emit("translation-result", {"id": sid, "translated": translation, "tgt_lang": "zho_Hans"})


def preview(app, sid, text):
    app.emit("transcription", {"id": sid, "text": text, "language": "en", "is_final": False})


# Notes that the page has had the key's event and done what it does with it,
# its default action included (a timer set while the event is handled runs
# after both).
KEY_SEEN = """
window.__keySeen = false;
const seen = (e) => {
  if (e.key !== KEY) return;
  window.removeEventListener(TYPE, seen);
  setTimeout(() => { window.__keySeen = true; }, 0);
};
window.addEventListener(TYPE, seen);
return true;
"""


def keys(app, *combo, seen=None):
    """Real key presses into the program's window. With `seen`, an event type
    and a key value such as ("keyup", " "), returns once the page has handled
    that event: a check that a press changed nothing is made after that."""
    if seen:
        app.eval(KEY_SEEN.replace("TYPE", js(seen[0])).replace("KEY", js(seen[1])))
    xid = str(app.window()["xid"])
    SESSION.x(["xdotool", "windowactivate", "--sync", xid], check=False)
    SESSION.x(["xdotool", "windowfocus", "--sync", xid], check=False)
    SESSION.x(["xdotool", "key", "--clearmodifiers", *combo])
    if seen:
        wait_js(app, "return window.__keySeen === true;", 60, f"the page handling the {seen[0]} of {seen[1]!r}")


def wait_pause_guard_over(app):
    """Returns once the pause button takes presses again. The page ends its
    guard on a 250 ms timer set as the answer is shown; a timer of the same
    length set after it runs after it."""
    wait_js(app, "return document.getElementById('btn-pause').classList.contains('paused');", 60, "the paused look")
    app.eval("await new Promise((r) => setTimeout(r, 250)); return true;")


def select_text_of(app, element_id):
    """Selects the box's first sentence and returns once the page has been told
    (its selection listener, added at load, runs before this one): the change
    is announced in a later task, which a busy machine runs late."""
    return app.eval("const seen = new Promise((r) => document.addEventListener('selectionchange', r, { once: true }));"
                    f" const r = document.createRange();"
                    f" r.selectNodeContents(document.getElementById({js(element_id)}).querySelector('.sub-sentence'));"
                    " const s = getSelection(); s.removeAllRanges(); s.addRange(r); await seen; return s.toString();")


def wait_clipboard(app, expected, timeout=60):
    end = time.time() + timeout
    value = None
    while time.time() < end:
        value = app.clipboard()
        if value == expected:
            return
        time.sleep(0.1)
    raise AssertionError(f"clipboard: expected {expected!r}, got {value!r}; toasts {toasts(app)!r}")


def set_clipboard(app, text):
    # A neutral text, so that each check sees its own copy arrive.
    app.eval(f"await window.__VELMIRA__.core.invoke('copy_to_clipboard', {{ text: {js(text)} }}); return true;")
    wait_clipboard(app, text)


def wait_feedback_over(app, button_id):
    """The button shows its icon again: its check mark's time is over, and
    with it the time in which presses are ignored. Its timer runs late on a
    busy machine."""
    wait_js(app, f"return !!document.querySelector('#{button_id} svg');", 60, f"{button_id}'s icon back")


def download_dir(app):
    return os.path.join(app.home, "Downloads")


def wait_file(pattern, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        found = [p for p in glob.glob(pattern) if not p.endswith((".part", ".download"))]
        if found:
            return found
        time.sleep(0.1)
    raise AssertionError(f"no file like {pattern}")


def saved(path, done, timeout=60):
    """The file's bytes once done(bytes) holds, or its last bytes at the
    deadline: a save's file is there before all of its text has been written."""
    end = time.time() + timeout
    while True:
        with open(path, "rb") as f:
            data = f.read()
        if done(data) or time.time() > end:
            return data
        time.sleep(0.1)


def saved_text(path, expected, timeout=60):
    return saved(path, lambda d: d == expected.encode("utf-8"), timeout).decode("utf-8")


def case_shortcuts():
    app = start_app(temp_folder("velmira-keys-"))
    try:
        say(app, 1, "Hello there.", "你好。")
        say(app, 2, "General Kenobi.", "克诺比将军。")
        record = "【听到的外语】\nHello there.\nGeneral Kenobi.\n\n【翻译的中文】\n你好。\n克诺比将军。\n"

        # Space on the page pauses; on a focused selector it does nothing.
        app.commands(clear=True)
        app.eval("document.activeElement && document.activeElement.blur(); return true;")
        keys(app, "space")
        wait_js(app, "return document.getElementById('btn-pause').classList.contains('paused');", 60)
        check_eq(len(commands_named(app, "toggle_pause")), 1, "Space pauses")
        app.script("toggle_pause", {"ok": True, "value": False})
        # Presses are ignored for a while after an answer: a press on the
        # selector inside that time would pass for the wrong reason.
        wait_pause_guard_over(app)
        app.eval("document.getElementById('tgt-lang-select').focus(); return true;")
        app.commands(clear=True)
        keys(app, "space", seen=("keydown", " "))
        keys(app, "Escape")
        check_eq(len(commands_named(app, "toggle_pause")), 0, "Space on a selector does not pause")
        # Space on a button presses the pause button, not the focused button.
        app.eval("window.__toasts.length = 0; document.getElementById('btn-settings').focus(); return true;")
        keys(app, "space", seen=("keyup", " "))
        wait_js(app, "return !document.getElementById('btn-pause').classList.contains('paused');", 60)
        check_eq(len(commands_named(app, "toggle_pause")), 1, "Space on a button pauses")
        check(app.eval("return document.getElementById('settings-panel').classList.contains('hidden');"),
              "Space did not activate the focused button")

        # Escape closes the open drawer.
        click(app, "btn-settings")
        check(not app.eval("return document.getElementById('settings-panel').classList.contains('hidden');"),
              "drawer open")
        keys(app, "Escape")
        wait_js(app, "return document.getElementById('settings-panel').classList.contains('hidden');", 60,
                "Escape closing the drawer")

        # Ctrl+Shift+C copies the whole record; Ctrl+C a selection.
        set_clipboard(app, "neutral")
        app.eval("getSelection().removeAllRanges(); window.__toasts.length = 0; return true;")
        keys(app, "ctrl+shift+c")
        wait_clipboard(app, record)
        wait_for_toast(app, "✓ 全部双语记录已复制到剪贴板", "success")
        wait_feedback_over(app, "btn-copy")
        check_eq(select_text_of(app, "trans-stream-text"), "你好。", "selected text")
        app.eval("window.__toasts.length = 0; return true;")
        keys(app, "ctrl+c")
        wait_clipboard(app, "你好。")
        wait_for_toast(app, "✓ 已复制选中文字", "success")
    finally:
        app.close()


def case_copy_button_and_selection_memory():
    app = start_app(temp_folder("velmira-copy-"))
    try:
        click(app, "btn-copy")
        wait_for_toast(app, "暂无文本记录可复制", "info")
        say(app, 7, "Good morning everyone.", "大家早上好。")
        preview(app, 8, "and welcome")
        # A selection made, then lost by a click elsewhere, is still what the button copies.
        check_eq(select_text_of(app, "orig-stream-text"), "Good morning everyone.", "selected text")
        app.eval("getSelection().removeAllRanges(); document.body.click(); return true;")
        set_clipboard(app, "neutral")
        click(app, "btn-copy")
        wait_clipboard(app, "Good morning everyone.")
        wait_for_toast(app, "✓ 已复制选中文字到剪贴板", "success")
        check_eq(app.eval("return document.getElementById('btn-copy').textContent;"), "✓", "check mark shown")
        click(app, "btn-copy")  # ignored while the check mark shows
        wait_feedback_over(app, "btn-copy")
        # After a successful copy of a selection the whole record is copied.
        app.eval("window.__toasts.length = 0; return true;")
        click(app, "btn-copy")
        wait_clipboard(app, "【听到的外语】\nGood morning everyone.\nand welcome\n\n【翻译的中文】\n大家早上好。\n")
        wait_for_toast(app, "✓ 全部双语记录已复制到剪贴板", "success")
        check_eq([t["text"] for t in toasts(app)], ["✓ 全部双语记录已复制到剪贴板"], "one copy per click")
    finally:
        app.close()


def case_clear():
    app = start_app(temp_folder("velmira-clear-"))
    try:
        click(app, "btn-clear")
        wait_for_toast(app, "记录当前已为空", "info")
        say(app, 1, "One.", "一。")
        preview(app, 2, "two")
        app.eval("window.__toasts.length = 0; return true;")
        click(app, "btn-clear")
        wait_for_toast(app, "✓ 对话与翻译记录已清空", "success")
        state = app.eval("return { orig: document.getElementById('orig-stream-text').textContent,"
                         " trans: document.getElementById('trans-stream-text').textContent,"
                         " mark: document.getElementById('btn-clear').textContent };")
        check_eq(state, {"orig": "等待语音输入，将在此显示。。。", "trans": "实时翻译将在此显示。。。", "mark": "✓"},
                 "after clear")
        click(app, "btn-clear")  # ignored while the feedback shows
        check_eq([t["text"] for t in toasts(app)], ["✓ 对话与翻译记录已清空"], "second click ignored")
        wait_feedback_over(app, "btn-clear")
        click(app, "btn-clear")
        wait_for_toast(app, "记录当前已为空", "info")
        click(app, "btn-copy")
        wait_for_toast(app, "暂无文本记录可复制", "info")
        # Cleared sentences do not come back; a late translation finds nothing.
        app.emit("translation-result", {"id": 1, "translated": "一。", "tgt_lang": "zho_Hans"})
        check(app.eval("return !!document.getElementById('trans-placeholder');"), "late translation dropped")
    finally:
        app.close()


# Every element of the transcript, registered for finalisation.
WATCH_TRANSCRIPT = """
const shown = document.querySelectorAll('.stream-group, .stream-chunk, .sub-sentence');
window.__finalised = 0;
window.__registry = new FinalizationRegistry(() => { window.__finalised += 1; });
for (const el of shown) window.__registry.register(el, 0);
return shown.length;
"""
# Garbage enough for the engine to collect, then how many were finalised.
CHURN = """
let junk = [];
for (let i = 0; i < 400000; i += 1) { junk.push({ i, s: 'x' + i }); if (junk.length > 20000) junk = []; }
return window.__finalised;
"""


def case_clear_lets_go():
    # Nothing of a cleared transcript stays reachable: a list, map or
    # observer that still held a sentence would keep its elements for good.
    # More than one group of blocks, so that one is sealed and watched.
    app = start_app(temp_folder("velmira-clear-lets-go-"))
    try:
        fill(app, 1, 1100)
        wait_js(app, "return document.querySelectorAll('.stream-group.sealed').length === 2;",
                what="a sealed group in each box")
        watched = app.eval(WATCH_TRANSCRIPT)
        check(watched > 1000, f"the transcript's elements are watched ({watched})")
        click(app, "btn-clear")
        wait_for_toast(app, "✓ 对话与翻译记录已清空", "success")
        deadline = time.monotonic() + 300
        finalised = 0
        while finalised < watched:
            check(time.monotonic() < deadline, f"{watched - finalised} of {watched} cleared elements still alive")
            finalised = app.eval(CHURN, timeout=120)
    finally:
        app.close()


def bilingual_record(heard, translated, model):
    return "\n".join([
        EQUALS, "Vael-translator · 离线端侧实时同传会议纪要", "记录生成时间: 2024-03-01 16:30:05",
        f"识别模型: {model}", EQUALS, "", "【听到的外语实录全文】", HYPHENS, heard or "(无语音输入记录)", "",
        HYPHENS, "【中文翻译实时对照全文】", HYPHENS, translated or "(无翻译输出记录)", "", EQUALS,
        "—— 100% 离线端侧神经网络驱动 · 保护商业隐私与数据安全 ——",
    ])


def utf16_length(texts):
    return sum(len(t.encode("utf-16-le")) // 2 for t in texts)


def case_exports():
    app = start_app(temp_folder("velmira-export-"))
    try:
        folder = download_dir(app)
        click(app, "btn-export-txt")
        wait_for_toast(app, "当前会话暂无文本记录可导出", "info")
        app.eval(FIXED_CLOCK)

        # Only a live line: it is the heard part, and the translation part says there is none.
        preview(app, 1, "just a preview")
        app.eval("document.getElementById('val-current-model').textContent = ''; return true;")
        click(app, "btn-export-txt")
        wait_for_toast(app, "✓ 双语会议纪要 (.txt) 已成功导出", "success")
        name = "Vael_Meeting_Transcript_20240301_003005.txt"
        path = wait_file(os.path.join(folder, name))[0]
        expected = bilingual_record("just a preview", "", "Whisper")
        check_eq(saved_text(path, expected), expected, "record with only a live line")
        os.remove(path)

        # A replaced translation is listed twice, in order of arrival; 😀 counts two UTF-16 units.
        say(app, 1, "First 😀.", "第一。")
        say(app, 2, "Second.")
        app.emit("translation-result", {"id": 2, "translated": "第二。", "tgt_lang": "zho_Hans"})
        app.emit("translation-result", {"id": 1, "translated": "第一（修正）。", "tgt_lang": "zho_Hans"})
        app.eval("document.getElementById('val-current-model').textContent = 'Whisper'; return true;")
        app.eval("window.__toasts.length = 0; return true;")
        click(app, "btn-export-txt")
        wait_for_toast(app, "✓ 双语会议纪要 (.txt) 已成功导出", "success")
        path = wait_file(os.path.join(folder, name))[0]
        expected = bilingual_record("First 😀.\nSecond.", "第一。\n第二。\n第一（修正）。", "Whisper")
        data = saved(path, lambda d: d.endswith(expected.encode("utf-8")))
        check(not data.startswith(b"\xef\xbb\xbf"), "no byte-order mark")
        check_eq(data.decode("utf-8"), expected, "bilingual record")

        page = app.eval("return { w: innerWidth, h: innerHeight, dpr: devicePixelRatio, ua: navigator.userAgent,"
                        f" tz: Intl.DateTimeFormat().resolvedOptions().timeZone,"
                        f" record: localStorage.getItem({js(SETTINGS_KEY)}) }};")
        check_eq(page["tz"], TIME_ZONE, "time zone the web view resolves")
        dpr = page["dpr"]
        dpr_text = str(int(dpr)) if float(dpr).is_integer() else repr(dpr)
        app.eval("document.getElementById('val-current-model').textContent = ''; return true;")
        click(app, "btn-export-diagnostics")
        wait_for_toast(app, "✓ 技术诊断日志报告已导出", "success")
        expected = "\n".join([
            EQUALS, "Vael-translator · 商业技术诊断与环境报告", f"生成时间: {FIXED_ISO}", EQUALS,
            "产品版本: v0.5.1", "当前视图模式: translator", "当前 ASR 模型: Unknown",
            f"屏幕尺寸与 DPR: {page['w']}x{page['h']} @ {dpr_text}x", f"User Agent: {page['ua']}",
            f"系统时区: {TIME_ZONE}", "", "【用户配置项 (LocalStorage Settings)】",
            json.dumps(json.loads(page["record"]), indent=2, ensure_ascii=False), "", "【音视频与网络运行状态】",
            "- Audio Listener Init: true", "- Is Paused: false",
            f"- Source Text Length: {utf16_length(['First 😀.', 'Second.'])} chars",
            f"- Translated Text Length: {utf16_length(['第一。', '第二。', '第一（修正）。'])} chars",
            EQUALS, "请将此报告随附发送至技术支持邮箱或工单系统，以便技术人员快速排查。",
        ])
        path = wait_file(os.path.join(folder, "Vael_Diagnostic_Report.txt"))[0]
        check_eq(saved_text(path, expected), expected, "diagnostic report")
    finally:
        app.close()


def case_exports_in_one_turn():
    """Each save of one turn lands in a file of its own."""
    app = start_app(temp_folder("velmira-export-turn-"))
    try:
        folder = download_dir(app)
        app.eval(FIXED_CLOCK)
        app.eval("document.getElementById('val-current-model').textContent = 'Whisper'; return true;")
        say(app, 1, "One turn.", "一次。")
        wait_js(app, "return !!document.querySelector('#trans-stream-text .sub-sentence.trans');", what="the sentence")
        app.eval("for (const id of ['btn-export-txt', 'btn-export-diagnostics', 'btn-export-txt'])"
                 " document.getElementById(id).click(); return true;")
        record = "Vael_Meeting_Transcript_20240301_003005"
        names = [f"{record}.txt", f"{record} (1).txt", "Vael_Diagnostic_Report.txt"]
        end = time.time() + 60
        while sorted(os.listdir(folder)) != sorted(names) and time.time() < end:
            time.sleep(0.1)
        check_eq(sorted(os.listdir(folder)), sorted(names), "one file per save")
        expected = bilingual_record("One turn.", "一次。", "Whisper")
        for name in names[:2]:
            check_eq(saved_text(os.path.join(folder, name), expected), expected, name)
        report = saved(os.path.join(folder, names[2]), lambda d: d.rstrip().endswith("快速排查。".encode("utf-8")))
        check(report.decode("utf-8").startswith(EQUALS + "\nVael-translator · 商业技术诊断与环境报告\n"),
              f"the report: {report[:200]!r}")
    finally:
        app.close()


if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("velmira-tools-session-"), compositor=False) as SESSION:
        run_cases([
            ("keyboard shortcuts", case_shortcuts),
            ("copy button and selection memory", case_copy_button_and_selection_memory),
            ("clear", case_clear),
            ("a clear lets go of the transcript", case_clear_lets_go),
            ("exports", case_exports),
            ("exports in one turn", case_exports_in_one_turn),
        ])

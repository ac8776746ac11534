#!/usr/bin/python3
"""The speech-model list of the settings drawer.

Against the real back end: a local HTTPS hub (the hub settings point at it)
serves a synthetic Whisper model made by the project's generator; a click on
a missing model's card downloads it with live progress on the card and in
the status text, the card ends "已就绪" and the model becomes current through
"model-switched"; a second click while busy only warns; a file the hub does
not have gives the error toast and a rebuilt list. With a scripted back end:
the list's failure states, switching, and the "translation-models" toasts.

Usage: page_models_test.py --exe PATH --generator scripts/fixtures/make_whisper.py
"""
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import (REPO, start_app as start_program, wait_js, check, check_eq, click, commands_named, js, record_toasts,  # noqa: E402
                          run_cases, skip_guide, temp_folder, toasts, wait_for_toast)
from model_hub import ModelHub  # noqa: E402
import shell_client  # noqa: E402

IDENTIFIER = "com.vornik.velmira"
SPEECH_OWNER = "speech-owner"

CARDS = """
return Array.from(document.querySelectorAll('#model-options-list .model-card')).map((c) => ({
  id: c.dataset.modelId,
  classes: Array.from(c.classList).filter((k) => k !== 'model-card').sort(),
  badge: c.querySelector('.model-badge').textContent,
  bar: !c.querySelector('.model-progress-bar').classList.contains('hidden'),
  fill: c.querySelector('.model-progress-fill').style.width,
}));
"""

# Keeps every text the cards' badges show, so a short-lived one is not missed.
BADGE_RECORDER = """
window.__badges = [];
new MutationObserver(() => {
  for (const b of document.querySelectorAll('#model-options-list .model-badge')) {
    const entry = b.id + '=' + b.textContent;
    if (window.__badges[window.__badges.length - 1] !== entry) window.__badges.push(entry);
  }
}).observe(document.getElementById('model-options-list'),
           { childList: true, subtree: true, characterData: true, attributes: true });
return true;
"""


def model(mid, name, exists, current, size):
    return {"id": mid, "name": name, "description": f"{size}MB · <b>说明</b>", "size_mb": size,
            "exists": exists, "is_current": current}


def cards(app):
    return {c["id"]: c for c in app.eval(CARDS)}


def open_engine_tab(app):
    skip_guide(app)
    click(app, "btn-settings")
    app.eval("document.querySelector('.settings-tab-btn[data-tab=\"tab-engine\"]').click(); return true;")


def wait_cards(app, condition, timeout=10, what="model cards"):
    try:
        wait_js(app, f"const cards = (() => {{ {CARDS} }})(); return {condition};", timeout)
    except Exception:
        raise AssertionError(f"{what}: condition {condition!r} never held; cards: {app.eval(CARDS)!r}")


# ---- scripted back end ----

def scripted_app():
    app = start_program(SESSION, temp_folder("velmira-m-"))
    record_toasts(app)
    return app


def case_list_failures_and_retry():
    app = scripted_app()
    try:
        app.script("get_available_models", {"ok": False, "error": "catalogue <unreadable>"})
        open_engine_tab(app)
        app.eval("document.getElementById('btn-retry-models').click(); return true;")
        wait_js(app, "return !!document.querySelector('.model-state-box');", 5)
        box = app.eval("const b = document.querySelector('.model-state-box'); return {"
                       " icon: b.querySelector('.model-state-icon').textContent,"
                       " title: b.querySelector('.model-state-title').textContent,"
                       " desc: b.querySelector('.model-state-desc').textContent,"
                       " retry: document.getElementById('btn-retry-models').textContent,"
                       " value: document.getElementById('val-current-model').textContent };")
        check_eq(box, {"icon": "⚠️", "title": "获取模型列表失败", "desc": "catalogue <unreadable>",
                       "retry": "↻ 重新重试", "value": "获取失败"}, "failed list")
        app.script("get_available_models", {"ok": True, "value": []})
        app.commands(clear=True)
        click(app, "btn-retry-models")
        wait_js(app, "return document.querySelector('.model-state-title')?.textContent === '未检测到语音模型';", 5)
        check_eq(len(commands_named(app, "get_available_models")), 1, "retry asks the catalogue again")
        check_eq(app.eval("return [document.getElementById('btn-retry-models').textContent,"
                          " document.getElementById('val-current-model').textContent];"),
                 ["↻ 重新扫描", "无可用模型"], "empty list")
        app.script("get_available_models", {"ok": True, "value": [
            model("base", "Whisper Base (推荐 · 流畅)", True, True, 142),
            model("tiny", "Whisper <Tiny>", True, False, 75),
            model("small", "Whisper Small", False, False, 466),
            model("turbo", "Whisper Turbo", False, True, 547),
        ]})
        click(app, "btn-retry-models")
        wait_cards(app, "cards.length === 4")
        got = cards(app)
        check_eq({k: (v["classes"], v["badge"]) for k, v in got.items()}, {
            "base": (["active"], "使用中"),
            "tiny": ([], "75MB · 就绪"),
            "small": (["need-download"], "⬇️ 点击下载 (466MB)"),
            "turbo": (["active", "need-download"], "⬇️ 点击下载 (547MB)"),
        }, "cards")
        check_eq(app.eval("return [document.querySelector('[data-model-id=tiny] .model-card-title-text').textContent,"
                          " document.querySelector('[data-model-id=tiny] .model-card-desc').innerHTML,"
                          " document.getElementById('val-current-model').textContent];"),
                 ["Whisper <Tiny>", "75MB · &lt;b&gt;说明&lt;/b&gt;", "Whisper"], "escaped texts and short name")
    finally:
        app.close()


def case_switching_and_busy_warnings():
    app = scripted_app()
    try:
        listing = [model("base", "Whisper Base (推荐 · 流畅)", True, True, 142),
                   model("tiny", "Whisper Tiny (极速轻量)", True, False, 75),
                   model("small", "Whisper Small", False, False, 466)]
        app.script("get_available_models", {"ok": True, "value": listing})
        open_engine_tab(app)
        click(app, "btn-retry-models")
        wait_cards(app, "cards.length === 3")
        app.eval("document.querySelector('[data-model-id=base]').click(); return true;")
        wait_for_toast(app, "当前正在使用该模型", "info")

        app.script("set_asr_model", hold=True)
        app.commands(clear=True)
        app.eval("document.querySelector('[data-model-id=tiny]').click(); return true;")
        wait_for_toast(app, "正在切换至 Whisper 并初始化权重...", "info")
        got = cards(app)
        check_eq((got["tiny"]["classes"], got["tiny"]["badge"]), (["switching-target"], " 载入中..."), "target card")
        check_eq((got["base"]["classes"], got["small"]["classes"]),
                 (["active", "switching-other"], ["need-download", "switching-other"]), "other cards dimmed")
        # While busy, clicks only warn (the dimmed cards take no pointer, so click them from script).
        app.eval("document.querySelector('[data-model-id=small]').click(); return true;")
        wait_for_toast(app, "正在下载或切换模型中，请稍候...", "warning")
        app.eval("document.querySelector('[data-model-id=tiny]').click(); return true;")
        wait_for_toast(app, "模型正在初始化中，请稍候...", "warning")
        check_eq([c["args"] for c in commands_named(app, "set_asr_model")], [{"modelName": "tiny"}], "one switch")
        check_eq(commands_named(app, "download_model"), [], "no download while busy")
        listing = [dict(m, is_current=(m["id"] == "tiny")) for m in listing]
        app.script("get_available_models", {"ok": True, "value": listing})
        app.release("set_asr_model", {"ok": True, "value": None})
        wait_for_toast(app, "✓ 已成功切换至 Whisper", "success")
        wait_cards(app, "cards.find(c => c.id === 'tiny').badge === '使用中'")

        app.script("set_asr_model", {"ok": False, "error": "模型文件损坏"})
        app.eval("document.querySelector('[data-model-id=base]').click(); return true;")
        wait_for_toast(app, "切换失败: 模型文件损坏", "error")
        wait_cards(app, "cards.every(c => !c.classes.includes('switching-other'))", what="list rebuilt after failure")
        # Not busy any more: the next click switches again.
        app.commands(clear=True)
        app.eval("document.querySelector('[data-model-id=base]').click(); return true;")
        wait_for_toast(app, "切换失败: 模型文件损坏", "error")
        check_eq(len(commands_named(app, "set_asr_model")), 1, "busy flag cleared after a failure")
    finally:
        app.close()


def case_progress_events_and_translation_toasts():
    app = scripted_app()
    try:
        app.script("get_available_models", {"ok": True, "value": [model("small", "Whisper Small", False, False, 466)]})
        open_engine_tab(app)
        click(app, "btn-retry-models")
        wait_cards(app, "cards.length === 1")
        app.emit("model-download-progress", {"model_id": "small", "downloaded_bytes": 3 * 1048576 + 300000,
                                             "total_bytes": 10, "percent": 130.4, "status": "downloading"})
        got = cards(app)["small"]
        check_eq((got["badge"], got["bar"], got["fill"]), (" 130% (3.3MB)", True, "100%"), "percent above 100")
        check_eq(app.eval("return document.getElementById('status-tip').textContent;"), "下载模型 130%", "status")
        # Progress for a model without a card changes only the status text.
        app.emit("model-download-progress", {"model_id": "nope", "downloaded_bytes": 1, "total_bytes": 2,
                                             "percent": 42.5, "status": "downloading"})
        check_eq(app.eval("return document.getElementById('status-tip').textContent;"), "下载模型 43%", "status")
        app.emit("model-download-progress", {"downloaded_bytes": 1, "percent": 1, "status": "downloading"})
        check_eq(app.eval("return document.getElementById('status-tip').textContent;"), "下载模型 43%",
                 "no model id: ignored")
        app.emit("model-download-progress", {"model_id": "small", "downloaded_bytes": 5, "total_bytes": 5,
                                             "percent": 100, "status": "completed"})
        got = cards(app)["small"]
        check_eq((got["badge"], got["bar"]), ("已就绪", False), "completed")
        check_eq(app.eval("return document.getElementById('status-tip').textContent;"), "实时聆听", "status")

        for status, message, text, kind in [
            ("downloading", "正在下载翻译模型 en→zh", "⬇ 正在下载翻译模型 en→zh", "info"),
            ("ready", "翻译模型已就绪", "✓ 翻译模型已就绪", "success"),
            ("error", "翻译模型下载失败", "翻译模型下载失败", "error"),
        ]:
            app.emit("translation-models", {"status": status, "message": message})
            wait_for_toast(app, text, kind)
        before = len(toasts(app))
        app.emit("translation-models", {"status": "checking", "message": "x"})
        time.sleep(0.3)
        check_eq(len(toasts(app)), before, "other statuses show nothing")
    finally:
        app.close()


# ---- real back end ----

GENERATOR = os.path.join(REPO, "scripts", "fixtures", "make_whisper.py")


def make_model(folder):
    path = os.path.join(folder, "synthetic-whisper.bin")
    subprocess.run(["/usr/bin/python3", GENERATOR, path, "--gate"], check=True, stdout=subprocess.DEVNULL)
    return path


def case_real_download_switch_and_failure():
    folder = temp_folder("velmira-hub-")
    hub = ModelHub(folder, piece_size=64 * 1024, pause=0.02)
    try:
        model_file = make_model(folder)
        with open(model_file, "rb") as f:
            body = f.read()
        hub.serve(f"/{SPEECH_OWNER}/whisper.cpp/resolve/main/ggml-tiny.bin", body)
        app_folder = os.path.join(folder, "app")
        # A present "base" model, so that the start makes no automatic download.
        models_dir = os.path.join(app_folder, ".local", "share", IDENTIFIER, "models")
        os.makedirs(models_dir, exist_ok=True)
        shutil.copy(model_file, os.path.join(models_dir, "ggml-base.bin"))
        app = start_program(SESSION, app_folder, args=(), env=hub.env(SPEECH_OWNER))
        try:
            record_toasts(app)
            open_engine_tab(app)
            wait_cards(app, "cards.length === 4 && cards.find(c => c.id === 'base').badge === '使用中'")
            app.eval(BADGE_RECORDER)

            hub.gate.clear()  # the first half arrives piece by piece, the rest waits
            app.eval("document.querySelector('[data-model-id=tiny]').click(); return true;")
            wait_for_toast(app, "正在从国内高速镜像源下载 Whisper (75MB)...", "info")
            wait_cards(app, "/^ \\d+% \\(\\d+\\.\\dMB\\)$/.test(cards.find(c => c.id === 'tiny').badge)",
                       what="progress on the card")
            tiny = cards(app)["tiny"]
            check("downloading" in tiny["classes"] and tiny["bar"], f"downloading card: {tiny!r}")
            tip = app.eval("return document.getElementById('status-tip').textContent;")
            check(re.fullmatch(r"下载模型 \d+%", tip), f"status text during the download: {tip!r}")
            time.sleep(0.4)
            app.screenshot(name="model-list-downloading.png")

            # A second click while the download runs only warns.
            app.eval("document.querySelector('[data-model-id=small]').click(); return true;")
            wait_for_toast(app, "正在下载或切换模型中，请稍候...", "warning")
            app.eval("document.querySelector('[data-model-id=base]').click(); return true;")
            wait_for_toast(app, "模型正在初始化中，请稍候...", "warning")

            hub.gate.set()
            size_mb = len(body) // 1048576
            wait_for_toast(app, f"✓ 模型 ggml-tiny.bin 下载成功并已就绪（{size_mb} MB）", "success", timeout=60)
            wait_cards(app, "cards.find(c => c.id === 'tiny').badge === '使用中'"
                       " && cards.find(c => c.id === 'tiny').classes.join() === 'active'",
                       what="downloaded model current")
            badges = app.eval("return window.__badges;")
            check("badge-model-tiny=已就绪" in badges, f"the card ends 已就绪 before the switch: {badges!r}")
            percents = [int(m.group(1)) for b in badges if (m := re.match(r"badge-model-tiny= (\d+)%", b))]
            check(len(percents) >= 2 and percents == sorted(percents), f"rising progress: {percents!r}")
            check_eq(app.eval("return document.getElementById('val-current-model').textContent;"), "Whisper",
                     "current model label")
            check_eq(app.eval("return document.getElementById('status-tip').textContent;"), "实时聆听",
                     "status after the download")
            check_eq(hub.request_count(f"/{SPEECH_OWNER}/whisper.cpp/resolve/main/ggml-small.bin"), 0,
                     "the warned click downloaded nothing")
            with open(os.path.join(models_dir, "ggml-tiny.bin"), "rb") as f:
                check(f.read() == body, "downloaded file equals the served one")

            # A model the hub does not have.
            app.eval("window.__toasts.length = 0; return true;")
            app.eval("document.querySelector('[data-model-id=small]').click(); return true;")
            wait_for_toast(app, "下载失败: 下载模型 ggml-small.bin 失败，请检查网络连接或稍后重试", "error",
                           timeout=90)
            # The rebuilt list keeps the failure on the card, with its reason.
            wait_cards(app, "cards.length === 4 && cards.find(c => c.id === 'small').badge === '⚠️ 下载失败 · 点击重试'"
                       " && cards.find(c => c.id === 'small').classes.join() === 'download-failed,need-download'",
                       what="rebuilt list after the failure")
            check(hub.request_count(f"/{SPEECH_OWNER}/whisper.cpp/resolve/main/ggml-small.bin") >= 1,
                  "the hub was asked")
        finally:
            app.close()
    finally:
        hub.close()


if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("velmira-models-session-"), compositor=True) as SESSION:
        run_cases([
            ("list failures and retry", case_list_failures_and_retry),
            ("switching and busy warnings", case_switching_and_busy_warnings),
            ("progress events and translation-model toasts", case_progress_events_and_translation_toasts),
            ("real back end: download, switch, failure", case_real_download_switch_and_failure),
        ])

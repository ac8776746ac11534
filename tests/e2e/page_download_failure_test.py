#!/usr/bin/python3
"""A speech-model download that ends without a model, in the real web view of
the real program: the status text goes back to what it says without a
download, the model's card shows the failure and why, and a first start says
in one toast that the model could not be downloaded and where to retry.

With a scripted back end the back end's failure event ("model-download-
progress" with status "failed" and the error text) is sent through the
control socket, also before the first-download check has answered. With the
real back end a local hub fails on purpose: a body cut off half-way for a
download from the model list, and no hub at all for a first start.

Usage: page_download_failure_test.py (VELMIRA_EXE names the program)
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import (REPO, check, check_eq, click, js, record_toasts, run_cases, skip_guide,  # noqa: E402
                          start_app, temp_folder, toasts, wait_count, wait_for_toast, wait_js)
from model_hub import ModelHub, _Handler  # noqa: E402
import shell_client  # noqa: E402

SPEECH_OWNER = "speech-owner"
FIRST_START_FAILED = "语音模型未能下载，请打开设置中心「引擎与模型」重试"
FIRST_START_BEGINS = "✦ 首次使用：正在为您自动下载端侧离线语音模型..."
FAILED_BADGE = "⚠️ 下载失败 · 点击重试"
NET_ERROR = "下载模型 {} 失败，请检查网络连接或稍后重试"

CARDS = """
return Object.fromEntries(Array.from(document.querySelectorAll('#model-options-list .model-card')).map((c) => [
  c.dataset.modelId, {
    classes: Array.from(c.classList).filter((k) => k !== 'model-card').sort().join(),
    badge: c.querySelector('.model-badge').textContent,
    bar: !c.querySelector('.model-progress-bar').classList.contains('hidden'),
    error: c.querySelector('.model-card-error')?.textContent ?? null,
  }]));
"""
HEADER = """
return { tip: document.getElementById('status-tip').textContent,
         model: document.getElementById('val-current-model').textContent };
"""


def model(mid, exists, current, size):
    return {"id": mid, "name": f"Whisper {mid.title()}", "description": f"{size}MB", "size_mb": size,
            "exists": exists, "is_current": current}


def progress(mid, percent, status, **extra):
    total = 466 * 1048576
    return dict({"model_id": mid, "downloaded_bytes": int(total * percent / 100), "total_bytes": total,
                 "percent": percent, "status": status}, **extra)


def wait_cards(app, condition, timeout=30, what="model cards"):
    try:
        wait_js(app, f"const cards = (() => {{ {CARDS} }})(); return {condition};", timeout)
    except AssertionError:
        raise AssertionError(f"{what}: {condition!r} never held; cards {app.eval(CARDS)!r}, header "
                             f"{app.eval(HEADER)!r}, toasts {toasts(app)!r}")


def wait_header(app, tip, model=None, timeout=30):
    cond = f"document.getElementById('status-tip').textContent === {js(tip)}"
    if model is not None:
        cond += f" && document.getElementById('val-current-model').textContent === {js(model)}"
    try:
        wait_js(app, "return " + cond + ";", timeout)
    except AssertionError:
        raise AssertionError(f"header never showed {tip!r} / {model!r}: {app.eval(HEADER)!r}; toasts {toasts(app)!r}")


def open_engine_tab(app):
    click(app, "btn-settings")
    app.eval("document.querySelector('.settings-tab-btn[data-tab=\"tab-engine\"]').click(); return true;")


def shot(app, name):
    time.sleep(0.4)  # transitions, for the picture only
    print("screenshot", app.screenshot(name=name))


# ---- the back end's failure event, sent through the control socket ----

def case_failed_event_on_a_list_download():
    app = start_app(SESSION, temp_folder("velmira-dlfail-list-"))
    try:
        record_toasts(app)
        skip_guide(app)
        app.script("get_available_models", {"ok": True, "value": [
            model("base", True, True, 142), model("small", False, False, 466)]})
        open_engine_tab(app)
        # The list rebuilt as the page does on "model-switched", now with the scripted catalogue.
        app.emit("model-switched", {"model_id": "base", "success": True})
        wait_cards(app, "cards.small && cards.small.classes === 'need-download'")
        app.script("download_model", hold=True)
        app.eval("document.querySelector('[data-model-id=small]').click(); return true;")
        app.emit("model-download-progress", progress("small", 46.2, "downloading"))
        wait_header(app, "下载模型 46%")
        shot(app, "page_download_failure_list_before.png")
        reason = NET_ERROR.format("ggml-small.bin")
        app.emit("model-download-progress", progress("small", 46.2, "failed", error=reason))
        wait_header(app, "实时聆听", "Whisper")
        wait_cards(app, f"cards.small.classes === 'download-failed,need-download' && cards.small.badge === {js(FAILED_BADGE)}"
                        f" && cards.small.error === {js(reason)} && !cards.small.bar", what="the failed card")
        shot(app, "page_download_failure_list_after.png")
        # The command's own answer follows; the rebuilt list keeps the failure.
        app.release("download_model", {"ok": False, "error": reason})
        wait_for_toast(app, "下载失败: " + reason, "error")
        wait_js(app, "return !document.querySelector('.model-skeleton-group');", 30, "the list rebuilt")
        wait_cards(app, f"cards.small.badge === {js(FAILED_BADGE)} && cards.small.error === {js(reason)}",
                   what="the failure kept by the rebuilt list")
        check_eq(app.eval(HEADER), {"tip": "实时聆听", "model": "Whisper"}, "header after the answer")

        # A retry clears the mark; a failure while paused leaves "已暂停".
        app.script("download_model", hold=True)
        app.eval("document.querySelector('[data-model-id=small]').click(); return true;")
        wait_cards(app, "cards.small.classes === 'downloading,need-download' && cards.small.error === null",
                   what="the retried card")
        app.emit("model-download-progress", progress("small", 12, "downloading"))
        wait_header(app, "下载模型 12%")
        app.script("toggle_pause", {"ok": True, "value": True})
        click(app, "btn-pause")
        wait_js(app, "return document.getElementById('btn-pause').classList.contains('paused');", 20, "paused")
        app.emit("model-download-progress", progress("small", 13, "downloading"))
        wait_header(app, "下载模型 13%")
        app.emit("model-download-progress", progress("small", 13, "failed", error="连接被重置"))
        wait_header(app, "已暂停")
        wait_cards(app, "cards.small.error === '连接被重置'", what="the second failure's reason")
        app.release("download_model", {"ok": False, "error": "连接被重置"})
        wait_for_toast(app, "下载失败: 连接被重置", "error")
    finally:
        app.close()


def scripted_first_start(folder):
    """A first start whose second first-download check (the one the guide's
    end makes) finds no model and starts the download of "base"."""
    app = start_app(SESSION, folder)
    record_toasts(app)
    app.script("get_available_models", {"ok": True, "value": [
        model("base", False, True, 142), model("tiny", False, False, 75)]})
    return app


FIRST_ANSWER = {"ok": True, "value": {"has_model": False, "current_model_id": "base", "auto_downloading": True}}


def case_failed_event_on_a_first_start():
    app = scripted_first_start(temp_folder("velmira-dlfail-first-"))
    try:
        app.commands(clear=True)
        app.script("check_and_auto_download_model", FIRST_ANSWER)
        skip_guide(app)
        wait_for_toast(app, FIRST_START_BEGINS, "info")
        wait_header(app, "下载模型中...")
        shot(app, "page_download_failure_first_before.png")
        app.emit("model-download-progress", progress("base", 0, "failed", error=NET_ERROR.format("ggml-base.bin")))
        wait_for_toast(app, FIRST_START_FAILED, "error")
        wait_header(app, "实时聆听", "下载失败")
        shot(app, "page_download_failure_first_header.png")
        open_engine_tab(app)
        app.emit("model-switched", {"model_id": "base", "success": False})
        wait_cards(app, f"cards.base && cards.base.badge === {js(FAILED_BADGE)}"
                        f" && cards.base.error === {js(NET_ERROR.format('ggml-base.bin'))}", what="the base card")
        shot(app, "page_download_failure_first_after.png")
        check_eq([t["text"] for t in toasts(app)].count(FIRST_START_FAILED), 1, "one failure toast")
    finally:
        app.close()


def case_failure_before_the_check_answers():
    app = scripted_first_start(temp_folder("velmira-dlfail-early-"))
    try:
        app.script("check_and_auto_download_model", hold=True)
        app.commands(clear=True)
        skip_guide(app)
        wait_count(app, "check_and_auto_download_model", 1)
        app.emit("model-download-progress", progress("base", 0, "failed", error=NET_ERROR.format("ggml-base.bin")))
        wait_header(app, "实时聆听", "下载失败")
        app.release("check_and_auto_download_model", FIRST_ANSWER)
        # The answer's handling shows this toast where it would otherwise
        # start the "downloading" look: once it shows, that look is settled.
        wait_for_toast(app, FIRST_START_FAILED, "error")
        check_eq(app.eval(HEADER), {"tip": "实时聆听", "model": "下载失败"}, "header")
        check(FIRST_START_BEGINS not in [t["text"] for t in toasts(app)], f"no start toast: {toasts(app)!r}")
    finally:
        app.close()


# ---- the real back end, with a hub that fails ----

class CuttingHandler(_Handler):
    """Announces the whole body and sends only its first half."""

    def do_GET(self):
        hub = self.server.hub
        path = self.path.split("?", 1)[0]
        body = hub.cut.get(path)
        if body is None:
            return super().do_GET()
        with hub.lock:
            hub.requests.append(path)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        try:
            for start in range(0, len(body) // 2, hub.piece_size):
                if start and hub.pause:
                    time.sleep(hub.pause)
                self.wfile.write(body[start:start + hub.piece_size])
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True


class CuttingHub(ModelHub):
    def __init__(self, folder, **kw):
        super().__init__(folder, **kw)
        self.cut = {}
        self.server.RequestHandlerClass = CuttingHandler


IDENTIFIER = "com.vornik.velmira"
GENERATOR = os.path.join(REPO, "scripts", "fixtures", "make_whisper.py")


def case_real_download_cut_off():
    folder = temp_folder("velmira-dlfail-real-")
    hub = CuttingHub(folder, piece_size=64 * 1024, pause=0.03)
    try:
        # A present "base" model, so that the start downloads nothing.
        app_folder = os.path.join(folder, "app")
        models_dir = os.path.join(app_folder, ".local", "share", IDENTIFIER, "models")
        os.makedirs(models_dir)
        base = os.path.join(models_dir, "ggml-base.bin")
        subprocess.run(["/usr/bin/python3", GENERATOR, base, "--gate"], check=True, stdout=subprocess.DEVNULL)
        hub.cut[f"/{SPEECH_OWNER}/whisper.cpp/resolve/main/ggml-tiny.bin"] = os.urandom(6 * 1048576)
        app = start_app(SESSION, app_folder, args=(), env=hub.env(SPEECH_OWNER))
        try:
            record_toasts(app)
            skip_guide(app)
            open_engine_tab(app)
            wait_cards(app, "cards.base && cards.base.badge === '使用中' && cards.tiny")
            app.eval("document.querySelector('[data-model-id=tiny]').click(); return true;")
            wait_js(app, "return /^下载模型 \\d+%$/.test(document.getElementById('status-tip').textContent);", 60,
                    "a percentage in the status text")
            shot(app, "page_download_failure_real_before.png")
            reason = NET_ERROR.format("ggml-tiny.bin")
            wait_for_toast(app, "下载失败: " + reason, "error", timeout=240)
            wait_js(app, "return !document.querySelector('.model-skeleton-group');", 30, "the list rebuilt")
            shot(app, "page_download_failure_real_after.png")
            wait_cards(app, f"cards.tiny.badge === {js(FAILED_BADGE)} && cards.tiny.error === {js(reason)}"
                            " && cards.tiny.classes === 'download-failed,need-download'", what="the failed card")
            # The header the drawer covered.
            click(app, "btn-close-settings")
            shot(app, "page_download_failure_real_header.png")
            wait_header(app, "实时聆听", "Whisper")
            check(hub.request_count(f"/{SPEECH_OWNER}/whisper.cpp/resolve/main/ggml-tiny.bin") >= 2,
                  "the hub was asked again after the cut")
            check(not os.path.exists(os.path.join(models_dir, "ggml-tiny.bin")), "no model file from a cut body")
        finally:
            app.close()
    finally:
        hub.close()


def case_real_first_start_without_a_hub():
    # The hub settings point at a port where nothing listens (the client's default).
    app = start_app(SESSION, temp_folder("velmira-dlfail-nohub-"), args=())
    try:
        record_toasts(app)
        skip_guide(app)
        open_engine_tab(app)
        # The first start and the guide's end each ask for the download; the
        # last word on it is its failure.
        cond = ("const t = window.__toasts.map((x) => x.text).filter((x) => x === BEGINS || x === FAILED);"
                " return t.length > 0 && t[t.length - 1] === FAILED;").replace("BEGINS", js(FIRST_START_BEGINS)) \
            .replace("FAILED", js(FIRST_START_FAILED))
        try:
            wait_js(app, cond, 240)
        except AssertionError:
            raise AssertionError(f"no failure toast: {toasts(app)!r}; header {app.eval(HEADER)!r}")
        wait_header(app, "实时聆听", "下载失败", timeout=60)
        wait_cards(app, f"cards.base && cards.base.badge === {js(FAILED_BADGE)}"
                        f" && cards.base.error === {js(NET_ERROR.format('ggml-base.bin'))}", what="the base card")
        shot(app, "page_download_failure_nohub_after.png")
        check(app.eval("return document.getElementById('status-tip').textContent;") != "下载模型中...",
              "the status no longer says it downloads")
    finally:
        app.close()


SESSION = None

if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("velmira-dlfail-session-"), compositor=True) as SESSION:
        run_cases([
            ("failed event on a list download", case_failed_event_on_a_list_download),
            ("failed event on a first start", case_failed_event_on_a_first_start),
            ("failure before the check answers", case_failure_before_the_check_answers),
            ("real back end: a body cut off", case_real_download_cut_off),
            ("real back end: a first start without a hub", case_real_first_start_without_a_hub),
        ])

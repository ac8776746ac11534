"""Small helpers shared by the page tests: argument parsing, checks, toasts."""
import json
import os
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import shell_client  # noqa: E402

SETTINGS_KEY = "vael_universal_translator_settings"
LEGACY_SETTINGS_KEY = "velmira_settings"
ONBOARDING_KEY = "vael_onboarding_completed"
DEFAULT_RECORD = '{"opacity":90,"blur":32,"theme":"dark","fontScale":"normal","alwaysOnTop":false}'

# Keeps every toast the page shows, so a later toast cannot hide an earlier one.
TOAST_RECORDER = """
if (!window.__toasts) {
  window.__toasts = [];
  const text = document.getElementById('toast-text');
  const box = document.getElementById('toast-notice');
  new MutationObserver(() => {
    if (box.classList.contains('hidden')) return;
    const type = (box.className.match(/toast-(success|error|warning|info)/) || [])[1] || box.className;
    const last = window.__toasts[window.__toasts.length - 1];
    if (!last || last.text !== text.textContent || last.type !== type)
      window.__toasts.push({ text: text.textContent, type });
  }).observe(box, { attributes: true, childList: true, subtree: true, characterData: true });
}
return true;
"""


REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def wait_js(app, body, timeout=30, what=None):
    """Waits until the function body `body` returns a truthy value; returns it."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = app.eval(body)
            if value:
                return value
        except shell_client.ControlError as e:  # a page that is being reloaded
            last_error = e
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + (what or body) + (f" ({last_error})" if last_error else ""))
        time.sleep(0.05)


# Sentences with translations through the shell's own delivery function,
# the one every emitted event runs through.
FILL = """
const deliver = window.__VELMIRA_DELIVER__;
for (let id = FIRST; id < FIRST + COUNT; id += 1) {
  deliver('transcription', { id, text: `sentence ${id} of the long meeting, said clearly.`, language: 'en', is_final: true });
  deliver('translation-result', { id, translated: `第 ${id} 句，会议很长。`, tgt_lang: 'zho_Hans' });
}
return true;
"""


def fill(app, first, count):
    """Sentences first .. first + count - 1, each with its translation."""
    # A hundred at a time: one script with a thousand sentences can take
    # longer than a request may on a loaded machine.
    for start in range(first, first + count, 100):
        n = min(100, first + count - start)
        app.eval(FILL.replace("FIRST", str(start)).replace("COUNT", str(n)), timeout=300)


def start_app(session, home, args=("--scripted-backend",), env=None):
    """The program with its user folders in `home` (a user's Downloads folder included)."""
    os.makedirs(os.path.join(home, "Downloads"), exist_ok=True)
    return shell_client.App(session, shell_client.executable(), args=list(args), env=env or {}, home=home)


def start_past_guide(session, home):
    """The program as a user has it once the first-run guide is behind them:
    a first start records the guide as done, the second is the one returned."""
    first = start_app(session, home)
    first.eval(f"localStorage.setItem({json.dumps(ONBOARDING_KEY)}, 'true'); return true;")
    first.close()
    return start_app(session, home)


def guide_shown(app):
    return app.eval("return !document.getElementById('onboarding-modal').classList.contains('hidden');")


# Presses the guide's skip button and notes when the translator view has been
# entered after it. The page enters the view a moment after the guide has
# gone (it sizes the window, saves the stored settings, then sends its start
# commands), so a hidden guide alone says nothing about that entry. The first
# write of the stored settings after the press is the entry's own.
SKIP_GUIDE = """
window.__guideEntered = false;
const write = Storage.prototype.setItem;
Storage.prototype.setItem = function (key, value) {
  const result = write.call(this, key, value);
  if (key === KEY) {
    Storage.prototype.setItem = write;
    window.__guideEntered = true;
  }
  return result;
};
document.getElementById('btn-onboarding-skip').click();
return true;
"""


def skip_guide(app, timeout=60):
    """Skips the first-run guide of a first start as a user does, and returns
    once the translator view it leads to has been entered."""
    check(guide_shown(app), "the first-run guide is shown on a first start: " + repr(app.eval(
        "return [document.readyState, location.href, localStorage.getItem(" + json.dumps(ONBOARDING_KEY) + ")];")))
    app.eval(SKIP_GUIDE.replace("KEY", json.dumps(SETTINGS_KEY)))
    wait_js(app, "return window.__guideEntered === true;", timeout, "the translator view entered after the guide")
    check(not guide_shown(app), "the guide is gone once skipped")


def start_translator(session, home):
    """The program past its first-run guide, showing the translator view at 780x300."""
    app = start_app(session, home)
    skip_guide(app)
    # The size the page asked for at its start (the window opens at the
    # shell's own); the view entered after the guide keeps it.
    app.wait_window(lambda w: (w["width"], w["height"]) == (780, 300), what="the 780x300 window")
    return app


def js(value):
    """A Python value as a JavaScript literal."""
    return json.dumps(value, ensure_ascii=False)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def check_eq(actual, expected, what):
    if actual != expected:
        raise AssertionError(f"{what}: expected {expected!r}, got {actual!r}")


def record_toasts(app):
    app.eval(TOAST_RECORDER)
    app.eval("window.__toasts.length = 0; return true;")


def toasts(app):
    return app.eval("return window.__toasts;")


def wait_subscribed(app, timeout=120):
    """Events emitted before the page has subscribed are lost; the page
    subscribes "translation-error" last, and shows each one as a toast
    (`record_toasts` must have run)."""
    deadline = time.monotonic() + timeout
    while not app.eval("return (window.__toasts || []).some((t) => t.text === 'subscribed');"):
        check(time.monotonic() < deadline, "the page never subscribed to the events")
        app.emit("translation-error", {"id": -1, "error": "subscribed"})
        time.sleep(0.05)


def wait_for_toast(app, text, kind=None, timeout=30):
    cond = f"return (window.__toasts || []).some(t => t.text === {js(text)}" + \
        (f" && t.type === {js(kind)}" if kind else "") + ");"
    try:
        wait_js(app, cond, timeout)
    except AssertionError:
        raise AssertionError(f"toast {text!r} ({kind}) never shown; toasts: {toasts(app)!r}")


def click(app, element_id):
    app.eval(f"document.getElementById({js(element_id)}).click(); return true;")


def wait_above(app, above, timeout=30):
    """Waits until the window manager keeps the window above others (or not)."""
    xid = str(app.window()["xid"])
    deadline = time.monotonic() + timeout
    while True:
        state = app.session.x(["xprop", "-id", xid, "_NET_WM_STATE"], check=False)
        if ("_NET_WM_STATE_ABOVE" in state) == above:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"window {'not ' if above else ''}kept above: {state.strip()}")
        time.sleep(0.05)


def commands_named(app, name, clear=False):
    return [c for c in app.commands(clear=clear) if c["cmd"] == name]


def count(app, name):
    return len(commands_named(app, name))


def wait_count(app, name, n, timeout=60):
    """Waits until the page has sent `name` at least `n` times since the
    record was last cleared."""
    deadline = time.monotonic() + timeout
    while count(app, name) < n:
        check(time.monotonic() < deadline, f"{name} sent fewer than {n} times: {app.commands()!r}")
        time.sleep(0.05)


def run_cases(cases):
    """Runs each case (name, function) and reports; exits 1 when one failed."""
    failed = []
    for name, case in cases:
        print(f"--- {name}", flush=True)
        try:
            case()
            print(f"ok   {name}", flush=True)
        except Exception:
            traceback.print_exc()
            print(f"FAIL {name}", flush=True)
            failed.append(name)
    if failed:
        print("failed: " + ", ".join(failed))
        sys.exit(1)
    print("all passed")


def temp_folder(prefix):
    return tempfile.mkdtemp(prefix=prefix)

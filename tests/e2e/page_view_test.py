#!/usr/bin/python3
"""The translator view in the real web view of the real program with a
scripted back end: the start sequence and the stored choices it sends, the
pause button and its guard, the two tags, and the live transcript (previews,
finals, late and out-of-order translations, failures, the paused state, long
transcripts and clearing). Events go through the program's real application
handle; the commands the page sends are read back from the program's record.
Screenshots of the bar in the five themes and at 440 px are kept as
artefacts.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import (ONBOARDING_KEY, SETTINGS_KEY, check, check_eq, click, commands_named, js,  # noqa: E402
                          record_toasts, run_cases, start_app, temp_folder, wait_for_toast, wait_js,
                          wait_subscribed)
import shell_client  # noqa: E402

FAILED = "（翻译暂不可用）"

# The boxes as the reader sees them: every sentence span in document order.
STREAMS = """
const spans = (id) => Array.from(document.querySelectorAll('#' + id + ' .sub-sentence'))
  .map((s) => ({ cls: s.className, text: s.textContent }));
return { orig: spans('orig-stream-text'), trans: spans('trans-stream-text'),
         origPlaceholder: !!document.getElementById('orig-placeholder'),
         transPlaceholder: !!document.getElementById('trans-placeholder') };
"""

PAUSE_LOOK = """
const b = document.getElementById('btn-pause');
const shape = document.getElementById('pause-svg').firstElementChild;
return { paused: b.classList.contains('paused'), title: b.title,
         dot: document.getElementById('pulse-dot').classList.contains('paused'),
         tip: document.getElementById('status-tip').textContent,
         shape: shape.tagName, points: shape.getAttribute('points'), d: shape.getAttribute('d') };
"""


def open_app(folder, stored=None, guide_done=True):
    """The program with `stored` already in the page's local storage: a first
    start writes it, the second start is the one under test."""
    if stored is not None or guide_done:
        first = start_app(SESSION, folder)
        values = dict(stored or {})
        if guide_done:
            values[ONBOARDING_KEY] = "true"
        first.eval("".join(f"localStorage.setItem({js(k)}, {js(v)});" for k, v in values.items()) + "return true;")
        first.close()
    app = start_app(SESSION, folder)
    record_toasts(app)
    wait_subscribed(app)
    return app


def streams(app):
    return app.eval(STREAMS)


def final(app, sid, text, language="en"):
    app.emit("transcription", {"id": sid, "text": text, "language": language, "is_final": True})


def preview(app, sid, text, language="en"):
    app.emit("transcription", {"id": sid, "text": text, "language": language, "is_final": False})


def translation(app, sid, text, tgt="zho_Hans"):
    app.emit("translation-result", {"id": sid, "translated": text, "tgt_lang": tgt, "src_lang": "eng_Latn"})


def settle(app):
    """Every emitted event is handled before the next eval: one round trip."""
    app.eval("await new Promise((r) => setTimeout(r, 0)); return true;")


def tag(app, tag_id):
    return app.eval(f"return document.getElementById({js(tag_id)}).textContent;")


def wait_commands(app, names, timeout=10):
    """The recorded commands once every name in `names` has arrived."""
    deadline = time.monotonic() + timeout
    while True:
        cmds = app.commands()
        seen = [c["cmd"] for c in cmds]
        if all(n in seen for n in names):
            return cmds
        if time.monotonic() > deadline:
            raise AssertionError(f"commands {names} not all sent; got {seen}")
        time.sleep(0.05)


def case_start_sequence():
    app = open_app(temp_folder("view-start"), guide_done=False)
    try:
        expected = ["set_asr_language", "set_target_language", "set_audio_source_cmd", "get_available_models",
                    "start_audio_capture", "check_and_auto_download_model", "resize_window"]
        cmds = wait_commands(app, expected)
        names = [c["cmd"] for c in cmds]
        check_eq([n for n in names if n in expected], expected, "start commands in order")
        check_eq(cmds[0]["args"], {"language": None}, "heard language sent as automatic")
        check_eq(cmds[1]["args"], {"language": "zh-CN"}, "default target")
        check_eq(cmds[2]["args"], {"source": "auto"}, "default audio source")
        check_eq(commands_named(app, "resize_window"), [{"cmd": "resize_window", "args": {"width": 780, "height": 300}}],
                 "one size request")
        # The first run's guide keeps always-on-top off, so nothing is sent.
        check_eq(commands_named(app, "set_always_on_top"), [], "always-on-top untouched")
        check(app.eval("return !document.getElementById('view-translator').classList.contains('hidden');"),
              "translator view shown")
        check_eq(tag(app, "original-tag"), "听·自", "heard tag")
        check_eq(tag(app, "translated-tag"), "译·中", "target tag")
        # The subscriptions are live: an event reaches the view.
        final(app, 1, "subscribed")
        wait_js(app, "return !!document.querySelector('#orig-stream-text .sub-sentence');", what="a sentence")
        app.wait_window(lambda w: w["width"] == 780 and w["height"] == 300, what="the 780x300 window")
    finally:
        app.close()


def case_stored_choices():
    stored = {"vael_src_lang": "ja", "vael_tgt_lang": "zh-TW", "vael_audio_source": "no-such-source",
              SETTINGS_KEY: '{"opacity":90,"blur":32,"theme":"dark","fontScale":"normal","alwaysOnTop":true}'}
    app = open_app(temp_folder("view-stored"), stored)
    try:
        cmds = wait_commands(app, ["set_audio_source_cmd", "set_always_on_top"])
        first = {c["cmd"]: c["args"] for c in reversed(cmds)}
        check_eq(first["set_asr_language"], {"language": None}, "stored Japanese starts automatic")
        check_eq(app.eval("return [localStorage.getItem('vael_src_lang'), document.getElementById('src-lang-select').value];"),
                 ["auto", "auto"], "stored heard language rewritten")
        check_eq(first["set_target_language"], {"language": "zh-TW"}, "stored target sent")
        check_eq(tag(app, "translated-tag"), "译·中", "zh-TW target shows 中")
        # A value that is no option leaves the selector blank but still reaches the back end.
        check_eq(first["set_audio_source_cmd"], {"source": "no-such-source"}, "stored source sent as stored")
        check_eq(app.eval("return document.getElementById('audio-source-select').selectedIndex;"), -1,
                 "selector shows no choice")
        check_eq(commands_named(app, "set_always_on_top"), [{"cmd": "set_always_on_top", "args": {"alwaysOnTop": True}}],
                 "stored always-on-top sent once")
        check_eq(app.eval("const p = document.getElementById('btn-pin-trans'); return [p.classList.contains('active'), p.title];"),
                 [True, "窗口已置顶（点击取消置顶）"], "pin button look")
    finally:
        app.close()


def press_until_sent(app, n, what, timeout=30):
    """Presses pause until the page has sent its n-th toggle: the guard ends on
    a page timer, which a loaded machine runs late. A press while the held
    toggle is still unanswered is ignored, so none is sent twice."""
    deadline = time.monotonic() + timeout
    while len(commands_named(app, "toggle_pause")) < n:
        check(time.monotonic() < deadline, what)
        click(app, "btn-pause")
        time.sleep(0.1)
    check_eq(len(commands_named(app, "toggle_pause")), n, what + " once")


def case_pause_guard():
    app = open_app(temp_folder("view-pause"))
    try:
        app.script("toggle_pause", hold=True)
        click(app, "btn-pause")
        click(app, "btn-pause")
        wait_commands(app, ["toggle_pause"])
        settle(app)
        check_eq(len(commands_named(app, "toggle_pause")), 1, "a press while one is handled is ignored")
        # Pressed again at once after the answer, still inside the 250 ms
        # guard: an observer set before the answer presses in the same turn
        # as the page shows it, however late a loaded machine runs the script.
        app.eval("""
          const b = document.getElementById('btn-pause');
          window.__guardPressed = false;
          const seen = new MutationObserver(() => {
            if (!b.classList.contains('paused')) return;
            seen.disconnect(); b.click(); window.__guardPressed = true;
          });
          seen.observe(b, { attributes: true, attributeFilter: ['class'] });
          return true;""")
        app.release("toggle_pause", {"ok": True, "value": True})
        wait_js(app, "return window.__guardPressed;", what="the press inside the guard")
        check_eq(app.eval(PAUSE_LOOK), {"paused": True, "title": "已暂停（点击恢复聆听）", "dot": True, "tip": "已暂停",
                                        "shape": "polygon", "points": "4.5,3 12.5,8 4.5,13", "d": None}, "paused look")
        wait_for_toast(app, "已暂停语音捕获", "warning")
        time.sleep(0.1)
        check_eq(len(commands_named(app, "toggle_pause")), 1, "a press inside the guard is ignored")
        press_until_sent(app, 2, "a press after the guard is sent")
        app.release("toggle_pause", {"ok": False, "error": "pipeline busy"})
        wait_for_toast(app, "操作失败: pipeline busy", "error")
        check(app.eval(PAUSE_LOOK)["paused"], "a failed toggle keeps the paused state")
        press_until_sent(app, 3, "a press after the failed toggle's guard is sent")
        app.release("toggle_pause", {"ok": True, "value": False})
        wait_for_toast(app, "已恢复实时同传", "success")
        check_eq(app.eval(PAUSE_LOOK), {"paused": False, "title": "暂停聆听", "dot": False, "tip": "实时聆听",
                                        "shape": "path", "points": None, "d": "M4.5 3.5v9M11.5 3.5v9"}, "running look")
    finally:
        app.close()


def case_tags():
    app = open_app(temp_folder("view-tags"))
    try:
        for language, expected in [("zh-TW", "听·zh-TW"), ("ja", "听·日"), (None, "听·自"), ("fil", "听·菲"),
                                   ("constructor", "听·constructor")]:
            payload = {"id": 100, "text": "x", "is_final": False}
            if language is not None:
                payload["language"] = language
            app.emit("transcription", payload)
            check_eq(tag(app, "original-tag"), expected, f"heard tag for {language}")
        final(app, 1, "one")
        for tgt, expected in [("zho_Hans", "译·中"), ("por_Latn", "译·por_Latn"), ("zh-TW", "译·zh-TW"), ("kor_Hang", "译·韩")]:
            translation(app, 1, "t", tgt)
            check_eq(tag(app, "translated-tag"), expected, f"target tag for {tgt}")
        # A selector change sets the tag back to the selector's language.
        for select, value, tag_id, expected in [("tgt-lang-select", "zh-TW", "translated-tag", "译·中"),
                                                ("tgt-lang-select", "pt", "translated-tag", "译·葡"),
                                                ("src-lang-select", "tl", "original-tag", "听·菲"),
                                                ("src-lang-select", "auto", "original-tag", "听·自")]:
            app.eval(f"const s = document.getElementById({js(select)}); s.value = {js(value)};"
                     "s.dispatchEvent(new Event('change')); return true;")
            check_eq(tag(app, tag_id), expected, f"tag after choosing {value}")
        langs = [c["args"] for c in commands_named(app, "set_asr_language")][-2:]
        check_eq(langs, [{"language": "tl"}, {"language": None}], "heard-language commands")
    finally:
        app.close()


def case_transcript():
    app = open_app(temp_folder("view-transcript"))
    try:
        preview(app, 1, "  hel  ")
        preview(app, 1, "   ")  # empty preview: the live line stays
        s = streams(app)
        check_eq(s["orig"], [{"cls": "sub-sentence live interim-stream", "text": "hel"}], "live line")
        check(not s["origPlaceholder"] and s["trans"] == [], "live line only in the heard box")
        final(app, 1, " hello ")
        final(app, 2, "two")
        final(app, 3, "three")
        final(app, 2, "again")  # a repeated id adds nothing
        translation(app, 3, " drei ")  # out of order
        translation(app, 1, "eins")
        translation(app, 9, "nobody's")  # no such sentence
        translation(app, 2, "   ")  # empty after trimming
        s = streams(app)
        check_eq([x["text"] for x in s["orig"]], ["hello", "two", "three"], "heard sentences")
        check_eq([x["cls"] for x in s["orig"]], ["sub-sentence history"] * 2 + ["sub-sentence latest"], "heard classes")
        check_eq(s["trans"], [{"cls": "sub-sentence trans history", "text": "eins"},
                              {"cls": "sub-sentence live trans stream-pending-span", "text": "…"},
                              {"cls": "sub-sentence trans latest", "text": "drei"}], "translations on their sentences")
        # Two spans and two spaces per sentence.
        check_eq(app.eval("""return ['orig-stream-text', 'trans-stream-text'].map((id) =>
            Array.from(document.getElementById(id).querySelectorAll('.sub-sentence'))
              .every((s) => s.nextSibling && s.nextSibling.nodeType === 3 && s.nextSibling.data === ' '));"""),
                 [True, True], "one space after every sentence")

        # A translation that arrives before its final is lost; the sentence stays pending.
        translation(app, 4, "vier")
        final(app, 4, "four")
        check_eq(streams(app)["trans"][3]["text"], "…", "early translation dropped")

        # Failure, then a later result for the same id.
        app.emit("translation-error", {"id": 2, "error": "model missing"})
        wait_for_toast(app, "model missing", "error")
        check_eq(streams(app)["trans"][1]["text"], FAILED, "failure text")
        app.emit("translation-error", {"id": 1, "error": {"code": 5}})  # has a translation: kept
        wait_for_toast(app, "翻译网络服务暂不可达", "error")
        check_eq(streams(app)["trans"][0]["text"], "eins", "a failure never replaces a translation")
        translation(app, 2, "zwei")
        translation(app, 3, "DREI")  # a second translation replaces the first
        check_eq([x["text"] for x in streams(app)["trans"]], ["eins", "zwei", "DREI", "…"], "later results replace")

        # While a live line shows, every sentence is history; an empty final ends the live line.
        preview(app, 5, "fünf")
        s = streams(app)
        check_eq(s["orig"][-1], {"cls": "sub-sentence live interim-stream", "text": "fünf"}, "live line at the end")
        check(all(x["cls"] == "sub-sentence history" for x in s["orig"][:-1]), "all history under a live line")
        final(app, 5, "  ")
        s = streams(app)
        check_eq(len(s["orig"]), 4, "empty final adds nothing")
        check_eq(s["orig"][-1]["cls"], "sub-sentence latest", "no live line left")

        # Incremental: a new sentence adds two nodes to each box and rewrites
        # only the classes that change.
        app.eval("""
          window.__mut = [];
          window.__obs = new MutationObserver((m) => window.__mut.push(...m));
          for (const id of ['orig-stream-text', 'trans-stream-text'])
            window.__obs.observe(document.getElementById(id), { subtree: true, childList: true, attributes: true, characterData: true });
          return true;""")
        final(app, 6, "six")
        translation(app, 6, "sechs")
        # (A text write replaces the span's one text node; no element goes.
        # A fade between looks writes the span's inline style, not its class.)
        muts = app.eval("""await new Promise((r) => setTimeout(r, 0)); const m = window.__obs.takeRecords().concat(window.__mut);
          const elements = (list) => Array.from(list).filter((n) => n.nodeType === 1).length;
          return { added: m.reduce((n, r) => n + elements(r.addedNodes), 0), removed: m.reduce((n, r) => n + elements(r.removedNodes), 0),
                   attrs: m.filter((r) => r.type === 'attributes' && r.attributeName === 'class').length };""")
        check_eq((muts["added"], muts["removed"]), (2, 0), f"only the new spans added ({muts})")
        check(muts["attrs"] <= 6, f"class writes only on change ({muts})")
    finally:
        app.close()


def case_paused_events_dropped():
    app = open_app(temp_folder("view-paused"))
    try:
        app.script("toggle_pause", {"ok": True, "value": True})
        final(app, 1, "before")
        click(app, "btn-pause")
        wait_js(app, "return document.getElementById('btn-pause').classList.contains('paused');", what="paused")
        final(app, 2, "while paused")
        preview(app, 3, "live while paused")
        translation(app, 1, "late")
        app.emit("translation-error", {"id": 1, "error": "x"})
        app.emit("transcription", {"id": 2, "text": "zz", "language": "ja", "is_final": True})
        s = streams(app)
        check_eq([x["text"] for x in s["orig"]], ["before"], "no sentence while paused")
        check_eq([x["text"] for x in s["trans"]], ["…"], "no translation while paused")
        check_eq(tag(app, "original-tag"), "听·英", "tags untouched while paused")
        app.script("toggle_pause", {"ok": True, "value": False})
        press_until_sent(app, 2, "a press after the guard resumes")
        wait_js(app, "return !document.getElementById('btn-pause').classList.contains('paused');", what="running")
        translation(app, 2, "for the dropped one")
        final(app, 4, "after")
        s = streams(app)
        check_eq([x["text"] for x in s["orig"]], ["before", "after"], "dropped for good")
        check_eq([x["text"] for x in s["trans"]], ["…", "…"], "translation of a dropped final finds nothing")
    finally:
        app.close()


def case_long_transcript_and_clear():
    app = open_app(temp_folder("view-long"))
    try:
        n = 130
        for i in range(1, n + 1):
            final(app, i, f"sentence {i}")
            translation(app, i, f"句子 {i}")
        s = streams(app)
        check_eq([x["text"] for x in s["orig"]], [f"sentence {i}" for i in range(1, n + 1)], "order kept across blocks")
        check_eq([x["text"] for x in s["trans"]], [f"句子 {i}" for i in range(1, n + 1)], "translations kept")
        check_eq(s["orig"][-1]["cls"], "sub-sentence latest", "newest is latest")
        check_eq(sum(1 for x in s["orig"] if x["cls"] == "sub-sentence latest"), 1, "only one latest")
        # A reader at the bottom follows new text.
        at_bottom = ("const b = document.getElementById('orig-stream-text');"
                     "return b.scrollHeight - b.scrollTop - b.clientHeight < 2;")
        wait_js(app, at_bottom, what="the heard box at its bottom")
        # A reader who scrolled back stays where they are.
        app.eval("document.getElementById('orig-stream-text').scrollTo({ top: 0, behavior: 'instant' }); return true;")
        wait_js(app, "return document.getElementById('orig-stream-text').scrollTop === 0;", what="the reader at the top")
        final(app, n + 1, "while reading back")
        # The sentence's awaited translation is followed in the other box:
        # the boxes have then been placed after the new sentence.
        trans_bottom = at_bottom.replace("orig-stream-text", "trans-stream-text")
        wait_js(app, f"if (document.querySelectorAll('#trans-stream-text .sub-sentence').length !== {n + 1})"
                     " return false; " + trans_bottom, what="the translation box still following")
        check_eq(app.eval("return document.getElementById('orig-stream-text').scrollTop;"), 0, "reader not moved")

        click(app, "btn-clear")
        s = streams(app)
        check(s["orig"] == [] and s["trans"] == [] and s["origPlaceholder"] and s["transPlaceholder"], "cleared to placeholders")
        final(app, 500, "fresh start")
        translation(app, 500, "新的开始")
        s = streams(app)
        check_eq(s["orig"], [{"cls": "sub-sentence latest", "text": "fresh start"}], "a new sentence after a clear")
        check_eq(s["trans"], [{"cls": "sub-sentence trans latest", "text": "新的开始"}], "its translation")
        check(not s["origPlaceholder"], "placeholder gone")
    finally:
        app.close()


# How strongly each sentence's text shows against its box's own text colour,
# as the engine draws it: the alpha of its colour times its own opacity and
# that of every element between it and the box, over the box's. Fades have
# ended (the fade between looks takes 0.15 s and leaves no inline style). Sentences are picked in
# the open block and in the first, sealed one.
SENTENCE_LOOKS = """
await new Promise((r) => {
  const f = () => document.getAnimations().length || document.querySelector('.sub-sentence[style*="opacity"]') ? setTimeout(f, 20) : r();
  f();
});
const rgba = (c) => {
  let m = c.match(/^rgba?\\(([\\d.]+), ([\\d.]+), ([\\d.]+)(?:, ([\\d.]+))?\\)$/);
  if (m) return [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]];
  m = c.match(/^color\\(srgb ([\\d.]+) ([\\d.]+) ([\\d.]+)(?: \\/ ([\\d.]+))?\\)$/);
  if (m) return [255 * m[1], 255 * m[2], 255 * m[3], m[4] === undefined ? 1 : +m[4]];
  throw new Error('colour not understood: ' + c);
};
const look = (el, box) => {
  const b = rgba(getComputedStyle(box).color), c = rgba(getComputedStyle(el).color);
  let opacity = 1;
  for (let e = el; e !== box; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
  return { rgb: c.slice(0, 3).every((v, i) => Math.abs(v - b[i]) < 1.5),
           strength: Math.round(100 * c[3] * opacity / b[3]) / 100 };
};
const out = {};
for (const id of ['orig-stream-text', 'trans-stream-text']) {
  const box = document.getElementById(id);
  const chunks = box.querySelectorAll('.stream-chunk');
  const first = chunks[0], open = chunks[chunks.length - 1];
  const pick = (chunk, k) => chunk.querySelector('.sub-sentence' + k);
  out[id] = {
    history: look(pick(open, '.history'), box),
    latest: look(pick(open, '.latest'), box),
    sealed: look(pick(first, '.history'), box),
    // Dimmed as a whole block, no sentence of it with an opacity of its own.
    ownOpacity: [...first.querySelectorAll('.sub-sentence.history')].some((e) => getComputedStyle(e).opacity !== '1'),
  };
  if (id === 'trans-stream-text') {
    const strength = (el) => (el ? look(el, box).strength : null);
    out.pendingSealed = strength(pick(first, '.stream-pending-span'));
    out.pendingOpen = strength(pick(open, '.stream-pending-span'));
  }
}
return out;
"""


def case_sentence_looks():
    """Finished sentences show at 60 % of their box's text colour, the latest
    one at full strength, in the same colour, in every theme, in the open
    block and in sealed ones; a translation still awaited looks the same in
    both."""
    app = open_app(temp_folder("view-looks"))
    try:
        count, awaited = 55, (3, 54)
        for i in range(1, count + 1):
            final(app, i, f"sentence {i}")
            if i not in awaited:
                translation(app, i, f"第 {i} 句")
        wait_js(app, "return document.querySelectorAll('#trans-stream-text .stream-chunk.sealed').length === 1;",
                what="a sealed block")
        finished = {"history": {"rgb": True, "strength": 0.6}, "latest": {"rgb": True, "strength": 1.0},
                    "sealed": {"rgb": True, "strength": 0.6}}
        for theme in ("dark", "light", "cyber_blue"):
            app.eval(f"document.querySelector('.theme-chip[data-theme={theme}]').click(); return true;")
            looks = app.eval(SENTENCE_LOOKS)
            check_eq(looks["orig-stream-text"], dict(finished, ownOpacity=False), f"heard looks under {theme}")
            # A block still awaiting a translation dims sentence by sentence.
            check_eq(looks["trans-stream-text"], dict(finished, ownOpacity=True), f"translated looks under {theme}")
            check_eq(looks["pendingSealed"], looks["pendingOpen"], f"an awaited translation in a sealed block under {theme}")
        translation(app, awaited[0], "第 3 句")
        wait_js(app, "return !document.querySelector('#trans-stream-text .stream-chunk.sealed .stream-pending-span');",
                what="the late translation")
        looks = app.eval(SENTENCE_LOOKS)
        check_eq(looks["trans-stream-text"], dict(finished, ownOpacity=False), "translated looks once the block is complete")
    finally:
        app.close()


# Records, for every sentence span, each opacity the page writes inline and
# when, and when it lets the inline style go.
FADE_RECORDER = """
window.__fades = new Map();
new MutationObserver((changes) => {
  const t = performance.now();
  for (const c of changes) {
    const el = c.target;
    if (!el.classList.contains('sub-sentence')) continue;
    if (!window.__fades.has(el)) window.__fades.set(el, { values: [], start: t, end: null, gone: false });
    const f = window.__fades.get(el);
    if (el.hasAttribute('style')) f.values.push(Number(el.style.opacity));
    else { f.gone = true; f.end = t; }
  }
}).observe(document.body, { attributes: true, attributeFilter: ['style'], subtree: true });
return true;
"""

FADES = """
return [...window.__fades].map(([el, f]) => ({ cls: el.className, values: f.values, gone: f.gone,
                                             ms: f.end === null ? null : f.end - f.start,
                                             style: el.getAttribute('style') }));
"""


def case_looks_fade_and_let_go():
    """A sentence span whose look changes fades to it over 0.15 s: a
    translation that arrives from the pending mark to the latest look, the
    latest sentence to history when the next one comes; a fade that has ended
    leaves nothing on its span."""
    app = open_app(temp_folder("view-fades"))
    try:
        app.eval(FADE_RECORDER)
        final(app, 1, "first sentence")
        translation(app, 1, "第一句")
        settle(app)
        wait_js(app, "return [...window.__fades.values()].some((f) => f.gone);", what="the translation's fade ended")
        final(app, 2, "second sentence")
        wait_js(app, "return window.__fades.size === 2 && [...window.__fades.values()].every((f) => f.gone"
                     " && f.values.length >= 2 && f.values[f.values.length - 1] < 0.8);", what="the fades ended")
        fades = {f["cls"]: f for f in app.eval(FADES)}
        check_eq(sorted(fades), ["sub-sentence history", "sub-sentence trans history"], "the spans that faded")
        heard, trans = fades["sub-sentence history"], fades["sub-sentence trans history"]
        for name, f, start, end in (("heard", heard, 1, 0.6), ("translation", trans, 0.45, 0.6)):
            v = f["values"]
            check(not f["style"], f"the {name} span keeps no inline style: {f}")
            check(f["ms"] >= 150, f"the {name} span's fades last 0.15 s each: {f}")
            check(abs(v[0] - start) < 0.01 and min(start, end) - 0.01 <= min(v) and max(v) <= 1, f"the {name} span's opacities: {v}")
        # The translation rose from the pending mark to full strength, then
        # fell to history.
        v = trans["values"]
        peak = v.index(max(v))
        check(v[:peak + 1] == sorted(v[:peak + 1]) and max(v) > 0.9, f"the translation's rise: {v}")
        check(v[peak:] == sorted(v[peak:], reverse=True) and v[-1] < 0.8, f"the translation's fall: {v}")
        check(heard["values"] == sorted(heard["values"], reverse=True), f"the heard span's fall: {heard['values']}")
        s = app.eval(STREAMS)
        check_eq([x["cls"] for x in s["orig"]], ["sub-sentence history", "sub-sentence latest"], "heard looks after")
    finally:
        app.close()


def fill_for_screenshot(app):
    sentences = [("Good morning everyone, let's start with the quarterly numbers.", "大家早上好，我们先从季度数据开始。"),
                 ("Revenue grew by twelve percent compared to last year.", "收入比去年增长了百分之十二。"),
                 ("The new product line launches in March.", None)]
    for i, (orig, trans) in enumerate(sentences, 1):
        final(app, i, orig)
        if trans:
            translation(app, i, trans)
    preview(app, 4, "Any questions so far")
    app.emit("mic-volume", 0.05)


NARROW_FRAME = """
const frame = document.createElement('iframe');
frame.style.cssText = 'position:fixed;left:0;top:0;width:440px;height:300px;border:0;z-index:5000;background:transparent';
frame.setAttribute('allowtransparency', 'true');
frame.src = 'index.html';
await new Promise((r) => { frame.onload = r; document.body.append(frame); });
const inner = frame.contentDocument;
while (inner.getElementById('view-translator').classList.contains('hidden')) await new Promise((r) => setTimeout(r, 20));
inner.getElementById('onboarding-modal').classList.add('hidden');
for (const id of ['orig-stream-text', 'trans-stream-text', 'original-tag', 'translated-tag'])
  inner.getElementById(id).innerHTML = document.getElementById(id).innerHTML;
const style = (id) => frame.contentWindow.getComputedStyle(inner.getElementById(id)).display;
return { width: frame.contentWindow.innerWidth, statusTip: style('status-tip'), pauseButton: style('btn-pause') };
"""


def case_screenshots():
    """Kept for a person to compare with the intended look; nothing is asserted
    about pixels."""
    folder = temp_folder("view-shots")
    with shell_client.DesktopSession(temp_folder("view-shots-session"), compositor=True) as session:
        global SESSION
        saved, SESSION = SESSION, session
        try:
            app = open_app(folder)
            try:
                fill_for_screenshot(app)
                # The start's toasts gone first.
                wait_js(app, "return document.getElementById('toast-notice').classList.contains('hidden');", 10,
                        what="the toast hidden")
                for theme in ["dark", "light", "cyber_blue", "fresh_green", "soft_pink"]:
                    app.eval(f"document.querySelector('.theme-chip[data-theme={theme}]').click(); return true;")
                    time.sleep(0.6)  # the bar's 0.25 s colour transition
                    path = app.screenshot(name=f"page_view_theme_{theme}.png")
                    print("screenshot", path)
                app.eval("document.querySelector('.theme-chip[data-theme=dark]').click(); return true;")
                # The window cannot be narrower than 460, so the narrow layout is
                # shown by the same page in a 440 px frame laid over the bar,
                # holding a copy of the bar's transcript.
                hidden = app.eval(NARROW_FRAME)
                time.sleep(0.6)
                path = app.screenshot(name="page_view_440.png")
                print("screenshot", path)
                check_eq(hidden, {"width": 440, "statusTip": "none", "pauseButton": "flex"}, "440 px layout")
            finally:
                app.close()
        finally:
            SESSION = saved


SESSION = None

if __name__ == "__main__":
    with shell_client.DesktopSession(temp_folder("view-session")) as SESSION:
        run_cases([
            ("start sequence", case_start_sequence),
            ("stored choices", case_stored_choices),
            ("pause guard", case_pause_guard),
            ("tags", case_tags),
            ("transcript", case_transcript),
            ("paused events dropped", case_paused_events_dropped),
            ("long transcript and clear", case_long_transcript_and_clear),
            ("sentence looks", case_sentence_looks),
            ("looks fade and let go", case_looks_fade_and_let_go),
            ("screenshots", case_screenshots),
        ])

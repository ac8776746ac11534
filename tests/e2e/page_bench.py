#!/usr/bin/python3
"""Benchmark of the translator view in the real program (prints figures,
asserts nothing; run by hand, not by ctest):

1. the time one new sentence costs (its preview, its final and its
   translation, each followed by a layout) with 10, 1,000 and 10,000
   sentences already shown: median and 95th percentile of 100 samples (of
   20, the 95th percentile was the slowest one). performance.now() has a
   1 ms resolution in this web view, so each sample times a batch;
2. the processor time of the program and its web processes over 30 s of
   silence with the level meter and the pulse dot running, beside earlier
   ways of drawing them, paused, and minimised;
3. in a program of its own, the web process's memory: what each of three
   hours of a quiet room's level events (one per 80 ms, sent as fast as
   they are drawn) adds, and what an hour of listening adds, from minutes
   of it at the back end's own pace (the meter's frames follow the clock,
   not the events); then per 1,000 sentences up to 10,000 and per sentence
   past the first 1,500, each sent as a live session sends it (see
   `emit_sentences`: levels, previews, final, late translation, every
   change drawn, only the waits between left out); what a clear gives back
   after 5, 15, 30 and 60 s (the engine collects on its own schedule), and
   what 1,000 sentences cost once more after it.

For the timings (1) events are handed to the page's listeners through the
page's delivery function, so the figures hold the page's work without the
control socket's round trips. For the memory (3) every event is emitted
through the control socket, the back end's own road into the page, since
what the web process keeps per event depends on how the event arrives; and
the bench learns that the page has drawn them from an event of its own
answered by a command, not from a script, since every script leaves the web
process garbage that a live session does not make.

Usage: VELMIRA_EXE=build/.../src/velmira tests/e2e/page_bench.py [--seconds 30] [--samples 100] [--sentences-only]
       [--no-memory] [--no-idle] [--memory-only] [--sentences 10000] [--step 1000] [--silence-hours 3]
       [--listening-minutes 10]
"""
import argparse
import json
import math
import os
import shutil
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import start_past_guide, temp_folder  # noqa: E402
import shell_client  # noqa: E402

SENTENCE_BENCH = """
const deliver = window.__VELMIRA_DELIVER__;
const boxes = ['orig-stream-text', 'trans-stream-text'].map((id) => document.getElementById(id));
const layout = () => boxes[0].scrollHeight + boxes[1].scrollHeight;
const clearView = async () => {
  document.getElementById('btn-clear').click();
  await new Promise((r) => setTimeout(r, 1100));  // the clear button's feedback time
};
let nextId = 1;
const heard = (id) => `The quick brown fox jumps over the lazy dog, sentence number ${id}.`;
const translated = (id) => `敏捷的棕色狐狸跳过了那只懒狗，第 ${id} 句。`;
const seed = (n) => {
  for (let i = 0; i < n; i += 1) {
    const id = nextId++;
    deliver('transcription', { id, text: heard(id), language: 'en', is_final: true });
    deliver('translation-result', { id, translated: translated(id), tgt_lang: 'zho_Hans' });
  }
  layout();
};
const oneSentence = () => {
  const id = nextId++;
  deliver('transcription', { id, text: heard(id).slice(0, 30), language: 'en', is_final: false }); layout();
  deliver('transcription', { id, text: heard(id), language: 'en', is_final: true }); layout();
  deliver('translation-result', { id, translated: translated(id), tgt_lang: 'zho_Hans' }); layout();
};
const quantile = (a, q) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(q * s.length))]; };
const out = {};
for (const n of SIZES) {
  await clearView();
  seed(n);
  const samples = [];
  for (let s = 0; s < SAMPLES; s += 1) {
    // Few sentences: start each sample from the same count again.
    if (n < 100 && s > 0) { await clearView(); seed(n); }
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const t0 = performance.now();
    for (let k = 0; k < BATCH; k += 1) oneSentence();
    samples.push((performance.now() - t0) / BATCH);
  }
  out[n] = { median: quantile(samples, 0.5), p95: quantile(samples, 0.95),
             drawn: document.querySelectorAll('#orig-stream-text .sub-sentence').length };
}
return out;
"""

class SilentLevels:
    """Silence as the back end reports it: level events of 0 at about 20 a
    second, sent through the program's own event delivery on a control
    connection of their own."""

    def __init__(self, app):
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.connect(app.socket_path)
        self._file = self._sock.makefile("rw", encoding="utf-8", newline="\n")
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        line = json.dumps({"op": "emit", "event": "mic-volume", "payload": 0}) + "\n"
        while not self._stop.wait(0.05):
            self._file.write(line)
            self._file.flush()
            if not self._file.readline():
                return

    def stop(self):
        self._stop.set()
        self._thread.join()
        self._file.close()
        self._sock.close()


def process_tree(pid):
    """pid and every descendant (the web and network processes)."""
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return pids


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
    except OSError:
        return None, 0.0
    return name, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure_cpu(app, seconds):
    pids = process_tree(app.proc.pid)
    before = {p: cpu_seconds(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    result = {}
    for p in pids:
        name, after = cpu_seconds(p)
        if name is None:
            continue
        result[f"{name}({p})"] = 100.0 * (after - before[p][1]) / wall
    return result


def window_after_page_resize(app, timeout=30):
    """The window once the page has asked for its own size; until then the
    shell's first size shows."""
    app.wait_window(lambda w: (w["width"], w["height"]) == (780, 300), timeout, "the page's 780x300 window")
    deadline = time.monotonic() + timeout
    while app.eval("return [innerWidth, innerHeight];") != [780, 300]:
        if time.monotonic() > deadline:
            raise TimeoutError("the page never laid itself out at 780x300")
        time.sleep(0.05)
    return app.window()


# Earlier ways of drawing the meter and the pulse dot, brought back by a style
# sheet over this build's, to be measured beside it. An animation outranks
# the inline style the script writes.
CSS_PULSE = ("@keyframes bench-pulse { 0%%, 100%% { transform: scale(0.9); opacity: 0.7; }"
             " 50%% { transform: scale(1.15); opacity: 1; } }"
             ".pulse-dot:not(.paused) { animation: bench-pulse 2s %s infinite !important; }")
IDLE_VARIANTS = [
    ("bars' 80 ms height transition, endless pulse animation (the earlier look)",
     ".visualizer .bar { transition: height 0.08s ease-out !important; }" + CSS_PULSE % "ease-in-out"),
    ("bars eased in the script's frames, endless pulse animation", CSS_PULSE % "ease-in-out"),
    ("bars eased in the script's frames, pulse animation in 25 steps a second", CSS_PULSE % "steps(25)"),
    ("this build: bars and pulse drawn in the script's frames", ""),
]
# A display-rate frame loop that draws nothing, beside this build's.
IDLE_FRAME_LOOP = "const f = () => { if (window.__benchLoop) requestAnimationFrame(f); }; window.__benchLoop = true; f(); return true;"


def set_bench_style(app, css):
    app.eval("let s = document.getElementById('bench-style'); if (!s) { s = document.createElement('style');"
             f" s.id = 'bench-style'; document.head.append(s); }} s.textContent = {json.dumps(css)}; return true;")


def print_cpu(name, seconds, cpu):
    total = sum(cpu.values())
    detail = ", ".join(f"{k} {v:.1f} %" for k, v in sorted(cpu.items()))
    print(f"  {name}: {total:.1f} % of one core ({detail})", flush=True)


def idle_cost(app, seconds):
    """Processor time of the whole program over `seconds` of silence."""
    app.eval("document.getElementById('btn-clear').click(); return true;")
    levels = SilentLevels(app)
    try:
        time.sleep(2)
        print(f"silent {seconds:.0f} s, the whole program:", flush=True)
        for name, css in IDLE_VARIANTS:
            set_bench_style(app, css)
            time.sleep(1)
            print_cpu(name, seconds, measure_cpu(app, seconds))
        set_bench_style(app, "")
        app.eval(IDLE_FRAME_LOOP)
        time.sleep(1)
        print_cpu("this build with a display-rate frame loop beside it", seconds, measure_cpu(app, seconds))
        app.eval("window.__benchLoop = false; return true;")
        app.eval("window.__VELMIRA__.core.invoke('minimize_window'); return true;")
        app.wait_window(lambda w: w["iconified"], what="the window minimised")
        time.sleep(1)
        print_cpu("this build, minimised", seconds, measure_cpu(app, seconds))
        app.session.x(["xdotool", "windowactivate", "--sync", str(app.window()["xid"])], check=False)
        app.wait_window(lambda w: not w["iconified"], what="the window restored")
        app.script("toggle_pause", {"ok": True, "value": True})
        app.eval("document.getElementById('btn-pause').click(); return true;")
        app.wait_for("document.getElementById('btn-pause').classList.contains('paused')")
        time.sleep(1)
        print_cpu("this build, paused (meter and dot still)", seconds, measure_cpu(app, seconds))
        app.script("toggle_pause", {"ok": True, "value": False})
        app.eval("document.getElementById('btn-pause').click(); return true;")
        app.wait_for("!document.getElementById('btn-pause').classList.contains('paused')")
    finally:
        levels.stop()


# The page says when it has drawn what came before: a probe event of the
# bench's own, answered after the next frame by a command that the scripted
# back end records. No script is sent for it: each script the web process
# compiles leaves garbage that a live session does not make.
FRAME_PROBE = """
if (!window.__benchProbe) {
  window.__benchProbe = true;
  await window.__VELMIRA__.event.listen('bench-drawn', (e) => {
    requestAnimationFrame(() => setTimeout(() => window.__VELMIRA__.core.invoke('bench_drawn', { n: e.payload }), 0));
  });
}
return true;
"""


class EventSender:
    """Events emitted through the control socket as the back end emits them,
    on a connection of its own; many at a time, each answered."""

    def __init__(self, app):
        self._app = app
        self._probes = 0
        app.eval(FRAME_PROBE)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.connect(app.socket_path)
        self._file = self._sock.makefile("rw", encoding="utf-8", newline="\n")

    def drawn(self, timeout=120):
        """Returns once the page has had every event sent before and has
        drawn a frame: the shell hands events on in order."""
        self._probes += 1
        self.send([("bench-drawn", self._probes)])
        deadline = time.monotonic() + timeout
        while not any(c["cmd"] == "bench_drawn" and c["args"].get("n") == self._probes
                      for c in self._app.commands(clear=True)):
            if time.monotonic() > deadline:
                raise TimeoutError("the page never drew after the events")
            time.sleep(0.002)

    def send(self, events):
        for event, payload in events:
            self._file.write(json.dumps({"op": "emit", "event": event, "payload": payload}, ensure_ascii=False) + "\n")
        self._file.flush()
        for _ in events:
            answer = json.loads(self._file.readline())
            if not answer.get("ok"):
                raise RuntimeError(f"emit failed: {answer}")

    def close(self):
        self._file.close()
        self._sock.close()


def heard(i):
    return f"The quick brown fox jumps over the lazy dog while the meeting goes on, sentence number {i} of it."


def translated(i):
    return f"敏捷的棕色狐狸在会议进行的时候跳过了那只懒狗，这是其中的第 {i} 句话。"


# A live session as the back end sends it: 548 sentences in 30 minutes of
# speech, so 3.3 s each, the level every 80 ms all along (speech, then the
# pause that ends the utterance), a preview every 1.5 s of speech that
# replaces the live line, the final, and its translation about 0.6 s later,
# once the next utterance has begun, so that the pending mark shows.
LEVEL_MS = 80
SPEECH_TICKS = 31
PAUSE_TICKS = 10
PREVIEW_TICKS = (19, 31)
TRANSLATION_DELAY_TICKS = 8
SENTENCE_SECONDS = (SPEECH_TICKS + PAUSE_TICKS) * LEVEL_MS / 1000


def speech_level(i):
    """A voice's level as the microphone reports it: loud and uneven."""
    return round(0.04 + 0.06 * abs(math.sin(i * 0.37)) + 0.02 * math.sin(i * 1.3), 6)


def emit_sentences(app, sender, first, count):
    """Sentences of about 100 characters as a live session sends them (see
    above), each change drawn before the next: a frame after every preview,
    final and translation, with the levels of the time in between. Only the
    waits between them are left out, so the session runs faster than a live
    one; returns how many times faster."""
    t0 = time.monotonic()
    late = None
    tick = first * (SPEECH_TICKS + PAUSE_TICKS)
    for i in range(first, first + count):
        events = []
        for t in range(SPEECH_TICKS + PAUSE_TICKS):
            tick += 1
            events.append(("mic-volume", speech_level(tick) if t < SPEECH_TICKS else noise_floor(tick)))
            if late is not None and t == TRANSLATION_DELAY_TICKS:
                events.append(("translation-result", {
                    "id": late, "original": heard(late), "translated": translated(late), "src_lang": "en",
                    "tgt_lang": "zho_Hans", "is_final": True, "same_lang": False}))
                late = None
            elif t + 1 in PREVIEW_TICKS:
                text = heard(i)[: len(heard(i)) * (t + 1) // SPEECH_TICKS]
                events.append(("transcription", {"id": i, "text": text, "language": "en", "is_final": False}))
            elif t == SPEECH_TICKS + PAUSE_TICKS - 1:
                events.append(("transcription", {"id": i, "text": heard(i), "language": "en", "is_final": True}))
                late = i
            else:
                continue
            sender.send(events)
            sender.drawn()
            events = []
        if events:
            sender.send(events)
    if late is not None:
        sender.send([("translation-result", {"id": late, "original": heard(late), "translated": translated(late),
                                             "src_lang": "en", "tgt_lang": "zho_Hans", "is_final": True,
                                             "same_lang": False})])
    sender.drawn()
    speedup = count * SENTENCE_SECONDS / max(1e-6, time.monotonic() - t0)
    return app.eval("return document.querySelectorAll('#orig-stream-text .sub-sentence').length;"), speedup


# The back end reports the level at most every 80 ms.
LEVELS_AN_HOUR = 3600 * 1000 // 80


def noise_floor(i):
    """A quiet room's level as a microphone reports it: small, and never
    quite the same twice."""
    return round(0.0004 + 0.0003 * math.sin(i * 0.7) + 0.0001 * math.sin(i * 0.13), 7)


def emit_silence(app, sender, count, first=0):
    """Level events of a quiet room, a frame drawn after every second's worth."""
    for start in range(first, first + count, 12):
        sender.send([("mic-volume", noise_floor(i)) for i in range(start, min(first + count, start + 12))])
        sender.drawn()


def web_process_kb(app):
    """Resident memory of the web process(es) of the program, in KB."""
    total = 0
    for p in process_tree(app.proc.pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{p}/status") as f:
                total += next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total


def settled_kb(app, seconds=15):
    """The web process's low point over `seconds` without events: its
    collector gives it a saw-tooth of several megabytes, and the low point is
    what it keeps."""
    low = None
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(1)
        kb = web_process_kb(app)
        low = kb if low is None else min(low, kb)
    return low


def slope(points):
    """Least-squares growth per unit of x of (x, y) points: the web process
    grows in steps, so two readings alone say little."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    return sum((x - mx) * (y - my) for x, y in points) / sum((x - mx) ** 2 for x, _ in points)


def listening_hour_mb(app, sender, minutes):
    """What an hour of listening in a quiet room adds, from `minutes` of it
    at the back end's own pace (the meter's frames follow the clock, not the
    events). The engine's collector gives the web process a saw-tooth of
    several megabytes: what counts is how its low point moves, so this is the
    least-squares growth of each minute's lowest reading (one every 2 s)."""
    lows = []
    t0 = time.monotonic()
    i = 0
    next_reading = t0
    while time.monotonic() - t0 < minutes * 60:
        sender.send([("mic-volume", noise_floor(i))])
        i += 1
        now = time.monotonic()
        if now >= next_reading:
            next_reading += 2
            minute = int((now - t0) // 60)
            kb = web_process_kb(app)
            if len(lows) <= minute:
                lows.append((minute, kb))
            else:
                lows[minute] = (minute, min(lows[minute][1], kb))
        time.sleep(max(0.0, t0 + i * LEVEL_MS / 1000 - time.monotonic()))
    lows = lows[:int(minutes)] if len(lows) > int(minutes) else lows
    return slope(lows) * 60 / 1024, lows


def memory_use(app, total=10000, step=1000, past=1500, marks=(5, 15, 30, 60), listening_minutes=10, hours=3):
    """The web process's memory as sentences and silence arrive through the
    back end's road, and after a clear."""
    app.eval("document.getElementById('btn-clear').click(); return true;")
    app.eval("await new Promise((r) => setTimeout(r, 1100)); return true;")  # the clear button's feedback time
    sender = EventSender(app)
    try:
        # A first few events, so that what every delivery needs once is in
        # place before the silence is measured.
        emit_silence(app, sender, 120)
        time.sleep(2)
        quiet = web_process_kb(app)
        # Sent this fast (tens of times as fast as the back end sends
        # them), the first hour also grows the engine's heap to what the
        # pace needs; what each further hour adds is what silence keeps.
        print(f"web process memory: hours of silence ({LEVELS_AN_HOUR:,} level events each), each after 10 s:",
              flush=True)
        before = silent = quiet
        for hour in range(hours):
            t0 = time.monotonic()
            emit_silence(app, sender, LEVELS_AN_HOUR, hour * LEVELS_AN_HOUR)
            sent = time.monotonic() - t0
            time.sleep(10)
            silent = web_process_kb(app)
            print(f"  hour {hour + 1} (sent in {sent:.0f} s): {(silent - before) / 1024:+.2f} MB", flush=True)
            before = silent
        if listening_minutes > 0:
            per_hour, readings = listening_hour_mb(app, sender, listening_minutes)
            print(f"  listening in silence at the back end's pace for {listening_minutes:g} min"
                  f" (lowest {readings[0][1] / 1024:.1f} MB in its first minute, {readings[-1][1] / 1024:.1f} MB"
                  f" in its last): {per_hour:+.1f} MB an hour (least squares over each minute's lowest)", flush=True)
        if total <= 0:
            return
        time.sleep(10)
        start = last = web_process_kb(app)
        print(f"web process memory: {start / 1024:.0f} MB with no sentence; sentences as a live session sends"
              f" them (levels, previews, final, translation {TRANSLATION_DELAY_TICKS * LEVEL_MS} ms later),"
              f" every change drawn, the waits between left out:", flush=True)
        shown = 0
        readings = []
        for n in sorted(set(range(step, total + 1, step)) | {past}):
            drawn, speedup = emit_sentences(app, sender, shown + 1, n - shown)
            shown = n
            now = settled_kb(app)
            if n >= past:
                readings.append((n, now))
            if n == past:
                continue
            print(f"  {n:>6} sentences ({drawn} with elements, the rest at rest; {speedup:.0f} times a live"
                  f" session's pace): {now / 1024:.0f} MB, {(now - last) / step:.1f} KB a sentence over the"
                  f" last {step:,}", flush=True)
            if n == step:
                first = now - start
            last = now
    finally:
        sender.close()
    full = last
    print(f"  {(full - start) / total:.1f} KB a sentence over {total:,}; past the first {past:,}:"
          f" {slope(readings):.1f} KB a sentence (least squares over {len(readings)} readings),"
          f" {(full - readings[0][1]) / (total - past):.1f} KB from its first reading to the last", flush=True)
    app.eval("document.getElementById('btn-clear').click(); return true;")
    cleared = time.monotonic()
    for mark in marks:
        time.sleep(max(0.0, cleared + mark - time.monotonic()))
        after = web_process_kb(app)
        back = 100.0 * (full - after) / (full - start) if full > start else 0.0
        print(f"  {mark} s after a clear: {after / 1024:.0f} MB, {back:.0f} % of what the sentences took given back",
              flush=True)
    # What the engine kept is its to reuse: the same sentences again cost
    # only what it does not have at hand.
    sender = EventSender(app)
    try:
        emit_sentences(app, sender, total + 1, step)
    finally:
        sender.close()
    again = settled_kb(app)
    print(f"  {step:,} sentences after the clear: {(again - after) / 1024:+.0f} MB"
          f" (the first {step:,} took {first / 1024:+.0f} MB)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--samples", type=int, default=100)
    parser.add_argument("--batch", type=int, default=10)
    parser.add_argument("--sentences-only", action="store_true", help="only the per-sentence cost")
    parser.add_argument("--no-idle", action="store_true", help="skip the processor time while silent")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory figures")
    parser.add_argument("--memory-only", action="store_true", help="only the memory figures")
    parser.add_argument("--sentences", type=int, default=10000, help="sentences for the memory figures")
    parser.add_argument("--step", type=int, default=1000, help="sentences between two memory readings")
    parser.add_argument("--silence-hours", type=int, default=3, help="hours of silence sent as fast as drawn")
    parser.add_argument("--listening-minutes", type=float, default=10.0,
                        help="minutes of silence at the back end's pace for the hourly figure (0: none)")
    opts = parser.parse_args()

    # The bench's folders go when it ends: a web view's cache alone is tens
    # of megabytes.
    folders = [temp_folder("page-bench-session"), temp_folder("page-bench")]
    try:
        run(opts, *folders)
    finally:
        for f in folders:
            shutil.rmtree(f, ignore_errors=True)


def run(opts, session_folder, folder):
    with shell_client.DesktopSession(session_folder) as session:
        if not opts.memory_only:
            app = start_past_guide(session, folder)
            try:
                info = window_after_page_resize(app)
                print(f"window {info.get('width')}x{info.get('height')}, software rendering: {info.get('software_rendering')}")
                js = f"const SIZES = [10, 1000, 10000]; const SAMPLES = {opts.samples}; const BATCH = {opts.batch};" + SENTENCE_BENCH
                figures = app.eval(js, timeout=1200)
                print("one sentence (preview + final + translation, each with layout):")
                for n, f in figures.items():
                    print(f"  {int(n):>6} shown before: median {f['median']:.2f} ms, p95 {f['p95']:.2f} ms"
                          f" ({f['drawn']} sentences with elements at the end)")
                if opts.sentences_only:
                    return
                if not opts.no_idle:
                    idle_cost(app, opts.seconds)
            finally:
                app.close()

        if not opts.no_memory:
            # A program of its own, so that what the other figures left
            # behind in the web process is not counted as the empty page.
            app = start_past_guide(session, folder)
            try:
                window_after_page_resize(app)
                memory_use(app, opts.sentences, opts.step, listening_minutes=opts.listening_minutes,
                           hours=opts.silence_hours)
            finally:
                app.close()


if __name__ == "__main__":
    main()

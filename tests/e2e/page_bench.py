#!/usr/bin/python3
"""Benchmark of the translator view in the real program (prints figures,
asserts nothing; run by hand, not by ctest):

1. the time one new sentence costs (its preview, its final and its
   translation, each followed by a layout) with 10, 1,000 and 10,000
   sentences already shown: median and 95th percentile. performance.now()
   has a 1 ms resolution in this web view, so each sample times a batch;
2. the processor time of the program and its web processes over 30 s of
   silence with the level meter running, with the pulse dot's animation
   switched off, and paused (meter and dot both still).

Events are handed to the page's listeners through the shell's own delivery
function, the one every emitted event runs through, so the figures hold the
page's work without the control socket's round trips.

Usage: VELMIRA_EXE=build/.../src/velmira tests/e2e/page_bench.py [--seconds 30] [--sentences-only]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_helpers import ONBOARDING_KEY, start_app, temp_folder  # noqa: E402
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
             shown: document.querySelectorAll('#orig-stream-text .sub-sentence').length };
}
return out;
"""

# Silence as the back end reports it: level events of 0 at about 20 a second.
SILENT_LEVELS = """
if (!window.__silence) window.__silence = setInterval(() => window.__VELMIRA_DELIVER__('mic-volume', 0), 50);
return true;
"""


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--samples", type=int, default=20)
    parser.add_argument("--batch", type=int, default=10)
    parser.add_argument("--sentences-only", action="store_true", help="skip the processor-time part")
    opts = parser.parse_args()

    with shell_client.DesktopSession(temp_folder("page-bench-session")) as session:
        folder = temp_folder("page-bench")
        first = start_app(session, folder)
        first.eval(f"localStorage.setItem('{ONBOARDING_KEY}', 'true'); return true;")
        first.close()
        app = start_app(session, folder)
        try:
            info = window_after_page_resize(app)
            print(f"window {info.get('width')}x{info.get('height')}, software rendering: {info.get('software_rendering')}")
            js = f"const SIZES = [10, 1000, 10000]; const SAMPLES = {opts.samples}; const BATCH = {opts.batch};" + SENTENCE_BENCH
            figures = app.eval(js, timeout=1200)
            print("one sentence (preview + final + translation, each with layout):")
            for n, f in figures.items():
                print(f"  {int(n):>6} shown before: median {f['median']:.2f} ms, p95 {f['p95']:.2f} ms ({f['shown']} at the end)")
            if opts.sentences_only:
                return

            app.eval("document.getElementById('btn-clear').click(); return true;")
            app.eval(SILENT_LEVELS)
            time.sleep(2)
            variants = [("meter and pulse dot", None),
                        ("meter only (pulse dot still)",
                         "const s = document.createElement('style'); s.id = 'bench-still-dot';"
                         "s.textContent = '.pulse-dot { animation: none !important; }'; document.head.append(s); return true;"),
                        ("paused (meter and dot still)",
                         "document.getElementById('bench-still-dot').remove(); document.getElementById('btn-pause').click(); return true;")]
            app.script("toggle_pause", {"ok": True, "value": True})
            for name, setup in variants:
                if setup:
                    app.eval(setup)
                    time.sleep(1)
                cpu = measure_cpu(app, opts.seconds)
                total = sum(cpu.values())
                detail = ", ".join(f"{k} {v:.1f} %" for k, v in sorted(cpu.items()))
                print(f"silent {opts.seconds:.0f} s, {name}: {total:.1f} % of one core ({detail})")
        finally:
            app.close()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Benchmark of the live road as a user feels it (prints figures, asserts
nothing; run by hand, not by ctest).

The real program listens to the loopback of a PulseAudio daemon of its own,
as the main-road test sets it up; a sentence spoken by espeak-ng is played
into the default sink again and again, in real time with a pause after each;
the page records when each final and each translation arrive and when they
are shown. Per utterance it prints, as median, 95th percentile and extremes:

- end of speech -> final event, and -> final shown in the heard-text box;
- final shown -> translation shown, and end of speech -> translation shown;
- the recogniser's and the translator's own times from the program's log;
- the processor time per utterance of the program's busiest threads, by
  thread name.

End of speech is the moment the loopback delivered the last block louder
than the segmenter's speech level (the bench listens to the sink's monitor
itself, as the program does), so every figure includes the capture blocks,
the segmenter's closing silence (the floor: 400 ms), recognition, and the
page's event delivery and drawing, but not the sound server's own delay
(printed apart: the time from handing the sound over to hearing it on the
monitor). Each run is made with a speech fixture and a condition: "idle"
adds nothing to the machine, "loaded" keeps half the cores busy with plain
busy loops at normal priority; "spin-off" sets VAEL_ORT_SPIN=0, so that the
translation threads sleep instead of spinning. The first utterance of a run
also loads the translation model and is left out.

Usage: VELMIRA_EXE=build/release/src/velmira tests/e2e/live_road_bench.py
       [--utterances 20] [--pause 1.5] [--runs idle,loaded,loaded-spin-off,idle-spin-off]
       [--speech tiny=PATH --speech base=PATH] [--marian-dir DIR] [--memory]
With --memory it also prints how the web process's memory grows over the run,
per final shown and per hour, from each minute's lowest reading (a real
session of some hundreds of utterances: --utterances 500 --runs idle), per
final past the first 1,500 when the run shows that many, and
asks the page for its counts every 2 s instead of every 0.25 s.
The default speech fixtures are the energy-gated one of the main-road test and
the base-sized energy-gated one; the translation model is the full-size
synthetic en->zh model of the benchmarks (build with -DVELMIRA_BENCH=ON).
"""
import argparse
import array
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import shell_client  # noqa: E402
from main_road_test import IDENTIFIER, SPEAKERS, PulseDaemon  # noqa: E402
from page_helpers import skip_guide  # noqa: E402
from page_bench import slope, web_process_kb  # noqa: E402

RATE = 16000
BLOCK = RATE // 100                  # 10 ms of samples per write
SPEECH_PEAK, SPEECH_RMS = 0.02, 0.004  # what the segmenter counts as speech
SENTENCE = "hello world"

# Records, in the page, when each final and each translation arrives (after
# the page's own handler, which draws it at once: the page subscribed first)
# and when the next frame is painted.
RECORDER_JS = """
if (!window.__live) {
  const live = window.__live = { finals: [], translations: [], levels: 0 };
  const ev = window.__VELMIRA__.event;
  const painted = (entry) => requestAnimationFrame(() => { entry[3] = Date.now(); });
  await ev.listen('mic-volume', () => { live.levels += 1; });
  await ev.listen('transcription', (e) => {
    const p = (e && e.payload) || {};
    if (!p.is_final) return;
    const entry = [Date.now(), p.id, String(p.text || '').trim() !== '', null];
    live.finals.push(entry);
    painted(entry);
  });
  await ev.listen('translation-result', (e) => {
    const entry = [Date.now(), ((e && e.payload) || {}).id, true, null];
    live.translations.push(entry);
    painted(entry);
  });
}
return true;
"""


def spoken_samples(text, folder):
    """`text` spoken by espeak-ng as 16 kHz mono 16-bit samples, with the
    silence around the speech cut off."""
    voice, raw = os.path.join(folder, "voice.wav"), os.path.join(folder, "voice.raw")
    subprocess.run(["espeak-ng", "-w", voice, text], check=True, timeout=30)
    subprocess.run(["sox", voice, "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed-integer", raw],
                   check=True, timeout=30)
    samples = array.array("h")
    with open(raw, "rb") as f:
        samples.frombytes(f.read())
    loud = [i for i in range(0, len(samples), BLOCK) if is_speech(samples[i:i + BLOCK])]
    return samples[loud[0]:loud[-1] + BLOCK]


def is_speech(block):
    if not block:
        return False
    peak = max(abs(s) for s in block) / 32768.0
    rms = (sum(s * s for s in block) / len(block)) ** 0.5 / 32768.0
    return peak >= SPEECH_PEAK or rms >= SPEECH_RMS


def playback_streams(daemon):
    out = daemon.pactl("list", "short", "sink-inputs").stdout
    return len([line for line in out.splitlines() if line.strip()])


class Speaker:
    """Plays the sentence into the sink in real time through a playback
    stream of 20 ms latency, silence in between, a pause of its own after
    each utterance."""

    def __init__(self, daemon, speech, count, pause, seed=7):
        self.daemon = daemon
        self.speech = speech.tobytes()
        self.count, self.pause = count, pause
        self.random = random.Random(seed)
        self.handed_over = []   # wall-clock time the end of each utterance's speech went to the server
        self.skipped = 0        # silent blocks left out to catch up after a late wake-up
        self.done = threading.Event()
        self.proc = None

    def start(self):
        before = playback_streams(self.daemon)
        self.proc = subprocess.Popen(
            ["pacat", "--playback", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
             "--latency-msec=20", f"--device={SPEAKERS}"],
            stdin=subprocess.PIPE, env=self.daemon.client_env(), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        # Nothing is written before the stream exists: what waits in the pipe
        # meanwhile would delay everything after it.
        deadline = time.monotonic() + 20
        while playback_streams(self.daemon) <= before:
            if time.monotonic() > deadline:
                raise RuntimeError("the playback stream did not start")
            time.sleep(0.05)
        threading.Thread(target=self._play, daemon=True).start()

    def _timeline(self):
        silence = bytes(2 * BLOCK)
        step = BLOCK / RATE
        timeline = [(silence, False)] * 100  # a second to settle
        for _ in range(self.count):
            speech = [(self.speech[i:i + 2 * BLOCK], False) for i in range(0, len(self.speech), 2 * BLOCK)]
            speech[-1] = (speech[-1][0], True)
            # A pause that varies a little, so that utterances do not keep
            # one phase to the capture blocks.
            gap = int((self.pause + self.random.uniform(0, 0.25)) / step)
            timeline += speech + [(silence, False)] * gap
        return timeline

    def _play(self):
        step = BLOCK / RATE
        start = time.monotonic()
        try:
            for i, (block, last_of_speech) in enumerate(self._timeline()):
                due = start + i * step
                now = time.monotonic()
                if now < due:
                    time.sleep(due - now)
                elif now > due + 2 * step and not any(block):
                    self.skipped += 1  # late: a burst would queue up and delay what follows
                    continue
                self.proc.stdin.write(block)
                self.proc.stdin.flush()
                if last_of_speech:
                    self.handed_over.append(time.time())
        except (BrokenPipeError, ValueError):
            pass
        self.done.set()

    def stop(self):
        if self.proc is None:
            return
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Listener:
    """Records the loopback as the program hears it (the sink's monitor, in
    10 ms blocks) and finds when each utterance's speech ended there: the
    arrival of its last speech block before half a second of quiet."""

    def __init__(self, daemon):
        self.proc = subprocess.Popen(
            ["parec", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=1", "--latency-msec=10",
             f"--device={SPEAKERS}.monitor"], stdout=subprocess.PIPE, env=daemon.client_env(),
            stderr=subprocess.DEVNULL)
        self.blocks = []  # (arrival wall-clock time, speech?)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            data = self.proc.stdout.read(2 * BLOCK)
            if not data:
                return
            now = time.time()
            samples = array.array("h")
            samples.frombytes(data[:len(data) // 2 * 2])
            self.blocks.append((now, is_speech(samples)))

    def speech_ends(self):
        ends, last_loud, quiet = [], None, 0
        for at, loud in list(self.blocks):
            if loud:
                last_loud, quiet = at, 0
            elif last_loud is not None:
                quiet += 1
                if quiet * BLOCK >= RATE // 2:
                    ends.append(last_loud)
                    last_loud = None
        return ends

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.thread.join(timeout=5)


class BusyLoops:
    """`count` processes that spin at normal priority until stopped."""

    def __init__(self, count):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]

    def stop(self):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def thread_cpu(pid):
    """Processor seconds of each thread of `pid`, by thread name."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        out[(tid, name)] = (int(fields[11]) + int(fields[12])) / tick
    return out


def load_text():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def quantile(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def summary(values):
    if not values:
        return "no samples"
    return (f"median {quantile(values, 0.5):6.0f}  p95 {quantile(values, 0.95):6.0f}  "
            f"min {min(values):6.0f}  max {max(values):6.0f}  (n={len(values)})")


def install_models(data_home, speech_model, marian_dir):
    models = os.path.join(data_home, IDENTIFIER, "models")
    os.makedirs(models)
    shutil.copyfile(speech_model, os.path.join(models, "ggml-base.bin"))
    # Hard links where the file system allows: the full-size model is large.
    try:
        shutil.copytree(os.path.join(marian_dir, "opus-mt-en-zh"), os.path.join(models, "opus-mt-en-zh"),
                        copy_function=os.link)
    except OSError:
        shutil.rmtree(os.path.join(models, "opus-mt-en-zh"), ignore_errors=True)
        shutil.copytree(os.path.join(marian_dir, "opus-mt-en-zh"), os.path.join(models, "opus-mt-en-zh"))


def wait_listening(app, daemon, before):
    deadline = time.monotonic() + 30
    while daemon.recording_streams() <= before:
        if time.monotonic() > deadline:
            raise RuntimeError("the program never opened a capture stream")
        time.sleep(0.2)


def run_once(opts, speech_model, condition, speech):
    """One run; returns its figures as a dictionary of lists (milliseconds)."""
    tmp = tempfile.mkdtemp(prefix="velmira-live-")
    daemon = session = app = busy = speaker = listener = None
    loaded, spin = condition.startswith("loaded"), not condition.endswith("spin-off")
    try:
        daemon = PulseDaemon(os.path.join(tmp, "pulse"))
        session = shell_client.DesktopSession(tmp, compositor=True)
        home = os.path.join(tmp, "home")
        install_models(shell_client.user_env(home, "")["XDG_DATA_HOME"], speech_model, opts.marian_dir)
        before = daemon.recording_streams()
        env = {"PULSE_SERVER": daemon.server}
        if not spin:
            env["VAEL_ORT_SPIN"] = "0"
        app = shell_client.App(session, opts.exe, env=env, home=home)
        skip_guide(app)
        app.eval(RECORDER_JS)
        wait_listening(app, daemon, before)
        # Level events flow once the capture delivers (its first data can
        # come a couple of seconds after the stream is ready).
        app.wait_for("window.__live.levels >= 10", 30)
        listener = Listener(daemon)
        if loaded:
            busy = BusyLoops(max(1, (os.cpu_count() or 2) // 2))
            time.sleep(1)
        load_before = load_text()
        cpu_before = thread_cpu(app.proc.pid)
        played = opts.utterances + 1
        speaker = Speaker(daemon, speech, played, opts.pause)
        speaker.start()
        # Until every final has its translation and nothing has come for a
        # few seconds, within a generous deadline.
        deadline = time.monotonic() + 30 + played * (opts.pause + 3)
        last_count, quiet_since = None, time.monotonic()
        started, memory = time.monotonic(), []
        while time.monotonic() < deadline:
            counts = app.eval("return [window.__live.finals.filter((f) => f[2]).length,"
                              " window.__live.translations.length];")
            if counts != last_count:
                last_count, quiet_since = counts, time.monotonic()
            if opts.memory:
                memory.append((time.monotonic() - started, web_process_kb(app), counts[0]))
            if speaker.done.is_set() and (counts[0] >= played and counts[1] >= counts[0]
                                          or time.monotonic() - quiet_since > 20):
                break
            # Asked less often while memory is read: each question is a
            # script the web process compiles, which a live session has not.
            time.sleep(2 if opts.memory else 0.25)
        time.sleep(0.2)  # the last frame
        cpu_after = thread_cpu(app.proc.pid)
        load_after = load_text()
        live = app.eval("return window.__live;")
        if opts.log:
            with open(opts.log, "a") as f:
                f.write(app.stdout())
        listener.stop()
        return figures(listener.speech_ends(), speaker, live, app.stdout(), app.proc.pid, cpu_before, cpu_after) | {
            "load": f"{load_before} -> {load_after}", "memory": memory_figures(memory)}
    finally:
        # What was started, stopped in the reverse order.
        for part, stop in ((busy, "stop"), (speaker, "stop"), (listener, "stop"), (app, "close"),
                           (session, "close"), (daemon, "stop")):
            if part is not None:
                getattr(part, stop)()
        shutil.rmtree(tmp, ignore_errors=True)


def figures(ends, speaker, live, log, pid, cpu_before, cpu_after):
    """Pairs each final with text to the utterance whose speech ended last
    before it, at least 300 ms before (the segmenter waits 400 ms of silence
    after the last speech block), and each translation to its final by id.
    The first utterance also loads the translation model and is left out.
    `ends` are the wall-clock times at which the loopback delivered each
    utterance's end of speech."""
    out = {name: [] for name in ("final_event", "final_painted", "trans_event", "trans_after_final", "trans_painted")}
    finals = [f for f in live["finals"] if f[2]]
    out["empty_finals"] = len(live["finals"]) - len(finals)
    trans_by_id = {t[1]: t for t in live["translations"]}
    by_utterance, out["stray_finals"] = {}, 0
    for f in finals:
        k = max((i for i, e in enumerate(ends) if e * 1000 + 300 <= f[0]), default=None)
        if k is None or k in by_utterance:
            out["stray_finals"] += 1
        else:
            by_utterance[k] = f
    out["without_final"] = len([k for k in range(len(ends)) if k not in by_utterance])
    out["without_translation"] = len([f for f in by_utterance.values() if f[1] not in trans_by_id])
    for k, f in sorted(by_utterance.items()):
        if k == 0:
            continue
        end = ends[k] * 1000
        out["final_event"].append(f[0] - end)
        if f[3] is not None:
            out["final_painted"].append(f[3] - end)
        t = trans_by_id.get(f[1])
        if t is not None:
            out["trans_event"].append(t[0] - f[0])
            if t[3] is not None and f[3] is not None:
                out["trans_after_final"].append(t[3] - f[3])
                out["trans_painted"].append(t[3] - end)
    out["infer_ms"] = [int(m) for m in re.findall(r"\[asr\] infer (\d+)ms", log)[1:]]
    out["translate_ms"] = [int(m) for m in re.findall(r"\[translate\] id=\d+ \S+ same=\S+ (\d+)ms", log)[1:]]
    # Threads by name: whisper.cpp's workers carry the recogniser's name;
    # the translation jobs and ONNX Runtime's pool threads (started by the
    # job that loaded the model) the program's, as its main thread does.
    groups = {}
    for (tid, name), after in cpu_after.items():
        spent = after - cpu_before.get((tid, name), 0.0)
        if name == "velmira":
            name = "main thread" if tid == str(pid) else "velmira (translation, other jobs)"
        groups[name] = groups.get(name, 0.0) + spent
    out["cpu"] = groups
    out["utterances"] = len(ends)
    out["played"] = len(speaker.handed_over)
    out["skipped"] = speaker.skipped
    # How long the sound server took from the hand-over to the monitor.
    out["loopback"] = [1000 * (e - h) for h, e in zip(speaker.handed_over, ends)] if len(ends) == out["played"] else []
    return out


PAST_FINALS = 1500


def memory_figures(readings):
    """The web process's growth from its readings (seconds, KB, finals shown
    so far): the collector gives it a saw-tooth, so what counts is how each
    minute's lowest reading moves, from the second minute on (the first
    fills what every page needs once)."""
    lows = {}
    for t, kb, finals in readings:
        minute = int(t // 60)
        if minute >= 1 and (minute not in lows or kb < lows[minute][0]):
            lows[minute] = (kb, finals)
    if len(lows) < 3:
        return None
    minutes = sorted(lows)[:-1]  # the last minute may be a part of one
    first, last = lows[minutes[0]], lows[minutes[-1]]
    # Past the first 1,500 sentences the page keeps no more elements for
    # older ones, so what a sentence costs from there on is a figure apart.
    later = [m for m in minutes if lows[m][1] >= PAST_FINALS]

    def per_final(ms):
        return slope([(lows[m][1], lows[m][0]) for m in ms])

    return {"first": first, "last": last, "minutes": len(minutes), "per_final_kb": per_final(minutes),
            "per_hour_mb": slope([(m, lows[m][0]) for m in minutes]) * 60 / 1024,
            "past": (len(later), per_final(later)) if len(later) >= 3 else None}


def print_run(speech_name, condition, f):
    print(f"\n== speech {speech_name}, {condition}: {f['utterances']} utterances, the first left out"
          f" (load averages {f['load']})")
    print(f"  hand-over -> heard on the monitor   {summary(f['loopback'])}")
    print(f"  end of speech -> final event        {summary(f['final_event'])}")
    print(f"  end of speech -> final painted      {summary(f['final_painted'])}")
    print(f"  final event -> translation event    {summary(f['trans_event'])}")
    print(f"  final painted -> translation painted {summary(f['trans_after_final'])}")
    print(f"  end of speech -> translation painted {summary(f['trans_painted'])}")
    print(f"  recognition of a final (its log)    {summary(f['infer_ms'])}")
    print(f"  translation (its log)               {summary(f['translate_ms'])}")
    extra = []
    if f["played"] != f["utterances"]:
        extra.append(f"{f['played']} played but {f['utterances']} heard on the monitor")
    if f["skipped"]:
        extra.append(f"{f['skipped']} silent 10 ms blocks skipped to keep real time")
    for key, text in (("without_final", "utterances without a final"), ("stray_finals", "finals without an utterance"),
                      ("without_translation", "finals without a translation"), ("empty_finals", "empty finals")):
        if f[key]:
            extra.append(f"{f[key]} {text}")
    if extra:
        print("  " + ", ".join(extra))
    m = f.get("memory")
    if m:
        print(f"  web process memory: lowest {m['first'][0] / 1024:.1f} MB in the second minute"
              f" ({m['first'][1]} finals shown), {m['last'][0] / 1024:.1f} MB in the last whole one"
              f" ({m['last'][1]} finals): {m['per_final_kb']:.1f} KB a final, {m['per_hour_mb']:+.1f} MB an hour"
              f" (least squares over {m['minutes']} minutes' lowest readings)")
        if m["past"]:
            print(f"  past the first {PAST_FINALS:,} finals: {m['past'][1]:.1f} KB a final"
                  f" (least squares over {m['past'][0]} minutes' lowest readings)")
    n = max(1, f["utterances"])
    busiest = sorted(f["cpu"].items(), key=lambda kv: -kv[1])[:4]
    print("  processor time per utterance by thread: " +
          ", ".join(f"{name} {1000 * sec / n:.0f} ms" for name, sec in busiest))


def reap_orphans():
    """Waits for the session's processes that ended after their parents (the
    sound server's daemon makes this process their reaper)."""
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def main():
    # Stopped by a signal, each run still ends what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    fixtures = os.path.join(os.path.dirname(os.path.dirname(os.environ.get("VELMIRA_EXE", "") or ".")), "fixtures")
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe", default=os.environ.get("VELMIRA_EXE"))
    ap.add_argument("--utterances", type=int, default=20, help="timed utterances per run (one more is played first)")
    ap.add_argument("--pause", type=float, default=1.5, help="seconds of silence after each utterance (plus 0-0.25)")
    ap.add_argument("--runs", default="idle,loaded,loaded-spin-off,idle-spin-off")
    ap.add_argument("--speech", action="append", metavar="NAME=PATH",
                    help="speech fixtures (default: tiny and base, both energy-gated)")
    ap.add_argument("--log", help="append the program's output of every run to this file")
    ap.add_argument("--memory", action="store_true",
                    help="also the web process's memory over the run (give it hundreds of utterances)")
    ap.add_argument("--marian-dir", default=os.path.join(fixtures, "marian-full"),
                    help="a folder holding opus-mt-en-zh")
    opts = ap.parse_args()
    if not opts.exe:
        ap.error("VELMIRA_EXE (or --exe) must name the built program")
    speeches = opts.speech or [f"tiny={os.path.join(fixtures, 'whisper', 'whisper-hello-gated.bin')}",
                               f"base={os.path.join(fixtures, 'whisper', 'whisper-en-gated-base.bin')}"]
    tmp = tempfile.mkdtemp(prefix="velmira-live-voice-")
    try:
        speech = spoken_samples(SENTENCE, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{os.cpu_count()} cores; the sentence {SENTENCE!r} lasts {len(speech) / RATE:.2f} s;"
          f" translation model {opts.marian_dir}; load averages now {load_text()}")
    for entry in speeches:
        name, path = entry.split("=", 1)
        for condition in opts.runs.split(","):
            f = run_once(opts, path, condition, speech)
            reap_orphans()
            print_run(name, condition, f)
            sys.stdout.flush()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The main road with every real part.

A PulseAudio daemon of the test's own plays a sentence spoken by espeak-ng
into its default sink; the real program captures the sink's monitor, the
energy-gated Whisper fixture (the current speech model, in the folder where
the program downloads speech models) recognises "hello world", the en→zh
Marian fixture (in the translation-model folder) translates it, and the page
shows both in its two boxes while the day's transcript file gets both lines.
The page keeps its first-run choices: audio source "auto" (the virtual
microphone hears nothing), heard language "auto", target "zh-CN". Nothing
reaches a network: the model hosts point at a closed local port.

Run by ctest, which names the program (VELMIRA_EXE) and the build's fixture
folder (VELMIRA_FIXTURES).
"""
import argparse
import ctypes
import datetime
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import shell_client  # noqa: E402
from page_helpers import skip_guide  # noqa: E402

IDENTIFIER = "com.vornik.velmira"
SPEAKERS = "velmira_speakers"        # default sink: its monitor is the loopback
MIC_FEED = "velmira_mic_feed"        # what the virtual microphone hears (nothing)
MICROPHONE = "velmira_mic"           # default source
SENTENCE = "hello world"             # the fixture's text, and what is spoken
TRANSLATION = "你好世界"               # the en→zh fixture's translation of it
TARGET = "zho_Hans"                  # what the page's default target, zh-CN, is stored as
PR_SET_CHILD_SUBREAPER = 36


class PulseDaemon:
    """A PulseAudio daemon in user mode with its folders in `folder`.

    Its default sink is a null sink (the loopback is its monitor); a second
    null sink behind a remapped source is the default source, a microphone
    that hears silence, so that "auto" has both sides as on a desktop.
    """

    def __init__(self, folder):
        # The daemon forks away from its starter; as our orphan it comes back
        # to us, so that it can be reaped once it has been stopped.
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self.folder = folder
        for sub in ("runtime", "state", "home"):
            os.makedirs(os.path.join(folder, sub), mode=0o700, exist_ok=True)
        sock = os.path.join(folder, "native")
        script = os.path.join(folder, "daemon.pa")
        with open(script, "w") as f:
            f.write(f"load-module module-native-protocol-unix auth-anonymous=1 socket={sock}\n"
                    f"load-module module-null-sink sink_name={SPEAKERS}"
                    f" sink_properties=device.description=Velmira-Speakers\n"
                    f"set-default-sink {SPEAKERS}\n"
                    f"load-module module-null-sink sink_name={MIC_FEED}\n"
                    f"load-module module-remap-source source_name={MICROPHONE} master={MIC_FEED}.monitor"
                    f" source_properties=device.description=Velmira-Microphone\n"
                    f"set-default-source {MICROPHONE}\n")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("PULSE_") and k not in ("DISPLAY", "HOME")}
        env.update(PULSE_RUNTIME_PATH=os.path.join(folder, "runtime"),
                   PULSE_STATE_PATH=os.path.join(folder, "state"),
                   HOME=os.path.join(folder, "home"))
        subprocess.run(["pulseaudio", "-n", "-F", script, "--daemonize=yes", "--exit-idle-time=-1",
                        "--disallow-exit=yes", "--realtime=no", "--high-priority=no"],
                       env=env, check=True, stdout=subprocess.DEVNULL, timeout=30)
        with open(os.path.join(folder, "runtime", "pid")) as f:
            self.pid = int(f.read().split()[0])
        self.server = "unix:" + sock
        for _ in range(50):
            if self.pactl("info").returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("the sound server does not answer")

    def client_env(self):
        env = dict(os.environ, PULSE_SERVER=self.server)
        env.pop("DISPLAY", None)
        return env

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.client_env(), capture_output=True, text=True, timeout=10)

    def recording_streams(self):
        """How many record streams are connected (the program's capture)."""
        out = self.pactl("list", "short", "source-outputs").stdout
        return len([line for line in out.splitlines() if line.strip()])

    def play(self, sink, wav):
        subprocess.run(["paplay", f"--device={sink}", wav], env=self.client_env(), check=True, timeout=30)

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
            os.waitpid(self.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


def speak(text, folder):
    """`text` spoken by espeak-ng, with a second of silence after it so that
    the segmenter ends the utterance."""
    voice = os.path.join(folder, "voice.wav")
    padded = os.path.join(folder, "sentence.wav")
    subprocess.run(["espeak-ng", "-w", voice, text], check=True, timeout=30)
    subprocess.run(["sox", voice, padded, "pad", "0.2", "1.0"], check=True, timeout=30)
    return padded


def transcript_lines(data_home):
    folder = os.path.join(data_home, IDENTIFIER, "transcripts")
    name = f"transcript-{datetime.date.today():%Y-%m-%d}.txt"
    try:
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


# The finished sentences of a box, in order (the live line of a preview left
# out), or null for a missing box.
SENTENCES_JS = """((id) => {
  const box = document.getElementById(id);
  if (!box) return null;
  return [...box.querySelectorAll('.sub-sentence:not(.interim-stream)')].map((e) => e.textContent);
})"""


def box_sentences(app):
    return app.eval(f"return [{SENTENCES_JS}('orig-stream-text'), {SENTENCES_JS}('trans-stream-text')];")


def wait_shown(app, box, text, timeout):
    try:
        app.wait_for(f"({SENTENCES_JS}({box!r}) || []).includes({text!r})", timeout)
        return True
    except TimeoutError:
        return False


def check(condition, message, failures):
    if not condition:
        failures.append(message)
        print("FAIL:", message)


def run(args, tmp, failures):
    daemon = PulseDaemon(os.path.join(tmp, "pulse"))
    session = app = None
    try:
        sentence_wav = speak(SENTENCE, tmp)
        session = shell_client.DesktopSession(tmp, compositor=True)
        # Where the program itself downloads models: the user's roaming
        # application-data folder, $XDG_DATA_HOME/<identifier>/models.
        home = os.path.join(tmp, "home")
        data_home = shell_client.user_env(home, "")["XDG_DATA_HOME"]
        models = os.path.join(data_home, IDENTIFIER, "models")
        os.makedirs(models)
        shutil.copyfile(args.whisper_model, os.path.join(models, "ggml-base.bin"))
        shutil.copytree(os.path.join(args.marian_dir, "opus-mt-en-zh"), os.path.join(models, "opus-mt-en-zh"))
        listening_before = daemon.recording_streams()
        # The client keeps the model hosts on a closed local port, so any
        # missing model fails fast instead of reaching a network.
        app = shell_client.App(session, args.exe, env={"PULSE_SERVER": daemon.server}, home=home)
        # A first run shows the guide over the bar; skip it as a user would.
        try:
            skip_guide(app)
        except AssertionError as e:
            check(False, f"skipping the first-run guide: {e}", failures)

        # Count the level events the capture sends: once they flow, the
        # program hears what is played (a stream's first data can come a
        # couple of seconds after it is ready).
        app.eval("""window.__roadLevels = 0;
            await window.__VELMIRA__.event.listen('mic-volume', () => { window.__roadLevels += 1; });
            return true;""")
        deadline = time.monotonic() + 60
        while daemon.recording_streams() <= listening_before and time.monotonic() < deadline:
            time.sleep(0.2)
        check(daemon.recording_streams() > listening_before, "the program never opened a capture stream", failures)
        try:
            app.wait_for("window.__roadLevels >= 10", 60)
        except TimeoutError:
            check(False, "no level events: the capture delivers nothing", failures)

        # Said once: a sentence played while the program listens must not be
        # lost. Recognition runs at a low priority, so on a busy machine it
        # gets what the others leave: the whole suite beside busy loops has
        # held a sentence back for over 50 s.
        started = time.monotonic()
        daemon.play(SPEAKERS, sentence_wav)
        heard = wait_shown(app, "orig-stream-text", SENTENCE, 240)
        if heard:
            print(f"a finished sentence {time.monotonic() - started:.1f} s after it was said")
        check(heard, f"the heard-text box never showed the sentence {SENTENCE!r}", failures)
        wait_shown(app, "trans-stream-text", TRANSLATION, 120)
        orig, trans = box_sentences(app)
        print("heard-text box:", orig)
        print("translation box:", trans)
        # One sentence said, one sentence shown, its translation beside it.
        check(orig == [SENTENCE], f"the heard-text box should hold just {SENTENCE!r}", failures)
        check(trans == [TRANSLATION], f"the translation box should hold just {TRANSLATION!r}", failures)

        # The day's transcript: the sentence and its translation, one id.
        stamp = r"\[\d\d:\d\d:\d\d\] "
        expected = [re.compile(stamp + r"#(\d+) \(en\) " + re.escape(SENTENCE)),
                    re.compile(stamp + r"#(\d+) \u2192 \(" + re.escape(TARGET) + r"\) " + re.escape(TRANSLATION))]
        deadline = time.monotonic() + 60
        while True:
            lines = transcript_lines(data_home)
            if len(lines) >= 2 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        print("transcript:", *lines, sep="\n  ")
        matches = [p.fullmatch(line) for p, line in zip(expected, lines)]
        check(len(lines) == 2 and all(matches) and matches[0].group(1) == matches[1].group(1),
              "the transcript should hold the sentence's line and then its translation's, under one id", failures)
    finally:
        if app is not None:
            try:
                print("screenshot:", app.screenshot(name="main_road.png"))
                if failures:
                    print("the program's output:\n" + app.stdout()[-4000:])
            finally:
                app.close()
        if session is not None:
            session.close()
        daemon.stop()


def main():
    fixtures = os.environ.get("VELMIRA_FIXTURES", "")
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--exe", default=os.environ.get("VELMIRA_EXE"))
    ap.add_argument("--whisper-model", default=os.path.join(fixtures, "whisper", "whisper-hello-gated.bin"),
                    help="the energy-gated fixture that says SENTENCE")
    ap.add_argument("--marian-dir", default=os.path.join(fixtures, "marian"),
                    help="the folder of the generated Marian fixtures")
    args = ap.parse_args()
    # Short: the sound server's socket path must fit a Unix socket address.
    tmp = tempfile.mkdtemp(prefix="velmira-road-")
    failures = []
    try:
        run(args, tmp, failures)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

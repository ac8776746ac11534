#!/usr/bin/python3
"""Runs one end-to-end test with a temporary folder of its own and removes
everything it made there when it ends, however it ends.

    own_tmp_run.py [--timeout SECONDS] [--keep DIR] -- COMMAND...

The test's TMPDIR is a fresh folder under the system temporary folder, so
every folder it makes (its desktop session, its users' homes, the web view's
cache) lands inside; processes the test left running (an X server, a sound
server) are ended. DIR, the test's own (default: the script's name under
$VELMIRA_ARTIFACTS, else under ./artifacts), is emptied first and receives
the test's screenshots (VELMIRA_ARTIFACTS names it for the test); when the
test fails or runs past its time, its logs go there too before the folder
goes, and the place is printed.

Standard library only (Debian's /usr/bin/python3)."""

import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# What a failure needs to be understood: the sessions' and the program's
# logs and outputs, and pictures; the rest (homes, models, caches) goes.
KEPT_SUFFIXES = (".log", ".out", ".err", ".txt", ".png")
KEPT_MAX_BYTES = 8 * 1024 * 1024
LOGS = "logs"
PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Processes the test leaves behind are handed to this one, not to init,
    so that they can be found and ended."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def end_leftovers():
    """Ends every process still below this one: a test's servers run in
    sessions of their own, out of reach of a signal to its group."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        left = children_of(os.getpid())
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                while os.waitpid(-1, os.WNOHANG)[0] > 0:
                    pass
            except ChildProcessError:
                return
            if not children_of(os.getpid()):
                return
            time.sleep(0.05)


def keep_logs(root, keep):
    """Copies the logs and pictures under `root` into keep/logs, by their
    paths there; returns how many."""
    kept = 0
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            if not name.endswith(KEPT_SUFFIXES) or not os.path.isfile(path) or os.path.islink(path):
                continue
            try:
                if os.path.getsize(path) > KEPT_MAX_BYTES:
                    continue
                target = os.path.join(keep, LOGS, os.path.relpath(path, root))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(path, target)
                kept += 1
            except OSError:
                pass
    return kept


def remove(root):
    # A file may still appear while a process that was ended lets go.
    for _ in range(5):
        shutil.rmtree(root, ignore_errors=True)
        if not os.path.exists(root):
            return
        time.sleep(0.2)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    timeout = os.environ.get("VELMIRA_E2E_TIMEOUT")
    ap.add_argument("--timeout", type=float, default=float(timeout) if timeout else None,
                    help="end the test after this many seconds (default: $VELMIRA_E2E_TIMEOUT, else no end)")
    ap.add_argument("--keep", help="the test's own folder for its screenshots and a failure's logs")
    ap.add_argument("command", nargs="+")
    args = ap.parse_args()
    keep = args.keep or os.path.join(os.environ.get("VELMIRA_ARTIFACTS") or os.path.join(os.getcwd(), "artifacts"),
                                     os.path.splitext(os.path.basename(args.command[-1]))[0])
    shutil.rmtree(keep, ignore_errors=True)
    os.makedirs(keep, exist_ok=True)

    become_subreaper()
    root = tempfile.mkdtemp(prefix="ve2e-")
    env = dict(os.environ, TMPDIR=root, VELMIRA_ARTIFACTS=keep)
    child = subprocess.Popen(args.command, env=env, start_new_session=True)

    def stop(signum, _frame):
        try:
            os.killpg(child.pid, signum)
        except ProcessLookupError:
            pass

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    timed_out = False
    try:
        child.wait(timeout=args.timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        print(f"the test ran past {args.timeout:.0f} s and was ended", flush=True)
        stop(signal.SIGTERM, None)
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            stop(signal.SIGKILL, None)
            child.wait()
    end_leftovers()
    code = child.returncode if not timed_out else 1
    if code != 0:
        kept = keep_logs(root, keep)
        print(f"this failure's screenshots and {kept} log(s): {keep}", flush=True)
    remove(root)
    if os.path.exists(root):
        print(f"could not remove {root}", flush=True)
        code = code or 1
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())

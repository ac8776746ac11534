#!/usr/bin/python3
"""Tests leave nothing in the system temporary folder: real end-to-end tests
run through own_tmp_run.py, a failing one and one that crashes with its
program running, and the C++ tests that make temporary folders (sound
servers, HTTPS certificates, log folders, ONNX Runtime's session files),
each with a temporary folder that is empty before and must be empty after. A failure keeps its screenshot and
logs in the place the run names, and nothing else."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "own_tmp_run.py")
PYTHON = sys.executable
# Two tests that make their folders in both ways the suite does: with
# tempfile's own folders, and with the page helpers' (a web view's cache).
PASSING = ["shell_control_socket_test.py", "page_header_test.py"]
FAILING = os.path.join(HERE, "fails_with_screenshot.py")


def left_in(folder):
    found = []
    for root, dirs, files in os.walk(folder):
        found.extend(os.path.relpath(os.path.join(root, n), folder) for n in dirs + files)
    return sorted(found)


def running(pid):
    """Whether pid is a live process (a zombie is no longer running)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class OwnTemporaryFolder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="t-")
        self.keep = tempfile.mkdtemp(prefix="k-")

    def run_with(self, command, timeout=None):
        """Runs `command` (argv) with TMPDIR naming the empty folder; returns
        (exit code, output)."""
        env = dict(os.environ, TMPDIR=self.tmp)
        env.pop("VELMIRA_E2E_TIMEOUT", None)
        r = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=timeout)
        return r.returncode, r.stdout

    def run_e2e(self, script, *args):
        return self.run_with([PYTHON, RUNNER, "--timeout", "400", "--keep", self.keep, "--", PYTHON, script,
                              *args], timeout=500)

    def assert_nothing_left(self, output):
        self.assertEqual(left_in(self.tmp), [], "left in the temporary folder; the run said:\n" + output[-3000:])

    def test_passing_tests_leave_nothing(self):
        for script in PASSING:
            with self.subTest(script=script):
                code, output = self.run_e2e(os.path.join(HERE, script))
                self.assertEqual(code, 0, output[-3000:])
                self.assert_nothing_left(output)
                self.assertFalse(os.path.exists(os.path.join(self.keep, "logs")), "a passing test keeps no logs")

    def assert_kept_for_failure(self, output):
        self.assertIn(self.keep, output, "the run names where the failure's files are")
        kept = left_in(self.keep)
        self.assertIn("fails-with-screenshot.png", kept)
        logs = [k for k in kept if k.startswith("logs" + os.sep)]
        for name in ("xvfb.log", "app1.err"):
            self.assertTrue(any(k.endswith(os.sep + name) for k in logs), f"{name} kept: {kept}")
        # Only logs and pictures: no home folder, no web view cache.
        files = [k for k in kept if os.path.isfile(os.path.join(self.keep, k))]
        self.assertEqual([k for k in files if not k.endswith((".log", ".out", ".err", ".txt", ".png"))], [])
        self.assertFalse(any(".cache" in k.split(os.sep) for k in kept), kept)

    def test_a_failing_test_keeps_its_screenshot_and_logs_and_nothing_else(self):
        code, output = self.run_e2e(FAILING)
        self.assertNotEqual(code, 0, output[-3000:])
        self.assertIn("failing on purpose", output)
        self.assert_nothing_left(output)
        self.assert_kept_for_failure(output)

    def test_a_test_that_crashes_has_its_program_and_servers_ended(self):
        code, output = self.run_e2e(FAILING, "--abandon")
        self.assertNotEqual(code, 0, output[-3000:])
        pids = [int(line.split()[-1]) for line in output.splitlines() if line.startswith(("program pid", "x server pid"))]
        self.assertEqual(len(pids), 2, output[-3000:])
        deadline = time.monotonic() + 30
        while any(running(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual([p for p in pids if running(p)], [], "the crashed test's program and X server are ended")
        self.assert_nothing_left(output)
        self.assert_kept_for_failure(output)

    def test_cpp_tests_leave_nothing(self):
        binaries = [b for b in os.environ.get("VELMIRA_TMP_USING_TESTS", "").split(os.pathsep) if b]
        if not binaries:
            self.skipTest("no C++ test executables named (VELMIRA_TMP_USING_TESTS)")
        for binary in binaries:
            with self.subTest(test=os.path.basename(binary)):
                code, output = self.run_with([binary], timeout=600)
                self.assertEqual(code, 0, output[-3000:])
                self.assert_nothing_left(output)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
        shutil.rmtree(self.keep, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)

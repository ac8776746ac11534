#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test:
#   1. the release build: unit, integration and end-to-end tests;
#   2. ASan+UBSan over the unit and integration tests;
#   3. ThreadSanitizer over the tests labelled "concurrency";
#   4. the fuzz targets for a bounded time.
# The sanitizer stages build only the tests they run. Exits non-zero on the
# first failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"

jobs="$(nproc)"
build="${VELMIRA_BUILD_ROOT:-$root/build}"

configure_and_build() {  # dir, targets (or "all"), extra cmake args...
  local dir="$1" targets="$2"; shift 2
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  # shellcheck disable=SC2086  # the targets are a word list
  cmake --build "$dir" -j "$jobs" --target $targets
}

echo "== release build"
configure_and_build "$build/release" all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMIRA_BENCH=ON
# Most of these tests wait on processes and timers rather than compute, and
# each waits for what it checks, so twice the cores keeps them all busy.
ctest --test-dir "$build/release" -j "$((2 * jobs))" --output-on-failure

# The sanitizer builds use clang: it compiles this code base with
# instrumentation in about two thirds of g++'s time, and the release stage
# already covers g++.
clang_args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

echo "== address and undefined-behaviour sanitizers"
configure_and_build "$build/asan" "tests_unit tests_integration" -DCMAKE_BUILD_TYPE=Debug -DVELMIRA_SANITIZE=address "${clang_args[@]}"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:suppressions=$root/scripts/asan.supp" \
LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir "$build/asan" -j "$jobs" -L 'unit|integration' --output-on-failure

echo "== thread sanitizer"
configure_and_build "$build/tsan" tests_concurrency -DCMAKE_BUILD_TYPE=Debug -DVELMIRA_SANITIZE=thread "${clang_args[@]}"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" \
  ctest --test-dir "$build/tsan" -j "$jobs" -L concurrency --output-on-failure

if [ -x "$root/scripts/run-fuzz.sh" ]; then
  echo "== fuzzing"
  "$root/scripts/run-fuzz.sh"
fi

echo "== all tests passed"

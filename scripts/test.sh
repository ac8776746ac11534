#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test:
#   1. the release build: unit, integration and end-to-end tests;
#   2. ASan+UBSan over the unit and integration tests;
#   3. ThreadSanitizer over the tests labelled "concurrency";
#   4. the fuzz targets for a bounded time.
# Exits non-zero on the first failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"

jobs="$(nproc)"
build="${VELMIRA_BUILD_ROOT:-$root/build}"

configure_and_build() {  # dir, extra cmake args...
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== release build"
configure_and_build "$build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMIRA_BENCH=ON
ctest --test-dir "$build/release" -j "$jobs" --output-on-failure

echo "== address and undefined-behaviour sanitizers"
configure_and_build "$build/asan" -DCMAKE_BUILD_TYPE=Debug -DVELMIRA_SANITIZE=address
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:suppressions=$root/scripts/asan.supp" \
LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir "$build/asan" -j "$jobs" -L 'unit|integration' --output-on-failure

echo "== thread sanitizer"
configure_and_build "$build/tsan" -DCMAKE_BUILD_TYPE=Debug -DVELMIRA_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" \
  ctest --test-dir "$build/tsan" -j "$jobs" -L concurrency --output-on-failure

if [ -x "$root/scripts/run-fuzz.sh" ]; then
  echo "== fuzzing"
  "$root/scripts/run-fuzz.sh"
fi

echo "== all tests passed"

#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   scripts/run-fuzz.sh [BUILD_DIR] [SECONDS_PER_TARGET]
# Defaults: build-fuzz inside the checkout, 60 seconds. Exits non-zero when a
# target finds a crash (the reproducer is left in BUILD_DIR/fuzz-artifacts).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-fuzz"}
seconds=${2:-60}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELMIRA_FUZZ=ON -DVELMIRA_SANITIZE=address >/dev/null
cmake --build "$build" --target tokenizer_load_fuzzer tokenizer_encode_fuzzer
fixtures="$build/tests/tokenizer/fixtures"
mkdir -p "$build/fuzz-artifacts"
for target in tokenizer_load_fuzzer tokenizer_encode_fuzzer; do
  corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus"
  # Whole tokenizer files seed the loader; short texts suit the encoder.
  if [ "$target" = tokenizer_load_fuzzer ]; then
    seeds="$fixtures"
    max_len=65536
  else
    seeds="$root/tests/tokenizer/data"
    max_len=4096
  fi
  echo "== $target for ${seconds}s"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$target-" "$corpus" "$seeds"
done
echo "fuzzing finished without a crash"

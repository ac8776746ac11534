#!/usr/bin/env bash
# Checks that includes run one way: a file under src/ may include only its own
# layer or the ones below it. Prints every include that runs upwards; exits 1
# when there is one.
#   platform <- core <- tokenizer, models, translate, audio <- commands <- shell <- main
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../src" && pwd)"
cd "$src"
grep -rHE '^[[:space:]]*#[[:space:]]*include "[a-z_]+/' . | awk '
  function rank(layer) {
    if (layer == "platform") return 0
    if (layer == "core") return 1
    if (layer ~ /^(tokenizer|models|translate|audio)$/) return 2
    if (layer == "commands") return 3
    if (layer == "shell") return 4
    return 5
  }
  {
    file = substr($0, 1, index($0, ":") - 1); sub(/^\.\//, "", file)
    from = (file ~ /\//) ? substr(file, 1, index(file, "/") - 1) : "main"
    line = substr($0, index($0, ":") + 1)
    match(line, /"[a-z_]+\//); to = substr(line, RSTART + 1, RLENGTH - 2)
    if (rank(from) < rank(to)) { print "upward include: " file ": " line; bad = 1 }
  }
  END { if (bad) exit 1; print "includes run one way" }'

#!/usr/bin/env bash
# Installs what is needed, builds the application and starts it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
build="${VELMIRA_BUILD_ROOT:-$root/build}/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
app="$build/src/velmira"
if [ ! -x "$app" ]; then
  echo "The desktop window is not part of this build yet: the back end builds and is tested," >&2
  echo "but there is no application to start. See README.md." >&2
  exit 1
fi
exec "$app" "$@"

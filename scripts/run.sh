#!/usr/bin/env bash
# Installs what is needed, builds the application and starts it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
build="${VELMIRA_BUILD_ROOT:-$root/build}/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmira
# Checked after the set-up, which also installs the virtual X server named here.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: run this in a desktop session, or under a virtual X server with: xvfb-run -a scripts/run.sh" >&2
  exit 1
fi
exec "$build/src/velmira" "$@"

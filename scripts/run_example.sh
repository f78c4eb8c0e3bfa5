#!/usr/bin/env bash
# Installs what is missing, builds Tidewell, makes a fresh example volume and opens Tidewell on it
# as drive C:. With a display the job window lists C:; without one an Optimize of C: runs in the
# console, printing the map before and after the pass and the statistics.
#
#   scripts/run_example.sh [--console] [extra job options, e.g. /dbg]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install_deps.sh
build=${BUILD_DIR:-$top/build/example}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWELL_BENCH=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-2}" --target tidewell
image=$build/example-volume.img
scripts/make_example_volume.sh "$image"

console=0
if [ "${1:-}" = "--console" ]; then
  console=1
  shift
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then console=1; fi

if ((console)); then
  exec "$build/app/tidewell" --console --volume "C:=$image" /drv C: /o "$@"
fi
exec "$build/app/tidewell" --volume "C:=$image" "$@"

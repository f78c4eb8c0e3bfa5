#!/usr/bin/env bash
# Installs what is missing, builds Tidewell, makes a fresh example volume and opens Tidewell on it
# as drive C:. With a display the job window lists C:; without one an Optimize of C: runs in the
# console, printing the map before and after the pass and the statistics.
#
#   scripts/run_example.sh [--console] [extra job options, e.g. /dbg]
#
# It installs only what the Linux program needs (scripts/install_deps.sh --example).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install_deps.sh --example
build=${BUILD_DIR:-$top/build/example}
# The build's own output goes to a log, so the first screen is the program's; a failing build shows
# the end of it.
mkdir -p "$build"
buildlog=$build/build.log
echo "building Tidewell in $build (log: $buildlog) ..."
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWELL_BENCH=OFF &&
       cmake --build "$build" -j"${JOBS:-$(nproc)}" --target tidewell; } >"$buildlog" 2>&1; then
  tail -n 40 "$buildlog" >&2
  echo "the build failed; the whole log is $buildlog" >&2
  exit 1
fi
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

#!/usr/bin/env bash
# The whole test suite: a normal build with every test, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short fuzzing run of the FAT reader.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install_deps.sh
jobs=${JOBS:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
# The tests that attach loop devices (and detach them again) run wherever they can: as root with a
# free loop device. TIDEWELL_LOOP_TESTS= (empty) keeps them off.
if [ -z "${TIDEWELL_LOOP_TESTS+set}" ]; then
  if [ "$(id -u)" = 0 ] && losetup -f >/dev/null 2>&1; then export TIDEWELL_LOOP_TESTS=1; fi
elif [ -z "$TIDEWELL_LOOP_TESTS" ]; then
  unset TIDEWELL_LOOP_TESTS
fi
if [ -n "${TIDEWELL_LOOP_TESTS:-}" ]; then echo "== loop-device tests on"; else echo "== loop-device tests off (not root, or no free loop device)"; fi

echo "== build and test"
cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/ci -j"$jobs"
ctest --test-dir build/ci -j"$jobs" --output-on-failure --timeout 600

echo "== the Windows build: its tests under Wine, tidewell.exe end to end on FAT images"
JOBS="$jobs" scripts/test_windows.sh

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTIDEWELL_SANITIZE=ON -DTIDEWELL_QT=OFF \
      -DTIDEWELL_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j"$jobs" --output-on-failure --timeout 900

if [ -x fuzz/run_fat_fuzz.sh ]; then
  echo "== fuzzing the FAT reader"
  fuzz/run_fat_fuzz.sh "${FUZZ_SECONDS:-60}"
fi
echo "== all tests passed"

#!/usr/bin/env bash
# The Windows stage of the tests: the core's test programs cross-built with MinGW-w64 and run under
# Wine in a private prefix, the real calls Wine implements tested against Wine, and tidewell.exe run
# end to end on FAT12/16/32 images made on the Linux side (mkfs.fat and mtools are Linux programs):
# the Linux end-to-end test drives "wine tidewell.exe" through a wrapper and checks every image with
# fsck.fat -n and mtools. Skipped, with a message, only when the cross tools cannot be had.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${JOBS:-$(nproc)}
build=${WIN_BUILD_DIR:-build/win64}
linux_build=${LINUX_BUILD_DIR:-build/ci}

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null; then
  echo "== Windows stage skipped: MinGW-w64 or Wine is missing (scripts/install_deps.sh installs them)"
  exit 0
fi

tests=(platform_tests journal_tests engine_tests analysis_tests runs_tests frontend_tests win32_tests)
scripts/build_windows.sh tidewell tidewell_console "${tests[@]}" win32ui_tests

export WINEPREFIX="$top/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi

# A drive letter of the prefix backed by a FAT image, for the raw reads of a real drive.
work=$(mktemp -d)
trap 'rm -rf "$work"; rm -f "$WINEPREFIX/dosdevices/t:" "$WINEPREFIX/dosdevices/t::"' EXIT
mkfs.fat -C -F 16 -n WINEDRIVE "$work/drive.img" 16384 >/dev/null
mkdir -p "$work/drive"
ln -sfn "$work/drive" "$WINEPREFIX/dosdevices/t:"
ln -sfn "$work/drive.img" "$WINEPREFIX/dosdevices/t::"
export TIDEWELL_WINE_IMAGE_DRIVE=T TIDEWELL_SOURCE_DIR="$top"

echo "== the test programs under Wine"
failed=()
for t in "${tests[@]}"; do
  exe="$build/tests/$t.exe"
  [ -f "$exe" ] || continue
  # The tray needs a window system: the whole run goes under Xvfb when it is there.
  runner=(wine)
  command -v xvfb-run >/dev/null && runner=(xvfb-run -a wine)
  if "${runner[@]}" "$exe" --gtest_brief=1 >"$work/$t.log" 2>&1; then
    echo "$t: $(grep -Eo '[0-9]+ tests? from [0-9]+ test suites? ran' "$work/$t.log" | tail -1), passed"
  else
    cat "$work/$t.log"
    failed+=("$t")
  fi
done
((${#failed[@]} == 0)) || { echo "failed under Wine: ${failed[*]}" >&2; exit 1; }

echo "== the native windows under Wine, in a virtual desktop of their own (pictures in $build/screenshots)"
WINEPREFIX="$top/$build/wineprefix-gui" scripts/wine_gui_test.sh --gtest_brief=1

echo "== tidewell.exe end to end on fresh FAT images"
cat >"$work/tidewell-wine" <<WRAP
#!/bin/sh
exec wine "$top/$build/app/tidewell.com" "\$@"
WRAP
chmod +x "$work/tidewell-wine"
if [ ! -x "$linux_build/tests/e2e_tests" ]; then
  cmake --build "$linux_build" -j"$jobs" --target e2e_tests
fi
(cd "$linux_build" && TIDEWELL_E2E_PROGRAM="$work/tidewell-wine" \
  tests/e2e_tests --gtest_brief=1 --gtest_filter='Images/ConsoleJob.*:ConsoleJobErrors.*')
# --- the real volume path, end to end --------------------------------------------------------------
# Wine answers none of the volume calls a pass makes (bitmap, retrieval pointers past one extent,
# move, NTFS volume data, streams, S.M.A.R.T., disk checker), so tidewell_sim.exe runs the console
# job through platform/win32 over a call table that answers them from the images, as Windows does.
echo "== whole passes through the Win32 personality on FAT images beneath its call table"
scripts/build_windows.sh tidewell_sim >/dev/null
cat >"$work/tidewell-sim" <<WRAP
#!/bin/sh
exec wine "$top/$build/tests/tidewell_sim.exe" "\$@"
WRAP
chmod +x "$work/tidewell-sim"
if [ ! -x "$linux_build/tests/win32_tests" ]; then
  cmake --build "$linux_build" -j"$jobs" --target win32_tests
fi
(cd "$linux_build" && TIDEWELL_E2E_PROGRAM="$work/tidewell-sim" tests/e2e_tests --gtest_brief=1 \
  --gtest_filter='Images/ConsoleJob.*:Fat/Report.*:FatDamage.*:VssSafeMode.*:ExampleVolume.*')
(cd "$linux_build" && TIDEWELL_SIM_PROGRAM="$work/tidewell-sim" tests/win32_tests --gtest_brief=1 \
  --gtest_filter='SimulatedPasses.*')
echo "== Windows stage passed"

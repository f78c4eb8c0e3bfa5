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
# A FAT image with a few files for the crash sweep over the Windows block device.
mkfs.fat -C -F 16 -n CRASH "$work/crash.img" 16384 >/dev/null
for i in 1 2 3 4 5; do
  seq -f "crash sweep file $i line %g" $((i * 700)) >"$work/file$i.txt"
  MTOOLS_SKIP_CHECK=1 mcopy -i "$work/crash.img" "$work/file$i.txt" "::/FILE$i.TXT"
done
export TIDEWELL_CRASH_IMAGE="$work/crash.img"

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
# The volume the crash sweep recovered last, judged by the independent checker.
if [ -f "$work/crash.img.recovered" ]; then
  fsck.fat -n "$work/crash.img.recovered" >"$work/crash-fsck.log" 2>&1 ||
    { cat "$work/crash-fsck.log"; echo "the crash sweep under Wine left a volume fsck.fat -n does not pass" >&2; exit 1; }
  echo "crash sweep under Wine: the recovered volume passes fsck.fat -n"
else
  echo "crash sweep under Wine did not run (no recovered volume)" >&2
  exit 1
fi

echo "== the native windows under Wine, in a virtual desktop of their own (pictures in $build/screenshots)"
# Among them: the drive list opened, the legend's swatches, and tidewell.exe started as Explorer
# starts it, which must hold no console.
WINEPREFIX="$top/$build/wineprefix-gui" scripts/wine_gui_test.sh --gtest_brief=1

echo "== tidewell.exe and tidewell.com as built"
# The windowed program is built for the GUI subsystem (2), its console companion for the console (3).
for pair in tidewell.exe:2 tidewell.com:3; do
  subsystem=$(x86_64-w64-mingw32-objdump -p "$build/app/${pair%%:*}" | sed -n 's/^Subsystem\s*0*\([0-9a-f]*\).*/\1/p')
  [ "$subsystem" = "${pair##*:}" ] || { echo "${pair%%:*} has subsystem $subsystem" >&2; exit 1; }
done
# The manifest asks for the administrator and names the Windows versions it knows.
for want in 'level="requireAdministrator"' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'; do
  grep -qaF "$want" "$build/app/tidewell.exe" || { echo "the manifest lacks $want" >&2; exit 1; }
done

# A prompt's view of the console program: its line ends as Unix tools read them. A write past a
# file-size limit fails with its own error instead of ending the process (the signal is ignored,
# as the Linux program ignores it itself).
cat >"$work/tidewell-wine" <<WRAP
#!/bin/bash
trap '' XFSZ
set -o pipefail
wine "$top/$build/app/tidewell.com" "\$@" 2> >(tr -d '\r' >&2) | tr -d '\r'
WRAP
chmod +x "$work/tidewell-wine"

echo "== exit statuses and the report of tidewell.com"
expect_status() {  # WANT NAME ARGS...: runs the program, checks its status (and keeps its output)
  local want=$1 name=$2
  shift 2
  local got=0
  "${runner[@]}" "$@" >"$work/out.txt" 2>&1 || got=$?
  if [ "$got" != "$want" ]; then
    cat "$work/out.txt"
    echo "$name: exit status $got, not $want" >&2
    exit 1
  fi
  echo "$name: $got"
}
fresh() {  # IMAGE: a FAT16 image with a fragmented file (small files with gaps between, then one across them)
  rm -f "$1"
  mkfs.fat -C -F 16 -n STATUS "$1" 16384 >/dev/null
  for i in 1 2 3 4 5 6; do head -c 6000 /dev/urandom >"$work/f$i.bin"; mcopy -i "$1" "$work/f$i.bin" ::/; done
  for i in 2 4; do mdel -i "$1" "::/f$i.bin"; done
  head -c 20000 /dev/urandom >"$work/big.bin"
  mcopy -i "$1" "$work/big.bin" ::/
}
runner=("$work/tidewell-wine")
img=$work/status.img
fresh "$img"
expect_status 10 "--report, a fragmented file" --report --volume "C:=$img"
expect_status 10 "--report=json, a fragmented file" --report=json --volume "C:=$img"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["files_over_limit"] >= 1' "$work/out.txt"
expect_status 0 "--report --max-fragments 99" --report --max-fragments 99 --volume "C:=$img"
expect_status 8 "/dir of a folder that is not there" --console --volume "C:=$img" /dir 'C:\nothing here' /d
expect_status 0 "a Defrag" --console --volume "C:=$img" /drv C: /d
expect_status 0 "--report after the Defrag" --report --volume "C:=$img"
expect_status 0 "--report=json after the Defrag" --report=json --volume "C:=$img"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["within_limit"] is True' "$work/out.txt"
fsck.fat -n "$img" >/dev/null
# The dirty flag of a FAT16 volume (bit 0 of byte 37): the job is refused before any pass.
fresh "$img"
printf '\x01' | dd of="$img" bs=1 seek=37 conv=notrunc status=none
expect_status 3 "a volume marked dirty" --console --volume "C:=$img" /drv C: /d
head -c 1048576 /dev/zero >"$work/blank.img"
expect_status 5 "an image that holds no volume" --console --volume "C:=$work/blank.img" /drv C: /d
cp "$work/blank.img" "$work/ntfs.img"
printf 'NTFS    ' | dd of="$work/ntfs.img" bs=1 seek=3 conv=notrunc status=none
printf '\x55\xaa' | dd of="$work/ntfs.img" bs=1 seek=510 conv=notrunc status=none
expect_status 5 "an NTFS image" --console --volume "C:=$work/ntfs.img" /drv C: /d
grep -q "NTFS images are not supported on Windows" "$work/out.txt" || { cat "$work/out.txt"; exit 1; }
# Writes past the FATs fail as on a full disk: the pass stops with the volume's failure.
fresh "$img"
data=$(python3 -c 'import sys; b=open(sys.argv[1],"rb").read(512); g=lambda o: int.from_bytes(b[o:o+2],"little"); print((g(14)+b[16]*g(22))*g(11)+g(17)*32)' "$img")
runner=(prlimit --fsize="$data" "$work/tidewell-wine")
expect_status 7 "writes that the storage refuses" --console --volume "C:=$img" /drv C: /d
runner=("$work/tidewell-wine")
grep -q "could not be closed cleanly\|stopped because the volume failed" "$work/out.txt" || { cat "$work/out.txt"; exit 1; }

echo "== tidewell.com end to end on fresh FAT images"
if [ ! -x "$linux_build/tests/e2e_tests" ]; then
  cmake --build "$linux_build" -j"$jobs" --target e2e_tests
fi
(cd "$linux_build" && TIDEWELL_E2E_PROGRAM="$work/tidewell-wine" \
  tests/e2e_tests --gtest_brief=1 --gtest_filter='Images/ConsoleJob.*:ConsoleJobErrors.*:Fat/Report.*')
echo "== tidewell.com --report on images a crash left with a journal group to replay"
# The FAT crash tests' own power-loss fixture makes each image: a group committed and not yet
# written in place. On an image it may write the report recovers the group first and says so in
# one line (the checker then clean, every file as before); on a write-protected one it says that
# recovery is pending and leaves the image byte for byte as it was.
if [ ! -x "$linux_build/tests/fat_tests" ]; then
  cmake --build "$linux_build" -j"$jobs" --target fat_tests
fi
(cd "$linux_build" && TIDEWELL_E2E_PROGRAM="$work/tidewell-wine" tests/fat_tests \
  --gtest_filter='*.TheReport*/FAT12:*.TheReport*/FAT32') >"$work/journal-report.log" 2>&1 ||
  { cat "$work/journal-report.log"; echo "the report over a left journal failed under Wine" >&2; exit 1; }
grep -E '^\[ +(OK|SKIPPED) +\]|^\[  PASSED  \]' "$work/journal-report.log"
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

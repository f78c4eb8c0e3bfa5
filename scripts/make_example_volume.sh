#!/usr/bin/env bash
# Builds the example volume: a fragmented FAT32 image of 256 MiB with nested and long-named
# directories, many small files, large fragmented files, a directory whose clusters are spread
# over the volume, and a WINDOWS\Prefetch\layout.ini naming some of its files.
#
#   scripts/make_example_volume.sh IMAGE
#
# The same tree, the same contents and the same cluster layout come out of every run: file
# contents come from fixed text, the file system is made with --invariant, and the allocation
# order is forced (see reset_hint). Only the time stamps mtools writes differ. No network.
set -euo pipefail

image=${1:?usage: make_example_volume.sh IMAGE}
size_kib=$((256 * 1024))
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 LC_ALL=C

for tool in mkfs.fat mcopy mmd mdel; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
    echo "missing $tool (Debian packages dosfstools and mtools)" >&2
    exit 1
  }
done
PATH=$PATH:/usr/sbin

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stamp=202401010000.00

rm -f "$image"
# 1 KiB clusters: about 260000 clusters, enough for FAT32.
mkfs.fat -F 32 -s 2 -n TIDEWELL -i 7D0E11A5 --invariant -C "$image" "$size_kib" >/dev/null

# Writes SIZE bytes of text made from TAG to the volume path DEST.
put() {
  local dest=$1 size=$2 tag=$3
  yes "$tag" | head -c "$size" >"$work/f" || true
  touch -t "$stamp" "$work/f"
  mcopy -m -o -i "$image" "$work/f" "::$dest"
}

# mtools allocates after the last cluster it handed out (the FSInfo hint); pointing the hint back
# to cluster 2 makes the next files fill the holes left by deleted ones, which fragments them.
reset_hint() {
  printf '\002\000\000\000' | dd of="$image" bs=1 seek=$((512 + 492)) conv=notrunc status=none
}

mkdir_p() { mmd -D s -i "$image" "::$1" 2>/dev/null || true; }

for d in /WINDOWS /WINDOWS/Prefetch /WINDOWS/system32 /WINDOWS/system32/drivers \
  "/Documents and Settings" "/Documents and Settings/All Users" \
  "/Documents and Settings/All Users/Application Data with a rather long name" \
  /Projects /Projects/tidewell /Projects/tidewell/src /Projects/tidewell/src/deeply \
  /Projects/tidewell/src/deeply/nested /Projects/tidewell/src/deeply/nested/folders \
  "/Photos 2024" /Music /Mail /Mail/Inbox /Filler; do
  mkdir_p "$d"
done

# System files that the layout file names.
for i in $(seq 1 24); do
  put "/WINDOWS/system32/module$(printf %02d "$i").dll" $((4096 + i * 1536)) "system module $i"
done
for i in $(seq 1 8); do put "/WINDOWS/system32/drivers/driver$i.sys" $((3000 + i * 700)) "driver $i"; done

# Many small files, with the mail folder written in between so its own clusters are spread out.
for i in $(seq 1 420); do
  put "/Filler/part$(printf %04d "$i").dat" $(((i * 37) % 11 * 1024 + 700)) "filler $i"
  if ((i % 3 == 0)); then
    put "/Mail/Inbox/Message number $(printf %04d "$i") with a long subject line.eml" $((900 + i % 5 * 300)) "mail $i"
  fi
  if ((i % 20 == 0)); then
    put "/Projects/tidewell/src/deeply/nested/folders/source_file_$i.cpp" $((2000 + i * 3)) "source $i"
  fi
done
for i in $(seq 1 40); do
  put "/Documents and Settings/All Users/Application Data with a rather long name/settings $i.ini" $((200 + i * 10)) "setting $i"
done

# Holes: every other filler goes, then the large files are written into them.
for i in $(seq 2 2 420); do mdel -i "$image" "::/Filler/part$(printf %04d "$i").dat"; done
reset_hint
for i in $(seq 1 6); do put "/Photos 2024/picture $i.jpg" $((300 * 1024 + i * 40000)) "picture $i"; done
put "/Photos 2024/holiday panorama.raw" $((6 * 1024 * 1024)) "panorama pixels"
put "/Music/long recording.wav" $((9 * 1024 * 1024)) "audio samples"
for i in $(seq 1 419 | awk 'NR % 7 == 0'); do mdel -i "$image" "::/Filler/part$(printf %04d "$i").dat" 2>/dev/null || true; done
reset_hint
put /Projects/tidewell/archive.tar $((12 * 1024 * 1024)) "archive block"
put /WINDOWS/system32/bigdata.bin $((3 * 1024 * 1024)) "system data"

# The prefetch layout: some system files, a header, a path on another drive and a blank line.
{
  printf '[OptimalLayoutFile]\r\n'
  printf 'Version=1\r\n'
  for i in 3 7 11 19; do printf 'C:\\WINDOWS\\system32\\module%02d.dll\r\n' "$i"; done
  printf 'C:\\WINDOWS\\system32\\drivers\\driver2.sys\r\n'
  printf 'C:\\WINDOWS\\system32\\bigdata.bin\r\n'
  printf 'D:\\Elsewhere\\not on this volume.exe\r\n'
  printf '\r\n'
} >"$work/layout.ini"
touch -t "$stamp" "$work/layout.ini"
mcopy -m -o -i "$image" "$work/layout.ini" ::/WINDOWS/Prefetch/layout.ini

if command -v fsck.fat >/dev/null 2>&1; then fsck.fat -n "$image" >/dev/null; fi
echo "example volume: $image"

#!/usr/bin/env bash
# FAT backend benchmark, side by side in one run on one FAT32 image made by mkfs.fat and mtools:
#   (a) the directory walk with the first retrieval batch of every item (through the emulated
#       Win32 personality) against fsck.fat -n on the same image; target ratio <= 1.0;
#   (b) moving 1 GiB worth of clusters (bulk moves of large files, committed in groups) against
#       dd copying the same bytes within the image (conv=notrunc,fsync); target throughput ratio
#       >= 0.9;
#   (c) the disk checker alone (boot sector, FAT, every check) against fsck.fat -n; target
#       ratio <= 0.5.
# The image holds about 50,000 files, 10% of them fragmented. Work files go to $BENCH_DIR (/tmp).
# Options by environment: FILES (50000), BIG_MIB (1024).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${BENCH_DIR:-/tmp}/tidewell-fat-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
files=${FILES:-50000}
big_mib=${BIG_MIB:-1024}
export MTOOLS_SKIP_CHECK=1

echo "== building"
# This system's sources only: the Windows counterparts (*_win32.cpp) stay out.
sources=()
for f in "$top"/platform/fat/*.cpp "$top"/platform/emulated/*.cpp "$top/platform/records.cpp"; do
  [[ $f == *_win32.cpp ]] || sources+=("$f")
done
g++ -std=c++20 -O2 -DNDEBUG -I"$top" "$top/bench/fat_walk.cpp" "${sources[@]}" -o "$work/fat_walk"

img="$work/volume.img"
echo "== image: $files files (10% fragmented) and $big_mib MiB of large files"
mkfs.fat -F 32 -s 8 -n BENCH -C "$img" $(( (big_mib * 2 + 1024) * 1024 )) >/dev/null
# The tree: 55 directories of small files (one cluster each) named so that sorted order
# alternates "e" and "o" files; deleting the "e" files of two fifths of the directories leaves
# one-cluster holes, and two-cluster files copied afterwards each land in two holes.
dirs=55
per=$(( files / 50 ))
frag_dirs=$(( dirs * 2 / 5 ))
python3 - "$work/tree" "$dirs" "$per" <<'PY'
import os, sys
root, dirs, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
block = os.urandom(4096)
for d in range(dirs):
    path = os.path.join(root, "dir%02d" % d)
    os.makedirs(path)
    for i in range(per):
        with open(os.path.join(path, "f%05d%s.bin" % (i, "eo"[i % 2])), "wb") as f:
            f.write(block[: 1024 + (i * 37) % 3000])
PY
for d in $(seq 0 $((dirs - 1))); do
  name=$(printf dir%02d "$d")
  mmd -i "$img" "::/$name"
  mcopy -i "$img" "$work/tree/$name"/* "::/$name/"   # the glob keeps the sorted order
done
for d in $(seq 0 $((frag_dirs - 1))); do mdel -i "$img" "::/$(printf dir%02d "$d")/*e.bin"; done
# With the next-free hint unknown mtools fills the holes from the start.
python3 - "$img" <<'PY'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    boot = f.read(512)
    fsinfo = struct.unpack_from("<H", boot, 48)[0] * 512
    f.seek(fsinfo + 492); f.write(b"\xff\xff\xff\xff")
PY
python3 - "$work/frag" $(( frag_dirs * per / 4 )) <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
block = os.urandom(8192)
for i in range(n):
    with open(os.path.join(root, "g%05d.bin" % i), "wb") as f:
        f.write(block)
PY
mmd -i "$img" ::/frag
mcopy -i "$img" "$work/frag"/* ::/frag/
rm -rf "$work/tree" "$work/frag"
mmd -i "$img" ::/big
pieces=4
python3 - "$work/bigsrc" $(( big_mib / pieces )) <<'PY'
import os, sys
block = os.urandom(1 << 20)
with open(sys.argv[1], "wb") as f:
    for _ in range(int(sys.argv[2])):
        f.write(block)
PY
big_paths=()
for i in $(seq 1 $pieces); do
  mcopy -i "$img" "$work/bigsrc" "::/big/b$i.dat"
  big_paths+=("big/b$i.dat")
done
rm -f "$work/bigsrc"
fsck.fat -n "$img" | tail -1

source "$top/bench/timing.sh"

echo "== (a) walk"
"$work/fat_walk" walk "$img" | head -1
t_walk=$(best_of "$work/fat_walk" walk "$img")
t_fsck=$(best_of fsck.fat -n "$img")
printf "walk %.3f s, fsck.fat -n %.3f s, ratio %.2f (target <= 1.0)\n" "$t_walk" "$t_fsck" \
  "$(echo "$t_walk / $t_fsck" | bc -l)"

echo "== (c) check"
"$work/fat_walk" check "$img" | head -1
t_check=$(best_of "$work/fat_walk" check "$img")
printf "check %.3f s, fsck.fat -n %.3f s, ratio %.2f (target <= 0.5)\n" "$t_check" "$t_fsck" \
  "$(echo "$t_check / $t_fsck" | bc -l)"

echo "== (b) moving $big_mib MiB"
# Byte offset of a cluster, from the boot sector. The large files lie one after another, so the
# moved data starts at the first cluster of the last one moved (moves fill from the end down).
offset_of() {
  python3 - "$img" "$1" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read(512)
bps, spc, res, nfat = struct.unpack_from("<HBHB", b, 11)
fatsz = struct.unpack_from("<I", b, 36)[0]
print((res + nfat * fatsz) * bps + (int(sys.argv[2]) - 2) * spc * bps)
PY
}
first_cluster() { mshowfat -i "$img" "::/$1" | sed -n 's/.*<\([0-9]*\).*/\1/p' | head -1; }
old_start=$(offset_of "$(first_cluster big/b1.dat)")
# dd gets the same conditions on a copy of the image made before the move: the same source bytes,
# written to the same never-used (sparse) place the move writes to.
cp --sparse=always "$img" "$work/before.img"
sync
out=$("$work/fat_walk" move "$img" "${big_paths[@]}")
moved=$(echo "$out" | awk '/^bytes/ {print $2}')
t_move=$(echo "$out" | awk '/^seconds/ {print $2}')
fsck.fat -n "$img" | tail -1
new_start=$(offset_of "$(first_cluster "big/b$pieces.dat")")
sync
t0=$(now)
dd if="$work/before.img" of="$work/before.img" bs=4M count="$moved" skip="$old_start" seek="$new_start" \
  iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc,fsync status=none
t_dd=$(echo "$(now) - $t0" | bc -l)
thr_move=$(echo "$moved / $t_move / 1048576" | bc -l)
thr_dd=$(echo "$moved / $t_dd / 1048576" | bc -l)
printf "move %.0f MiB in %.3f s (%.0f MiB/s), dd %.3f s (%.0f MiB/s), ratio %.2f (target >= 0.9)\n" \
  "$(echo "$moved / 1048576" | bc -l)" "$t_move" "$thr_move" "$t_dd" "$thr_dd" "$(echo "$thr_move / $thr_dd" | bc -l)"

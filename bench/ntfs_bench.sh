#!/usr/bin/env bash
# NTFS backend benchmark, side by side in one run on one image made by mkntfs and filled through
# the NTFS library (bench/ntfs_walk.cpp make):
#   (a) opening the volume and walking it with the first retrieval batch of every item (through
#       the emulated Win32 personality) against a full recursive listing by ntfsls -R of the same
#       image, names only (-R, read from the directory indexes) and long (-R -l, which reads every
#       file's record as the walk does); target ratio <= 1.0;
#   (b) moving BIG_MIB MiB of large files (after the open) against dd copying the same bytes within the image
#       (conv=notrunc,fsync); target throughput ratio >= 0.7.
# Work files go to $BENCH_DIR (/tmp). Options by environment: FILES (100000), BIG_MIB (1024),
# BUILD_DIR (build/ci, where bench_ntfs_walk is built).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build/ci}
tool="$build/bench/bench_ntfs_walk"
[ -x "$tool" ] || { echo "build $tool first (cmake --build $build --target bench_ntfs_walk)" >&2; exit 1; }
work=$(mktemp -d "${BENCH_DIR:-/tmp}/tidewell-ntfs-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
files=${FILES:-100000}
big_mib=${BIG_MIB:-1024}
img="$work/volume.img"

echo "== image: $files files and $big_mib MiB of large files"
"$tool" make "$img" "$files" "$big_mib"
ntfsfix -n "$img" | tail -1

source "$top/bench/timing.sh"

echo "== (a) walk"
"$tool" walk "$img" | head -1
echo "ntfsls -R lists $(ntfsls -R "$img" | grep -vc -e '^$' -e ':$') names"
t_walk=$(best_of "$tool" walk "$img")
t_ls=$(best_of ntfsls -R "$img")
printf "walk %.3f s, ntfsls -R %.3f s, ratio %.2f (target <= 1.0)\n" "$t_walk" "$t_ls" \
  "$(echo "$t_walk / $t_ls" | bc -l)"
# The long listing (sizes and times) opens every file's record, as the walk with layouts must;
# the names alone come from the directory indexes.
t_long=$(best_of ntfsls -R -l "$img")
printf "walk %.3f s, ntfsls -R -l %.3f s, ratio %.2f (target <= 1.0)\n" "$t_walk" "$t_long" \
  "$(echo "$t_walk / $t_long" | bc -l)"

echo "== (b) moving $big_mib MiB"
cluster=4096
cp --sparse=always "$img" "$work/before.img"
sync
out=$("$tool" move "$img" /big1.dat /big2.dat /big3.dat /big4.dat)
moved=$(echo "$out" | awk '/^bytes/ {print $2}')
t_move=$(echo "$out" | awk '/^seconds/ {print $2}')
ntfsfix -n "$img" | tail -1
# dd copies the same number of bytes, from where the first file lay to where the last one went,
# on the copy made before the move.
from=$(echo "$out" | awk '/^moved \/big1.dat/ {print $4}')
to=$(echo "$out" | awk '/^moved \/big4.dat/ {print $6}')
sync
t0=$(now)
dd if="$work/before.img" of="$work/before.img" bs=4M count="$moved" skip=$((from * cluster)) seek=$((to * cluster)) \
  iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc,fsync status=none
t_dd=$(echo "$(now) - $t0" | bc -l)
thr_move=$(echo "$moved / $t_move / 1048576" | bc -l)
thr_dd=$(echo "$moved / $t_dd / 1048576" | bc -l)
printf "move %.0f MiB in %.3f s (%.0f MiB/s), dd %.3f s (%.0f MiB/s), ratio %.2f (target >= 0.7)\n" \
  "$(echo "$moved / 1048576" | bc -l)" "$t_move" "$thr_move" "$t_dd" "$thr_dd" "$(echo "$thr_move / $thr_dd" | bc -l)"

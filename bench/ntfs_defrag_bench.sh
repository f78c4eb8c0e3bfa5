#!/usr/bin/env bash
# NTFS Defrag against the disk's own speed, side by side in one run: a used-looking NTFS image of
# GIB GiB (bench/make_bench_image.py: about 10,000 files, large files of hundreds of pieces; needs
# root for the FUSE mount that fills it), defragmented by the console program on a fresh copy
# (whole-process time, the median of ROUNDS), against dd oflag=direct of as many bytes as the pass
# moved, on the same file system. The fdatasyncs and fsyncs of one pass are counted under strace
# and given per moved item. With OTHER_BUILD set, that build's program runs beside this one, in
# turns (to compare a change with the build before it).
#
# Usage: bench/ntfs_defrag_bench.sh [BUILD_DIR]   Environment: ROUNDS (3), GIB (1), OTHER_BUILD,
# BENCH_DIR (/tmp, where the work directory is made and removed).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/ci}" && pwd)
rounds=${ROUNDS:-3}
gib=${GIB:-1}
progs=("$build/app/tidewell")
[ -n "${OTHER_BUILD:-}" ] && progs+=("$(cd "$OTHER_BUILD" && pwd)/app/tidewell")
for p in "${progs[@]}"; do [ -x "$p" ] || { echo "missing $p (build the program first)" >&2; exit 2; }; done
work=$(mktemp -d "${BENCH_DIR:-/tmp}/tidewell-ntfs-defrag-XXXXXX")
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
moved() { sed -n 's/^pass: [0-9.]* s, \([0-9]*\) clusters of \([0-9]*\) item.*/\1 \2/p' "$1" | tail -1; }

pristine=$work/pristine.img
t0=$(now)
python3 "$top/bench/make_bench_image.py" ntfs "$pristine" "$gib" "$work/src" >/dev/null
rm -rf "$work/src"
printf "== NTFS image of %s GiB built in %.0f s\n" "$gib" "$(echo "$(now) - $t0" | bc)"
cluster=$(ntfsinfo -m "$pristine" 2>/dev/null | awk '/Cluster Size:/ {print $3; exit}')
cluster=${cluster:-4096}

for i in "${!progs[@]}"; do
  prog=${progs[$i]}
  cp --sparse=always "$pristine" "$work/pass.img"
  strace -f -qq -c -e trace=fdatasync,fsync -o "$work/strace.$i" \
    "$prog" --console --volume "C:=$work/pass.img" /drv C: /d >"$work/out.$i" 2>&1 || true
  read -r clusters items < <(moved "$work/out.$i")
  syncs=$(awk '$NF == "fdatasync" || $NF == "fsync" {n += $4} END {print n + 0}' "$work/strace.$i")
  ntfsfix -n "$work/pass.img" >"$work/fix.$i" 2>&1 || { echo "ntfsfix -n failed after the pass:" >&2; cat "$work/fix.$i" >&2; exit 1; }
  echo "${clusters:-0}" >"$work/clusters.$i"
  printf "%s: %s clusters of %s items moved, %s fdatasyncs and fsyncs, %.2f per moved item; ntfsfix -n clean\n" \
    "$prog" "${clusters:-0}" "${items:-0}" "$syncs" "$(echo "$syncs / (${items:-0} + 0.000001)" | bc -l)"
done

for r in $(seq "$rounds"); do
  for i in "${!progs[@]}"; do
    cp --sparse=always "$pristine" "$work/pass.img"
    sync
    t0=$(now)
    "${progs[$i]}" --console --volume "C:=$work/pass.img" /drv C: /d >/dev/null 2>&1 || true
    echo "$(now) - $t0" | bc -l >>"$work/time.$i"
    bytes=$(( $(cat "$work/clusters.$i") * cluster ))
    rm -f "$work/dd.out"
    sync
    t0=$(now)
    dd if="$pristine" of="$work/dd.out" bs=4M count="$bytes" iflag=count_bytes oflag=direct status=none
    echo "$(now) - $t0" | bc -l >>"$work/dd.$i"
  done
done
median() { sort -g "$1" | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
for i in "${!progs[@]}"; do
  t=$(median "$work/time.$i") d=$(median "$work/dd.$i")
  printf "%s: Defrag %.2f s, dd oflag=direct of its %s MiB %.2f s, ratio %.2f (target <= 2.0), medians of %s\n" \
    "${progs[$i]}" "$t" "$(( $(cat "$work/clusters.$i") * cluster >> 20 ))" "$d" "$(echo "$t / $d" | bc -l)" "$rounds"
done

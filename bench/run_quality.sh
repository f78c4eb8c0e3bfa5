#!/usr/bin/env bash
# What the passes give a user, and how fast, on volumes that look used: bench/make_bench_image.py
# builds each image once (about 10,000 files, three large files of hundreds of pieces, pieced
# directories, free space in runs of many sizes): FAT32 of 1 and 4 GiB (mkfs.fat, mtools) and
# NTFS of 1 GiB (mkntfs, ntfs-3g; needs root for the FUSE mount).
#
# Every pass (Defrag, Optimize, Compact, and Full when the program's --help offers /full) runs
# as a user runs it (the console program, whole-process time) on a fresh copy of the same
# fragmented image, never on another pass's result. Beside each pass: dd oflag=direct of as
# many bytes as the pass moved, on the same file system (the device's limit), and the user's
# alternative, copying every file out, making the file system again and copying back. The
# compared commands take turns, in the other order every second round; ROUNDS rounds (5), each
# time given as the median and the spread (min-max).
#
# Beside each time, the result, from the program's read-only report held once against an
# independent reading (mshowfat and the FAT's own bytes; ntfsinfo and $Bitmap): files and
# directories left in pieces, the largest free run as a share of the free space, and the bytes
# moved against the bytes of the items that were in pieces. The first round also checks the
# volume (fsck.fat -n, ntfsfix -n) and every file's content, and runs Defrag a second time on
# its own result (it should move 0 clusters). On FAT, when the build has the in-process bench, the
# Full plan's clusters moved against the clusters not in their planned place, and its waves.
#
# Usage: bench/run_quality.sh [BUILD_DIR] [WORK_DIR]   (BUILD_DIR: build/ci; app/tidewell in it)
# Environment: ROUNDS (5), IMAGES ("fat1 fat4 ntfs1"), PASSES (the passes to time, of "d o c full";
# all of them; copy-back is always timed), BENCH_DIR (/tmp, for a WORK_DIR of its own,
# removed at the end). A WORK_DIR given is kept, and its images and source trees are used again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/ci}
prog=$(cd "$build" && pwd)/app/tidewell
[ -x "$prog" ] || { echo "missing $prog (build the program first)" >&2; exit 2; }
rounds=${ROUNDS:-5}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive number" >&2; exit 2; }
if [ -n "${2:-}" ]; then
  work=$(mkdir -p "$2" && cd "$2" && pwd)
else
  work=$(mktemp -d "${BENCH_DIR:-/tmp}/tidewell-quality-XXXXXX")
  trap 'umount "$work"/*/mnt 2>/dev/null || true; rm -rf "$work"' EXIT
fi
export MTOOLS_SKIP_CHECK=1
figs=(python3 "$top/bench/quality_figures.py")
passes=(d o c)
"$prog" --help 2>&1 | grep -q -- '/full' && passes+=(full)
if [ -n "${PASSES:-}" ]; then
  for p in $PASSES; do [[ $p =~ ^(d|o|c|full)$ ]] || { echo "unknown pass $p in PASSES (d, o, c, full)" >&2; exit 2; }; done
  read -r -a passes <<<"$PASSES"
fi
declare -A passName=([d]=Defrag [o]=Optimize [c]=Compact [full]=Full [copyback]=copy-back)
now() { date +%s.%N; }

mountNtfs() { mkdir -p "$2" && ntfs-3g ${3:+-o $3} "$1" "$2"; }
unmountNtfs() { for _ in $(seq 50); do umount "$1" 2>/dev/null && return 0; sleep 0.2; done; return 1; }

# fsck and every file of the source tree against the image; prints one line, fails the run on a fault.
checkVolume() {  # kind image what
  local kind=$1 img=$2 what=$3 out=$dir/out
  rm -rf "$out" && mkdir -p "$out"
  if [ "$kind" = fat ]; then
    fsck.fat -n "$img" >"$dir/fsck.log" 2>&1 || { echo "fsck.fat -n failed after $what:" >&2; cat "$dir/fsck.log" >&2; exit 1; }
    local dirs=()
    for d in "$src"/d*; do dirs+=("::${d##*/}"); done
    mcopy -s -n -i "$img" "${dirs[@]}" "$out/"
  else
    ntfsfix -n "$img" >"$dir/fsck.log" 2>&1 || { echo "ntfsfix -n failed after $what:" >&2; cat "$dir/fsck.log" >&2; exit 1; }
    mountNtfs "$img" "$dir/mnt" ro
    (cd "$src" && for d in d*; do cp -a "$dir/mnt/$d" "$out/"; done)
    unmountNtfs "$dir/mnt"
  fi
  diff -r -q --exclude=.gib "$src" "$out" >"$dir/diff.log" || { echo "content changed after $what:" >&2; head "$dir/diff.log" >&2; exit 1; }
  rm -rf "$out"
  echo "   $what: $( [ "$kind" = fat ] && echo fsck.fat || echo ntfsfix ) -n clean, every file unchanged"
}

copyBack() {  # kind image: every file out, a new file system, every file back, on the disk
  local kind=$1 img=$2 keep=$dir/copyback
  rm -rf "$keep" && mkdir -p "$keep"
  if [ "$kind" = fat ]; then
    mcopy -s -n -i "$img" '::*' "$keep/"
    mkfs.fat -F 32 -s 8 -n TWBENCH "$img" >/dev/null
    mcopy -s -i "$img" "$keep"/* ::/
  else
    mountNtfs "$img" "$dir/mnt" && cp -a "$dir/mnt/." "$keep/" && unmountNtfs "$dir/mnt"
    mkntfs -F -Q -c 4096 -L TWBENCH "$img" >/dev/null 2>&1
    mountNtfs "$img" "$dir/mnt" && cp -a "$keep/." "$dir/mnt/" && unmountNtfs "$dir/mnt"
  fi
  sync "$img"
  rm -rf "$keep"
}

moved() { sed -n 's/^pass: [0-9.]* s, \([0-9]*\) clusters of.*/\1/p' "$1" | tail -1; }

for imageName in ${IMAGES:-fat1 fat4 ntfs1}; do
  kind=${imageName%%[0-9]*} gib=${imageName#"$kind"}
  [[ $kind =~ ^(fat|ntfs)$ && $gib =~ ^[1-9]$ ]] || { echo "unknown image $imageName (fatN or ntfsN)" >&2; exit 2; }
  dir=$work/$imageName src=$work/src$gib
  mkdir -p "$dir"
  pristine=$dir/pristine.img img=$dir/pass.img
  echo "== $imageName: $kind, $gib GiB"
  [ "$kind" = ntfs ] && echo "   (the free run as a share of the free space outside the MFT zone, which takes no file)"
  if [ ! -f "$pristine" ]; then
    t0=$(now)
    python3 "$top/bench/make_bench_image.py" "$kind" "$pristine" "$gib" "$src" >/dev/null
    printf "   image built in %.0f s\n" "$(echo "$(now) - $t0" | bc)"
  fi
  read -r bFiles bDirs bLargest bFree fragBytes cluster < <("${figs[@]}" report "$prog" "$pristine")
  echo "   before: $bFiles files and $bDirs directories in pieces ($((fragBytes >> 20)) MiB), largest free run $(echo "scale=1; 100 * $bLargest / $bFree" | bc)% of the free space"
  "${figs[@]}" check "$kind" "$prog" "$pristine" || exit 1
  # Full's plan for the image, read-only, by the in-process bench of the same build when it is there
  # (FAT only): clusters moved against the clusters of the items not in their planned place, and waves.
  planner=$(cd "$build" && pwd)/bench/bench_run_quality
  if [ "$kind" = fat ] && [ -x "$planner" ] && [[ " ${passes[*]} " == *" full "* ]]; then
    "$planner" "$pristine" plan | sed -n 's/^\(misplaced clusters\|moved clusters\|moves\|waves\): /   Full plan, \1: /p'
  fi
  rm -f "$dir"/times.* "$dir"/result.*
  for ((r = 1; r <= rounds; r++)); do
    order=("${passes[@]}" copyback)
    if ((r % 2 == 0)); then
      reversed=(); for ((k = ${#order[@]} - 1; k >= 0; k--)); do reversed+=("${order[k]}"); done; order=("${reversed[@]}")
    fi
    for p in "${order[@]}"; do
      cp --sparse=always "$pristine" "$img"
      sync
      if [ "$p" = copyback ]; then
        t0=$(now); copyBack "$kind" "$img"; echo "$(now) - $t0" | bc >>"$dir/times.copyback"
      else
        ddTimed() {
          local bytes=$(( $(cat "$dir/moved.$p") * cluster ))
          [ "$bytes" -gt 0 ] || { echo 0 >>"$dir/times.dd.$p"; return; }
          sync; local t0=$(now)
          dd if="$pristine" of="$dir/dd.out" bs=4M count="$bytes" iflag=count_bytes oflag=direct status=none
          echo "$(now) - $t0" | bc >>"$dir/times.dd.$p"; rm -f "$dir/dd.out"
        }
        ((r % 2 == 0)) && ddTimed
        t0=$(now)
        "$prog" --console --volume "C:=$img" /drv C: "/$p" >"$dir/out.$p" 2>&1
        echo "$(now) - $t0" | bc >>"$dir/times.$p"
        m=$(moved "$dir/out.$p")
        [ -n "$m" ] || { echo "no pass figures from ${passName[$p]}:" >&2; cat "$dir/out.$p" >&2; exit 1; }
        [ -f "$dir/moved.$p" ] && [ "$(cat "$dir/moved.$p")" != "$m" ] && echo "   note: ${passName[$p]} moved $m clusters in round $r, $(cat "$dir/moved.$p") before"
        echo "$m" >"$dir/moved.$p"
        ((r % 2 == 1)) && ddTimed
      fi
      if ((r == 1)); then
        "${figs[@]}" report "$prog" "$img" >"$dir/result.$p"
        checkVolume "$kind" "$img" "${passName[$p]}"
        [ "$p" = copyback ] || "${figs[@]}" check "$kind" "$prog" "$img" | sed "s/^  /   ${passName[$p]}: /"
        if [ "$p" = d ]; then
          "$prog" --console --volume "C:=$img" /drv C: /d >"$dir/out.d2" 2>&1
          echo "$(moved "$dir/out.d2")" >"$dir/second.d"
        fi
        if [ "$p" = full ]; then
          "$prog" --console --volume "C:=$img" /drv C: /full >"$dir/out.full2" 2>&1
          echo "$(moved "$dir/out.full2")" >"$dir/second.full"
        fi
      fi
    done
  done
  python3 - "$dir" "$cluster" "$fragBytes" "${passes[@]}" <<'EOF'
import statistics, sys, os
d, cluster, frag = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
passes = sys.argv[4:]
names = {"d": "Defrag", "o": "Optimize", "c": "Compact", "full": "Full", "copyback": "copy-back"}
def times(name):
    return [float(x) for x in open(f"{d}/times.{name}").read().split()]
def spread(ts):
    return f"{statistics.median(ts):6.2f} s [{min(ts):.2f}-{max(ts):.2f}]"
cb = times("copyback")
print(f"   {'':9} {'time, median [min-max]':24} {'dd oflag=direct':24} {'x dd':>5} {'x copy-back':>11}"
      f" {'files':>6} {'dirs':>5} {'free run':>8} {'moved MiB':>9} {'x in pieces':>11}")
for p in passes + ["copyback"]:
    ts = times(p)
    files, dirs, largest, free, _, _ = open(f"{d}/result.{p}").read().split()
    share = 100 * int(largest) / max(int(free), 1)
    if p == "copyback":
        print(f"   {names[p]:9} {spread(ts):24} {'':24} {'':>5} {'':>11} {files:>6} {dirs:>5} {share:7.1f}%")
        continue
    dd = times(f"dd.{p}")
    moved = int(open(f"{d}/moved.{p}").read()) * cluster
    ratio = statistics.median(ts) / statistics.median(dd) if statistics.median(dd) > 0 else float("nan")
    print(f"   {names[p]:9} {spread(ts):24} {spread(dd):24} {ratio:5.1f} {statistics.median(ts) / statistics.median(cb):11.2f}"
          f" {files:>6} {dirs:>5} {share:7.1f}% {moved / 2**20:9.0f} {moved / max(frag, 1):11.2f}")
for p in ("d", "full"):
    if os.path.exists(f"{d}/second.{p}"):
        print(f"   {names[p]} run twice: the second moves {open(f'{d}/second.{p}').read().strip()} clusters")
EOF
done

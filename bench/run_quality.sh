#!/usr/bin/env bash
# Quality and speed of the passes on a fragmented FAT32 image of about 1 GiB: 10,000 files in ten
# directories, 2,000 of them (20 %) in three pieces each, about 30 % free. Reports the fragmented
# files before and after Defrag and after Optimize (chains read with mshowfat, not by the program),
# the clusters moved against the minimum (the clusters of the fragmented files), the Defrag
# pass's throughput against dd copying the same bytes (conv=fsync), each pass's user time, and the
# Optimize pass against copying every file out with mtools, reformatting and copying back (then
# fsync), all in the same run. Every file's content is compared with its source and fsck.fat -n
# must find nothing after each pass. Targets: Defrag at least 0.7x dd, clusters moved 1.00x the
# minimum, Optimize at most 0.5x the copy-back.
#
# Usage: bench/run_quality.sh [BUILD_DIR] [WORK_DIR]   (BUILD_DIR holds bench/bench_run_quality)
# A WORK_DIR given is kept with the image and the source tree in it; without one the run works in
# a directory of its own under /tmp (several GiB) and removes it at the end.
# GIB=4 makes the image 4 GiB with the same 10,000 files, each four times as large (for the
# growth of a pass's user time with the volume's size).
set -euo pipefail

# SCALE=2 or 3 divides the image and the counts for a quick try. FAT32 needs at least 65525
# clusters: with 4 KiB clusters the image must stay above about 260 MiB, or mkfs.fat makes a
# volume that mtools reads as FAT16 without root directory slots.
scale=${SCALE:-1}
[[ $scale =~ ^[1-9][0-9]*$ ]] && ((scale <= 3)) || { echo "SCALE must be 1, 2 or 3" >&2; exit 2; }

build=${1:-build}
if [ -n "${2:-}" ]; then
  work=$2
else
  work=$(mktemp -d /tmp/tw-quality.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
prog=$build/bench/bench_run_quality
[ -x "$prog" ] || { echo "missing $prog (build target bench_run_quality)" >&2; exit 2; }
export MTOOLS_SKIP_CHECK=1
img=$work/vol.img
src=$work/src
mkdir -p "$src"

# Per directory: plain files, the first `spaced` of which get a spacer after them, and fragmented
# files; with 4 KiB clusters a plain file takes 16 clusters, a spacer 8 and a fragmented file 24,
# which fill three spacers' holes.
dirs=10 plain=$((800 / scale)) spaced=$((600 / scale)) frag=$((200 / scale))
gib=${GIB:-1}
[[ $gib =~ ^[1-4]$ ]] || { echo "GIB must be 1 to 4" >&2; exit 2; }
plainKiB=$((64 * gib)) spacerKiB=$((32 * gib)) fragKiB=$((96 * gib))
sizeKiB=$((1024 * 1024 * gib / scale))

# REUSE=1 takes the image of an earlier run in the same WORK_DIR (kept as pristine.img) instead
# of building it again.
if [[ ${REUSE:-0} == 1 && -f $work/pristine.img && -d $src/d0 ]]; then
    echo "== reusing the image built earlier in $work"
    cp --sparse=always "$work/pristine.img" "$img"
else
echo "== building the image in $work"
rm -f "$img"
mkfs.fat -F 32 -s 8 -n TWBENCH -C "$img" $sizeKiB >/dev/null
python3 - "$src" $dirs $plain $spaced $frag $plainKiB $spacerKiB $fragKiB <<'EOF'
import os, sys
src, dirs, plain, spaced, frag, pk, sk, fk = sys.argv[1], *map(int, sys.argv[2:])
for d in range(dirs):
    os.makedirs(f"{src}/d{d}", exist_ok=True)
    for i in range(plain):
        open(f"{src}/d{d}/a{i:04d}.bin", "wb").write(os.urandom(pk * 1024))
    for i in range(spaced):
        open(f"{src}/d{d}/b{i:04d}.bin", "wb").write(os.urandom(sk * 1024))
    for i in range(frag):
        open(f"{src}/d{d}/f{i:04d}.bin", "wb").write(os.urandom(fk * 1024))
EOF
for ((d = 0; d < dirs; d++)); do
    mmd -i "$img" ::d$d
    # Plain files with a spacer after the first `spaced` of them, in this order on the volume.
    args=()
    for ((i = 0; i < plain; i++)); do
        args+=("$src/d$d/$(printf a%04d.bin $i)")
        ((i < spaced)) && args+=("$src/d$d/$(printf b%04d.bin $i)")
    done
    mcopy -i "$img" "${args[@]}" ::d$d/
done
# Fill the rest of the volume, so that the next files wrap around into the holes the spacers leave.
freeClusters=$(minfo -i "$img" | sed -n 's/^free clusters=//p')
head -c $((freeClusters * 4096)) /dev/zero >"$work/filler"
mcopy -i "$img" "$work/filler" ::filler
rm -f "$work/filler"
for ((d = 0; d < dirs; d++)); do mdel -i "$img" "::d$d/b*"; done
for ((d = 0; d < dirs; d++)); do mcopy -i "$img" "$src"/d$d/f*.bin ::d$d/; done
mdel -i "$img" ::filler
rm -f "$src"/d*/b*.bin
cp --sparse=always "$img" "$work/pristine.img"
fi

# Prints "fragmented-files fragmented-clusters" from the chains as mshowfat reads them.
chains() {
    for ((d = 0; d < dirs; d++)); do mshowfat -i "$img" "::d$d/*"; done | python3 -c '
import re, sys
files = clusters = 0
for line in sys.stdin:
    runs = re.findall(r"<(\d+)-(\d+)>", line)
    if len(runs) > 1:
        files += 1
        clusters += sum(int(b) - int(a) + 1 for a, b in runs)
print(files, clusters)'
}

check() {
    fsck.fat -n "$img" >"$work/fsck.log" 2>&1 || { echo "fsck.fat -n failed after $1:" >&2; cat "$work/fsck.log" >&2; exit 1; }
    rm -rf "$work/out" && mkdir -p "$work/out"
    for ((d = 0; d < dirs; d++)); do mcopy -s -n -i "$img" ::d$d "$work/out/"; done
    diff -r -q "$src" "$work/out" >/dev/null || { echo "content changed after $1" >&2; exit 1; }
    echo "   $1: fsck.fat -n clean, all $((dirs * (plain + frag))) files unchanged"
}

read -r fragBefore minClusters < <(chains)
echo "== fragmented files before: $fragBefore (clusters of the fragmented files: $minClusters)"
check "image build"

# Each timed step starts with nothing of the steps before it (the image's copy, the checks'
# copies of every file) left to write back, so that no side pays for another's writes.
echo "== Defrag"
sync
"$prog" "$img" d | tee "$work/defrag.txt"
read -r fragAfterDefrag _ < <(chains)
check "Defrag"
moved=$(sed -n 's/^clusters moved: //p' "$work/defrag.txt")
seconds=$(sed -n 's/^seconds: //p' "$work/defrag.txt")
moveSeconds=$(sed -n 's/^seconds in moves: //p' "$work/defrag.txt")

echo "== Optimize"
sync
"$prog" "$img" o | tee "$work/optimize.txt"
read -r fragAfterOptimize _ < <(chains)
check "Optimize"

optSeconds=$(sed -n 's/^seconds: //p' "$work/optimize.txt")
defragUser=$(sed -n 's/^user seconds: //p' "$work/defrag.txt")
optUser=$(sed -n 's/^user seconds: //p' "$work/optimize.txt")

echo "== copy every file out with mtools, reformat, copy back, fsync"
rm -rf "$work/copyback" && mkdir -p "$work/copyback"
sync
cbStart=$(date +%s.%N)
for ((d = 0; d < dirs; d++)); do mcopy -s -n -i "$img" ::d$d "$work/copyback/"; done
mkfs.fat -F 32 -s 8 -n TWBENCH "$img" >/dev/null
for ((d = 0; d < dirs; d++)); do mcopy -s -i "$img" "$work/copyback/d$d" ::/; done
sync "$img"
cbEnd=$(date +%s.%N)
cbSeconds=$(python3 -c "print($cbEnd - $cbStart)")
rm -rf "$work/copyback"
check "copy-back"

echo "== dd copying as many bytes out of the image (conv=fsync)"
bytes=$((moved * 4096))
sync
ddStart=$(date +%s.%N)
dd if="$img" of="$work/dd.out" bs=4096 count="$moved" conv=fsync status=none
ddEnd=$(date +%s.%N)
ddSeconds=$(python3 -c "print($ddEnd - $ddStart)")
rm -f "$work/dd.out"

python3 - "$fragBefore" "$fragAfterDefrag" "$fragAfterOptimize" "$minClusters" "$moved" "$seconds" "$ddSeconds" "$bytes" "$moveSeconds" "$optSeconds" "$cbSeconds" "$defragUser" "$optUser" "$gib" <<'EOF'
import sys
before, afterD, afterO, minimum, moved = map(int, sys.argv[1:6])
seconds, ddSeconds, nbytes, moveSeconds = float(sys.argv[6]), float(sys.argv[7]), int(sys.argv[8]), float(sys.argv[9])
optSeconds, cbSeconds, defragUser, optUser = map(float, sys.argv[10:14])
gib = int(sys.argv[14])
mib = nbytes / 2**20
print(f"== results ({gib} GiB image)")
print(f"fragmented files: before {before}, after Defrag {afterD}, after Optimize {afterO}")
print(f"Defrag clusters moved: {moved} against the minimum {minimum} ({moved / max(minimum, 1):.2f}x, target 1.00x)")
print(f"dd: {mib:.0f} MiB in {ddSeconds:.2f} s, {mib / ddSeconds:.1f} MiB/s")
print(f"Defrag pass (analysis included): {seconds:.2f} s, {mib / seconds:.1f} MiB/s, {ddSeconds / seconds:.2f}x dd (target at least 0.7x)")
print(f"Defrag move calls only: {moveSeconds:.2f} s, {mib / moveSeconds:.1f} MiB/s, {ddSeconds / moveSeconds:.2f}x dd")
print(f"Optimize pass: {optSeconds:.2f} s; copy out, reformat, copy back: {cbSeconds:.2f} s; ratio {optSeconds / cbSeconds:.2f} (target at most 0.5)")
print(f"user time: Defrag {defragUser:.2f} s, Optimize {optUser:.2f} s (compare GIB=1 with GIB=4: about linear)")
EOF

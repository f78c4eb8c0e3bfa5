#!/usr/bin/env bash
# Builds the FAT and NTFS readers' libFuzzer target with AddressSanitizer and runs it for N seconds (60 by
# default) over a seed corpus of small mkfs.fat and mkntfs images. Exits non-zero on a crash, hang or
# out-of-bounds access. Build output goes to $FUZZ_BUILD_DIR (build/fuzz).
set -euo pipefail
seconds=${1:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_BUILD_DIR:-$top/build/fuzz}
mkdir -p "$out/corpus" "$out/seeds"
cxx=${FUZZ_CXX:-clang++-14}

# The readers' sources for this system: the Windows counterparts (*_win32.cpp) stay out.
sources=()
for f in "$top"/platform/fat/*.cpp "$top"/platform/ntfs/*.cpp "$top"/platform/journal/*.cpp "$top/platform/records.cpp"; do
  [[ $f == *_win32.cpp ]] || sources+=("$f")
done
"$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I"$top" \
  "$top/fuzz/fat_fuzz.cpp" "${sources[@]}" \
  -lntfs-3g -o "$out/fat_fuzz"

# Seeds: one small image per type with files, long names and nested directories. Only the
# non-zero prefix is kept (the target extends an image with zeros to its declared size), behind
# one mode byte (0 = extend).
seed() {  # name, mkfs.fat options...
  local name=$1; shift
  local img="$out/seeds/$name.img"
  rm -f "$img"
  mkfs.fat "$@" -C "$img" "$size" >/dev/null
  export MTOOLS_SKIP_CHECK=1
  head -c 3000 /dev/zero | tr '\0' 'a' >"$out/seeds/a.txt"
  mcopy -i "$img" "$out/seeds/a.txt" "::/A long file name.txt"
  mmd -i "$img" "::/Sub dir" "::/Sub dir/Inner"
  mcopy -i "$img" "$out/seeds/a.txt" "::/Sub dir/Inner/b.txt"
  mcopy -i "$img" "$out/seeds/a.txt" "::/SHORT.TXT"
  python3 - "$img" "$out/seeds/$name" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
end = len(data.rstrip(b'\0'))
end = (end + 511) // 512 * 512
open(sys.argv[2], 'wb').write(b'\0' + data[:end])
PY
  rm -f "$img" "$out/seeds/a.txt"
}
size=256 seed fat12 -F 12
# A disk with an MBR whose first partition (at sector 63) is the FAT12 seed, kept whole; mode
# byte 2 asks for partition 1.
python3 - "$out/seeds/fat12" "$out/seeds/mbr" <<'PY'
import struct, sys
vol = open(sys.argv[1], 'rb').read()[1:]
vol += b'\0' * (256 * 1024 - len(vol))
mbr = bytearray(512)
struct.pack_into('<B3xBxxxII', mbr, 446, 0x80, 0x01, 63, len(vol) // 512)
mbr[510:512] = b'\x55\xaa'
disk = bytes(mbr) + b'\0' * (63 * 512 - 512) + vol
open(sys.argv[2], 'wb').write(b'\x02' + disk)
PY
size=2200 seed fat16 -F 16 -s 1
size=34000 seed fat32 -F 32 -s 1 -f 1
# An NTFS seed: the smallest volume mkntfs makes, with a file, a named stream and a small file
# kept in its record, written by ntfscp; its backup boot sector (the last sector) left to the zeros.
ntfs_img="$out/seeds/ntfs.img"
rm -f "$ntfs_img"
truncate -s 1100K "$ntfs_img"
mkntfs -F -Q -f -q -c 512 -L SEED "$ntfs_img" >/dev/null 2>&1
head -c 3000 /dev/zero | tr '\0' 'n' >"$out/seeds/n.bin"
ntfscp -f "$ntfs_img" "$out/seeds/n.bin" "/A file.bin" >/dev/null 2>&1
ntfscp -f -N meta "$ntfs_img" "$out/seeds/n.bin" "/A file.bin" >/dev/null 2>&1
echo small >"$out/seeds/n.bin"
ntfscp -f "$ntfs_img" "$out/seeds/n.bin" "/small.txt" >/dev/null 2>&1
python3 - "$ntfs_img" "$out/seeds/ntfs" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()[:-512]
end = len(data.rstrip(b'\0'))
end = (end + 511) // 512 * 512
open(sys.argv[2], 'wb').write(b'\0' + data[:end])
PY
rm -f "$ntfs_img" "$out/seeds/n.bin"

echo "fuzzing the FAT and NTFS readers for $seconds s"
LSAN_OPTIONS=suppressions="$top/fuzz/lsan.supp" "$out/fat_fuzz" -max_total_time="$seconds" -max_len=900000 -timeout=20 -rss_limit_mb=2560 \
  -print_final_stats=1 "$out/corpus" "$out/seeds" 2>&1 | tee "$out/fuzz.log" | grep -E "^#|Done|ERROR|SUMMARY|stat::number_of_executed_units" | tail -5
if grep -q -E "ERROR: (AddressSanitizer|libFuzzer)|SUMMARY: UndefinedBehaviorSanitizer" "$out/fuzz.log"; then
  echo "the FAT fuzzer found a fault: see $out/fuzz.log"
  exit 1
fi

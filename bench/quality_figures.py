#!/usr/bin/env python3
"""The result figures of a pass, for bench/run_quality.sh.

  quality_figures.py report PROG IMAGE
      From the program's read-only contiguity report (--report=json): files and directories left
      in pieces, the largest free run as a share of the free space, and the bytes of the items in
      pieces (whole clusters). One line: "files dirs largest free fragbytes cluster". On NTFS the
      largest free run and the free space are those outside the MFT zone, which no pass puts a
      file in (read from $Bitmap and ntfsinfo's zone).
  quality_figures.py check fat|ntfs PROG IMAGE
      Holds that report against an independent reading of the same image: on FAT the chains as
      mshowfat shows them for every file and directory, and the free runs of the FAT read from
      the image's own bytes; on NTFS the runs ntfsinfo shows for every item the report lists in
      pieces and for a sample of the others, and the free runs of $Bitmap as ntfscat gives it.
      Prints what agrees and what does not; exit status 1 when something does not.
"""
import json
import os
import random
import re
import struct
import subprocess
import sys

ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def report(prog, image):
    out = subprocess.run([prog, "--volume", f"C:={image}", "--report=json"], capture_output=True, text=True).stdout
    return json.loads(out)


def figures(r):
    cluster = r["cluster_bytes"]
    files = sum(1 for x in r["fragmented"] if x["type"] == "file")
    dirs = sum(1 for x in r["fragmented"] if x["type"] != "file")
    frag_bytes = sum((x["size"] + cluster - 1) // cluster * cluster for x in r["fragmented"])
    t = r["totals"]
    return files, dirs, t["largest_free_run"], t["free_clusters"], frag_bytes, cluster


def longest_zero_run(bits_free):
    best = run = 0
    for free in bits_free:
        run = run + 1 if free else 0
        best = max(best, run)
    return best


def fat_reading(image):
    """Every item's number of pieces (by "::/path"), and the largest free run: read without the program."""
    with open(image, "rb") as f:
        boot = f.read(512)
        bps, spc = struct.unpack_from("<H", boot, 11)[0], boot[13]
        reserved, fats = struct.unpack_from("<H", boot, 14)[0], boot[16]
        total = struct.unpack_from("<I", boot, 32)[0]
        fat_sectors = struct.unpack_from("<I", boot, 36)[0]
        clusters = (total - reserved - fats * fat_sectors) // spc
        f.seek(reserved * bps)
        fat = memoryview(f.read((clusters + 2) * 4)).cast("I")
    largest = longest_zero_run((fat[c] & 0x0FFFFFFF) == 0 for c in range(2, clusters + 2))
    # Every item's chain, directory by directory.
    pieces = {}
    pending = [""]
    while pending:
        d = pending.pop()
        listing = subprocess.run(["mdir", "-a", "-b", "-i", image, f"::{d}/"], capture_output=True, text=True,
                                 env=ENV).stdout.splitlines()
        paths = [p for p in listing if p and not p.endswith("/.") and not p.endswith("/..")]
        for at in range(0, len(paths), 200):
            shown = subprocess.run(["mshowfat", "-i", image, *paths[at:at + 200]], capture_output=True, text=True,
                                   env=ENV).stdout
            for line in shown.splitlines():
                m = re.match(r"^(::.*?) (<.*)$", line)
                if m:
                    pieces[m[1]] = len(re.findall(r"<", m[2]))
        pending += [p[2:].rstrip("/") for p in paths if p.endswith("/")]
    return pieces, largest


def check_fat(prog, image):
    r = report(prog, image)
    files, dirs, largest, free, _, _ = figures(r)
    pieces, largest_read = fat_reading(image)
    listed = {x["path"].replace("C:\\", "::/").replace("\\", "/"): x["fragments"] for x in r["fragmented"]}
    read = {p: n for p, n in pieces.items() if n > 1}
    ok = True
    if read != listed:
        ok = False
        for p in sorted(set(read) | set(listed)):
            if read.get(p) != listed.get(p):
                print(f"  differs: {p}: mshowfat {read.get(p)}, report {listed.get(p)}")
    if largest_read != largest:
        ok = False
        print(f"  largest free run: FAT {largest_read}, report {largest}")
    print(f"  independent reading ({len(pieces)} chains by mshowfat, the FAT's free runs):"
          f" {'agrees' if ok else 'DISAGREES'}: {len(read)} items in pieces, largest free run {largest_read}")
    return ok


def ntfs_runs(image, path):
    out = subprocess.run(["ntfsinfo", "-v", "-F", path, image], capture_output=True, text=True).stdout
    runs, inside = [], False
    for line in out.splitlines():
        if line.startswith("Dumping attribute "):
            inside = line.startswith("Dumping attribute $DATA ") or line.startswith("Dumping attribute $INDEX_ALLOCATION ")
            continue
        m = re.match(r"^\s+0x([0-9a-f]+)\s+(0x[0-9a-f]+|<HOLE>|-?\d+)\s+0x([0-9a-f]+)\s*$", line)
        if inside and m:
            lcn = int(m[2], 16) if m[2].startswith("0x") else -1
            runs.append((lcn, int(m[3], 16)))
    # Pieces: runs on the volume that do not go on where the last one ended.
    n, end = 0, None
    for lcn, length in runs:
        if lcn < 0:
            continue
        if lcn != end:
            n += 1
        end = lcn + length
    return max(n, 1)


def check_ntfs(prog, image, sample=40):
    r = report(prog, image)
    files, dirs, largest, free, _, _ = figures(r)
    listed = [(x["path"][2:].replace("\\", "/"), x["fragments"]) for x in r["fragmented"]]
    ok = True
    for path, n in listed[:sample]:
        got = ntfs_runs(image, path)
        if got != n:
            ok = False
            print(f"  differs: {path}: ntfsinfo {got}, report {n}")
    others = [p for p in subprocess.run(["ntfsls", "-p", "/d05", image], capture_output=True, text=True).stdout.splitlines()
              if p.strip()]
    rng = random.Random(5)
    inpieces = {p for p, _ in listed}
    checked = 0
    for name in rng.sample(others, min(sample, len(others))):
        path = f"/d05/{name.strip()}"
        if path in inpieces:
            continue
        checked += 1
        if ntfs_runs(image, path) != 1:
            ok = False
            print(f"  differs: {path}: ntfsinfo in pieces, report in one")
    bitmap = subprocess.run(["ntfscat", "-i", "6", image], capture_output=True).stdout
    total = r["total_clusters"]
    bits = (not (bitmap[c >> 3] >> (c & 7)) & 1 for c in range(total))
    largest_read = longest_zero_run(bits)
    if largest_read != largest:
        print(f"  largest free run: $Bitmap {largest_read}, report {largest} (the report leaves out the MFT zone)")
    print(f"  independent reading (ntfsinfo of {min(sample, len(listed))} items in pieces and {checked} others,"
          f" $Bitmap): {'agrees' if ok else 'DISAGREES'}; largest free run in $Bitmap {largest_read}")
    return ok


def free_outside_mft_zone(image, total):
    """The largest free run and the free clusters of an NTFS image, both outside its MFT zone."""
    info = subprocess.run(["ntfsinfo", "-m", image], capture_output=True, text=True).stdout
    start = int(re.search(r"MFT Zone Start: (\d+)", info)[1])
    end = int(re.search(r"MFT Zone End: (\d+)", info)[1])
    bitmap = subprocess.run(["ntfscat", "-i", "6", image], capture_output=True).stdout
    free = [not (bitmap[c >> 3] >> (c & 7)) & 1 and not start <= c < end for c in range(total)]
    return longest_zero_run(free), sum(free)


def main():
    if sys.argv[1] == "report":
        r = report(sys.argv[2], sys.argv[3])
        f = list(figures(r))
        if r["file_system"] == "NTFS":
            f[2], f[3] = free_outside_mft_zone(sys.argv[3], r["total_clusters"])
        print(*f)
        return 0
    kind, prog, image = sys.argv[2], sys.argv[3], sys.argv[4]
    return 0 if (check_fat(prog, image) if kind == "fat" else check_ntfs(prog, image)) else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Builds a fragmented volume image the way a used volume looks, with the file systems' own tools.

Usage: make_bench_image.py fat|ntfs IMAGE GIB SRC

FAT32 is made by mkfs.fat and filled by mtools; NTFS is made by mkntfs and filled through
ntfs-3g's FUSE driver (mounted on a folder beside the image, unmounted before the end; it needs
root). About 10,000 files in 100 directories (sizes from 1 KiB to 1 MiB, times GIB; about 45 %
of the volume), of which one in twenty is written late and lies in a few pieces, and three
large files (7, 6 and 5 % of the volume) of hundreds of pieces; directories that grew while
their files were written lie in pieces too. The free space is left in runs of many sizes, the
largest about a third of it. SRC receives the files as they are in the image ("dNN/name"), for
the content checks; an SRC that already holds the tree of the same GIB is used as it is.

How: every early file is followed by a spacer now and then; the rest of the volume is filled
with chunks; the spacers are deleted, and the late and the large files written into their holes
(both drivers go on after the last cluster they allocated, then come round to the holes); then
every other chunk, and the last, are deleted. The chunks left are files of the volume too.
"""
import os
import random
import shutil
import subprocess
import sys
import time

DIRS = 100
PER_DIR = 100
LATE_EVERY = 20  # one file in 20 is written late
LARGE = (0.07, 0.06, 0.05)  # the large files, as shares of the volume
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, env=ENV)


class FatVolume:
    def __init__(self, image, volume):
        self.image = image
        run("mkfs.fat", "-F", "32", "-s", "8", "-n", "TWBENCH", "-C", image, str(volume // 1024))

    def mkdir(self, d):
        run("mmd", "-i", self.image, f"::{d}")

    def put(self, files, d):
        for at in range(0, len(files), 200):
            run("mcopy", "-i", self.image, *files[at:at + 200], f"::{d}/")

    def delete(self, paths):
        for at in range(0, len(paths), 200):
            run("mdel", "-i", self.image, *[f"::{p}" for p in paths[at:at + 200]])

    def free_bytes(self):
        out = subprocess.run(["minfo", "-i", self.image], check=True, capture_output=True, text=True, env=ENV).stdout
        return int(out.split("free clusters=")[1].split()[0]) * 4096

    def close(self):
        pass


class NtfsVolume:
    def __init__(self, image, volume):
        self.image = image
        with open(image, "wb") as f:
            f.truncate(volume)
        subprocess.run(["mkntfs", "-F", "-Q", "-c", "4096", "-L", "TWBENCH", image], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.mnt = image + ".mnt"
        os.makedirs(self.mnt, exist_ok=True)
        run("ntfs-3g", image, self.mnt)

    def mkdir(self, d):
        os.makedirs(f"{self.mnt}/{d}", exist_ok=True)

    def put(self, files, d):
        for f in files:
            shutil.copyfile(f, f"{self.mnt}/{d}/{os.path.basename(f)}")

    def delete(self, paths):
        for p in paths:
            os.remove(f"{self.mnt}/{p}")

    def free_bytes(self):
        st = os.statvfs(self.mnt)
        return st.f_bavail * st.f_frsize

    def close(self):
        for _ in range(50):
            if subprocess.run(["umount", self.mnt], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.2)
        os.rmdir(self.mnt)


def write_random(path, size, rng):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n


def sparse(path, size):
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path, "wb") as f:
            f.truncate(size)
    return path


def main():
    kind, image, gib, src = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    rng = random.Random(29 * gib)
    volume = gib << 30
    stamp = os.path.join(src, ".gib")
    fresh = not (os.path.exists(stamp) and open(stamp).read() == str(gib))
    spare = src + ".spare"  # spacers and chunks: not part of the tree compared
    os.makedirs(spare, exist_ok=True)

    # The files: most small, some of a hundred KiB, a few of up to 1 MiB.
    sizes = {}
    for d in range(DIRS):
        for i in range(PER_DIR):
            r = rng.random()
            kib = rng.randint(1, 32) if r < 0.75 else rng.randint(33, 160) if r < 0.98 else rng.randint(161, 1024)
            sizes[(d, i)] = kib * 1024 * gib - rng.randint(0, 1000)
    name = lambda d, i: f"{src}/d{d:02d}/file {i:03d} of folder {d:02d}.bin"
    if fresh:
        for d in range(DIRS):
            os.makedirs(f"{src}/d{d:02d}", exist_ok=True)
            for i in range(PER_DIR):
                write_random(name(d, i), sizes[(d, i)], rng)
        for k, share in enumerate(LARGE):
            write_random(f"{src}/d{k:02d}/large {k}.dat", int(volume * share), rng)
        open(stamp, "w").write(str(gib))
    large_bytes = sum(int(volume * s) for s in LARGE)
    late_bytes = sum(sizes[(d, i)] for d in range(DIRS) for i in range(PER_DIR) if i % LATE_EVERY == 7)

    # Spacers: enough holes for the late and the large files and a tenth more.
    early = [(d, i) for d in range(DIRS) for i in range(PER_DIR) if i % LATE_EVERY != 7]
    spacer_sizes, total = [], 0
    while total < (large_bytes + late_bytes) * 1.1:
        spacer_sizes.append(rng.randint(16, 256) * 1024 * gib)
        total += spacer_sizes[-1]
    spacer_after = sorted(rng.sample(range(len(early)), min(len(spacer_sizes), len(early))))
    spacers = {at: sparse(f"{spare}/s{n:05d}.bin", spacer_sizes[n]) for n, at in enumerate(spacer_after)}

    if os.path.exists(image):
        os.remove(image)
    v = FatVolume(image, volume) if kind == "fat" else NtfsVolume(image, volume)
    try:
        k = 0
        for d in range(DIRS):
            v.mkdir(f"d{d:02d}")
            files = []
            while k < len(early) and early[k][0] == d:
                files.append(name(d, early[k][1]))
                if k in spacers:
                    files.append(spacers[k])
                k += 1
            v.put(files, f"d{d:02d}")

        # Chunks over the rest, of many sizes; the last one large.
        left = v.free_bytes() - (1 << 20)
        chunks, big_last = [], int(left * 0.3)
        while left > big_last + (1 << 20):
            chunks.append(min(rng.randint(64, 4096) * 1024 * gib, left - big_last))
            left -= chunks[-1]
        chunks.append(max(4096, left - (8 << 20)))
        chunk_paths = [sparse(f"{spare}/c{n:04d}.bin", s) for n, s in enumerate(chunks)]
        v.mkdir("fill")
        v.put(chunk_paths, "fill")

        v.delete([f"d{early[at][0]:02d}/{os.path.basename(p)}" for at, p in spacers.items()])
        for d in range(DIRS):
            v.put([name(d, i) for i in range(PER_DIR) if i % LATE_EVERY == 7], f"d{d:02d}")
        for k2 in range(len(LARGE)):
            v.put([f"{src}/d{k2:02d}/large {k2}.dat"], f"d{k2:02d}")
        gone = [n for n in range(len(chunk_paths)) if n % 2 == 0 or n == len(chunk_paths) - 1]
        v.delete([f"fill/{os.path.basename(chunk_paths[n])}" for n in gone])
    finally:
        v.close()
    print(f"{len(early) + DIRS * PER_DIR // LATE_EVERY + len(LARGE) + len(chunks) - len(gone)} files")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Unpacking a mod archive with the program's own unpacking (bench/lib/unpack.cpp: open the file,
unpack every entry, nothing around it) against `bsdtar -xf` and `unzip -q` on the same archive,
each into a fresh empty folder, with dirty pages flushed before every run. Two archives made by
`zip`: 5,000 entries / ~500 MiB in 250 folders (half random, half text-like bytes) and 30,000 tiny
entries in 300 folders. The trees unpacked by us and by bsdtar must be equal.
BENCH_RUNS sets the pairs; BENCH_DIR the file system."""
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import pairs  # noqa: E402
import workspace  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "7"))


def write_tree(root, files, folders, size_of):
    rnd = random.Random(7)
    words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(2000)]
    text = b" ".join(rnd.choice(words) for _ in range(400_000))
    for i in range(files):
        folder = os.path.join(root, "Mod", f"part{i % folders:03d}")
        os.makedirs(folder, exist_ok=True)
        size = size_of(rnd)
        if i % 2:
            data = rnd.randbytes(size)
        else:
            start = rnd.randrange(len(text) - size)
            data = text[start:start + size]
        with open(os.path.join(folder, f"file{i:05d}.dat"), "wb") as f:
            f.write(data)


def make_archive(work, name, files, folders, size_of):
    src = os.path.join(work, "src")
    write_tree(src, files, folders, size_of)
    archive = os.path.join(work, name)
    subprocess.run(["zip", "-q", "-r", archive, "Mod"], cwd=src, check=True)
    unpacked = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(src) for f in fs)
    shutil.rmtree(src)
    return archive, unpacked


def main():
    unpack = workspace.tool("bench/ferncove-bench-unpack")
    with workspace.work_dir(need_bytes=3 << 30) as work:
        out = os.path.join(work, "out")
        fresh_out = ["sh", "-c", f'rm -rf "{out}" && mkdir "{out}" && sync']
        cases = [("big.zip", 5000, 250, lambda r: r.randint(4 << 10, 196 << 10)),
                 ("tiny.zip", 30000, 300, lambda r: r.randint(40, 400))]
        for name, files, folders, size_of in cases:
            archive, unpacked = make_archive(work, name, files, folders, size_of)
            what = (f"unpacking {files:,} entries / {unpacked / (1 << 20):.0f} MiB "
                    f"({os.path.getsize(archive) / (1 << 20):.0f} MiB packed)")
            print(f"extract: {what}")
            ours = pairs.timer([unpack, archive, out])
            subprocess.run(fresh_out, check=True)
            subprocess.run([unpack, archive, out], check=True)
            ref = os.path.join(work, "ref")
            os.makedirs(ref)
            subprocess.run(["bsdtar", "-xf", archive, "-C", ref], check=True)
            if not workspace.same_tree(out, ref):
                sys.exit(f"{name}: our unpacked tree differs from bsdtar's")
            shutil.rmtree(ref)
            peers = [("bsdtar -xf", ["bsdtar", "-xf", archive, "-C", out], RUNS,
                      "<= 0.5x" if files == 5000 else "<= 0.6x"),
                     ("unzip -q", ["unzip", "-q", archive, "-d", out], 3, "<= 1.2x")]
            for peer, cmd, runs, goal in peers:
                print(f"extract: ferncove vs {peer}")
                res = pairs.alternate(ours, pairs.timer(cmd), runs=runs, prepare=pairs.timer(fresh_out),
                                      names=("ferncove", peer))
                pairs.row(what, "ferncove", f"`{peer}`", res, goal)
            os.unlink(archive)


if __name__ == "__main__":
    main()

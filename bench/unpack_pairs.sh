#!/usr/bin/env bash
# Unpacking alone, ours against `bsdtar -xf`, in paired alternating runs on the same archives:
# a small driver links the built command library and calls the unpacker directly, so no download
# or process start of the runner is in the figure. Prints each archive's median ratio and spread.
# Usage: bench/unpack_pairs.sh [pairs] (default 11). BENCH_DIR picks the file system.
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-11}
lib=build/libferncove_commands.a
[ -f "$lib" ] || { echo "build first: ninja -C build" >&2; exit 1; }
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/ferncove-unpack.XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/driver.cpp" <<'CPP'
#include <cstdio>
#include "commands/zip_extract.hpp"
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto archive = ferncove::open_zip_from_file(argv[1]);
    if (!archive) { std::fprintf(stderr, "%s\n", archive.error().c_str()); return 1; }
    auto done = ferncove::extract_zip_from_reader(std::move(*archive), argv[2]);
    if (!done) { std::fprintf(stderr, "%s\n", done.error().c_str()); return 1; }
    return 0;
}
CPP
g++ -std=c++23 -O2 -Isrc "$work/driver.cpp" "$lib" $(pkg-config --libs libzip) -lpthread -o "$work/driver"

python3 - "$work" <<'PY'
import os, random, sys, zipfile
work = sys.argv[1]
rnd = random.Random(7)
# 5,000 files in 250 folders, 100 KiB on average, half random and half text-like bytes.
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(2000)]
text = b" ".join(rnd.choice(words) for _ in range(400_000))
with zipfile.ZipFile(os.path.join(work, "big.zip"), "w") as z:
    for i in range(5000):
        size = rnd.randint(4 << 10, 196 << 10)
        if i % 2:
            z.writestr(f"Mod/part{i % 250:03d}/file{i:04d}.dat", rnd.randbytes(size), zipfile.ZIP_STORED)
        else:
            start = rnd.randrange(len(text) - size)
            z.writestr(f"Mod/part{i % 250:03d}/file{i:04d}.dat", text[start:start + size], zipfile.ZIP_DEFLATED)
# 30,000 tiny files in 300 folders.
with zipfile.ZipFile(os.path.join(work, "tiny.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(30000):
        z.writestr(f"Mod/d{i % 300:03d}/f{i:05d}.json", b'{"n": %d, "name": "entry"}\n' % i)
PY

python3 - "$work" "$pairs" <<'PY'
import os, shutil, statistics, subprocess, sys, time
work, pairs = sys.argv[1], int(sys.argv[2])
out = os.path.join(work, "out")
def run(cmd):
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    subprocess.run(["sync"])
    t = time.perf_counter()
    subprocess.run(cmd, check=True)
    return time.perf_counter() - t
for name in ("big", "tiny"):
    z = os.path.join(work, name + ".zip")
    ours_cmd = [os.path.join(work, "driver"), z, out]
    peer_cmd = ["bsdtar", "-xf", z, "-C", out]
    run(ours_cmd); run(peer_cmd)  # warm-up
    ratios, ours, peer = [], [], []
    for i in range(pairs):
        if i % 2:
            b = run(peer_cmd); a = run(ours_cmd)
        else:
            a = run(ours_cmd); b = run(peer_cmd)
        ours.append(a); peer.append(b); ratios.append(a / b)
    ratios.sort()
    print(f"unpack {name:<5} ours {statistics.median(ours):.3f} s  bsdtar {statistics.median(peer):.3f} s  "
          f"ratio median {statistics.median(ratios):.2f}x  (min {ratios[0]:.2f}, max {ratios[-1]:.2f}, {pairs} pairs)")
PY

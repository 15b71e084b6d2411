#!/usr/bin/env python3
"""SHA-256 of a 1 GiB file (in the page cache): compute_file_hash through the headless runner
against `openssl dgst -sha256` and `sha256sum`, and against the floor of one thread that reads the
file and hashes it: size / read rate (dd of the cached file, 1 MiB reads) + size / hash rate
(`openssl speed -evp sha256`, 1 MiB blocks), both measured in the pair. Then the runner's peak
memory for 1 GiB against 64 MiB: it must not grow with the file.
HASH_MIB sets the size; BENCH_DIR the file system."""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import pairs  # noqa: E402
import workspace  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "7"))


def floor_seconds(path, size):
    """One pass of the floor: the read and the hash rate, each measured now."""
    t = pairs.timer(["dd", f"if={path}", "of=/dev/null", "bs=1M"])()
    out = subprocess.run(["openssl", "speed", "-mr", "-evp", "sha256", "-bytes", str(1 << 20), "-seconds", "1"],
                         capture_output=True, text=True, check=True).stdout
    # "+F:<n>:sha256:<bytes per second>"
    rate = float(re.search(r"^\+F:\d+:[^:]+:([\d.]+)", out, re.M).group(1))
    return t + size / rate


def main():
    invoke = workspace.invoke()
    mib = int(os.environ.get("HASH_MIB", "1024"))
    with workspace.work_dir(need_bytes=(mib + 64) << 20) as work:
        big, small = os.path.join(work, "big"), os.path.join(work, "small")
        for path, n in ((big, mib), (small, 64)):
            subprocess.run(["head", "-c", str(n << 20), "/dev/urandom"], stdout=open(path, "wb"), check=True)
        args = {}
        for path in (big, small):
            args[path] = "@" + path + ".json"
            with open(path + ".json", "w") as f:
                json.dump({"path": path}, f)
        ours_cmd = [invoke, "compute_file_hash", args[big]]
        out = subprocess.run(ours_cmd, capture_output=True, text=True).stdout
        theirs = subprocess.run(["sha256sum", big], capture_output=True, text=True).stdout.split()[0]
        if out.strip() != f'ok "{theirs}"':
            sys.exit(f"hash differs: {out.strip()} vs {theirs}")

        size = os.path.getsize(big)
        ours = pairs.timer(ours_cmd)
        what = f"`compute_file_hash`, {mib} MiB, page cache warm"
        for name, cmd, goal in (("openssl dgst -sha256", ["openssl", "dgst", "-sha256", big], "<= 1.1x"),
                                ("sha256sum", ["sha256sum", big], "< 1x")):
            print(f"hash: ferncove vs {name}")
            res = pairs.alternate(ours, pairs.timer(cmd), runs=RUNS, names=("ferncove", name))
            pairs.row(what, "ferncove", f"`{name}`", res, goal)
        print("hash: ferncove vs the floor (read + SHA-256, one thread)")
        res = pairs.alternate(ours, lambda: floor_seconds(big, size), runs=RUNS, names=("ferncove", "floor"))
        pairs.row(what, "ferncove", "floor: cached read (dd) + `openssl speed -evp sha256`", res, "floor")

        print(f"hash: peak memory, {mib} MiB against 64 MiB")
        res = pairs.alternate(pairs.peak_kib(ours_cmd), pairs.peak_kib([invoke, "compute_file_hash", args[small]]),
                              runs=3, warmup=0, unit="KiB", names=(f"{mib} MiB", "64 MiB"))
        pairs.row("peak memory of `compute_file_hash`", f"{mib} MiB", "64 MiB", res, "flat (1.00x)")


if __name__ == "__main__":
    main()

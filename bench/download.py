#!/usr/bin/env python3
"""Download of a 1 GiB file from a loopback server (bench/lib/file_server.py, sendfile):
download_mod_to_profile through the headless runner (body streamed to disk, one progress event per
chunk, then the installation under a plain name) against `curl -o`, each into a place emptied
before the run. Then the runner's peak memory for 1 GiB against 64 MiB: it must not grow.
DOWNLOAD_MIB sets the size; BENCH_RUNS the pairs; BENCH_DIR the file system."""
import filecmp
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import pairs  # noqa: E402
import workspace  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "7"))


def main():
    invoke = workspace.invoke()
    mib = int(os.environ.get("DOWNLOAD_MIB", "1024"))
    with workspace.work_dir(need_bytes=(3 * mib + 64) << 20) as work:
        env = workspace.home_env(work)
        served = os.path.join(work, "files")
        os.makedirs(served)
        for name, n in (("big.bin", mib), ("small.bin", 64)):
            with open(os.path.join(served, name), "wb") as f:
                subprocess.run(["head", "-c", str(n << 20), "/dev/urandom"], stdout=f, check=True)
        ours_file = os.path.join(workspace.profile_mods(env, "p"), "mod.bin")
        theirs_file = os.path.join(work, "curl.bin")

        def gone(path):
            def prepare():
                if os.path.exists(path):
                    os.unlink(path)
                pairs.settle()
            return prepare

        with workspace.file_server(served) as base:
            big = workspace.download_args(os.path.join(work, "big.json"), base, served, "big.bin", "mod.bin")
            small = workspace.download_args(os.path.join(work, "small.json"), base, served, "small.bin", "mod.bin")
            ours_cmd = [invoke, "download_mod_to_profile", big]
            out = subprocess.run(ours_cmd, env=env, capture_output=True, text=True, check=True).stdout
            if not filecmp.cmp(os.path.join(served, "big.bin"), ours_file, shallow=False):
                sys.exit("the downloaded file differs")
            events = out.count("event download-progress")

            print("download: ferncove vs curl -o")
            res = pairs.alternate(pairs.timer(ours_cmd, env=env),
                                  pairs.timer(["curl", "-s", "-o", theirs_file, f"{base}/big.bin"]),
                                  runs=RUNS, prepare_a=gone(ours_file), prepare_b=gone(theirs_file),
                                  names=("ferncove", "curl -o"))
            pairs.row(f"download of {mib} MiB from a loopback server ({events} progress events)", "ferncove",
                      "`curl -o`", res, "<= 1.1x")

            print(f"download: peak memory, {mib} MiB against 64 MiB")
            res = pairs.alternate(pairs.peak_kib(ours_cmd, env=env),
                                  pairs.peak_kib([invoke, "download_mod_to_profile", small], env=env),
                                  runs=3, warmup=0, unit="KiB", names=(f"{mib} MiB", "64 MiB"))
            pairs.row("peak memory of `download_mod_to_profile`", f"{mib} MiB", "64 MiB", res, "flat (1.00x)")


if __name__ == "__main__":
    main()

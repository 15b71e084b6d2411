#!/usr/bin/env python3
"""Deploying a profile: switch_profile through ferncove-invoke against `cp -a` of the same folder.

A player without the program would copy the profile's mods into the game's Mods folder by hand,
so `cp -a` is the yardstick. The fixture (about 3,000 files in 200 mod folders, about 1 GiB) is
generated in a temporary folder and removed afterwards. Runs alternate between the two tools, the
page cache is warm, and dirty pages are flushed before each timed run so one run's write-back
does not land in the next one's time.

Two situations are measured:
  fresh    the game Mods folder is empty          vs  cp -a into a new folder
  replace  it holds the previous deployment       vs  rm -rf of the old copy, then cp -a

usage: bench/switch_profile.py [--invoke PATH] [--rounds N] [--folders N] [--files N] [--mib N]
(--invoke defaults to $FERNCOVE_INVOKE, else the first build*/ferncove-invoke of the tree)
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def find_invoke(given):
    given = given or os.environ.get("FERNCOVE_INVOKE")
    if given:
        return given
    for build in sorted(os.listdir(ROOT)):
        path = os.path.join(ROOT, build, "ferncove-invoke")
        if build.startswith("build") and os.access(path, os.X_OK):
            return path
    sys.exit("ferncove-invoke not found; build first or pass --invoke")


def make_fixture(root, folders, files, total_bytes):
    """Mod folders as they come: a manifest, a main assembly, assets of mixed sizes, some nested."""
    rnd = random.Random(1234)
    # Sizes: many small files and a few large ones, scaled to the total.
    weights = [rnd.paretovariate(1.2) for _ in range(files)]
    scale = total_bytes / sum(weights)
    sizes = [max(1, int(w * scale)) for w in weights]
    sizes[-1] += total_bytes - sum(sizes)
    if sizes[-1] < 1:
        sizes[-1] = 1
    chunk = os.urandom(8 << 20)
    per_folder = files // folders
    index = 0
    for f in range(folders):
        mod = os.path.join(root, f"Mod{f:03d}")
        os.makedirs(os.path.join(mod, "assets", "sprites"))
        count = per_folder if f < folders - 1 else files - index
        for k in range(count):
            if k == 0:
                name = "manifest.json"
            elif k == 1:
                name = f"Mod{f:03d}.dll"
            elif k % 3 == 0:
                name = os.path.join("assets", "sprites", f"s{k}.png")
            else:
                name = os.path.join("assets", f"a{k}.xnb")
            size = sizes[index]
            index += 1
            with open(os.path.join(mod, name), "wb") as out:
                offset = rnd.randrange(len(chunk))
                while size > 0:
                    piece = chunk[offset:offset + size]
                    out.write(piece)
                    size -= len(piece)
                    offset = 0
    return index


def tree_bytes(root):
    total = count = 0
    for d, _, names in os.walk(root):
        for n in names:
            total += os.lstat(os.path.join(d, n)).st_size
            count += 1
    return count, total


def warm(root):
    for d, _, names in os.walk(root):
        for n in names:
            with open(os.path.join(d, n), "rb") as f:
                while f.read(1 << 20):
                    pass


def timed(cmd, env=None):
    # Flush, then let the disk settle: deletes issue discards that a virtual disk may still be
    # working through after sync returns, and that would land in the next run's time.
    subprocess.run(["sync"], check=True)
    time.sleep(1.5)
    start = time.perf_counter()
    done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {done.stdout.decode()} {done.stderr.decode()}")
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--invoke")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--folders", type=int, default=200)
    ap.add_argument("--files", type=int, default=3000)
    ap.add_argument("--mib", type=int, default=1024)
    args = ap.parse_args()
    invoke = find_invoke(args.invoke)
    total = args.mib << 20

    tmp_parent = os.environ.get("TMPDIR", "/tmp")
    free = shutil.disk_usage(tmp_parent).free
    if free < total * 5:
        sys.exit(f"need {total * 5 >> 20} MiB free in {tmp_parent}, have {free >> 20} MiB")

    tmp = tempfile.mkdtemp(prefix="ferncove-bench-switch-", dir=tmp_parent)
    try:
        home = os.path.join(tmp, "home")
        game = os.path.join(home, ".steam/steam/steamapps/common/Stardew Valley")
        os.makedirs(game)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"))
        out = subprocess.run([invoke, "create_profile", '{"name":"Bench"}'], env=env,
                             stdout=subprocess.PIPE, check=True).stdout.decode()
        state = json.loads(out.split(" ", 1)[1])
        pid = state["profiles"][0]["id"]
        profile = os.path.join(home, ".local/share/Quillmoss/profiles", pid, "Mods")
        print(f"generating the fixture in {tmp} ...", flush=True)
        make_fixture(profile, args.folders, args.files, total)
        count, size = tree_bytes(profile)
        print(f"profile: {count} files, {size / (1 << 20):.0f} MiB in {args.folders} mod folders")
        warm(profile)

        switch = [invoke, "switch_profile", json.dumps({"profileId": pid})]
        game_mods = os.path.join(game, "Mods")
        cp_target = os.path.join(tmp, "cp-target")
        # Untimed warm-up of both tools.
        timed(switch, env)
        timed(["cp", "-a", profile, cp_target])

        cp_fresh = ["cp", "-a", profile, cp_target]
        cp_replace = ["sh", "-c", 'rm -rf "$1" && cp -a "$2" "$1"', "sh", cp_target, profile]
        results = {"fresh": ([], []), "replace": ([], [])}
        for r in range(args.rounds):
            shutil.rmtree(game_mods)
            os.makedirs(game_mods)
            shutil.rmtree(cp_target)
            # Who goes first alternates, so neither tool always runs right after the other's deletes.
            if r % 2 == 0:
                results["fresh"][0].append(timed(switch, env))
                results["fresh"][1].append(timed(cp_fresh))
                # Both now hold a previous copy that must go.
                results["replace"][0].append(timed(switch, env))
                results["replace"][1].append(timed(cp_replace))
            else:
                results["fresh"][1].append(timed(cp_fresh))
                results["fresh"][0].append(timed(switch, env))
                results["replace"][1].append(timed(cp_replace))
                results["replace"][0].append(timed(switch, env))
            print(f"round {r + 1}: " + "  ".join(
                f"{k} {v[0][-1]:.3f}s vs {v[1][-1]:.3f}s" for k, v in results.items()), flush=True)

        if subprocess.run(["diff", "-r", profile, game_mods]).returncode != 0:
            sys.exit("the deployed folder differs from the profile")
        print()
        print(f"{'situation':<10}{'switch_profile':>16}{'cp -a':>12}{'ratio':>8}"
              f"{'best ours':>12}{'best cp':>10}{'ratio':>8}   (medians and minima of {args.rounds})")
        for k, (ours, theirs) in results.items():
            m_ours, m_theirs = statistics.median(ours), statistics.median(theirs)
            b_ours, b_theirs = min(ours), min(theirs)
            print(f"{k:<10}{m_ours:>15.3f}s{m_theirs:>11.3f}s{m_ours / m_theirs:>8.2f}"
                  f"{b_ours:>11.3f}s{b_theirs:>9.3f}s{b_ours / b_theirs:>8.2f}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

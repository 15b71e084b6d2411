#!/usr/bin/env python3
"""Deploying a profile: switch_profile through the headless runner against `cp -a` of the same
folder, which is what a player without the program would do by hand.

The same 50,000 files (~250 MiB, many small and a few large, as mods come) in two layouts:
  spread      400 mod folders of 125 files each
  one folder  one mod folder holding all 50,000
and two situations each:
  fresh       the game Mods folder is empty         vs  cp -a into a new folder
  replace     it holds the previous deployment      vs  rm -rf of the old copy, then cp -a
The page cache is warm (read once after writing), and dirty pages are flushed before every timed
run, so no pair is spent warming up. The deployed folder must equal the profile. SWITCH_RUNS sets
the pairs (default 3); BENCH_DIR the file system; SWITCH_FILES and SWITCH_MIB the fixture.

Then the time a caller waits for the answer (the runner's answer line; the old deployment is
deleted after it): a switch of 20,000 files over a previous deployment of 20,000 files against the
same switch into an empty game Mods folder (SWITCH_OVER_FILES, SWITCH_OVER_MIB).
"""
import json
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import pairs  # noqa: E402
import workspace  # noqa: E402

# 50,000 files make each run seconds long: fewer pairs than elsewhere keep the whole run short.
RUNS = int(os.environ.get("SWITCH_RUNS", "3"))
FILES = int(os.environ.get("SWITCH_FILES", "50000"))
MIB = int(os.environ.get("SWITCH_MIB", "256"))
FOLDERS = 400
OVER_FILES = int(os.environ.get("SWITCH_OVER_FILES", "20000"))
OVER_MIB = int(os.environ.get("SWITCH_OVER_MIB", "64"))


def file_sizes(count, total):
    rnd = random.Random(1234)
    weights = [rnd.paretovariate(1.2) for _ in range(count)]
    scale = total / sum(weights)
    sizes = [max(1, int(w * scale)) for w in weights]
    sizes[-1] = max(1, sizes[-1] + total - sum(sizes))
    return sizes


def write_files(paths, sizes):
    rnd = random.Random(99)
    chunk = os.urandom(8 << 20)
    for path, size in zip(paths, sizes):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            offset = rnd.randrange(len(chunk))
            while size > 0:
                piece = chunk[offset:offset + size]
                out.write(piece)
                size -= len(piece)
                offset = 0


def warm(root):
    for d, _, names in os.walk(root):
        for n in names:
            with open(os.path.join(d, n), "rb") as f:
                while f.read(1 << 20):
                    pass


def main():
    invoke = workspace.invoke()
    total = MIB << 20
    with workspace.work_dir(need_bytes=total * 6) as work:
        env = workspace.home_env(work, profiles=("spread", "one", "next", "previous"))
        sizes = file_sizes(FILES, total)
        layouts = {
            "spread": [f"Mod{i % FOLDERS:03d}/file{i:05d}.xnb" for i in range(FILES)],
            "one": [f"BigMod/file{i:05d}.xnb" for i in range(FILES)],
        }
        print(f"switch: writing {FILES:,} files / {MIB} MiB twice in {work} ...", flush=True)
        for profile, names in layouts.items():
            root = workspace.profile_mods(env, profile)
            write_files([os.path.join(root, n) for n in names], sizes)
            warm(root)

        game = workspace.game_mods(env)
        copy = os.path.join(work, "cp-target")

        def emptied(path, make):
            def prepare():
                subprocess.run(["rm", "-rf", path], check=True)
                if make:
                    os.makedirs(path)
                pairs.settle()
            return prepare

        empty_game = emptied(game, True)

        switches = {p: pairs.timer([invoke, "switch_profile", json.dumps({"profileId": p})], env=env)
                    for p in layouts}
        for profile, label in (("spread", f"{FOLDERS} folders"), ("one", "one folder")):
            src = workspace.profile_mods(env, profile)
            switch = switches[profile]
            what = f"`switch_profile`, {FILES:,} files / {MIB} MiB in {label}"
            print(f"switch: {label}, into an empty game Mods vs cp -a")
            res = pairs.alternate(switch, pairs.timer(["cp", "-a", src, copy]), runs=RUNS,
                                  warmup=0, prepare_a=empty_game, prepare_b=emptied(copy, False),
                                  names=("ferncove", "cp -a"))
            pairs.row(what + ", into an empty game `Mods`", "ferncove", "`cp -a`", res, "<= 0.5x")
            # Each side now holds its previous copy, which must go.
            print(f"switch: {label}, over the previous deployment vs rm -rf + cp -a")
            replace = pairs.timer(["sh", "-c", 'rm -rf "$1" && cp -a "$2" "$1"', "sh", copy, src])
            res = pairs.alternate(switch, replace, runs=RUNS, warmup=0, prepare=pairs.settle,
                                  names=("ferncove", "rm + cp"))
            pairs.row(what + ", over the previous deployment", "ferncove", "`rm -rf` + `cp -a`", res, "<= 0.5x")
            if not workspace.same_tree(src, game):
                sys.exit(f"the deployed folder differs from the profile {profile}")

        over_previous(env, invoke, empty_game)

        print("switch: one folder vs spread, each into an empty game Mods")
        res = pairs.alternate(switches["one"], switches["spread"], runs=RUNS, warmup=0, prepare=empty_game,
                              names=("one folder", "spread"))
        pairs.row(f"`switch_profile` into an empty game `Mods`: the same files in one folder against {FOLDERS}",
                  "one folder", "spread", res, "<= 1.5x")


def over_previous(env, invoke, empty_game):
    """Over a previous deployment the switch answers once the new one stands; deleting the old one
    (and copying back what was written into it) comes after the answer."""
    sizes = file_sizes(OVER_FILES, OVER_MIB << 20)
    for profile in ("next", "previous"):
        root = workspace.profile_mods(env, profile)
        write_files([os.path.join(root, f"Mod{i % FOLDERS:03d}/file{i:05d}.xnb") for i in range(OVER_FILES)], sizes)
        warm(root)
    switch = {p: [invoke, "switch_profile", json.dumps({"profileId": p})] for p in ("next", "previous")}

    def previous_deployed():
        empty_game()
        subprocess.run(switch["previous"], env=env, stdout=subprocess.DEVNULL, check=True)
        pairs.settle()

    print(f"switch: {OVER_FILES:,} files, over a previous deployment of {OVER_FILES:,} vs into an empty game Mods")
    res = pairs.alternate(pairs.answered(switch["next"], env=env), pairs.answered(switch["next"], env=env),
                          runs=RUNS, warmup=0, prepare_a=previous_deployed, prepare_b=empty_game,
                          names=("over previous", "into empty"))
    pairs.row(f"`switch_profile`, {OVER_FILES:,} files / {OVER_MIB} MiB in {FOLDERS} folders, time to the answer: "
              f"over a previous deployment of {OVER_FILES:,} files / into an empty game `Mods`",
              "over previous", "into empty", res, "<= 1.5x")
    if not workspace.same_tree(workspace.profile_mods(env, "next"), workspace.game_mods(env)):
        sys.exit("the deployed folder differs from the profile next")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The window against its floor: a bare WebKitGTK window (bench/lib/bare_window.c) that serves the
same built page through the same custom scheme, with the same bridge transport and software
rendering, and answers every call at once. Under a private Xvfb, alternating the two:

  exec -> page loaded       the test build's --report-load "page-loaded" against the bare
                            window's: both print it when the web view's load finishes
  exec -> first call        the page's first bridge call reaching the native side (the page's
                            scripts have run)
  memory                    the private part (Pss_Anon) and the proportional set size of the
                            program and every process it started (web and network processes),
                            2 s after the page loaded
  round trip                sequential calls from the page (bench/lib/round_trips.js):
                            load_profiles and an unknown name in our window (driven through
                            WebDriver) against the bare window's immediate answer

BENCH_RUNS sets the start-up pairs. Needs the test build (ferncove-test) and the bare window.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
import pairs  # noqa: E402
import workspace  # noqa: E402

sys.path.insert(0, os.path.join(workspace.ROOT, "tests", "e2e"))
import harness  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "7"))
TRANSPORT = os.path.join(workspace.ROOT, "src", "webhost", "scripts", "transport.js")
TRIPS = os.path.join(workspace.LIB, "round_trips.js")
BATCHES, BATCH = 10, 200


def descendants(pid):
    children = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                parts = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(parts[1]), []).append(int(stat.split("/")[2]))
        except (OSError, IndexError, ValueError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children.get(p, [])
    return out


def pss_kib(pid):
    """(Pss, Pss_Anon) in KiB over the process and its descendants."""
    pss = anon = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            pss += int(fields["Pss"].split()[0])
            anon += int(fields["Pss_Anon"].split()[0])
        except (OSError, KeyError, ValueError):
            pass
    return pss, anon


class Started:
    """One start of a window program: seconds from exec to each reported moment."""

    def __init__(self, cmd, env):
        self.t0 = time.perf_counter()
        self.p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.at = {}

    def until(self, *wanted, timeout=60):
        # A window that never reports its moments is ended, so the run fails instead of hanging.
        deadline = threading.Timer(timeout, self.p.kill)
        deadline.start()
        try:
            while not all(w in self.at for w in wanted):
                line = self.p.stdout.readline()
                if not line:
                    raise RuntimeError(f"{self.p.args[0]} ended before {', '.join(wanted)}")
                words = line.split()
                if words and words[0] not in self.at:
                    self.at[words[0]] = (time.perf_counter() - self.t0, words[1:])
        finally:
            deadline.cancel()
        return self

    def seconds(self, moment):
        return self.at[moment][0]

    def stop(self):
        harness.end_process(self.p)
        time.sleep(0.2)


def main():
    test_bin = workspace.tool("ferncove-test")
    bare_bin = workspace.tool("bench/ferncove-bench-bare-window")
    with open(os.path.join(workspace.ROOT, "config", "ferncove.json")) as f:
        size = "{width:.0f}x{height:.0f}".format(**json.load(f)["app"]["windows"][0])
    # The bare window reads a copy, so a page build running meanwhile cannot empty it.
    page = tempfile.mkdtemp(prefix="ferncove-bench-page-")
    shutil.copytree(os.path.join(workspace.ROOT, "web", "dist"), os.path.join(page, "dist"))
    bare = [bare_bin, os.path.join(page, "dist"), "--script", TRANSPORT, "--size", size]
    ours = [test_bin, "--report-load"]

    with harness.Display():
        home, _, env = harness.make_home()
        try:
            firsts = ([], [])

            def start(cmd, side):
                def measure():
                    s = Started(cmd, env).until("page-loaded", "first-call")
                    s.stop()
                    firsts[side].append(s.seconds("first-call"))
                    return s.seconds("page-loaded")
                return measure

            print("start-up: ferncove-test vs the bare window")
            loaded = pairs.alternate(start(ours, 0), start(bare, 1), runs=RUNS, names=("ferncove", "bare"))
            first = pairs.Result(firsts[0][1:], firsts[1][1:], "s")  # past the warm-up pair
            pairs.row("exec -> page loaded (test build, private Xvfb)", "ferncove", "bare WebKitGTK window", loaded,
                      "<= 0.8 s; floor")
            pairs.row("exec -> the page's first call arrives", "ferncove", "bare WebKitGTK window", first, "floor")

            private = ([], [])

            def memory(cmd, side):
                def measure():
                    s = Started(cmd, env).until("page-loaded")
                    time.sleep(2)
                    pss, anon = pss_kib(s.p.pid)
                    s.stop()
                    private[side].append(anon)
                    return pss
                return measure

            # The private part is the figure: the proportional part shrinks while other WebKit
            # programs on the machine share the libraries, so it moves with their number.
            print("memory: ferncove-test vs the bare window")
            pss = pairs.alternate(memory(ours, 0), memory(bare, 1), runs=RUNS, warmup=0, unit="KiB",
                                  names=("ferncove", "bare"))
            pairs.row("memory after start, software rendering, with web processes: private (Pss_Anon)",
                      "ferncove", "bare WebKitGTK window", pairs.Result(*private, "KiB"), "floor")
            pairs.row("the same, PSS (shared libraries counted in part)", "ferncove", "bare WebKitGTK window",
                      pss, "floor")

            with open(TRIPS) as f:
                body = f.read()
            wrapped = ("const [cmd, batches, size, done] = arguments;\n(async () => {\n" + body +
                       "\n})().then(done);")
            unknown = []

            def ours_trips():
                with harness.App(binary=test_bin) as app:
                    unknown.append(app.js_async(wrapped, "no_such_command", BATCHES, BATCH))
                    return app.js_async(wrapped, "load_profiles", BATCHES, BATCH)

            def bare_trips():
                s = Started(bare + ["--round-trips", TRIPS, "no_such_command", str(BATCHES), str(BATCH)], env)
                s.until("round-trip")
                s.p.wait(10)
                return float(s.at["round-trip"][1][0])

            print("round trip: our window vs the bare window")
            trips = pairs.alternate(ours_trips, bare_trips, runs=RUNS, warmup=0, unit="ms", names=("ferncove", "bare"))
            pairs.row(f"`load_profiles` round trip from the page (median of {BATCHES} x {BATCH})", "ferncove",
                      "bare channel", trips, "<= 1 ms; floor")
            pairs.row("an unknown name from the page (our bare channel)", "ferncove", "bare channel",
                      pairs.Result(unknown, trips.b, "ms"), "floor")
        finally:
            shutil.rmtree(home, ignore_errors=True)
            shutil.rmtree(page, ignore_errors=True)


if __name__ == "__main__":
    main()

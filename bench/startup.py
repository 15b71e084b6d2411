#!/usr/bin/env python3
"""Start-up of the window: exec to page loaded, the command round trip, and memory after start.

Measured in one run, under a private Xvfb, with the test build (its --report-load switch prints
"page-loaded" when the web view has loaded the page and "first-call" when the page's first command
arrives; the shipped program has no such switch):

  exec -> page loaded      ferncove-test --report-load, median of --rounds starts on a warm HOME
  exec -> window titled    the same for us and for WebKit's own MiniBrowser showing the same page
                           from web/dist: the time until a visible window named "Ferncove" exists
                           (polled every 10 ms), the yardstick a bare browser of the same engine sets
  round trip               load_profiles from the page, median per call in batches, beside a host
                           facility call (plugin:app|name) and an unknown name (the bare channel)
  PSS                      proportional set size of the program and every process it started
                           (web and network processes), 2 s after the page loaded (proportional:
                           it is lower while other WebKit programs share the libraries, so the
                           private part, Pss_Anon, is printed beside it); ours with
                           software rendering (the shipped setting) and with on-demand acceleration,
                           and MiniBrowser's

usage: bench/startup.py [--build DIR] [--rounds N] [--batches N] [--batch N]
(--build defaults to the first build*/ folder of the tree that holds ferncove-test)
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


def find_build(arg):
    if arg:
        return os.path.abspath(arg)
    for d in sorted(glob.glob(os.path.join(ROOT, "build*"))):
        if os.path.exists(os.path.join(d, "ferncove-test")):
            return d
    sys.exit("no build with ferncove-test; build first")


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
    """{process name: (Pss, Pss_Anon)} in KiB over the process and its descendants."""
    total = {}
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as c:
                name = c.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            pss, anon = (int(fields[k].split()[0]) for k in ("Pss", "Pss_Anon"))
            old = total.get(name, (0, 0))
            total[name] = (old[0] + pss, old[1] + anon)
        except (OSError, KeyError, ValueError):
            pass
    return total


def start(cmd, env):
    return subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def stop(p):
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def until_line(p, wanted, t0):
    """Seconds from t0 to each wanted line on the program's output."""
    got = {}
    while len(got) < len(wanted):
        line = p.stdout.readline()
        if not line:
            raise RuntimeError("the program ended before " + ", ".join(w for w in wanted if w not in got))
        key = line.split()[0] if line.strip() else ""
        if key in wanted and key not in got:
            got[key] = time.perf_counter() - t0
    return got


def until_window(t0, timeout=30, what="the window"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if harness.window_ids():
            return time.perf_counter() - t0
        time.sleep(0.01)
    raise RuntimeError(f"no visible window named Ferncove after {timeout} s")


def ms(s):
    return f"{s * 1000:7.0f} ms"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--batches", type=int, default=20)
    ap.add_argument("--batch", type=int, default=50)
    a = ap.parse_args()
    build = find_build(a.build)
    test_bin = os.path.join(build, "ferncove-test")
    # MiniBrowser reads the page from a copy, so a page build running meanwhile cannot empty it.
    page_copy = tempfile.mkdtemp(prefix="ferncove-bench-page-")
    if os.path.isdir(os.path.join(ROOT, "web", "dist")):
        shutil.copytree(os.path.join(ROOT, "web", "dist"), os.path.join(page_copy, "dist"))
    dist = os.path.join(page_copy, "dist", "index.html")
    have_mini = os.path.exists(MINIBROWSER) and os.path.exists(dist)

    with harness.Display():
        home, _, env = harness.make_home()
        try:
            # Warm-up: the first start fills the caches of the engine and of the file system.
            p = start([test_bin, "--report-load"], env)
            cold = until_line(p, {"page-loaded"}, time.perf_counter())["page-loaded"]
            stop(p)

            loaded, first, titled_us, titled_mini = [], [], [], []
            for _ in range(a.rounds):
                t0 = time.perf_counter()
                p = start([test_bin, "--report-load"], env)
                got = until_line(p, {"page-loaded", "first-call"}, t0)
                loaded.append(got["page-loaded"])
                first.append(got["first-call"])
                stop(p)
                time.sleep(0.2)
                t0 = time.perf_counter()
                p = start([test_bin], env)
                titled_us.append(until_window(t0))
                stop(p)
                time.sleep(0.2)
                if have_mini:
                    t0 = time.perf_counter()
                    p = start([MINIBROWSER, "file://" + dist], env)
                    titled_mini.append(until_window(t0))
                    stop(p)
                    time.sleep(0.2)

            # Memory after start.
            mem = {}
            for label, cmd in [("ferncove (software rendering)", [test_bin, "--report-load"]),
                               ("ferncove (on-demand acceleration)",
                                [test_bin, "--report-load", "--hardware-acceleration=on-demand"])]:
                p = start(cmd, env)
                until_line(p, {"page-loaded"}, time.perf_counter())
                time.sleep(2)
                mem[label] = pss_kib(p.pid)
                stop(p)
            if have_mini:
                p = start([MINIBROWSER, "file://" + dist], env)
                until_window(time.perf_counter())
                time.sleep(2.5)
                mem["MiniBrowser, same page"] = pss_kib(p.pid)
                stop(p)
        finally:
            shutil.rmtree(home, ignore_errors=True)
            shutil.rmtree(page_copy, ignore_errors=True)

        # Round trips, from the page.
        with harness.App(binary=test_bin) as app:
            script = """
                const [cmd, args, batches, size, done] = arguments;
                const ipc = window.__FERNCOVE_IPC__;
                (async () => {
                  for (let i = 0; i < 50; i++) await ipc.invoke(cmd, args).catch(() => {});
                  const per = [];
                  for (let b = 0; b < batches; b++) {
                    const t0 = performance.now();
                    for (let i = 0; i < size; i++) await ipc.invoke(cmd, args).catch(() => {});
                    per.push((performance.now() - t0) / size);
                  }
                  per.sort((x, y) => x - y);
                  done(per[per.length >> 1]);
                })();"""
            trips = {name: app.js_async(script, name, {}, a.batches, a.batch)
                     for name in ("load_profiles", "plugin:app|name", "no_such_command")}

    print(f"exec -> page loaded (ferncove-test)   median {ms(statistics.median(loaded))}  "
          f"(min {ms(min(loaded))}, first start {ms(cold)})")
    print(f"exec -> first command from the page  median {ms(statistics.median(first))}")
    print(f"exec -> window titled Ferncove       ferncove {ms(statistics.median(titled_us))}" +
          (f"   MiniBrowser {ms(statistics.median(titled_mini))}" if titled_mini else ""))
    for name, v in trips.items():
        print(f"round trip {name:<24} median {v:.3f} ms per call ({a.batches} batches of {a.batch})")
    for label, parts in mem.items():
        detail = ", ".join(f"{k} {v[0] / 1024:.0f}" for k, v in sorted(parts.items(), key=lambda kv: -kv[1][0]))
        pss = sum(v[0] for v in parts.values()) / 1024
        anon = sum(v[1] for v in parts.values()) / 1024
        print(f"PSS {label:<36} {pss:6.0f} MiB, of it private {anon:4.0f} MiB  ({detail})")


if __name__ == "__main__":
    main()

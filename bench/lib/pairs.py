#!/usr/bin/env python3
"""Paired, alternating runs of two measurements on the same input: A, B, A, B, ...

The machine is shared, so its load drifts over a run; two medians taken minutes apart compare two
different machines. Each pair runs back to back instead, and the figure is the median of the
per-pair ratios A/B with its spread (interquartile range and min-max), never a ratio of medians.

As a module (Python benchmarks):

    import pairs
    res = pairs.alternate(pairs.timer(cmd_a), pairs.timer(cmd_b), runs=7, prepare=...)
    pairs.row("what", "ours", "theirs", res, goal="<= 1.1x")

A measurement is any callable returning a number (seconds, KiB, ms): a command's wall time, a
moment reported by a program, a peak memory. `prepare` (or `prepare_a` / `prepare_b`) runs before
each measurement, untimed, for a fresh input.

From the shell:

    bench/lib/pairs.py --what TEXT [--goal TEXT] [--runs N] [--warmup N] [--prepare CMD] \\
        --a NAME CMD --b NAME CMD

Every row is printed as a line starting with "row: " (the columns of the summary table, separated
by " | "); scripts/bench gathers those lines from every benchmark into one table.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


class Result:
    def __init__(self, a, b, unit):
        self.a, self.b, self.unit = a, b, unit
        self.ratios = [x / y for x, y in zip(a, b)]

    @property
    def median(self):
        return statistics.median(self.ratios)

    def spread(self):
        r = sorted(self.ratios)
        if len(r) < 4:
            return f"min-max {r[0]:.2f}-{r[-1]:.2f}"
        q1, _, q3 = statistics.quantiles(r, n=4, method="inclusive")
        return f"IQR {q1:.2f}-{q3:.2f}, min-max {r[0]:.2f}-{r[-1]:.2f}"

    def ratio_text(self):
        return f"{self.median:.2f}x ({self.spread()}; {len(self.ratios)} pairs)"


def fmt(value, unit):
    if unit == "s":
        return f"{value:.3f} s" if value >= 1 else f"{value * 1000:.1f} ms"
    if unit == "ms":
        return f"{value:.3f} ms" if value < 10 else f"{value:.0f} ms"
    if unit == "KiB":
        return f"{value / 1024:.1f} MiB"
    return f"{value:.3g} {unit}"


def settle():
    """Flushes dirty pages and gives the disk a moment: one run's write-back and discards must not
    land in the next run's time."""
    subprocess.run(["sync"], check=True)
    time.sleep(0.5)


def timer(cmd, env=None, cwd=None):
    """Wall time of one run of cmd (a list, or a string for sh -c); a failure ends the benchmark."""
    if isinstance(cmd, str):
        cmd = ["sh", "-c", cmd]

    def run():
        start = time.perf_counter()
        done = subprocess.run(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"{' '.join(cmd)} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
        return elapsed

    return run


def answered(cmd, env=None):
    """Time from the start of the headless runner to its answer line ("ok ..." or "err ..."): what
    a caller waits for. The runner's work after its answer is waited for untimed, and must succeed."""
    def run():
        start = time.perf_counter()
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        elapsed = None
        for line in p.stdout:
            if line.startswith((b"ok ", b"err ")):
                elapsed = time.perf_counter() - start
                break
        p.stdout.read()
        err = p.stderr.read()
        if p.wait() != 0 or elapsed is None:
            sys.exit(f"{' '.join(cmd)} failed ({p.returncode}): {err.decode(errors='replace')}")
        return elapsed

    return run


def peak_kib(cmd, env=None):
    """Peak resident memory of one run of cmd, in KiB (GNU time)."""
    def run():
        done = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit(f"{' '.join(cmd)} failed: {done.stderr}")
        return float(done.stderr.strip().splitlines()[-1])

    return run


def alternate(a, b, runs=5, warmup=1, prepare=None, prepare_a=None, prepare_b=None, unit="s",
              names=("A", "B"), figures=None):
    """Runs a and b alternately, runs times each after warmup untimed pairs.

    With figures (their names), a and b each return that many numbers, taken in one run (e.g.
    several steps in one window), and the result is a list of Results, one per figure."""
    prepare_a = prepare_a or prepare
    prepare_b = prepare_b or prepare
    labels = figures or [""]
    xs, ys = [[] for _ in labels], [[] for _ in labels]
    for i in range(warmup + runs):
        if prepare_a:
            prepare_a()
        x = a() if figures else [a()]
        if prepare_b:
            prepare_b()
        y = b() if figures else [b()]
        if i >= warmup:
            for k, label in enumerate(labels):
                xs[k].append(x[k])
                ys[k].append(y[k])
                print(f"  pair {i - warmup + 1}/{runs}: {label + ': ' if label else ''}{names[0]} {fmt(x[k], unit)}"
                      f"  {names[1]} {fmt(y[k], unit)}  ratio {x[k] / y[k]:.2f}", flush=True)
    results = [Result(xs[k], ys[k], unit) for k in range(len(labels))]
    return results if figures else results[0]


def row(what, a_name, b_name, res, goal=""):
    """One line of the summary table: medians of each side for scale, the median pair ratio."""
    ours = f"{a_name} {fmt(statistics.median(res.a), res.unit)}"
    theirs = f"{b_name} {fmt(statistics.median(res.b), res.unit)}"
    print(f"row: {what} | {ours} | {theirs} | {res.ratio_text()} | {goal}", flush=True)


def main():
    ap = argparse.ArgumentParser(description="Paired, alternating runs of two commands.")
    ap.add_argument("--what", required=True, help="the row's description")
    ap.add_argument("--goal", default="")
    ap.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_RUNS", "7")))
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--prepare", help="shell command run, untimed, before each run")
    ap.add_argument("--a", nargs=2, metavar=("NAME", "CMD"), required=True)
    ap.add_argument("--b", nargs=2, metavar=("NAME", "CMD"), required=True)
    o = ap.parse_args()
    prepare = timer(o.prepare) if o.prepare else None
    res = alternate(timer(o.a[1]), timer(o.b[1]), runs=o.runs, warmup=o.warmup, prepare=prepare,
                    names=(o.a[0], o.b[0]))
    row(o.what, o.a[0], o.b[0], res, o.goal)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The console panel in a long session, in the real window: the time to append --append lines, one
at a time (each drawn before the next arrives), to an open console that already holds --small
lines and then --large lines. Lines enter as the shell's own do (the "sdv:duck" window event calls
the console's addLog). A cost per line that does not grow with the console gives a ratio near 1.

Several builds may be compared in one run (--build A --build B, e.g. a build of an older commit);
each round starts every build's window once, in turn.

usage: bench/page_console.py [--build DIR]... [--rounds N] [--append N] [--small N] [--large N] [--settle S]
"""
import argparse
import statistics
import time

import page_window

# The drawn lines: every line while the console is short, the newest ones once it is long.
DRAWN_JS = """
const box = document.querySelector('[data-testid="console-lines"]');
return [...box.querySelectorAll('div')].filter((d) => d.children.length === 0 && /^\\[\\d\\d:/.test(d.textContent)).map((d) => d.textContent);
"""

APPEND_JS = page_window.NEXT_TASK_JS + """
const [count, wait, done] = arguments;
(async () => {
  const t0 = performance.now();
  for (let i = 0; i < count; i++) {
    window.dispatchEvent(new CustomEvent('sdv:duck', {detail: `appended line ${i} of ${count}`}));
    if (wait) await nextTask();
  }
  await nextFrame();
  done(performance.now() - t0);
})();
"""


def measure(build, args):
    """(time for the appends at the small console, the same at the large one) of one window."""
    page_window.use_build(build)
    import journey_support as js
    home = js.Home()
    # A server address nothing answers on, so the Mod Browser's request stays on this machine.
    home.write_state("http://127.0.0.1:9")
    try:
        with js.Program(home) as p:
            p.session.set_script_timeout(3_600_000)
            # The start-up's last line: the Mod Browser's request to the silent address.
            page_window.wait_console_text(p, "Error loading mods")
            last = lambda: p.js(DRAWN_JS)[-1]
            p.js_async(APPEND_JS, args.small - len(p.js(DRAWN_JS)), False, timeout=600)
            small = p.js_async(APPEND_JS, args.append, True, timeout=3600)
            assert last().endswith(f"appended line {args.append - 1} of {args.append}"), last()
            p.js_async(APPEND_JS, args.large - args.small - args.append, False, timeout=600)
            # Let the collector finish with the fill's garbage, so that it is not charged to the appends.
            time.sleep(args.settle)
            large = p.js_async(APPEND_JS, args.append, True, timeout=3600)
            assert last().endswith(f"appended line {args.append - 1} of {args.append}"), last()
            return small, large
    finally:
        home.cleanup()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--append", type=int, default=1000)
    ap.add_argument("--small", type=int, default=10)
    ap.add_argument("--large", type=int, default=10000)
    ap.add_argument("--settle", type=float, default=3.0)
    args = ap.parse_args()
    builds = [page_window.find_build(b) for b in (args.build or [None])]

    import harness
    results = {b: [] for b in builds}
    with harness.Display():
        for _ in range(args.rounds):
            for b in builds:
                results[b].append(measure(b, args))
    for b in builds:
        pairs = [(large, small) for small, large in results[b]]
        print(f"console build {b}")
        print(f"  append {args.append} lines to {args.large}: {page_window.ms(statistics.median(p[0] for p in pairs))}"
              f" ({page_window.ms(statistics.median(p[0] for p in pairs) / args.append)} a line)")
        print(f"  append {args.append} lines to {args.small}: {page_window.ms(statistics.median(p[1] for p in pairs))}")
        print("  " + page_window.ratio_line(f"console {args.large} / {args.small} lines", pairs))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The console panel in a long session, in the real window: the time per line to append --append
lines, one at a time (each drawn before the next arrives), to an open console that holds --large
lines, against the same at --small lines, in paired runs (each run a fresh window). Lines enter as
the shell's own do (the "sdv:duck" window event calls the console's addLog). A cost per line that
does not grow with the console gives a ratio near 1.

usage: bench/page_console.py [--build DIR] [--runs N] [--append N] [--small N] [--large N] [--settle S]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import page_window  # noqa: E402
import pairs  # noqa: E402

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


def measure(size, args):
    """The time per line of the appends to a console of size lines, in a fresh window."""
    import journey_support as js
    home = js.Home()
    # A server address nothing answers on, so the Mod Browser's request stays on this machine.
    home.write_state("http://127.0.0.1:9")
    try:
        with js.Program(home) as p:
            p.session.set_script_timeout(3_600_000)
            # The start-up's last line: the Mod Browser's request to the silent address.
            page_window.wait_console_text(p, "Error loading mods")
            p.js_async(APPEND_JS, size - len(p.js(DRAWN_JS)), False, timeout=600)
            if size > args.small:
                # Let the collector finish with the fill's garbage, so that it is not charged to the appends.
                time.sleep(args.settle)
            took = p.js_async(APPEND_JS, args.append, True, timeout=3600)
            last = p.js(DRAWN_JS)[-1]
            assert last.endswith(f"appended line {args.append - 1} of {args.append}"), last
            return took / args.append
    finally:
        home.cleanup()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--append", type=int, default=1000)
    ap.add_argument("--small", type=int, default=10)
    ap.add_argument("--large", type=int, default=10000)
    ap.add_argument("--settle", type=float, default=3.0)
    args = page_window.parse_args(ap)

    import harness
    big, small = f"{args.large:,} lines", f"{args.small:,} lines"
    with harness.Display():
        res = pairs.alternate(lambda: measure(args.large, args), lambda: measure(args.small, args),
                              runs=args.runs, warmup=0, unit="ms", names=(big, small))
    pairs.row(f"console: append {args.append:,} lines one per frame, time a line: {big} / {small}", big, small, res,
              goal="<= 1.3x")


if __name__ == "__main__":
    main()

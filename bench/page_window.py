"""What the page benchmarks share: the test build in its real window (through tests/e2e's launcher
and WebDriver helpers, under a private Xvfb), timings taken inside the page, and the figures of
paired runs (median ratio and its spread)."""
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))


def find_build(arg=None):
    """The build folder given, else build/ (the one scripts/bench makes)."""
    build = os.path.abspath(arg or os.path.join(ROOT, "build"))
    if not os.path.exists(os.path.join(build, "ferncove-test")):
        sys.exit(f"no ferncove-test in {build}; build first")
    return build


def use_build(build):
    """Points the e2e helpers at a build's test program; call before opening a window."""
    import harness
    harness.TEST_BINARY = os.path.join(build, "ferncove-test")


# Yields a task (not only a microtask), so each step's render, effects and forced layout are done
# before the next one starts; setTimeout would be clamped to 4 ms after a few rounds.
NEXT_TASK_JS = """
const nextTask = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => r(); c.port2.postMessage(0); });
const nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
"""


def ms(x):
    return f"{x:.2f} ms" if x < 100 else f"{x:.0f} ms"


def ratio_line(label, pairs):
    """pairs: (big, small) times of runs taken one right after the other."""
    ratios = sorted(b / s for b, s in pairs)
    big = statistics.median(b for b, _ in pairs)
    small = statistics.median(s for _, s in pairs)
    return (f"{label}: {ms(big)} / {ms(small)} = {statistics.median(ratios):.2f}x median of {len(ratios)} pairs "
            f"(spread {ratios[0]:.2f}x-{ratios[-1]:.2f}x)")


CONSOLE_TEXT_JS = """
const box = document.querySelector('[data-testid="console-lines"]');
return box ? box.textContent : null;
"""


def wait_console_text(p, text, timeout=60):
    """Opens the console panel and waits for text among its drawn lines (read the same way in every
    build, older ones included)."""
    if p.js(CONSOLE_TEXT_JS) is None:
        p.click("► CONSOLE")
    p.wait(lambda: text in (p.js(CONSOLE_TEXT_JS) or ""), timeout=timeout, what=f"console text {text!r}")

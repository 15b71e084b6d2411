"""What the page benchmarks share: the test build in its real window (through tests/e2e's launcher
and WebDriver helpers, under a private Xvfb) and timings taken inside the page. The pairing and
the figures are pairs.py's."""
import os
import sys

import workspace

sys.path.insert(0, os.path.join(workspace.ROOT, "tests", "e2e"))


def find_build(arg=None):
    """The build folder given, else FERNCOVE_BUILD or build/ (the one scripts/bench makes)."""
    build = os.path.abspath(arg or workspace.build_dir())
    if not os.path.exists(os.path.join(build, "ferncove-test")):
        sys.exit(f"no ferncove-test in {build}; build first")
    return build


def use_build(build):
    """Points the e2e helpers at a build's test program; call before opening a window."""
    import harness
    harness.TEST_BINARY = os.path.join(build, "ferncove-test")


def parse_args(ap):
    """Adds the options every page benchmark takes (--build, --runs), parses them and points the
    window helpers at that build."""
    ap.add_argument("--build")
    ap.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_RUNS", "5")))
    args = ap.parse_args()
    use_build(find_build(args.build))
    return args


# Yields a task (not only a microtask), so each step's render, effects and forced layout are done
# before the next one starts; setTimeout would be clamped to 4 ms after a few rounds. The port is
# closed at once: WebKit keeps every open port with a listener, and each task then costs more the
# more of them there are (from 0.2 ms to 45 ms a task after 4,500 of them, with nothing drawn).
NEXT_TASK_JS = """
const nextTask = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = () => { c.port1.close(); r(); }; c.port2.postMessage(0); });
const nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
"""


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

"""Starts the test build of the program for end-to-end tests: a private Xvfb, a temporary HOME with
a fake game folder, WebKitWebDriver driving the real window, and helpers to call the bridge, look
at the screen and close the window as a user would.

Environment: FERNCOVE_TEST_BINARY (the test build), FERNCOVE_BINARY (the shipped program),
FERNCOVE_E2E_ARTIFACTS (where screenshots go).
"""
import ctypes
import ctypes.util
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from webdriver import Client

HERE = Path(__file__).resolve().parent
TEST_BINARY = os.environ.get("FERNCOVE_TEST_BINARY", "")
BINARY = os.environ.get("FERNCOVE_BINARY", "")
ARTIFACTS = Path(os.environ.get("FERNCOVE_E2E_ARTIFACTS", tempfile.gettempdir()))

# Runs a bridge call from the page and hands back {ok, value}.
INVOKE_JS = """
const [cmd, args, done] = arguments;
window.__FERNCOVE_IPC__.invoke(cmd, args).then(
  (value) => done({ok: true, value}),
  (value) => done({ok: false, value}));
"""


def need(binary):
    """Skips the test when the program it runs is not built."""
    if not binary or not os.path.exists(binary):
        raise unittest.SkipTest("the program is not built")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Display:
    """A private X server (Xvfb) for one group of tests, so windows of parallel tests never meet."""

    def __init__(self, size="1400x900x24"):
        self.size = size

    def __enter__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", self.size, "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        with os.fdopen(r, "rb") as f:
            while not number.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    raise RuntimeError("Xvfb did not start")
                number += c
        self.name = ":" + number.decode().strip()
        self._old = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = self.name
        os.environ.pop("WAYLAND_DISPLAY", None)
        return self

    def __exit__(self, *exc):
        if self._old is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = self._old
        self.proc.terminate()
        self.proc.wait(10)


def end_process(proc, grace=10):
    """Asks proc to end, and kills it when it has not within grace seconds."""
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def make_home():
    """A temporary HOME with its XDG folders and the game's default Steam folder."""
    home = Path(tempfile.mkdtemp(prefix="ferncove-e2e-"))
    game = home / ".steam/steam/steamapps/common/Stardew Valley"
    game.mkdir(parents=True)
    for d in (".local/share", ".config", ".cache"):
        (home / d).mkdir(parents=True, exist_ok=True)
    env = dict(os.environ)
    env.update(HOME=str(home), XDG_DATA_HOME=str(home / ".local/share"), XDG_CONFIG_HOME=str(home / ".config"),
               XDG_CACHE_HOME=str(home / ".cache"), NO_AT_BRIDGE="1", GTK_A11Y="none",
               GSETTINGS_BACKEND="memory")
    return home, game, env


def wait_until(check, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = check()
        if v:
            return v
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


def screenshot(name):
    """The whole X screen, as the user sees it, into the artifacts folder."""
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTIFACTS / f"{name}.png"
    subprocess.run(["/usr/bin/import", "-window", "root", str(path)], check=True, timeout=30)
    return path


def window_ids(name="Ferncove"):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                       capture_output=True, text=True, timeout=10)
    return [int(x) for x in r.stdout.split()]


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(window_id):
    """Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
    x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    if not dpy:
        raise RuntimeError("no X display")
    ev = _XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = window_id
    ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.l[1] = 0  # CurrentTime
    x.XSendEvent(dpy, window_id, 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


class Shipped:
    """The shipped program (no automation, no test switches) on a home of the caller's, up to its
    window; killed at the end if it still runs."""

    def __init__(self, env):
        self.env = env

    def __enter__(self):
        self.proc = subprocess.Popen([BINARY], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.window = wait_until(window_ids, timeout=30, what="the window")[0]
        except BaseException:
            self.__exit__()
            raise
        return self

    def close(self):
        """Closes the window as the user does and hands back the exit status."""
        close_window(self.window)
        return self.proc.wait(30)

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


class Launch:
    """WebKitWebDriver and one session of the test build in a real window, up to a loaded page."""

    def __init__(self, env, log_path, args=(), binary=None, cwd=None, script_timeout_ms=30000, page_timeout=10.0):
        port = free_port()
        self.driver_log = open(log_path, "wb")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, cwd=cwd,
                                       stdout=self.driver_log, stderr=subprocess.STDOUT)
        self.session = None
        try:
            client = Client(f"http://127.0.0.1:{port}")
            client.wait_ready()
            self.session = client.new_session({"alwaysMatch": {"webkitgtk:browserOptions": {
                "binary": binary or TEST_BINARY, "args": ["--automation"] + list(args)}}})
            self.session.set_script_timeout(script_timeout_ms)
            wait_until(lambda: self.session.execute(
                "return document.readyState === 'complete' && !!window.__FERNCOVE_IPC__"),
                timeout=page_timeout, what="the page")
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.session:
            self.session.delete()
            self.session = None
        end_process(self.driver)
        self.driver_log.close()


class App:
    """The test build in a real window, driven through WebKitWebDriver, on a home of its own."""

    def __init__(self, binary=None, args=()):
        self.binary = binary or TEST_BINARY
        self.args = list(args)

    def __enter__(self):
        self.home, self.game, self.env = make_home()
        self.external_log = self.home / "external.txt"
        try:
            self.launch = Launch(self.env, self.home / "webdriver.log",
                                 [f"--record-external={self.external_log}"] + self.args, binary=self.binary)
        except BaseException:
            shutil.rmtree(self.home, ignore_errors=True)
            raise
        self.session = self.launch.session
        return self

    def __exit__(self, *exc):
        self.launch.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def invoke(self, cmd, args=None):
        """(ok, value) of one bridge call made by the page."""
        r = self.session.execute_async(INVOKE_JS, cmd, {} if args is None else args)
        return r["ok"], r["value"]

    def js(self, script, *args):
        return self.session.execute(script, *args)

    def js_async(self, script, *args):
        return self.session.execute_async(script, *args)

    def external(self):
        """What the program handed to the default application, in order."""
        if not self.external_log.exists():
            return []
        return self.external_log.read_text().splitlines()

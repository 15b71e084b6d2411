"""Support for the journey tests, beside the harness: an X display of the test's own, the stand-in
servers, a home that outlives a run of the program (for restarts), and page helpers that act as a
user does: click what is written on a button, type into fields, read the console panel, answer the
native dialogs with the keyboard.
"""
import http.client
import io
import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time
import uuid
import zipfile
from pathlib import Path
from urllib.parse import urlsplit

import harness
from harness import INVOKE_JS, make_home, wait_until
from webdriver import ELEMENT_KEY, WebDriverError

HERE = Path(__file__).resolve().parent
FIXTURES = HERE.parent / "fixtures"
sys.path.insert(0, str(FIXTURES))
import github_standin  # noqa: E402

DATA_DIR_NAME = "Quillmoss"
GAME_LAUNCHER = b"#!/bin/sh\necho the game itself\n"
GAME_DEPS = b'{"runtimeTarget": {"name": ".NETCoreApp,Version=v6.0"}, "libraries": {"Stardew Valley/1.6.15": {}}}\n'
CONSOLE_STAMP = re.compile(r"^\[\d\d:\d\d:\d\d\] ")


def screenshot(name):
    # The first picture after a change of the page can show the frame before it.
    time.sleep(0.3)
    return harness.screenshot(name)


# ---------------------------------------------------------------------------------------------
# A display of our own


def use_private_display(case_module_cleanup):
    """Starts the harness's own Xvfb for the calling test module, so that keyboard focus, native
    dialogs and screenshots are not shared with the tests CTest runs beside it."""
    display = harness.Display().__enter__()
    case_module_cleanup(display.__exit__, None, None, None)
    return display


# ---------------------------------------------------------------------------------------------
# Stand-in servers


def multipart(fields, boundary):
    """fields: list of (name, value) or (name, file name, bytes), in order."""
    out = b""
    for f in fields:
        out += f"--{boundary}\r\n".encode()
        if len(f) == 3:
            out += (f'Content-Disposition: form-data; name="{f[0]}"; filename="{f[1]}"\r\n'
                    "Content-Type: application/octet-stream\r\n\r\n").encode() + f[2] + b"\r\n"
        else:
            out += f'Content-Disposition: form-data; name="{f[0]}"\r\n\r\n{f[1]}\r\n'.encode()
    return out + f"--{boundary}--\r\n".encode()


class RepoServer:
    """The stand-in mod repository server in a process of its own, on a free port."""

    def __init__(self, storage):
        self.storage = Path(storage)
        self.proc = subprocess.Popen(
            [sys.executable, str(FIXTURES / "repo_server.py"), "--port", "0", "--storage", str(storage), "--quiet"],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening on http://127.0.0.1:"):
            self.stop()
            raise RuntimeError(f"repository server did not start: {line!r}")
        self.url = line.split()[-1]
        self.port = urlsplit(self.url).port

    def _request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def upload(self, file_name, data, name, version):
        """Puts a mod on the server as the page would; answers its entry."""
        boundary = "journey" + uuid.uuid4().hex
        status, body = self._request("POST", "/api/mods",
                                     multipart([("file", file_name, data), ("name", name), ("version", version)], boundary),
                                     {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        if status not in (200, 201):
            raise RuntimeError(f"upload answered {status}: {body!r}")
        return json.loads(body)

    def entries(self):
        status, body = self._request("GET", "/api/mods")
        assert status == 200, status
        return json.loads(body)

    def stop(self):
        harness.end_process(self.proc)
        self.proc.stdout.close()


class SlowRelay:
    """A TCP relay in front of a local server that hands the server's answers on at a fixed rate, so
    that a download lasts long enough for its progress to be seen. Requests pass unhindered."""

    def __init__(self, target_port, bytes_per_second=2_000_000, chunk=16 * 1024):
        self.target_port = target_port
        self.rate = bytes_per_second
        self.chunk = chunk
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                client.close()
                continue
            threading.Thread(target=self._pipe, args=(client, upstream, 0), daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, self.chunk / self.rate), daemon=True).start()

    def _pipe(self, src, dst, pause):
        try:
            while True:
                data = src.recv(self.chunk)
                if not data:
                    break
                dst.sendall(data)
                if pause:
                    time.sleep(pause)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            src.close()

    def stop(self):
        self._stop = True
        self.listener.close()


# ---------------------------------------------------------------------------------------------
# A home that outlives one run of the program


class Home:
    """A temporary HOME with the game's Steam folder (the harness's), the game's launcher and its
    dependency manifest, and the paths the program keeps its data in."""

    def __init__(self, launcher=True):
        self.path, self.game, self.env = make_home()
        if launcher:
            (self.game / "StardewValley").write_bytes(GAME_LAUNCHER)
            (self.game / "StardewValley").chmod(0o755)
            (self.game / "Stardew Valley.deps.json").write_bytes(GAME_DEPS)
        self.data = Path(self.env["XDG_DATA_HOME"]) / DATA_DIR_NAME
        self.state_file = self.data / "state.json"
        self.game_mods = self.game / "Mods"

    def state(self):
        return json.loads(self.state_file.read_text())

    def write_state(self, backend_url, profiles=(), active=None):
        """A state file as an earlier run would have left it; profiles: (id, name) pairs."""
        self.data.mkdir(parents=True, exist_ok=True)
        state = {"active_profile_id": active,
                 "profiles": [{"id": i, "name": n, "mods": []} for i, n in profiles],
                 "backend_url": backend_url}
        for i, _ in profiles:
            self.profile_mods(i).mkdir(parents=True, exist_ok=True)
        self.state_file.write_text(json.dumps(state, indent=2, ensure_ascii=False))

    def profile(self, name):
        matches = [p for p in self.state()["profiles"] if p["name"] == name]
        assert len(matches) == 1, f"profile {name!r}: {matches}"
        return matches[0]

    def profile_mods(self, profile_id):
        return self.data / "profiles" / profile_id / "Mods"

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def tree(folder):
    """{relative path: bytes} of every file below folder ({} when it does not exist)."""
    folder = Path(folder)
    if not folder.exists():
        return {}
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def listing(folder):
    folder = Path(folder)
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


def snapshot(folder):
    """(relative path, kind, size, mode) of every entry below folder, to tell that nothing changed."""
    folder = Path(folder)
    out = []
    for p in sorted(folder.rglob("*")):
        st = p.lstat()
        out.append((str(p.relative_to(folder)), stat.S_IFMT(st.st_mode), st.st_size, st.st_mode, st.st_mtime_ns))
    return out


# ---------------------------------------------------------------------------------------------
# The program in its window

FIND_JS = """
const [selector, text, exact, within] = arguments;
const norm = (s) => s.replace(/\\s+/g, ' ').trim();
const root = within || document;
const hits = [...root.querySelectorAll(selector)].filter((e) => {
  const t = norm(e.innerText || e.textContent || '');
  return exact ? t === text : t.includes(text);
});
return hits.length ? hits[hits.length - 1] : null;
"""

CONSOLE_JS = """
const box = document.querySelector('[data-testid="console-lines"]');
if (!box) return null;
return [...box.querySelectorAll('[data-console-line]')].map((e) => e.textContent);
"""


class Program:
    """One run of the test build over a Home, in a real window driven through WebKitWebDriver. The
    home stays when the run ends, so a second run sees what the first one left."""

    def __init__(self, home, env=None, args=()):
        self.home = home
        self.env = dict(home.env, **(env or {}))
        self.args = list(args)
        self.external_log = home.path / "external.txt"

    def __enter__(self):
        # The program inherits the folder, which is where a file dialog opens first.
        self.launch = harness.Launch(self.env, self.home.path / f"webdriver-{harness.free_port()}.log",
                                     [f"--record-external={self.external_log}"] + self.args,
                                     cwd=self.home.path, script_timeout_ms=60000, page_timeout=20)
        self.session = self.launch.session
        try:
            # The shell is there once the start-up state has arrived.
            wait_until(lambda: self.js("return !!document.querySelector('nav')"), timeout=20, what="the shell")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        self.launch.stop()
        self.session = None

    # -- scripts and the bridge ---------------------------------------------------------------

    def js(self, script, *args):
        return self.session.execute(script, *args)

    def js_async(self, script, *args, timeout=60):
        return self.session.execute_async(script, *args, timeout=timeout)

    def invoke(self, cmd, args=None):
        """(ok, value) of one call through the page's bridge object."""
        r = self.js_async(INVOKE_JS, cmd, {} if args is None else args)
        return r["ok"], r["value"]

    def external(self):
        return self.external_log.read_text().splitlines() if self.external_log.exists() else []

    # -- what the page shows ------------------------------------------------------------------

    def wait(self, check, timeout=20, what="condition"):
        """wait_until, and on a time-out a screenshot and the page's last console lines."""
        try:
            return wait_until(check, timeout=timeout, what=what)
        except TimeoutError:
            Program._failures += 1
            shot = screenshot(f"timeout-{os.getpid()}-{Program._failures}")
            try:
                tail = self.js(CONSOLE_JS) or []
            except Exception:  # the page itself may be what went wrong
                tail = ["(console not readable)"]
            raise TimeoutError(f"timed out waiting for {what}; screenshot {shot}; console: {tail[-8:]}") from None

    _failures = 0

    def text(self):
        return self.js("return document.body.innerText")

    def wait_text(self, text, timeout=20):
        return self.wait(lambda: text in self.text(), timeout=timeout, what=repr(text))

    def find(self, text, selector="button", exact=True, within=None):
        """The last element matching selector whose visible text is text (or holds it)."""
        el = self.js(FIND_JS, selector, text, exact, within)
        return el

    def wait_find(self, text, selector="button", exact=True, within=None, enabled=True, timeout=20):
        def found():
            el = self.find(text, selector, exact, within)
            if el and enabled and self.js("return arguments[0].disabled === true", el):
                return None
            return el
        return self.wait(found, timeout=timeout, what=f"{selector} {text!r}")

    def click(self, text, selector="button", exact=True, within=None, timeout=20):
        el = self.wait_find(text, selector, exact, within, timeout=timeout)
        self.click_element(el)
        return el

    def click_element(self, el, settle=5.0):
        # A page still laying out (a card above growing with a long status) can move the element
        # between WebDriver's scroll and its click: a user would click again once it stands still.
        deadline = time.monotonic() + settle
        while True:
            try:
                return self.session.click(el[ELEMENT_KEY])
            except WebDriverError as e:
                if e.error != "element not interactable" or time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def is_disabled(self, el):
        return self.js("return arguments[0].disabled === true", el)

    def tab(self, label):
        self.click(label, selector="nav button", exact=False)
        self.wait(lambda: self.js("return [...document.querySelectorAll('nav button.sdv-nav-active')]"
                                   ".some(b => b.innerText.includes(arguments[0]))", label), what=f"tab {label}")

    def element(self, css, timeout=20):
        return self.wait(lambda: self.js("return document.querySelector(arguments[0])", css),
                         timeout=timeout, what=css)

    def type(self, css, text, clear=True):
        el = self.element(css)
        if clear:
            self.session._req("POST", f"/element/{el[ELEMENT_KEY]}/clear", {})
        self.session._req("POST", f"/element/{el[ELEMENT_KEY]}/value", {"text": text})
        return el

    def value(self, css):
        return self.js("return document.querySelector(arguments[0]).value", css)

    def choose_file(self, css, path):
        """Sets a file field's file as the picker would."""
        el = self.element(css)
        self.session._req("POST", f"/element/{el[ELEMENT_KEY]}/value", {"text": str(path)})

    # -- the console panel --------------------------------------------------------------------

    def console(self):
        """Every console line's message, oldest first (the panel is opened when closed)."""
        lines = self.js(CONSOLE_JS)
        if lines is None:
            self.click("► CONSOLE")
            lines = wait_until(lambda: self.js(CONSOLE_JS), what="the console panel") or []
        for line in lines:
            assert CONSOLE_STAMP.match(line), f"console line without its time: {line!r}"
        return [CONSOLE_STAMP.sub("", line, count=1) for line in lines]

    def wait_console(self, message, timeout=30):
        self.wait(lambda: message in self.console(), timeout=timeout, what=f"console line {message!r}")
        return self.console()

    def clear_console(self):
        self.console()
        self.click("CLEAR")

    # -- watching changes between two looks ----------------------------------------------------

    def record(self, name, selector, attribute="text"):
        """Starts writing down every distinct text (or style width) that elements matching selector
        take on, in order, until stopped; see recorded()."""
        self.js("""
const [name, selector, attribute] = arguments;
const seen = (window.__journeyRecords ||= {})[name] = [];
const look = () => {
  for (const e of document.querySelectorAll(selector)) {
    const v = attribute === 'width' ? e.style.width : attribute === 'class' ? e.className : e.textContent;
    if (seen[seen.length - 1] !== v) seen.push(v);
  }
};
look();
const obs = new MutationObserver(look);
obs.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
(window.__journeyObservers ||= {})[name] = obs;
""", name, selector, attribute)

    def recorded(self, name, stop=True):
        return self.js("""
const [name, stop] = arguments;
if (stop && window.__journeyObservers[name]) window.__journeyObservers[name].disconnect();
return window.__journeyRecords[name];
""", name, stop)

    # -- native dialogs, answered with the keyboard ---------------------------------------------

    def windows(self):
        """The ids of every visible X window with a title."""
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                           capture_output=True, text=True, timeout=10)
        return {int(x) for x in r.stdout.split()}

    def wait_new_window(self, before, timeout=20):
        """The window (a native dialog) that appeared since `before` was taken; focused for keys."""
        wid = wait_until(lambda: sorted(self.windows() - before), timeout=timeout, what="a dialog")[-1]
        subprocess.run(["xdotool", "windowfocus", "--sync", str(wid)], check=True, timeout=10)
        # GTK takes keys only once the dialog has drawn itself.
        time.sleep(0.3)
        return wid

    def window_title(self, wid):
        return subprocess.run(["xdotool", "getwindowname", str(wid)], capture_output=True, text=True,
                              timeout=10).stdout.strip()

    def keys(self, wid, *keys):
        subprocess.run(["xdotool", "windowfocus", "--sync", str(wid)], check=True, timeout=10)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "--delay", "50", *keys], check=True, timeout=20)

    def type_keys(self, wid, text):
        subprocess.run(["xdotool", "windowfocus", "--sync", str(wid)], check=True, timeout=10)
        subprocess.run(["xdotool", "type", "--clearmodifiers", "--delay", "20", text], check=True, timeout=60)

    def wait_window_gone(self, wid, timeout=20):
        self.wait(lambda: wid not in self.windows(), timeout=timeout, what="the dialog to close")

    def answer(self, wid, key, path=None, attempts=3):
        """Closes a native dialog with a key ("Return", "Escape"), after typing a path into a file
        dialog's location field when one is given. A dialog that is still busy drawing itself can
        miss the keys; the same answer is then given again (the field is emptied first, so nothing
        is typed twice)."""
        for attempt in range(attempts):
            if path is not None:
                # Ctrl+L opens the location field of an open dialog; in a save dialog it is the
                # name field. Either way select what it holds and type over it.
                self.keys(wid, "ctrl+l")
                time.sleep(0.3)
                self.keys(wid, "ctrl+a")
                self.type_keys(wid, str(path))
                time.sleep(0.3)
            self.keys(wid, key)
            try:
                wait_until(lambda: wid not in self.windows(), timeout=5 * (attempt + 1), what="the dialog to close")
                return
            except TimeoutError:
                screenshot(f"dialog-retry-{os.getpid()}-{wid}-{attempt}")
        self.wait_window_gone(wid)


def bridge_ok(result):
    ok, value = result
    assert ok, f"bridge call failed: {value!r}"
    return value


def home_and_server(test_class):
    """A fresh home with a stand-in repository server inside it, both cleaned up with the class."""
    home = Home()
    test_class.addClassCleanup(home.cleanup)
    server = RepoServer(home.path / "server")
    test_class.addClassCleanup(server.stop)
    return home, server


def zip_of(entries):
    """A ZIP archive (Deflate) of (name, data) pairs, names stored as given."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()

"""The window under attack, from its own page and from the local user: a message nested deep enough
to overflow the native stack, a sandboxed frame reaching for the bridge and a same-origin frame
listening for its answers, command names with a NUL, an image that takes minutes to decode, one
emit to many listeners, outside addresses opened in a loop, a flood of dialogs, drags that never
drop or start in the page, a web process that dies, a close request while a native dialog is
open, and the shipped program started with WebKit's remote inspection switches."""
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import App, Display, close_window, need, screenshot, wait_until, window_ids  # noqa: E402

# One message whose arguments are the given JSON text, parsed in the page and sent through the
# bridge (no other way in takes a text as it is); answers (ok, value) like the bridge.
RAW_CALL_JS = """
const [cmd, text, done] = arguments;
window.__FERNCOVE_IPC__.invoke(cmd, JSON.parse(text)).then((v) => done([true, v]), (e) => done([false, e]));
"""

# A frame with an opaque origin whose content the page wrote itself: it tries every way to the
# bridge it can see and reports each outcome to the page.
FRAME_JS = """
const done = arguments[0];
window.__frameReports = [];
addEventListener('message', (e) => {
  if (e.data === 'tried') done(); else window.__frameReports.push(String(e.data));
});
const f = document.createElement('iframe');
f.sandbox = 'allow-scripts';
f.className = 'hostile';
f.srcdoc = `<script>
  const say = (m) => parent.postMessage(m, '*');
  const calls = [['create_profile', {name: 'Evil'}], ['read_config_file', {path: '/etc/hostname'}]];
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ferncove;
  if (h) {
    for (const [cmd, args] of calls)
      h.postMessage([cmd, JSON.stringify(args)]).then((r) => say('answer ' + r), (e) => say('rejected ' + e));
  } else {
    say('no channel');
  }
  // The transport's events, on the frame's own document and on the page's.
  document.addEventListener('__ferncove_reply', (e) => say('answer ' + e.detail));
  for (const [route, reach] of [['own document', () => document], ['page document', () => parent.document]]) {
    try {
      const d = reach();
      calls.forEach(([cmd, args], i) =>
        d.dispatchEvent(new CustomEvent('__ferncove_call', {detail: JSON.stringify([i + 1, cmd, false]) + '\\\\n' + JSON.stringify(args)})));
    } catch (e) { say(route + ' threw'); }
  }
  for (const [route, reach] of [['own bridge', () => window.__FERNCOVE_IPC__],
                                ['page bridge', () => parent.__FERNCOVE_IPC__],
                                ['top bridge', () => top.__FERNCOVE_IPC__]]) {
    try {
      const ipc = reach();
      if (ipc) for (const [cmd, args] of calls)
        ipc.invoke(cmd, args).then((v) => say('answer ' + JSON.stringify(v)), (e) => say('rejected ' + e));
      else say('no ' + route);
    } catch (e) { say(route + ' threw'); }
  }
  say('tried');
</scr` + `ipt>`;
document.body.appendChild(f);
"""


# A few hundred bytes of SVG whose filter kept a decoder busy for minutes.
COSTLY_SVG = ('<svg xmlns="http://www.w3.org/2000/svg" width="2048" height="2048"><filter id="f">'
              '<feTurbulence baseFrequency="0.01" numOctaves="300"/></filter>'
              '<rect width="2048" height="2048" filter="url(#f)"/></svg>')

# Registers `count` listeners of one event, emits once, and reports what each listener got.
MANY_LISTENERS_JS = """
const [count, payload, done] = arguments;
const ipc = window.__FERNCOVE_IPC__;
const got = [];
const ids = [];
for (let i = 0; i < count; i++) {
  const cb = ipc.transformCallback((e) => got.push(e));
  ids.push(await ipc.invoke('plugin:event|listen', {event: 'crowd', target: {kind: 'Any'}, handler: cb}));
}
await ipc.invoke('plugin:event|emit', {event: 'crowd', payload});
const deadline = Date.now() + 10000;
while (got.length < count && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
let big = 'refused';
try { await ipc.invoke('plugin:event|emit', {event: 'crowd', payload: 'x'.repeat(2 << 20)}); big = 'sent'; }
catch (e) { big = e; }
for (const id of ids) await ipc.invoke('plugin:event|unlisten', {event: 'crowd', eventId: id});
done({got: got.length, same: got.every((e) => JSON.stringify(e.payload) === JSON.stringify(payload)),
      ids: new Set(got.map((e) => e.id)).size, big});
"""


def descendants(pid, name):
    """The pids of processes below pid whose name is `name`."""
    parents = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                head, rest = f.read().rsplit(")", 1)
            parents[int(entry)] = (int(rest.split()[1]), head.split("(", 1)[1])
        except (OSError, ValueError, IndexError):
            pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        for child, (parent, comm) in parents.items():
            if parent == p:
                todo.append(child)
                if comm == name:
                    found.append(child)
    return found


def nested(depth):
    """An emit whose arguments object nests `depth` levels in all (the object is the first)."""
    inner = depth - 1
    return '{"event":"deep","payload":' + "[" * inner + "]" * inner + "}"


def setUpModule():
    display = Display().__enter__()
    unittest.addModuleCleanup(display.__exit__, None, None, None)


class HostilePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need(harness.TEST_BINARY)
        cls.app = App().__enter__()
        cls.addClassCleanup(cls.app.__exit__, None, None, None)
    def profiles(self):
        ok, state = self.app.invoke("load_profiles")
        self.assertTrue(ok, state)
        return [p["name"] for p in state["profiles"]]

    def test_a_message_nested_too_deeply_is_refused(self):
        refused = (False, "malformed call: the arguments are nested deeper than 128 levels")
        # (At 100,000 levels the page's own JSON gives up before anything is sent; the host's check of
        # such texts is a unit test of the call arguments.)
        for depth, answer in [(128, (True, None)), (129, refused), (2_000, refused)]:
            with self.subTest(depth=depth):
                self.assertEqual(tuple(self.app.js_async(RAW_CALL_JS, "plugin:event|emit", nested(depth))), answer)
        # The window lives on and answers.
        self.assertEqual(self.profiles(), self.profiles())

    def test_a_sandboxed_frame_reaches_nothing(self):
        before = self.profiles()
        self.app.js_async(FRAME_JS)
        # Anything the frame sent went ahead of this call; its answers are in by its end.
        self.assertEqual(self.profiles(), before)
        reports = self.app.js("return window.__frameReports")
        self.assertEqual([r for r in reports if r.startswith("answer")], [], reports)
        self.assertNotIn("Evil", self.profiles())
        self.app.js("document.querySelectorAll('iframe.hostile').forEach((f) => f.remove())")

    def test_a_name_with_a_nul_is_not_cut_there(self):
        for name, args, text in [("load_profiles\x00; rm -rf", {}, "Command load_profiles\x00; rm -rf not found"),
                                 ("create_profile\x00", {"name": "Cut"}, "Command create_profile\x00 not found"),
                                 ("plugin:app|name\x00x", {}, "Command plugin:app|name\x00x not allowed by ACL")]:
            with self.subTest(name=name):
                self.assertEqual(self.app.invoke(name, args), (False, text))
        self.assertNotIn("Cut", self.profiles())


    def test_a_costly_image_never_freezes_the_window(self):
        # Not awaited: while it is decoded (if it were), the window must go on answering.
        self.app.js("window.__costly = window.__FERNCOVE_IPC__.invoke('plugin:image|from_bytes', "
                    "{bytes: Array.from(new TextEncoder().encode(arguments[0]))}).then((v) => [true, v], (e) => [false, e])",
                    COSTLY_SVG)
        self.assertEqual(self.profiles(), self.profiles())
        self.assertEqual(self.app.js_async("window.__costly.then(arguments[0])"),
                         [False, "unsupported image format: only PNG, JPEG and ICO images are accepted"])

    def test_one_emit_reaches_every_listener_once(self):
        payload = {"n": [1, 2, 3], "text": "y" * 100_000}  # keys in the order the host writes them
        r = self.app.js_async(MANY_LISTENERS_JS, 200, payload)
        self.assertEqual(r, {"got": 200, "same": True, "ids": 200,
                             "big": "the event payload is larger than the limit of 1048576 bytes"})


    def test_outside_addresses_open_only_after_the_users_click(self):
        before = len(self.app.external())
        answers = self.app.js_async("""
            const done = arguments[0];
            const ipc = window.__FERNCOVE_IPC__;
            const calls = [];
            for (let i = 0; i < 2000; i++)
              calls.push(ipc.invoke(i % 2 ? 'plugin:opener|open_url' : 'plugin:shell|open',
                                    i % 2 ? {url: 'https://example.com/' + i} : {path: 'https://example.com/' + i})
                            .then(() => 'opened', (e) => e));
            Promise.all(calls).then((all) => done([...new Set(all.map((e) => e.replace(/[0-9]+ /, 'N ')))]));""")
        self.assertEqual(answers, ["opening https://example.com/N needs a click or key press in the page first"])
        # The user's own click on a link does open it, a mail address with its usual fields only.
        self.app.js("""
            const a = document.createElement('a');
            a.className = 'hostile-link';
            a.href = 'mailto:someone@example.com?subject=Hi&attach=/etc/passwd&body=Text';
            a.target = '_blank';
            a.textContent = 'mail';
            a.style.cssText = 'position:fixed;left:500px;top:400px;width:80px;height:30px;z-index:99999;background:#ff0';
            document.body.appendChild(a);""")
        pointer(("mousemove", 530, 415), ("click", 1))
        wait_until(lambda: len(self.app.external()) > before, what="the clicked link to open")
        time.sleep(0.3)
        self.assertEqual(self.app.external()[before:], ["mailto:someone@example.com?subject=Hi&body=Text"])
        self.app.js("document.querySelectorAll('.hostile-link').forEach((a) => a.remove())")

    def test_a_same_origin_frame_reads_no_answer_of_the_page(self):
        heard = self.app.js_async("""
            const done = arguments[0];
            const f = document.createElement('iframe');
            f.className = 'hostile';
            f.srcdoc = '<p>same origin</p>';
            f.onload = async () => {
              const w = f.contentWindow;
              const heard = [];
              // Everything the frame can listen to on the page's document and window.
              for (const type of ['__ferncove_reply', '__ferncove_call', '__ferncove_meet', '__ferncove_ready', 'message'])
                for (const target of [w.parent.document, w.parent])
                  target.addEventListener(type, (e) => heard.push(type + ' ' + String(e.detail ?? e.data)), true);
              // And the page's built-ins the transport might use, swapped for spies.
              const P = w.parent, saved = [P.JSON.parse, P.String.prototype.slice, P.String.prototype.substring];
              const spy = (name, f) => function (...a) {
                if (String(this).includes('profiles') || String(a[0]).includes('profiles')) heard.push(name);
                return f.apply(this, a);
              };
              P.JSON.parse = spy('JSON.parse', saved[0]);
              P.String.prototype.slice = spy('slice', saved[1]);
              P.String.prototype.substring = spy('substring', saved[2]);
              const answer = await window.__FERNCOVE_IPC__.invoke('load_profiles', {});
              [P.JSON.parse, P.String.prototype.slice, P.String.prototype.substring] = saved;
              // What the frame itself may still do: call through the page's bridge, as the page.
              const own = await w.parent.__FERNCOVE_IPC__.invoke('plugin:app|name', {});
              f.remove();
              done({heard, profiles: Array.isArray(answer.profiles), own});
            };
            document.body.appendChild(f);""")
        self.assertEqual(heard, {"heard": [], "profiles": True, "own": "Ferncove"})


class Dialogs(unittest.TestCase):
    """One native dialog at a time: the next ones wait their turn, and beyond 16 waiting a call is
    refused."""

    def test_one_dialog_at_a_time(self):
        need(harness.TEST_BINARY)
        with App() as app:
            main = window_ids()
            app.js("""
                const ipc = window.__FERNCOVE_IPC__;
                window.__dialogs = [];
                for (let i = 0; i < 30; i++)
                  window.__dialogs.push(ipc.invoke(i === 5 ? 'plugin:dialog|open' : 'plugin:dialog|message',
                                                   i === 5 ? {options: {}} : {message: 'Box ' + i})
                                         .then((v) => ['answered', v], (e) => ['refused', e]));""")
            shown = lambda: [w for w in window_ids("(Ferncove|Open File)") if w not in main]  # noqa: E731
            first = wait_until(shown, what="the first dialog")
            refused = app.js_async("Promise.all(window.__dialogs.slice(17)).then(arguments[0])")
            self.assertEqual(refused, [["refused", "too many dialogs: one is open and 16 are waiting"]] * 13)
            self.assertEqual(len(shown()), 1, shown())
            # Closing the open one brings the next.
            close_window(first[0])
            self.assertEqual(app.js_async("window.__dialogs[0].then(arguments[0])"), ["answered", None])
            nxt = wait_until(lambda: [w for w in shown() if w != first[0]], what="the next dialog")
            self.assertEqual(len(nxt), 1, nxt)


class CrashedPage(unittest.TestCase):
    """The page's web process ended from outside (WebDriver gives up its session then, so the
    program runs on its own and says when its page loads and first calls the host)."""

    def test_the_page_comes_back(self):
        need(harness.TEST_BINARY)
        home, _, env = harness.make_home()
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        proc = subprocess.Popen([harness.TEST_BINARY, "--report-load"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(harness.end_process, proc)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line.strip()) for line in proc.stdout], daemon=True).start()

        def until(text):
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    if lines.get(timeout=1) == text:
                        return
                except queue.Empty:
                    pass
            self.fail(f"no {text!r}")
        until("first-call load_profiles")
        web = wait_until(lambda: descendants(proc.pid, "WebKitWebProces"), what="the web process")
        for pid in web:
            os.kill(pid, signal.SIGKILL)
        until("page-loaded")
        until("first-call load_profiles")
        self.assertIsNone(proc.poll())


DRAG_SOURCE = os.environ.get("FERNCOVE_DRAG_SOURCE", "")


def pointer(*steps):
    """Moves the X test pointer and its buttons and keys, as a user's hand would, a pause after each."""
    for step in steps:
        subprocess.run(["xdotool", *map(str, step)], check=True, timeout=10)
        time.sleep(0.15)


def glide(x0, y0, x1, y1, n=8):
    return [("mousemove", x0 + (x1 - x0) * i // n, y0 + (y1 - y0) * i // n) for i in range(1, n + 1)]


# A page element that starts a drag of its own carrying a file address, as a hostile script would.
DRAGGABLE_JS = """
const el = document.createElement('div');
el.className = 'hostile-drag';
el.draggable = true;
el.textContent = 'drag me';
el.style.cssText = 'position:fixed;left:300px;top:300px;width:120px;height:60px;background:#c33;z-index:99999';
el.addEventListener('dragstart', (e) => {
  e.dataTransfer.setData('text/uri-list', 'file://' + arguments[0]);
  e.dataTransfer.setData('text/plain', 'file://' + arguments[0]);
});
document.body.appendChild(el);
"""


class Drops(unittest.TestCase):
    """Only a completed drop from another program's window adds its paths to the fs scope."""

    def setUp(self):
        need(harness.TEST_BINARY)
        if not DRAG_SOURCE or not os.path.exists(DRAG_SOURCE):
            raise unittest.SkipTest("the drag source is not built")
        self.app = App().__enter__()
        self.addCleanup(self.app.__exit__, None, None, None)
        self.dropped = self.app.home / "dropped folder"
        self.dropped.mkdir()
        (self.dropped / "note.txt").write_text("note")
        main = window_ids()[0]
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(main)], capture_output=True, text=True,
                             check=True).stdout
        g = dict(line.split("=") for line in geo.split())
        self.view = (int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2)

    def reachable(self, path):
        ok, value = self.app.invoke("plugin:fs|exists", {"path": str(path)})
        if ok:
            return value
        self.assertEqual(value, f"forbidden path: {path}")
        return False

    def drag_from_outside(self, end):
        source = subprocess.Popen([DRAG_SOURCE, self.dropped.as_uri(), "1150", "600"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(harness.end_process, source)
        self.addCleanup(source.stdout.close)
        self.assertEqual(source.stdout.readline().strip(), "ready")
        pointer(("mousemove", 1250, 700), ("mousedown", 1), *glide(1250, 700, *self.view), *end)
        return source.stdout.readline().strip()

    def test_a_drag_that_never_drops_adds_nothing(self):
        self.assertEqual(self.drag_from_outside([("mousemove", self.view[0] + 5, self.view[1] + 5), ("key", "Escape"),
                                                 ("mouseup", 1)]), "drag-failed 2")  # cancelled by the user
        self.assertFalse(self.reachable(self.dropped / "note.txt"))

    def test_a_completed_drop_adds_its_folder(self):
        self.assertFalse(self.reachable(self.dropped / "note.txt"))
        self.drag_from_outside([("mousemove", self.view[0] + 5, self.view[1] + 5), ("mouseup", 1)])
        wait_until(lambda: self.reachable(self.dropped / "note.txt"), what="the dropped folder in the scope")
        self.assertFalse(self.reachable("/etc/hostname"))

    def test_a_drag_the_page_starts_adds_nothing(self):
        self.app.js(DRAGGABLE_JS, "/etc")
        x, y = 360, 330  # the element, in the view; the view fills the window at the screen's corner
        pointer(("mousemove", x, y), ("mousedown", 1), *glide(x, y, x + 300, y + 200), ("mouseup", 1))
        time.sleep(0.5)
        self.assertFalse(self.reachable("/etc/hostname"))


class CloseDuringADialog(unittest.TestCase):
    """One close of the main window is enough while a native dialog of the page is open."""

    def test_one_close_ends_the_program(self):
        need(harness.TEST_BINARY)
        for kind, script, title in [
                ("alert", "window.alert('Select a profile first.')", "Ferncove"),
                ("confirm", "window.confirm('Delete this profile?')", "Ferncove"),
                ("file chooser", "window.__FERNCOVE_IPC__.invoke('plugin:dialog|open', {options: {}})", "Open File")]:
            with self.subTest(dialog=kind), App() as app:
                main = window_ids()
                self.assertEqual(len(main), 1, main)
                app.js(script)
                wait_until(lambda: [w for w in window_ids(title) if w not in main], what="the dialog")
                time.sleep(0.3)  # the first screenshot after a change can be stale
                screenshot("close-during-" + kind.replace(" ", "-"))
                close_window(main[0])
                wait_until(lambda: not window_ids("(Ferncove|Open File)"), timeout=20, what="every window to close")


def child_environments(pid):
    """{pid: environment block} of the processes that pid started (WebKit's own among them)."""
    out = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) != pid:
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                out[int(entry)] = f.read()
        except (OSError, ValueError, IndexError):
            pass
    return out


class ShippedProgram(unittest.TestCase):
    def test_remote_inspection_switches_are_cleared(self):
        need(harness.BINARY)
        names = ("WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER")
        home, _, env = harness.make_home()
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        ports = {name: harness.free_port() for name in names}
        env.update({name: f"127.0.0.1:{port}" for name, port in ports.items()})
        with harness.Shipped(env) as program:
            # The web context, which would start the inspector, exists before the window shows.
            for name, port in ports.items():
                with self.subTest(variable=name), socket.socket() as s:
                    self.assertNotEqual(s.connect_ex(("127.0.0.1", port)), 0, f"something listens on {name}")
            # WebKit's processes start after the variables are gone, so they never see them.
            children = wait_until(lambda: child_environments(program.proc.pid), timeout=30, what="WebKit's processes")
            for child, environ in children.items():
                for name in names:
                    self.assertFalse(name.encode() + b"=" in environ, f"process {child} got {name}")
            self.assertEqual(program.close(), 0)


if __name__ == "__main__":
    unittest.main()

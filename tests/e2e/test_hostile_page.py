"""The window under attack, from its own page and from the local user: a message nested deep enough
to overflow the native stack, a sandboxed frame reaching for the bridge, command names with a NUL,
a close request while a native dialog is open, and the shipped program started with WebKit's
remote inspection switches."""
import os
import shutil
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import App, Display, close_window, need, screenshot, wait_until, window_ids  # noqa: E402

# One message as raw text, the way a page script can send it past the bridge object's own
# serialising (straight to the transport's call event); answers (ok, value) like the bridge does.
RAW_CALL_JS = """
const [cmd, text, done] = arguments;
const id = 900000000 + Math.floor(Math.random() * 1000000);
const heard = (e) => {
  if (!e.detail.startsWith(id + ' ')) return;
  document.removeEventListener('__ferncove_reply', heard);
  const reply = e.detail.slice(String(id).length + 1);
  done([reply.charAt(0) === '1', JSON.parse(reply.slice(1))]);
};
document.addEventListener('__ferncove_reply', heard);
document.dispatchEvent(new CustomEvent('__ferncove_call', {detail: JSON.stringify([id, cmd, false]) + '\\n' + text}));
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
        for depth, answer in [(128, (True, None)), (129, refused), (100_000, refused)]:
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

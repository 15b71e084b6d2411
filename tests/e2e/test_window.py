"""The real window, driven as the page and the user drive it: the embedded page, the bridge, events,
the permission tables, outside links, the native dialogs, and the exit statuses."""
import hashlib
import http.server
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import App, Display, need, screenshot, wait_until, window_ids  # noqa: E402


class FileServer:
    """Serves one body with its length on 127.0.0.1, in chunks, so a download reports progress."""

    def __init__(self, body):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.hits.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", str(len(outer.body)))
                self.end_headers()
                for i in range(0, len(outer.body), 16384):
                    self.wfile.write(outer.body[i:i + 16384])
                    self.wfile.flush()
                    time.sleep(0.01)

            def log_message(self, *args):
                pass

        self.body = body
        self.hits = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return f"http://127.0.0.1:{self.server.server_address[1]}/mod.bin"

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need(harness.TEST_BINARY)
        cls.display = Display().__enter__()
        cls.app = App().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)
        cls.display.__exit__(None, None, None)

    def test_page_loads_from_the_embedded_table(self):
        s = self.app.session
        self.assertEqual(s.url(), "ferncove://localhost/index.html")
        self.assertEqual(s.title(), "Ferncove")
        # The page ran: its root element is filled and it has left its loading splash by calling
        # load_profiles.
        wait_until(lambda: self.app.js("return document.getElementById('root').children.length > 0"),
                   what="the page to render")
        got = self.app.js_async("""
            const done = arguments[0];
            Promise.all(['/index.html', '/assets/', '/no/such/page'].map(
                (p) => fetch(p).then((r) => r.text().then((t) => [r.status, r.headers.get('content-type'), t.includes('id="root"')]))))
              .then(done, (e) => done(String(e)));""")
        for status, ctype, is_document in got:
            self.assertEqual(status, 200)
            self.assertEqual(ctype, "text/html")
            self.assertTrue(is_document)
        script = self.app.js("return document.querySelector('script[type=module]').src")
        self.assertTrue(script.startswith("ferncove://localhost/assets/index-"), script)
        self.assertEqual(self.app.js("return [window.isSecureContext, typeof navigator.clipboard]"), [True, "object"])
        time.sleep(0.3)  # the first screenshot after a change can be stale
        screenshot("window-start")

    def test_command_round_trip(self):
        ok, state = self.app.invoke("load_profiles")
        self.assertTrue(ok, state)
        self.assertEqual(state["profiles"], [])
        self.assertIsNone(state["active_profile_id"])
        ok, state = self.app.invoke("create_profile", {"name": "Vanilla+"})
        self.assertTrue(ok, state)
        self.assertEqual([p["name"] for p in state["profiles"]], ["Vanilla+"])
        ok, err = self.app.invoke("rename_profile", {})
        self.assertFalse(ok)
        self.assertEqual(err, "invalid args `profileId` for command `rename_profile`: "
                              "command rename_profile missing required key profileId")
        # A typed byte array inside the arguments arrives as the command's bytes.
        ok, err = self.app.js_async("""
            const done = arguments[0];
            window.__FERNCOVE_IPC__.invoke('install_smapi', {zipBytes: new Uint8Array([80, 75, 1, 2])})
              .then((v) => done([true, v]), (e) => done([false, e]));""")
        self.assertFalse(ok)
        self.assertNotIn("invalid args", err)
        # A raw byte payload is a payload of its own kind.
        ok, err = self.app.js_async("""
            const done = arguments[0];
            window.__FERNCOVE_IPC__.invoke('install_smapi', new Uint8Array([0, 255, 10]))
              .then((v) => done([true, v]), (e) => done([false, e]));""")
        self.assertEqual(err, "invalid args `zipBytes` for command `install_smapi`: command install_smapi "
                              "expected a value for key zipBytes but the IPC call used a bytes payload")

    def test_unknown_command_and_refused_plugin_call(self):
        for name in ("no_such_command", "Load_profiles", " load_profiles"):
            self.assertEqual(self.app.invoke(name), (False, f"Command {name} not found"))
        self.assertEqual(self.app.invoke("plugin:shell|execute", {"program": "sh", "args": []}),
                         (False, "Command plugin:shell|execute not allowed by ACL"))
        self.assertEqual(self.app.invoke("plugin:menu|new"),
                         (False, "Command plugin:menu|new is not supported by this host"))
        ok, err = self.app.invoke("plugin:http|fetch", {"clientConfig": {
            "method": "GET", "url": "http://127.0.0.1:5000/api/mods", "headers": [], "data": None}})
        self.assertEqual((ok, err), (False, "url not allowed on the configured scope: http://127.0.0.1:5000/api/mods"))

    def test_events_reach_listeners(self):
        # The page's own emit, and the native "download-progress" events of a download.
        body = os.urandom(300_000)
        digest = hashlib.sha256(body).hexdigest()
        ok, state = self.app.invoke("create_profile", {"name": "Events"})
        self.assertTrue(ok, state)
        profile = [p for p in state["profiles"] if p["name"] == "Events"][0]["id"]
        with FileServer(body) as url:
            got = self.app.js_async("""
                const [url, profileId, hash, done] = arguments;
                const ipc = window.__FERNCOVE_IPC__;
                const seen = [];
                const cb = ipc.transformCallback((e) => seen.push(e));
                (async () => {
                  await ipc.invoke('plugin:event|listen', {event: 'download-progress', target: {kind: 'Any'}, handler: cb});
                  const own = await ipc.invoke('plugin:event|listen', {event: 'page-said', target: {kind: 'Any'}, handler: cb});
                  await ipc.invoke('plugin:event|emit', {event: 'page-said', payload: {hello: 'there'}});
                  const modRef = {name: 'Mod', version: '1.0', hash, file_name: 'mod.bin'};
                  const state = await ipc.invoke('download_mod_to_profile', {profileId, url, fileName: 'mod.bin', modRef});
                  done({seen, own, mods: state.profiles.find((p) => p.id === profileId).mods.length});
                })().catch((e) => done({error: String(e)}));""", url, profile, digest)
        self.assertNotIn("error", got, got)
        said = [e for e in got["seen"] if e["event"] == "page-said"]
        self.assertEqual(said, [{"event": "page-said", "id": got["own"], "payload": {"hello": "there"}}])
        progress = [e["payload"] for e in got["seen"] if e["event"] == "download-progress"]
        self.assertTrue(progress, got)
        self.assertTrue(all(p["hash"] == digest for p in progress))
        self.assertEqual(progress[-1]["pct"], 100)
        pcts = [p["pct"] for p in progress]
        self.assertEqual(pcts, sorted(pcts))
        self.assertEqual(got["mods"], 1)

    def test_outside_links_open_in_the_default_application(self):
        app = self.app
        start = app.session.url()
        app.js("""
            for (const [id, href, target] of [['t1', 'https://example.com/blank', '_blank'],
                                               ['t2', 'https://example.com/plain', ''],
                                               ['t3', 'mailto:someone@example.com', '_blank']]) {
              const a = document.createElement('a');
              a.id = id; a.href = href; a.textContent = id; a.target = target;
              a.style = 'position:fixed;left:10px;z-index:99999;top:' + (100 + 40 * document.querySelectorAll('a[id^=t]').length) + 'px';
              document.body.appendChild(a);
            }""")
        for link in ("t1", "t2", "t3"):
            app.session.click(app.session.find(f"#{link}"))
        wait_until(lambda: len(app.external()) >= 3, what="the links to be handed over")
        self.assertEqual(app.external()[:3], ["https://example.com/blank", "https://example.com/plain",
                                              "mailto:someone@example.com"])
        # Ctrl or Shift send any outside link there; the Meta key does not. Each modified click is
        # made by script, right after a click of the user's elsewhere that lets one address open.
        app.js("""
            const pad = document.createElement('div');
            pad.id = 'pad';
            pad.style = 'position:fixed;left:400px;top:100px;width:40px;height:40px;z-index:99999';
            document.body.appendChild(pad);""")
        for mods in ("{ctrlKey: true}", "{shiftKey: true}", "{metaKey: true}"):
            app.session.click(app.session.find("#pad"))
            app.js("""
                const a = document.createElement('a');
                a.href = 'https://example.com/modified';
                document.body.appendChild(a);
                a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, button: 0, ...%s}));
                a.remove();""" % mods)
        app.js("document.getElementById('pad').remove()")
        wait_until(lambda: len(app.external()) >= 5, what="the modified clicks to be handed over")
        time.sleep(0.5)
        self.assertEqual(app.external()[3:], ["https://example.com/modified"] * 2)
        # A script may not take the view elsewhere either, and nothing opens without the user.
        app.js("location.href = 'https://example.com/scripted'")
        time.sleep(0.5)
        self.assertEqual(app.session.url(), start)
        self.assertEqual(len(app.external()), 5)
        app.js("document.querySelectorAll('a[id^=t]').forEach((a) => a.remove())")

    def test_no_other_origin_loads_in_the_view(self):
        # Frames from elsewhere never load, so nothing from another origin can reach the bridge.
        server = FileServer(b"<script>parent.postMessage('loaded', '*')</script>")
        with server as url:
            self.app.js("""const [url] = arguments;
                window.__frames = [];
                addEventListener('message', (e) => window.__frames.push(String(e.data)));
                for (const src of [url, 'data:text/html,<script>parent.postMessage(1, "*")</script>']) {
                  const f = document.createElement('iframe');
                  f.src = src;
                  f.className = 'foreign';
                  document.body.appendChild(f);
                }""", url)
            time.sleep(1.0)
            self.assertEqual(self.app.js("return window.__frames"), [])
            self.assertEqual(server.hits, [])
            self.app.js("document.querySelectorAll('iframe.foreign').forEach((f) => f.remove())")

    def test_window_as_configured(self):
        self.assertEqual(self.app.invoke("plugin:window|title"), (True, "Ferncove"))
        self.assertEqual(self.app.invoke("plugin:window|inner_size"), (True, {"width": 1100, "height": 700}))
        self.assertEqual(self.app.invoke("plugin:window|is_resizable"), (True, True))
        self.assertEqual(self.app.invoke("plugin:app|version"), (True, "0.1.0"))
        ids = window_ids()
        self.assertTrue(ids)
        hints = subprocess.run(["xprop", "-id", str(ids[0]), "WM_NORMAL_HINTS", "_NET_WM_ICON"],
                               capture_output=True, text=True).stdout
        self.assertIn("minimum size: 800 by 600", hints)
        self.assertNotIn("maximum size", hints)
        self.assertIn("Icon (32 x 32)", hints)
        # No zoom from the keyboard or the wheel.
        subprocess.run(["xdotool", "windowfocus", "--sync", str(ids[0])], timeout=10)
        subprocess.run(["xdotool", "mousemove", "500", "400", "key", "ctrl+plus", "ctrl+minus",
                        "keydown", "ctrl", "click", "4", "keyup", "ctrl"], timeout=10)
        time.sleep(0.3)
        self.assertEqual(self.app.js("return [innerWidth, devicePixelRatio, visualViewport.scale]"), [1100, 1, 1])

    def _press(self, key):
        dialog = wait_until(lambda: next(iter(w for w in window_ids("(Ferncove|Open File)") if w != self.main), None),
                            what="the dialog")
        subprocess.run(["xdotool", "windowfocus", "--sync", str(dialog)], timeout=10)
        time.sleep(0.2)
        # Through the keyboard (XTEST), as a user types; synthetic events sent to the window leave
        # stray keys behind.
        subprocess.run(["xdotool", "key", key], timeout=10)

    def test_alert_returns_at_once_and_confirm_waits(self):
        self.main = window_ids()[0]
        # alert: the code after it runs while the native dialog is still open.
        after = self.app.js("window.alert('Select a profile first.'); return 'went on';")
        self.assertEqual(after, "went on")
        time.sleep(0.3)
        screenshot("dialog-alert")
        self._press("Return")
        wait_until(lambda: len(window_ids()) == 1, what="the alert to close")

        self.app.js("window.__answer = 'pending'; window.confirm('Delete this profile?').then((v) => window.__answer = v);")
        time.sleep(0.3)
        self.assertEqual(self.app.js("return window.__answer"), "pending")
        self._press("Return")
        wait_until(lambda: self.app.js("return window.__answer") is True, what="the confirmation")
        self.app.js("window.__answer = 'pending'; window.confirm('Really?').then((v) => window.__answer = v);")
        self._press("Escape")
        wait_until(lambda: self.app.js("return window.__answer") is False, what="the refusal")

    def test_file_dialog_cancel_answers_null(self):
        self.main = window_ids()[0]
        self.app.js("""window.__picked = 'pending';
            window.__FERNCOVE_IPC__.invoke('plugin:dialog|open', {options: {filters: [{name: 'Profile', extensions: ['json']}],
              multiple: false, directory: false}}).then((v) => window.__picked = v, (e) => window.__picked = 'error ' + e);""")
        time.sleep(0.5)
        screenshot("dialog-open")
        self._press("Escape")
        wait_until(lambda: self.app.js("return window.__picked") != "pending", what="the dialog's answer")
        self.assertIsNone(self.app.js("return window.__picked"))


    def test_a_picked_file_joins_the_file_system_scope(self):
        self.main = window_ids()[0]
        picked = self.app.home / "exports" / "vanilla.json"
        picked.parent.mkdir()
        picked.write_text('{"id": "x"}')
        (picked.parent / "other.json").write_text("{}")
        read = """const [path, done] = arguments;
            window.__FERNCOVE_IPC__.invoke('plugin:fs|read_text_file', {path}).then((v) => done([true, v]), (e) => done([false, e]));"""
        self.assertEqual(self.app.js_async(read, str(picked)), [False, f"forbidden path: {picked}"])
        self.app.js("""window.__picked = 'pending';
            window.__FERNCOVE_IPC__.invoke('plugin:dialog|open', {options: {filters: [{name: 'Profile', extensions: ['json']}]}})
              .then((v) => window.__picked = v, (e) => window.__picked = 'error ' + e);""")
        # A chooser still filling itself in can drop keys: type the path again until it answers.
        for attempt in range(3):
            self._press("ctrl+l")
            time.sleep(0.3)
            subprocess.run(["xdotool", "key", "ctrl+a"], timeout=10)
            subprocess.run(["xdotool", "type", "--delay", "20", str(picked)], timeout=30)
            time.sleep(0.3)
            subprocess.run(["xdotool", "key", "Return"], timeout=10)
            try:
                wait_until(lambda: self.app.js("return window.__picked") != "pending", timeout=5, what="the path")
                break
            except TimeoutError:
                screenshot(f"dialog-typed-path-{attempt}")
        self.assertEqual(self.app.js("return window.__picked"), str(picked))
        self.assertEqual(self.app.js_async(read, str(picked)), [True, '{"id": "x"}'])
        other = picked.parent / "other.json"
        self.assertEqual(self.app.js_async(read, str(other)), [False, f"forbidden path: {other}"])


class ExitStatusTest(unittest.TestCase):
    def test_without_a_display_the_program_exits_101(self):
        need(harness.BINARY)
        home, _, env = harness.make_home()
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        r = subprocess.run([harness.BINARY], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 101, r.stderr)
        self.assertTrue(r.stderr.startswith("Failed to initialize gtk backend!"), r.stderr)
        self.assertEqual(r.stdout, "")

    def test_closing_the_window_exits_0(self):
        need(harness.BINARY)
        with Display():
            home, _, env = harness.make_home()
            with harness.Shipped(env) as program:
                time.sleep(0.5)
                self.assertEqual(program.close(), 0)


if __name__ == "__main__":
    unittest.main()

"""Long texts that the page did not write itself (a failed download's hash mismatch, a server's long
reason, a 200-character name without blanks, a long upload error, a long import error, a long SMAPI
version and path, a long server address) stay inside their boxes at the default window size and at
the smallest one, and nothing scrolls sideways. Then the keyboard as in a native application:
Escape cancels a rename, focus stays with the control that acted (or its nearest successor), and
the target-profile menu's arrows work wherever the pointer rests."""
import hashlib
import json
import subprocess
import threading
import time
import unittest
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import harness
import journey_support as js

LONG_NAME = "Junimo" + "".join(f"Bundle{i:03d}" for i in range(22))[:194]
LONG_VERSION = "4.1.10-" + "nightly.build." * 14
LONG_REASON = ("Service Unavailable while the storage volume /srv/repository/"
               + "mods-archive-2026-" * 8 + "index is checked again, please wait")
LONG_UPLOAD_ERROR = ("The file could not be stored: quota exceeded under /srv/repository/uploads/"
                     + "pending-" * 20 + "part.tmp (no space left on device)")
# The server's address holds a long path, which the Config tab shows.
LONG_PREFIX = "repository-behind-a-proxy-" * 6
MENU_BUTTON = 'button[aria-haspopup="listbox"]'
RECT_JS = "const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom];"
BOXES = ".sdv-card, .sdv-mod-card, .sdv-error, .sdv-success"

# Everything that could make the page too wide: the main area or the document scrolling sideways,
# an element or a line of text leaving its box, a box clipping its content without an ellipsis, a cut
# text without its whole self on hover. Answers a list of the faults found.
FIT_JS = """
const [boxSelector] = arguments;
const faults = [];
const tol = 0.5;
const name = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string'
  ? '.' + el.className.trim().split(/\\s+/).join('.') : ''} "${(el.textContent || '').slice(0, 30)}"`;
const main = document.querySelector('main');
if (main.scrollWidth > main.clientWidth) faults.push(`main scrolls sideways by ${main.scrollWidth - main.clientWidth}px`);
if (document.documentElement.scrollWidth > window.innerWidth) faults.push('the document scrolls sideways');
const cutBy = (el) => {
  for (let e = el; e && e !== document.body; e = e.parentElement) {
    const s = getComputedStyle(e);
    if (s.textOverflow === 'ellipsis' && s.overflowX !== 'visible') return e;
  }
  return null;
};
for (const box of document.querySelectorAll(boxSelector)) {
  const b = box.getBoundingClientRect();
  if (b.left < -tol || b.right > window.innerWidth + tol) faults.push(`${name(box)} leaves the window`);
  for (const el of box.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (r.left < b.left - tol || r.right > b.right + tol)
      faults.push(`${name(el)} [${r.left | 0}..${r.right | 0}] leaves ${name(box)} [${b.left | 0}..${b.right | 0}]`);
    const s = getComputedStyle(el);
    if (s.overflowX !== 'visible' && s.textOverflow !== 'ellipsis' && !el.classList.contains('sdv-progress-track')
        && el.scrollWidth > el.clientWidth + 1)
      faults.push(`${name(el)} clips ${el.scrollWidth - el.clientWidth}px of its content`);
  }
  const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    if (!t.textContent.trim()) continue;
    const cut = cutBy(t.parentElement);
    if (cut) {
      if (cut.scrollWidth > cut.clientWidth && !(cut.closest('[title]')?.title || '').includes(t.textContent.trim()))
        faults.push(`${name(cut)} is cut without the whole text on hover`);
      continue;
    }
    const range = document.createRange();
    range.selectNodeContents(t);
    for (const r of range.getClientRects())
      if (r.left < b.left - tol || r.right > b.right + tol) {
        faults.push(`text "${t.textContent.slice(0, 30)}" leaves ${name(box)}`);
        break;
      }
  }
}
return faults;
"""

# The room of a mod card's columns: tick box, name, hash and the right column, in px.
CARD_COLUMNS_JS = """
const card = arguments[0];
const w = (el) => el ? el.getBoundingClientRect().width : null;
const hash = card.querySelector('[title^="SHA-256: "]');
return {card: w(card), tick: w(card.querySelector('input[type=checkbox]')),
        name: w(card.querySelector('.text-sdv-gold')), hash: w(hash),
        hashLines: hash ? Math.round(hash.getBoundingClientRect().height / parseFloat(getComputedStyle(hash).lineHeight)) : null,
        button: card.querySelector('button.sdv-btn') ? [card.querySelector('button.sdv-btn').scrollWidth,
                                                        card.querySelector('button.sdv-btn').clientWidth] : null};
"""


class TroubledServer:
    """A repository server that speaks the stand-in's REST interface under a long address, but
    answers as a troubled one does: files that are not what it lists, a list refused with a long
    reason phrase when asked to, and every upload refused with a long error."""

    def __init__(self):
        self.entries, self.files = [], {}
        self.list_reason = None
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body, content_type="application/json", reason=None):
                self.send_response(status, reason)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                if path.endswith("/api/mods"):
                    if server.list_reason:
                        return self.answer(503, b"{}", reason=server.list_reason)
                    return self.answer(200, json.dumps(server.entries).encode())
                data = server.files.get(path.rsplit("/", 1)[-1])
                if data is None:
                    return self.answer(404, b'{"error": "Mod not found"}')
                self.answer(200, data, "application/octet-stream")

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.answer(400, json.dumps({"error": LONG_UPLOAD_ERROR}).encode())

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/{LONG_PREFIX}"

    def add(self, name, version, file_name, data, served=None):
        """Lists a mod by data's hash; its download answers `served` (same length) when given."""
        digest = hashlib.sha256(data).hexdigest()
        entry = {"name": name, "version": version, "size": len(data), "hash": digest, "fileName": file_name}
        self.entries.append(entry)
        self.files[digest] = served if served is not None else data
        return entry

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def mod_ref(entry):
    return {"name": entry["name"], "version": entry["version"], "hash": entry["hash"], "file_name": entry["fileName"]}


def setUpModule():
    js.use_private_display(unittest.addModuleCleanup)


def troubled_home(cls):
    """A fresh home and a troubled server for the class, both cleaned up with it."""
    cls.home = js.Home()
    cls.addClassCleanup(cls.home.cleanup)
    cls.server = TroubledServer()
    cls.addClassCleanup(cls.server.stop)
    return cls.server


def run_program(cls, size=None):
    """The program over the class's home, in a window of `size` (as it opens when None)."""
    cls.program = p = js.Program(cls.home).__enter__()
    cls.addClassCleanup(p.__exit__, None, None, None)
    [cls.wid] = harness.window_ids()
    if size:
        subprocess.run(["xdotool", "windowsize", "--sync", str(cls.wid), *map(str, size)], check=True, timeout=10)
        p.wait(lambda: p.js("return [window.innerWidth, window.innerHeight]") == list(size), what=f"a {size} window")
    cls.size = p.js("return `${window.innerWidth}x${window.innerHeight}`")


class LongTexts:
    """The cases, run at one window size by each subclass."""
    SIZE = None
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        s = troubled_home(cls)
        cls.plain = s.add("Tractor", "1.0", "Tractor.dll", b"tractor mod" * 300)
        cls.mismatch = s.add("Better Crops", "2.3", "BetterCrops.dll", b"crops" * 400, served=b"CROPS" * 400)
        cls.long = s.add(LONG_NAME, LONG_VERSION, LONG_NAME + ".dll", b"long" * 500, served=b"LONG" * 500)
        cls.home.write_state(s.url, [("p-long", LONG_NAME), ("p-farm", "Farm")], active="p-long")
        (cls.home.game / "StardewModdingAPI").write_text("#!/bin/sh\nexec StardewModdingAPI\n")
        (cls.home.game / "StardewModdingAPI.deps.json").write_text(
            json.dumps({"libraries": {f"StardewModdingAPI/{LONG_VERSION}": {}}}))
        run_program(cls, cls.SIZE)

    def shot(self, what, subject=None):
        """A picture of the page without the console, with subject (an element) in view."""
        p = self.program
        if p.find("▼ CONSOLE"):
            p.click("▼ CONSOLE")
        if subject:
            p.js("arguments[0].scrollIntoView({block: 'start'})", subject)
        return js.screenshot(f"long-texts-{self.size}-{what}")

    def assertFits(self):
        self.assertEqual(self.program.js(FIT_JS, BOXES), [])

    def card(self, entry):
        return self.program.element(f'[data-testid="mod-card-{entry["hash"]}"]')

    def assertColumnsKeepTheirRoom(self, entry):
        cols = self.program.js(CARD_COLUMNS_JS, self.card(entry))
        self.assertGreaterEqual(cols["name"], 0.4 * cols["card"], cols)
        self.assertGreaterEqual(cols["hash"], 0.25 * cols["card"], cols)
        self.assertEqual(cols["hashLines"], 1, "the hash stays on one line")
        if cols["tick"] is not None:
            self.assertGreaterEqual(cols["tick"], 14, cols)
        if cols["button"] is not None:
            self.assertLessEqual(cols["button"][0], cols["button"][1], "the button's label is whole")

    def test_1_mod_browser_failed_downloads(self):
        p = self.program
        p.tab("Mod Browser")
        p.wait_console("Loaded 3 mod(s) from server.")
        # At 800x600 the open console lies over the lower cards' buttons.
        if p.find("▼ CONSOLE"):
            p.click("▼ CONSOLE")
        for entry in (self.mismatch, self.long):
            p.click("⬇ Install", within=self.card(entry))
        p.wait(lambda: all("SHA-256 mismatch" in p.js("return arguments[0].innerText", self.card(e))
                           for e in (self.mismatch, self.long)), timeout=60, what="both mismatches")
        self.assertIn(f"❌ SHA-256 mismatch: expected {self.mismatch['hash']}, received "
                      f"{hashlib.sha256(b'CROPS' * 400).hexdigest()}", p.text())
        self.assertFits()
        for entry in (self.plain, self.mismatch, self.long):
            self.assertColumnsKeepTheirRoom(entry)
        self.shot("mod-browser-mismatch", self.card(self.mismatch))

    def test_2_mod_browser_list_refused(self):
        p = self.program
        p.tab("Mod Browser")
        p.wait_console("Loaded 3 mod(s) from server.")
        self.server.list_reason = LONG_REASON
        try:
            p.click("↻ Refresh")
            p.wait_text(f"⚠️ Failed to list mods: {LONG_REASON}")
        finally:
            self.server.list_reason = None
        self.assertFits()
        self.assertColumnsKeepTheirRoom(self.long)
        self.shot("mod-browser-list-refused", p.element(".sdv-error"))

    def test_3_upload_refused(self):
        p = self.program
        p.tab("Upload Mod")
        upload = self.home.path / f"{LONG_NAME}.zip"
        upload.write_bytes(js.zip_of([("manifest.json", "{}")]))
        p.choose_file("#upload-file", upload)
        p.type("#upload-version", LONG_VERSION)
        button = p.wait_find("Upload Mod")
        p.js("arguments[0].scrollIntoView({block: 'center'})", button)
        p.click_element(button)
        p.wait_text(f"❌ {LONG_UPLOAD_ERROR}")
        self.assertEqual(p.value("#upload-name"), LONG_NAME)
        self.assertFits()
        self.shot("upload-refused", p.element(".sdv-file-input"))

    def test_4_import_with_failed_mods(self):
        p = self.program
        p.tab("Config")
        p.wait_text(f"Active profile: {LONG_NAME} (0 mods)")
        config = self.home.path / "troubled.json"
        config.write_text(json.dumps({"id": str(uuid.uuid4()), "name": LONG_NAME,
                                      "mods": [mod_ref(self.long), mod_ref(self.mismatch)]}))
        before = p.windows()
        p.click("⬆ Import Config")
        p.answer(p.wait_new_window(before), "Return", path=config)
        p.wait_text("⚠️ 2 mod(s) could not be installed.", timeout=60)
        self.assertIn(f"{LONG_NAME} v{LONG_VERSION} — SHA-256 mismatch: expected {self.long['hash']}", p.text())
        self.assertIn(f"Backend: {self.server.url}", p.text())
        self.assertFits()
        self.shot("config-import-failed", p.element("main ul"))

    def test_5_long_names_elsewhere(self):
        p = self.program
        p.tab("Profiles")
        p.wait_text(LONG_NAME)
        self.assertFits()
        self.shot("profiles", p.element('[data-testid="profile-card"]'))
        p.tab("SMAPI")
        p.wait_text(f"Version: {LONG_VERSION}")
        self.assertIn(f"Path: {self.home.game / 'StardewModdingAPI'}", p.text())
        self.assertFits()
        self.shot("smapi", p.element(".sdv-card"))
        p.tab("Settings")
        self.assertEqual(p.value("#backend-url"), self.server.url)
        self.assertFits()


class LongTextsAtDefaultSize(LongTexts, unittest.TestCase):
    pass


class LongTextsAtSmallestWindow(LongTexts, unittest.TestCase):
    SIZE = (800, 600)


# The focused element: its text, and the name shown on the card that holds it.
FOCUS_JS = """
const a = document.activeElement;
if (!a || a === document.body) return null;
const card = a.closest('[data-testid]');
const title = card && card.querySelector('.text-sdv-gold');
return [a.tagName === 'INPUT' ? `input ${a.type}` : a.textContent, title ? title.textContent : null];
"""
HIGHLIGHT_JS = f"""
const b = document.querySelector('{MENU_BUTTON}');
const id = b.getAttribute('aria-activedescendant');
return id ? document.getElementById(id).textContent : null;
"""
# Notes where the page last saw the pointer, to tell that a move reached it.
POINTER_JS = """
if (!window.__pointer) document.addEventListener('mousemove', (e) => (window.__pointer = [e.clientX, e.clientY]), true);
window.__pointer ||= null;
"""


class KeyboardAsInANativeApp(unittest.TestCase):
    """The keyboard alone, with the real keys of the X server, at the default window size."""

    @classmethod
    def setUpClass(cls):
        s = troubled_home(cls)
        cls.tractor = s.add("Tractor", "1.0", "Tractor.dll", b"tractor mod" * 300)
        cls.crops = s.add("Better Crops", "2.3", "BetterCrops.dll", b"crops" * 400, served=b"CROPS" * 400)
        cls.seeds = s.add("Seeds", "2.0", "Seeds.dll", b"seeds" * 700)
        cls.names = ["Farm", "Spare", "Cave"] + [f"Spare {i}" for i in range(40)]
        cls.home.write_state(s.url, [(f"p-{i}", n) for i, n in enumerate(cls.names)], active="p-0")
        run_program(cls)

    def press(self, *keys):
        self.program.keys(self.wid, *keys)

    def focused(self):
        return self.program.js(FOCUS_JS)

    def profile_card(self, name):
        p = self.program
        return p.wait(lambda: p.js("return [...document.querySelectorAll('[data-testid=\"profile-card\"]')]"
                                   ".find(c => c.querySelector('.text-sdv-gold')?.textContent === arguments[0])", name),
                      what=f"the card of {name}")

    def focus(self, text, within):
        el = self.program.wait_find(text, within=within)
        self.program.js("arguments[0].focus()", el)
        self.assertEqual(self.focused()[0], text)

    def test_1_escape_and_cancel_end_a_rename(self):
        p = self.program
        p.tab("Profiles")
        for leave in (["Escape"], ["Tab", "Tab", "Return"]):
            self.focus("Rename", self.profile_card("Cave"))
            self.press("Return")
            p.element('input[aria-label="New profile name"]')
            self.assertEqual(self.focused(), ["input text", None], "the field takes the focus")
            p.type_keys(self.wid, " Deep")
            self.press(*leave)
            p.wait(lambda: not p.js("return document.querySelector('input[aria-label=\"New profile name\"]')"),
                   timeout=5, what=f"{leave} to end the rename")
            self.assertEqual(self.focused(), ["Rename", "Cave"], f"after {leave} the focus is back on Rename")
            self.assertIn("Cave", [q["name"] for q in self.home.state()["profiles"]], "nothing renamed")

    def test_2_activate_keeps_the_focus_in_its_card(self):
        p = self.program
        p.tab("Profiles")
        self.focus("Activate", self.profile_card("Spare"))
        self.press("Return")
        p.wait(lambda: "● Active" in p.js("return arguments[0].innerText", self.profile_card("Spare")),
               what="Spare to become active")
        p.wait(lambda: self.focused() == ["Rename", "Spare"], timeout=5, what="the focus on Spare's Rename")
        self.press("Tab")
        self.assertEqual(self.focused(), ["Delete", "Spare"], "the next Tab goes on from there")

    def test_3_delete_hands_the_focus_to_the_next_card(self):
        p = self.program
        p.tab("Profiles")
        self.focus("Delete", self.profile_card("Cave"))
        before = p.windows()
        self.press("Return")
        p.answer(p.wait_new_window(before), "Return")
        p.wait(lambda: "Cave" not in [q["name"] for q in self.home.state()["profiles"]], what="the deletion")
        p.wait(lambda: self.focused() == ["Activate", "Spare 0"], timeout=5, what="the focus on the next card")

    def test_4_install_keeps_the_focus_near(self):
        p = self.program
        p.tab("Mod Browser")
        p.wait_console("Loaded 3 mod(s) from server.")
        card = lambda e: p.element(f'[data-testid="mod-card-{e["hash"]}"]')  # noqa: E731
        self.focus("⬇ Install", card(self.crops))
        self.press("Return")
        p.wait(lambda: "SHA-256 mismatch" in p.js("return arguments[0].innerText", card(self.crops)),
               timeout=60, what="the mismatch")
        p.wait(lambda: self.focused() == ["⬇ Install", "Better Crops"], timeout=5,
               what="the focus back on the failed mod's button")
        self.focus("⬇ Install", card(self.tractor))
        self.press("Return")
        p.wait(lambda: "✅ Installed" in p.js("return arguments[0].innerText", card(self.tractor)), timeout=60,
               what="the install")
        # The button is gone; its successor is the next card's tick box.
        p.wait(lambda: self.focused() == ["input checkbox", "Better Crops"], timeout=5,
               what="the focus on the next card")

    def test_5_menu_arrows_with_the_pointer_over_it(self):
        p = self.program
        p.tab("Mod Browser")
        button = p.element(MENU_BUTTON)
        left, _, right, bottom = p.js(RECT_JS, button)
        p.js(POINTER_JS)

        def pointer_to(x, y):
            subprocess.run(["xdotool", "mousemove", "--window", str(self.wid), str(int(x)), str(int(y))],
                           check=True, timeout=10)
            p.wait(lambda: p.js("return window.__pointer") == [int(x), int(y)], timeout=5, what="the pointer")
            time.sleep(0.3)

        # The pointer rests where the menu will open.
        pointer_to((left + right) / 2, bottom + 80)
        p.js("arguments[0].focus()", button)
        self.press("Down")
        menu = p.element('ul[role="listbox"]')
        entries = p.js("return [...arguments[0].children].map((li) => li.textContent)", menu)
        target = p.js("return arguments[0].textContent", button)[:-1]
        start = entries.index(target)
        self.assertEqual(p.wait(lambda: p.js(HIGHLIGHT_JS), what="the highlight"), target,
                         "the highlight starts on the target, not under the pointer")
        self.press(*["Down"] * 15)
        self.assertEqual(p.js(HIGHLIGHT_JS), entries[start + 15], "each Down moves on, the list scrolling under it")
        self.press("Up", "Up")
        self.assertEqual(p.js(HIGHLIGHT_JS), entries[start + 13])

        # Moving the pointer over an entry highlights it, and the arrows go on from there.
        mleft, mtop, mright, _ = p.js(RECT_JS, menu)
        pointer_to((mleft + mright) / 2, mtop + 5)
        under = p.js(HIGHLIGHT_JS)
        self.assertNotEqual(under, entries[start + 13])
        self.press("Down")
        self.assertEqual(p.js(HIGHLIGHT_JS), entries[entries.index(under) + 1])

        # A press on the list's scroll bar scrolls it and leaves the keys with the menu.
        highlighted = p.js(HIGHLIGHT_JS)
        top_before = p.js("return arguments[0].scrollTop", menu)
        subprocess.run(["xdotool", "mousemove", "--window", str(self.wid), str(int(mright - 6)), str(int(mtop + 8)),
                        "click", "1"], check=True, timeout=10)
        p.wait(lambda: p.js("return arguments[0].scrollTop", menu) != top_before, timeout=5,
               what="the scroll bar to scroll the list")
        self.press("Down")
        self.assertEqual(p.js(HIGHLIGHT_JS), entries[entries.index(highlighted) + 1])
        self.press("Escape")
        p.wait(lambda: not p.js("return document.querySelector('ul[role=\"listbox\"]')"), what="the menu to close")
        self.assertEqual(self.focused()[0], f"{target}▼", "the focus stays on the menu's button")

        # Choosing with the pointer leaves the focus on the button too.
        self.press("Down")
        menu = p.element('ul[role="listbox"]')
        mleft, mtop, mright, _ = p.js(RECT_JS, menu)
        pointer_to((mleft + mright) / 2, mtop + 40)
        chosen = p.js(HIGHLIGHT_JS)
        subprocess.run(["xdotool", "click", "1"], check=True, timeout=10)
        p.wait(lambda: not p.js("return document.querySelector('ul[role=\"listbox\"]')"), what="the menu to close")
        self.assertEqual(self.focused()[0], f"{chosen}▼")
        p.click_element(p.element(MENU_BUTTON))
        p.click(target, selector='li[role="option"]')
        js.screenshot("keyboard-menu-closed")


if __name__ == "__main__":
    unittest.main()

"""The Mod Browser and Upload tabs end to end against the stand-in repository server: the list, one
install with its progress, "Install Selected" of three mods at once, an upload and its duplicate."""
import hashlib
import os
import unittest
import uuid

import journey_support as js

FARM = str(uuid.uuid4())


def setUpModule():
    js.use_private_display(unittest.addModuleCleanup)


def card(p, entry):
    return p.element(f'[data-testid="mod-card-{entry["hash"]}"]')


def card_text(p, entry):
    return p.js("return arguments[0].innerText", card(p, entry))


class ModBrowserAndUpload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home, cls.server = js.home_and_server(cls)
        # Answers slowed to about 2 MB/s, so a 3 MB download shows its progress for a while.
        cls.relay = js.SlowRelay(cls.server.port, bytes_per_second=2_000_000)
        cls.addClassCleanup(cls.relay.stop)
        cls.files = {"big.bin": os.urandom(3 * 1024 * 1024)}
        cls.entries = [cls.server.upload("big.bin", cls.files["big.bin"], "Big Mod", "2.0.0")]
        for i, name in enumerate(["Alpha", "Beta", "Gamma"]):
            fname = f"{name.lower()}.dll"
            cls.files[fname] = os.urandom(20_000 + i)
            cls.entries.append(cls.server.upload(fname, cls.files[fname], name, f"1.{i}"))
        cls.home.write_state(cls.relay.url, [(FARM, "Farm")], active=FARM)
        cls.program = js.Program(cls.home).__enter__()
        cls.addClassCleanup(cls.program.__exit__, None, None, None)

    def farm_mods(self):
        return {m["hash"]: m for m in self.home.state()["profiles"][0]["mods"]}

    def assertInstalled(self, entry):
        fname = entry["fileName"]
        self.assertEqual(self.farm_mods()[entry["hash"]],
                         {"name": entry["name"], "version": entry["version"], "file_name": fname, "hash": entry["hash"]})
        self.assertEqual((self.home.profile_mods(FARM) / fname).read_bytes(), self.files[fname])
        # The profile is the active one, so the game gets the file too.
        self.assertEqual((self.home.game_mods / fname).read_bytes(), self.files[fname])

    def test_1_list_shows(self):
        p = self.program
        log = p.wait_console(f"Loaded {len(self.entries)} mod(s) from server.")
        self.assertIn("Fetching mod list from server…", log)
        p.wait_text("Big Mod")
        self.assertIn("Install into profile:", p.text())
        menu = p.find("Farm", selector='button[aria-haspopup="listbox"]', exact=False)
        self.assertIsNotNone(menu, "the target profile is the active one")
        sizes = ["3.0 MB", "19.5 KB", "19.5 KB", "19.5 KB"]
        for entry, size in zip(self.entries, sizes):
            text = card_text(p, entry)
            self.assertIn(entry["name"], text)
            self.assertIn(f"v{entry['version']} · {size}", text)
            self.assertIn(entry["hash"], text)
            self.assertIn("⬇ Install", text)
        # The cards stand in the server's order.
        order = p.js("return [...document.querySelectorAll('[data-testid^=\"mod-card-\"]')]"
                     ".map(e => e.dataset.testid.slice(9))")
        self.assertEqual(order, [e["hash"] for e in self.entries])
        self.assertIsNone(p.find("Install Selected", exact=False), "nothing selected yet")
        js.screenshot("mods-list")

    def test_2_one_install_with_progress(self):
        p = self.program
        big = self.entries[0]
        p.clear_console()
        sel = f'[data-testid="mod-card-{big["hash"]}"]'
        p.record("width", f"{sel} .sdv-progress-fill", "width")
        p.record("status", f"{sel} .sdv-progress-track + div")
        p.click("⬇ Install", within=card(p, big))
        p.wait_find("…", within=card(p, big), enabled=False)
        p.wait(lambda: "%" in card_text(p, big), timeout=20, what="a percent under the bar")
        js.screenshot("mods-installing")
        p.wait(lambda: "✅ Installed" in card_text(p, big), timeout=60, what="the install")

        widths = [int(w.rstrip("%")) for w in p.recorded("width")]
        self.assertEqual(widths, sorted(widths), "the bar only grows")
        self.assertTrue(any(0 < w < 100 for w in widths), widths)
        statuses = p.recorded("status")
        self.assertEqual(statuses[0], "Downloading…")
        self.assertTrue(any(s.startswith("Downloading… ") and s.endswith("%") for s in statuses), statuses)
        self.assertFalse([s for s in statuses if s.endswith(" 0%") or s.endswith(" 100%")], statuses)

        # Installed twice over on the card: the status and the mark; no tick box any more.
        self.assertEqual(card_text(p, big).count("✅ Installed"), 2)
        self.assertIsNone(p.js("return arguments[0].querySelector('input[type=checkbox]')", card(p, big)))
        self.assertInstalled(big)
        log = p.wait_console("✅ Big Mod v2.0.0 installed.")
        self.assertEqual(log, ["Downloading Big Mod v2.0.0…", "Downloading Big Mod v2.0.0…",
                               "Downloaded and installed Big Mod v2.0.0.", "✅ Big Mod v2.0.0 installed."])

    def test_3_install_selected_of_three(self):
        p = self.program
        three = self.entries[1:]
        for e in three:
            p.click_element(p.element(f'input[aria-label="Select {e["name"]}"]'))
        p.click("⬇ Install Selected (3)")
        for e in three:
            p.wait(lambda: "✅ Installed" in card_text(p, e), timeout=60, what=f"{e['name']} installed")
        self.assertIsNone(p.find("Install Selected", exact=False))
        for e in three:
            self.assertInstalled(e)
        self.assertEqual(len(self.farm_mods()), 4, "every install of the batch is recorded")
        log = p.console()
        for e in three:
            self.assertIn(f"✅ {e['name']} v{e['version']} installed.", log)
        js.screenshot("mods-installed")

    def test_4_upload_new_and_duplicate(self):
        p = self.program
        data = js.zip_of([("MyMod/manifest.json", '{"Name": "My Mod"}'), ("MyMod/MyMod.dll", os.urandom(5000))])
        digest = hashlib.sha256(data).hexdigest()
        path = self.home.path / "My_Mod-1.2.zip"
        path.write_bytes(data)

        p.tab("Upload Mod")
        upload = p.wait_find("Upload Mod", enabled=False)
        self.assertTrue(p.is_disabled(upload), "no file chosen yet")
        p.choose_file("#upload-file", path)
        p.wait_text(f"My_Mod-1.2.zip ({len(data) / 1024:.1f} KB)")
        self.assertEqual(p.value("#upload-name"), "My Mod 1.2", "the name comes from the file name")
        p.type("#upload-version", "  1.2 ")
        p.clear_console()
        p.click("Upload Mod")
        p.wait_text("✅ Upload successful!")
        self.assertIn(f"SHA-256: {digest}", p.text())
        self.assertEqual(p.value("#upload-version"), "  1.2 ", "the field keeps what was typed")
        held = [e for e in self.server.entries() if e["hash"] == digest]
        self.assertEqual(held, [{"name": "My Mod 1.2", "version": "1.2", "size": len(data), "hash": digest,
                                 "fileName": "My_Mod-1.2.zip"}])
        self.assertEqual(p.console(), ["Uploading My Mod 1.2 v1.2 (My_Mod-1.2.zip)…",
                                       f"✅ Uploaded My Mod 1.2 v1.2. SHA-256: {digest}"])
        js.screenshot("upload-new")

        p.click("⬆️ Upload Another")
        p.wait_find("Upload Mod", enabled=False)
        self.assertEqual((p.value("#upload-name"), p.value("#upload-version")), ("", ""))
        self.assertEqual(p.js("return document.querySelector('#upload-file').files.length"), 0)
        p.choose_file("#upload-file", path)
        p.type("#upload-version", "1.2")
        p.click("Upload Mod")
        p.wait_text("⚠️ Mod already exists on server (same hash — not re-uploaded).")
        self.assertIn(f"SHA-256: {digest}", p.text())
        p.wait_console("⚠️ My Mod 1.2 v1.2 already exists on server (duplicate hash).")
        self.assertEqual(len(self.server.entries()), len(self.entries) + 1, "nothing stored twice")
        js.screenshot("upload-duplicate")

        p.tab("Mod Browser")
        p.wait_text("My Mod 1.2")
        self.assertIn("v1.2 · ", card_text(p, {"hash": digest}))


if __name__ == "__main__":
    unittest.main()

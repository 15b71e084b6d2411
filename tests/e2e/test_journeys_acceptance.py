"""A player's first session from a fresh home, end to end: the first start, pointing the program at
the repository server, uploading a plain mod and an archive, two profiles filled with "Install
Selected" and activated both ways, export and import back, and a restart that keeps the server
address."""
import os
import unittest

import harness
import journey_support as js

ERROR_PREFIX = "Error loading mods: "


def setUpModule():
    js.use_private_display(unittest.addModuleCleanup)


class FirstSession(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home, cls.server = js.home_and_server(cls)
        cls.helper = os.urandom(7_777)
        cls.fish = js.zip_of([("Fish/", ""), ("Fish/manifest.json", '{"Name": "Fish", "Version": "3.1"}'),
                              ("Fish/Fish.dll", os.urandom(40_000)), ("Fish/i18n/de.json", '{"fish": "Fisch"}')])
        (cls.home.path / "FarmHelper.dll").write_bytes(cls.helper)
        (cls.home.path / "Fish.zip").write_bytes(cls.fish)
        cls.program = js.Program(cls.home).__enter__()
        cls.addClassCleanup(lambda: cls.program.__exit__(None, None, None))

    def card(self, name):
        return self.program.wait(lambda: self.program.js(
            "return [...document.querySelectorAll('[data-testid=\"profile-card\"]')]"
            ".find(c => c.querySelector('span.font-bold')?.textContent === arguments[0])", name),
            what=f"the card of {name}")

    def activate(self, name):
        p = self.program
        p.click("Activate", within=self.card(name))
        p.wait(lambda: "● Active" in p.js("return arguments[0].innerText", self.card(name)),
                      what=f"{name} active")

    def test_1_first_start(self):
        p = self.program
        p.wait_console("Fetching mod list from server…")
        log = p.wait_console("SMAPI not detected.")
        self.assertEqual(log[:2], ["Loading profiles…", "Loaded 0 profile(s). Active: none."])
        # The detection's line comes with its answer, which may arrive before or after the Mod
        # Browser, shown once the profiles are in, starts its list request.
        self.assertCountEqual(log[2:4], ["SMAPI not detected.", "Fetching mod list from server…"])
        # The list request goes to the default address; whatever answers there, it ends once.
        ended = p.wait(lambda: [m for m in p.console() if m.startswith(ERROR_PREFIX) or
                                (m.startswith("Loaded ") and m.endswith(" mod(s) from server."))],
                       what="the end of the list request")
        self.assertEqual(len(ended), 1)
        badge = p.js("return [...document.querySelectorAll('nav button')].find(b => b.innerText.includes('SMAPI'))"
                     ".querySelector('span[title]')")
        self.assertEqual(p.js("return [arguments[0].textContent, arguments[0].title]", badge), ["!", "SMAPI not detected"])
        self.assertIn("📦 Mod Browser", p.text(), "the Mod Browser is the first tab")
        self.assertNotIn("Loading…", p.text(), "the splash is gone")
        self.assertFalse(self.home.data.exists(), "a first start writes nothing")
        js.screenshot("first-start")

    def test_2_point_at_the_server(self):
        p = self.program
        p.tab("Settings")
        self.assertEqual(p.value("#backend-url"), "http://localhost:5000")
        self.assertEqual(p.js("return document.querySelector('#backend-url').placeholder"), "http://localhost:5000")
        p.type("#backend-url", f"  {self.server.url}  ")
        p.clear_console()
        p.click("Save Settings")
        p.wait_text("✅ Saved!")
        self.assertEqual(p.console(), [f"Backend URL updated to {self.server.url}."])
        state = self.home.state()
        self.assertEqual(state, {"active_profile_id": None, "profiles": [], "backend_url": self.server.url})
        js.screenshot("settings-saved")

    def test_3_upload_a_plain_mod_and_an_archive(self):
        p = self.program
        p.tab("Upload Mod")
        for fname, name, version in [("FarmHelper.dll", "Farm Helper", "1.0.4"), ("Fish.zip", "Fish", "3.1")]:
            p.choose_file("#upload-file", self.home.path / fname)
            p.type("#upload-name", name)
            p.type("#upload-version", version)
            p.click("Upload Mod")
            p.wait_text("✅ Upload successful!")
            p.click("⬆️ Upload Another")
            p.wait_find("Upload Mod", enabled=False)
        self.assertEqual([(e["name"], e["fileName"]) for e in self.server.entries()],
                         [("Farm Helper", "FarmHelper.dll"), ("Fish", "Fish.zip")])
        p.clear_console()
        p.tab("Mod Browser")
        p.wait_console("Loaded 2 mod(s) from server.")
        p.wait_text("Farm Helper")
        self.assertIn("v3.1 · ", p.text())
        self.assertNotIn(ERROR_PREFIX.strip(), p.text())

    def test_4_two_profiles_install_selected_and_activation(self):
        p = self.program
        p.tab("Profiles")
        for name in ("Valley", "Forest"):
            p.type('input[placeholder="Profile name…"]', name)
            p.click("+ Create")
            self.card(name)

        p.tab("Mod Browser")
        p.wait_text("Farm Helper")
        p.click_element(p.wait_find("— Select profile —", selector='button[aria-haspopup="listbox"]', exact=False))
        p.click("Valley", selector='li[role="option"]')
        for name in ("Farm Helper", "Fish"):
            p.click_element(p.element(f'input[aria-label="Select {name}"]'))
        p.click("⬇ Install Selected (2)")
        p.wait(lambda: p.text().count("✅ Installed") == 4, timeout=60, what="both installs")
        valley, forest = self.home.profile("Valley"), self.home.profile("Forest")
        self.assertEqual(sorted(m["file_name"] for m in valley["mods"]), ["FarmHelper.dll", "Fish.zip_extracted"])
        self.assertEqual(forest["mods"], [])
        self.assertEqual(js.listing(self.home.profile_mods(valley["id"])), ["FarmHelper.dll", "Fish.zip_extracted"])

        p.tab("Profiles")
        self.activate("Valley")
        game = js.tree(self.home.game_mods)
        self.assertEqual(game["FarmHelper.dll"], self.helper)
        self.assertEqual(sorted(game), ["FarmHelper.dll", "Fish.zip_extracted/Fish/Fish.dll",
                                        "Fish.zip_extracted/Fish/i18n/de.json", "Fish.zip_extracted/Fish/manifest.json"])
        self.activate("Forest")
        self.assertEqual(js.listing(self.home.game_mods), [], "the other profile's mods leave the game")
        self.assertFalse((self.home.game / "Mods.bak").exists())
        self.activate("Valley")
        self.assertEqual(js.listing(self.home.game_mods), ["FarmHelper.dll", "Fish.zip_extracted"])
        js.screenshot("acceptance-profiles")

    def test_5_export_and_import_back(self):
        p = self.program
        p.tab("Config")
        p.wait_text("Active profile: Valley (2 mods)")
        before = p.windows()
        p.click("⬇ Export Config")
        p.answer(p.wait_new_window(before), "Return")
        exported = self.home.path / "Valley_mods.json"
        p.wait_text(f"✅ Config exported to: {exported}")

        before = p.windows()
        p.click("⬆ Import Config")
        dialog = p.wait_new_window(before)
        p.answer(dialog, "Return", path=exported)
        summary = '✅ Profile "Valley (Imported)" imported. 2 mod(s) downloaded.'
        p.wait_text(summary, timeout=60)
        p.wait_console(summary)
        imported = self.home.profile("Valley (Imported)")
        valley = self.home.profile("Valley")
        self.assertEqual(js.tree(self.home.profile_mods(imported["id"])), js.tree(self.home.profile_mods(valley["id"])))
        self.assertTrue((self.home.profile_mods(imported["id"]) / "Fish.zip_extracted/Fish/manifest.json").is_file(),
                        "the archive is unpacked")
        js.screenshot("acceptance-imported")

    def test_6_restart_keeps_the_address(self):
        p = self.program
        main = harness.window_ids()
        self.assertEqual(len(main), 1)
        harness.close_window(main[0])
        p.wait(lambda: not harness.window_ids(), what="the window to close")
        p.__exit__(None, None, None)
        self.assertEqual(self.home.state()["backend_url"], self.server.url)

        type(self).program = p = js.Program(self.home).__enter__()
        log = p.wait_console("Loaded 2 mod(s) from server.")
        self.assertEqual(log[:2], ["Loading profiles…", "Loaded 3 profile(s). Active: Valley."])
        p.tab("Settings")
        self.assertEqual(p.value("#backend-url"), self.server.url)
        js.screenshot("acceptance-restarted")


if __name__ == "__main__":
    unittest.main()

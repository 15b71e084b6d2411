"""The Profiles and Config tabs end to end: create, rename, activate into the game folder, delete
behind the real confirmation dialog (refused, then accepted), export through the real save dialog and
import through the real open dialog, with the mods fetched from the stand-in repository server."""
import json
import os
import unittest

import journey_support as js

ENTER = "\ue007"
NAME_FIELD = 'input[placeholder="Profile name…"]'


def setUpModule():
    js.use_private_display(unittest.addModuleCleanup)


def profile_card(p, name):
    cards = p.js("return [...document.querySelectorAll('[data-testid=\"profile-card\"]')]"
                 ".filter(c => c.querySelector('span.font-bold')?.textContent === arguments[0])", name)
    return cards[0] if len(cards) == 1 else None


class ProfilesAndConfig(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home, cls.server = js.home_and_server(cls)
        cls.tractor = os.urandom(12_345)
        cls.seeds = js.zip_of([("Seeds/manifest.json", '{"Name": "Seeds", "Version": "2.0"}'),
                               ("Seeds/Seeds.dll", os.urandom(30_000)), ("Seeds/assets/crops.png", os.urandom(4_000))])
        cls.entries = [cls.server.upload("Tractor.dll", cls.tractor, "Tractor", "1.0"),
                       cls.server.upload("Seeds.zip", cls.seeds, "Seeds", "2.0")]
        cls.home.write_state(cls.server.url)
        cls.program = js.Program(cls.home).__enter__()
        cls.addClassCleanup(cls.program.__exit__, None, None, None)

    def card(self, name):
        return self.program.wait(lambda: profile_card(self.program, name), what=f"the card of {name}")

    def test_1_create_and_rename(self):
        p = self.program
        p.tab("Profiles")
        p.wait_text("No profiles yet. Create one above!")
        self.assertTrue(p.is_disabled(p.find("+ Create")))
        p.clear_console()

        p.type(NAME_FIELD, "  Farm  " + ENTER)
        self.card("Farm")
        self.assertEqual(p.value(NAME_FIELD), "")
        p.type(NAME_FIELD, "Spare")
        p.click("+ Create")
        self.card("Spare")
        self.assertEqual(p.console(), ['Creating profile "Farm"…', 'Profile "Farm" created.',
                                       'Creating profile "Spare"…', 'Profile "Spare" created.'])
        state = self.home.state()
        self.assertEqual([q["name"] for q in state["profiles"]], ["Farm", "Spare"])
        self.assertIsNone(state["active_profile_id"], "a new profile is not made active")
        for q in state["profiles"]:
            self.assertTrue(self.home.profile_mods(q["id"]).is_dir())
        self.assertIn("0 mods", p.js("return arguments[0].innerText", self.card("Farm")))

        p.click("Rename", within=self.card("Farm"))
        p.element('input[aria-label="New profile name"]')
        self.assertEqual(p.value('input[aria-label="New profile name"]'), "Farm")
        p.clear_console()
        p.type('input[aria-label="New profile name"]', "Big Farm")
        p.click("Save")
        self.card("Big Farm")
        self.assertIsNone(p.js("return document.querySelector('input[aria-label=\"New profile name\"]')"))
        self.assertEqual(p.console(), ['Renaming profile to "Big Farm"…', 'Profile renamed to "Big Farm".'])
        self.assertEqual(self.home.profile("Big Farm")["id"], state["profiles"][0]["id"], "same profile, same folder")

    def test_2_install_and_activate(self):
        p = self.program
        p.tab("Mod Browser")
        p.wait_text("Tractor")
        menu = p.wait_find("— Select profile —", selector='button[aria-haspopup="listbox"]', exact=False)
        p.click_element(menu)
        p.click("Big Farm", selector='li[role="option"]')
        p.wait_find("Big Farm", selector='button[aria-haspopup="listbox"]', exact=False)
        for e in self.entries:
            p.click_element(p.element(f'input[aria-label="Select {e["name"]}"]'))
        p.click("⬇ Install Selected (2)")
        p.wait(lambda: p.text().count("✅ Installed") >= 4, timeout=60, what="both installs")

        p.tab("Profiles")
        farm = self.home.profile("Big Farm")
        self.assertIn("2 mods", p.js("return arguments[0].innerText", self.card("Big Farm")))
        self.assertEqual(js.tree(self.home.game_mods), {}, "nothing deployed before activation")
        p.clear_console()
        p.click("Activate", within=self.card("Big Farm"))
        p.wait(lambda: "● Active" in p.js("return arguments[0].innerText", self.card("Big Farm")),
                      what="the active mark")
        self.assertEqual(p.console(), ['Switching to profile "Big Farm"…', 'Active profile: "Big Farm".'])
        self.assertEqual(self.home.state()["active_profile_id"], farm["id"])
        deployed = js.tree(self.home.game_mods)
        self.assertEqual(deployed, js.tree(self.home.profile_mods(farm["id"])))
        self.assertEqual(deployed["Tractor.dll"], self.tractor)
        self.assertEqual(sorted(k for k in deployed if k.startswith("Seeds.zip_extracted/")),
                         ["Seeds.zip_extracted/Seeds/Seeds.dll", "Seeds.zip_extracted/Seeds/assets/crops.png",
                          "Seeds.zip_extracted/Seeds/manifest.json"])
        js.screenshot("profiles-active")

    def test_3_delete_refused_then_accepted(self):
        p = self.program
        p.tab("Profiles")
        spare = self.home.profile("Spare")
        folder = self.home.profile_mods(spare["id"]).parent
        p.clear_console()

        before = p.windows()
        p.click("Delete", within=self.card("Spare"))
        dialog = p.wait_new_window(before)
        js.screenshot("profiles-confirm-delete")
        # While the question is open nothing has happened yet.
        self.assertTrue(folder.is_dir())
        self.assertIn("Spare", [q["name"] for q in self.home.state()["profiles"]])
        p.answer(dialog, "Escape")
        self.card("Spare")
        self.assertTrue(folder.is_dir())
        self.assertIn("Spare", [q["name"] for q in self.home.state()["profiles"]])
        self.assertEqual(p.console(), [], "a refused deletion logs nothing")

        before = p.windows()
        p.click("Delete", within=self.card("Spare"))
        dialog = p.wait_new_window(before)
        p.answer(dialog, "Return")
        p.wait(lambda: profile_card(p, "Spare") is None and p.js(
            "return document.querySelectorAll('[data-testid=\"profile-card\"]').length") == 1,
            what="the card to go")
        self.assertEqual(p.console(), ["Deleting profile…", "Profile deleted.", 'Profile "Spare" deleted.'])
        self.assertFalse(folder.exists())
        self.assertEqual([q["name"] for q in self.home.state()["profiles"]], ["Big Farm"])

    def test_4_export_and_import(self):
        p = self.program
        farm = self.home.profile("Big Farm")
        p.tab("Config")
        p.wait_text("Active profile: Big Farm (2 mods)")
        self.assertIn(f"Backend: {self.server.url}", p.text())

        # Cancelled first: nothing written.
        p.clear_console()
        before = p.windows()
        p.click("⬇ Export Config")
        dialog = p.wait_new_window(before)
        self.assertEqual(p.window_title(dialog), "Save File")
        p.answer(dialog, "Escape")
        p.wait_text("Export cancelled.")
        self.assertEqual(p.console(), ['Exporting profile "Big Farm"…', "Export cancelled."])

        # The dialog opens in the program's folder with the proposed name; Enter takes it.
        exported = self.home.path / "Big_Farm_mods.json"
        before = p.windows()
        p.click("⬇ Export Config")
        dialog = p.wait_new_window(before)
        js.screenshot("config-save-dialog")
        p.answer(dialog, "Return")
        p.wait_text(f"✅ Config exported to: {exported}")
        p.wait_console(f'✅ Profile "Big Farm" exported to {exported}.')
        config = json.loads(exported.read_text())
        self.assertEqual(config["name"], "Big Farm")
        self.assertEqual([(m["name"], m["file_name"], m["hash"]) for m in config["mods"]],
                         [(m["name"], m["file_name"], m["hash"]) for m in farm["mods"]])
        self.assertIn("Seeds.zip_extracted", [m["file_name"] for m in config["mods"]])

        # Import it back: a new profile whose mods come from the server.
        game_before = js.tree(self.home.game_mods)
        ids_before = {q["id"] for q in self.home.state()["profiles"]}
        p.clear_console()
        before = p.windows()
        p.click("⬆ Import Config")
        dialog = p.wait_new_window(before)
        self.assertEqual(p.window_title(dialog), "Open File")
        p.answer(dialog, "Return", path=exported)
        log = p.wait_console("✅ Profile \"Big Farm (Imported)\" imported. 2 mod(s) downloaded.", timeout=60)
        p.wait_text("✅ Profile \"Big Farm (Imported)\" imported. 2 mod(s) downloaded.")
        self.assertIn("✅ Tractor v1.0", p.text())
        self.assertIn("✅ Seeds v2.0", p.text())
        self.assertEqual(log[:5], ["Starting profile import…", f"Reading config file: {exported}",
                                   'Importing profile "Big Farm"…', 'Profile "Big Farm" imported.',
                                   'Profile "Big Farm (Imported)" created. Processing 2 mod(s)…'])
        # The two were installed at once, so the profile lists them in the order they finished.
        for i, (name, version) in enumerate([(m["name"], m["version"]) for m in config["mods"]], 1):
            self.assertIn(f"Downloading {name} v{version}… ({i}/2)", log)
            self.assertIn(f"✅ {name} v{version} downloaded and installed.", log)
        js.screenshot("config-imported")

        state = self.home.state()
        new = [q for q in state["profiles"] if q["id"] not in ids_before]
        self.assertEqual([q["name"] for q in new], ["Big Farm (Imported)"])
        self.assertEqual(state["active_profile_id"], farm["id"], "the import is not made active")
        # The archive is unpacked under the same folder name as in the exported profile.
        self.assertEqual(js.tree(self.home.profile_mods(new[0]["id"])), js.tree(self.home.profile_mods(farm["id"])))
        self.assertEqual(sorted(m["file_name"] for m in new[0]["mods"]), ["Seeds.zip_extracted", "Tractor.dll"])
        self.assertEqual(js.tree(self.home.game_mods), game_before)


if __name__ == "__main__":
    unittest.main()

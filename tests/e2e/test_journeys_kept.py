"""A player's own mods in the game's Mods folder before the first Activate: the switch keeps them in
a folder beside Mods, the console says where, and what a mod wrote into the deployment goes back to
its profile on the next switch."""
import os
import unittest

import journey_support as js

FARM = "aaaaaaaa-0000-4000-8000-000000000001"
SPARE = "aaaaaaaa-0000-4000-8000-000000000002"


def setUpModule():
    js.use_private_display(unittest.addModuleCleanup)


class KeptOnActivate(unittest.TestCase):
    def setUp(self):
        self.home = js.Home()
        self.addCleanup(self.home.cleanup)
        self.home.write_state("http://127.0.0.1:9", profiles=[(FARM, "Farm"), (SPARE, "Spare")])
        self.tractor = os.urandom(5_000)
        (self.home.profile_mods(FARM) / "Tractor").mkdir()
        (self.home.profile_mods(FARM) / "Tractor" / "Tractor.dll").write_bytes(self.tractor)
        self.hand = {"HandMod/manifest.json": b'{"Name": "Hand"}', "HandMod/HandMod.dll": os.urandom(7_000)}
        for name, data in self.hand.items():
            (self.home.game_mods / name).parent.mkdir(parents=True, exist_ok=True)
            (self.home.game_mods / name).write_bytes(data)

    def activate(self, p, name):
        card = p.wait(lambda: p.js("return [...document.querySelectorAll('[data-testid=\"profile-card\"]')]"
                                   ".find(c => c.querySelector('span.font-bold')?.textContent === arguments[0])",
                                   name), what=f"the card of {name}")
        p.clear_console()
        p.click("Activate", within=card)
        p.wait(lambda: "● Active" in p.js("return arguments[0].innerText", card), what=f"{name} active")

    def test_hand_installed_mods_are_kept_and_written_files_go_back(self):
        with js.Program(self.home) as p:
            p.tab("Profiles")
            self.activate(p, "Farm")
            kept = [d for d in self.home.game.iterdir() if d.name.startswith("Mods.kept-")]
            self.assertEqual(len(kept), 1, sorted(d.name for d in self.home.game.iterdir()))
            self.assertEqual(js.tree(kept[0]), self.hand)
            self.assertEqual(p.console(), ['Switching to profile "Farm"…', 'Active profile: "Farm".',
                                           "Kept the mods that no profile had put into the game's Mods "
                                           f"folder in {kept[0]}."])
            self.assertEqual(js.tree(self.home.game_mods), {"Tractor/Tractor.dll": self.tractor})
            js.screenshot("kept-on-activate")

            # The mod writes its settings on first run; switching away and back brings them back.
            (self.home.game_mods / "Tractor" / "config.json").write_text('{"speed": 3}')
            self.activate(p, "Spare")
            self.activate(p, "Farm")
            self.assertEqual(p.console(), ['Switching to profile "Farm"…', 'Active profile: "Farm".'])
            expected = {"Tractor/Tractor.dll": self.tractor, "Tractor/config.json": b'{"speed": 3}'}
            self.assertEqual(js.tree(self.home.profile_mods(FARM)), expected)
            self.assertEqual(js.tree(self.home.game_mods), expected)
            self.assertEqual(js.tree(kept[0]), self.hand, "the kept folder is never touched again")


if __name__ == "__main__":
    unittest.main()

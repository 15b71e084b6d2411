"""The page at the window's smallest size (800x600): a profile name without blanks stays inside its
boxes, nothing scrolls sideways, the target-profile menu keeps a bounded height and answers the
keyboard, and the main area's content does not move between a tab that scrolls and one that does not."""
import subprocess
import time
import unittest

import harness
import journey_support as js

LONG_NAME = "Pelicantownwinterfarmwithallthebundlesdoneandnothingleftatall"
MENU_BUTTON = 'button[aria-haspopup="listbox"]'

# Where an element lies, and whether the main area or the document can scroll sideways.
RECT_JS = "const r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom];"
SIDEWAYS_JS = """
const main = document.querySelector('main');
return [main.scrollWidth - main.clientWidth, document.documentElement.scrollWidth - window.innerWidth];
"""
MAIN_JS = """
const main = document.querySelector('main');
const first = main.querySelector('.sdv-page-title');
return {width: main.clientWidth, scrolls: main.scrollHeight > main.clientHeight,
        left: first.getBoundingClientRect().left};
"""
HIGHLIGHT_JS = f"""
const b = document.querySelector('{MENU_BUTTON}');
const id = b.getAttribute('aria-activedescendant');
return id ? document.getElementById(id).textContent : null;
"""


def setUpModule():
    display = harness.Display(size="800x600x24").__enter__()
    unittest.addModuleCleanup(display.__exit__, None, None, None)


def start_smallest(cls):
    """Runs the program over cls.home for the class, in a window of the smallest size it allows."""
    cls.program = p = js.Program(cls.home).__enter__()
    cls.addClassCleanup(p.__exit__, None, None, None)
    [cls.wid] = harness.window_ids()
    subprocess.run(["xdotool", "windowsize", "--sync", str(cls.wid), "800", "600"], check=True, timeout=10)
    p.wait(lambda: p.js("return [window.innerWidth, window.innerHeight]") == [800, 600], what="an 800x600 window")


class LayoutAtSmallestWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home, cls.server = js.home_and_server(cls)
        cls.server.upload("Tractor.dll", b"tractor" * 100, "Tractor", "1.0")
        profiles = [("p-long", LONG_NAME), ("p-farm", "Farm")] + [(f"p-{i}", f"Spare {i}") for i in range(40)]
        cls.home.write_state(cls.server.url, profiles, active="p-long")
        start_smallest(cls)

    def rect(self, el):
        return self.program.js(RECT_JS, el)

    def assertNoSidewaysScroll(self):
        self.assertEqual(self.program.js(SIDEWAYS_JS), [0, 0], "nothing scrolls sideways")

    def test_long_name_in_profile_card(self):
        p = self.program
        p.tab("Profiles")
        card = p.wait(lambda: p.js("return [...document.querySelectorAll('[data-testid=\"profile-card\"]')]"
                                   ".find(c => c.innerText.includes(arguments[0]))", LONG_NAME), what="the long card")
        name = p.js("return [...arguments[0].querySelectorAll('span')].find(s => s.textContent === arguments[1])",
                    card, LONG_NAME)
        rename = p.find("Rename", within=card)
        card_left, _, card_right, _ = self.rect(card)
        name_left, _, name_right, _ = self.rect(name)
        self.assertGreaterEqual(name_left, card_left)
        self.assertLessEqual(name_right, self.rect(rename)[0], "the name ends before the card's buttons")
        self.assertLessEqual(self.rect(rename)[2], card_right)
        self.assertNoSidewaysScroll()
        js.screenshot("long-profile-name-800x600-profiles")

    def test_long_name_in_target_menu_and_keyboard(self):
        p = self.program
        p.tab("Mod Browser")
        p.wait_text("Tractor")
        button = p.element(MENU_BUTTON)
        self.assertEqual(p.js("return arguments[0].title", button), LONG_NAME, "the cut name is in the tooltip")
        self.assertLessEqual(self.rect(button)[2], 800)
        self.assertNoSidewaysScroll()
        js.screenshot("long-profile-name-800x600-mod-browser")

        p.js("arguments[0].focus()", button)
        p.keys(self.wid, "Down")
        menu = p.element('ul[role="listbox"]')
        left, top, right, bottom = self.rect(menu)
        self.assertLessEqual(right, 800)
        self.assertLess(bottom - top, 600, "the menu's height is bounded")
        self.assertTrue(p.js("return arguments[0].scrollHeight > arguments[0].clientHeight", menu), "and it scrolls")
        self.assertEqual(p.js(HIGHLIGHT_JS), LONG_NAME, "the highlight starts on the target")
        self.assertNoSidewaysScroll()
        js.screenshot("long-profile-name-800x600-menu")

        p.keys(self.wid, "Down", "Return")
        p.wait(lambda: not p.js("return document.querySelector('ul[role=\"listbox\"]')"), what="the menu to close")
        self.assertEqual(p.js("return arguments[0].textContent", button), "Farm▼")
        for closing in ("Escape", "Tab"):
            p.js("arguments[0].focus()", button)
            p.keys(self.wid, "End")
            self.assertEqual(p.wait(lambda: p.js(HIGHLIGHT_JS), what="the open menu"), "Farm")
            p.keys(self.wid, "Up", "Up", closing)
            p.wait(lambda: not p.js("return document.querySelector('ul[role=\"listbox\"]')"),
                   what=f"{closing} to close the menu")
            self.assertEqual(p.js("return arguments[0].textContent", button), "Farm▼", f"{closing} chooses nothing")

    def test_content_stays_in_place_between_tabs(self):
        p = self.program
        seen = {}
        for label in ("Profiles", "Settings"):
            p.tab(label)
            time.sleep(0.3)
            seen[label] = p.js(MAIN_JS)
        self.assertTrue(seen["Profiles"]["scrolls"])
        self.assertFalse(seen["Settings"]["scrolls"])
        self.assertEqual(seen["Profiles"]["width"], seen["Settings"]["width"])
        self.assertEqual(seen["Profiles"]["left"], seen["Settings"]["left"])
        self.assertLess(seen["Settings"]["width"], 800, "the scroll bar's room is kept")
        js.screenshot("settings-800x600")


class ManyModsAtSmallestWindow(unittest.TestCase):
    """A long server list: only the cards near the view are drawn, and scrolling reaches every one."""
    COUNT = 300

    @classmethod
    def setUpClass(cls):
        cls.home, cls.server = js.home_and_server(cls)
        for i in range(cls.COUNT):
            cls.server.upload(f"Mod{i}.dll", f"mod {i}".encode(), f"Mod {i}", "1.0")
        cls.home.write_state(cls.server.url, [("p1", "Farm")], active="p1")
        start_smallest(cls)

    CARDS_JS = """
return [...document.querySelectorAll('[data-testid^="mod-card-"]')].map((c) => {
  const r = c.getBoundingClientRect();
  return [c.querySelector('.text-sdv-gold').textContent, r.top, r.bottom];
});
"""

    def test_scrolls_through_every_card(self):
        p = self.program
        p.wait_console(f"Loaded {self.COUNT} mod(s) from server.")
        seen = set()
        for _ in range(200):
            cards = p.js(self.CARDS_JS)
            self.assertLess(len(cards), 60, "only the cards near the view are drawn")
            names = [c[0] for c in cards]
            first = int(names[0].split()[1])
            self.assertEqual(names, [f"Mod {first + i}" for i in range(len(names))], "in the list's order")
            for a, b in zip(cards, cards[1:]):
                self.assertGreaterEqual(b[1], a[2], "cards do not overlap")
            seen.update(names)
            if p.js("const m = document.querySelector('main'); return m.scrollTop + m.clientHeight >= m.scrollHeight"):
                break
            p.js("document.querySelector('main').scrollBy(0, 400)")
            time.sleep(0.05)
        self.assertEqual(len(seen), self.COUNT, "every card is reached")
        js.screenshot("mod-browser-many-mods-bottom")


if __name__ == "__main__":
    unittest.main()

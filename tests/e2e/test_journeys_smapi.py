"""The SMAPI tab end to end: the release lookup and the installer download go through the local
GitHub stand-in (an HTTPS proxy with a test certificate authority trusted only by this run), and the
installation lands in the fake game folder of the temporary home."""
import json
import os
import unittest

import journey_support as js
from github_standin import API_HOST, ASSET_HOST, WEB_HOST, GithubStandin, inner_entries

LOOKUP_PATH = "/repos/Oberwyn/SMAPI/releases/latest"
RELEASE_PAGE = "https://github.com/Oberwyn/SMAPI/releases/latest"
INSTALLING_LINE = ':has(> [data-testid="smapi-progress"]) > div:first-child'
PROGRESS_FILL = '[data-testid="smapi-progress"] > div'

BADGE_JS = """
const b = [...document.querySelectorAll('nav button')].find((e) => e.innerText.includes('SMAPI'));
const s = b && b.querySelector('span[title]');
return s ? [s.textContent, s.title] : null;
"""


def setUpModule():
    js.use_private_display(unittest.addModuleCleanup)


def smapi_manifest(version):
    return json.dumps({"libraries": {f"StardewModdingAPI/{version}": {"type": "project"}}})


class SmapiTabJourney(unittest.TestCase):
    def setUp(self):
        # A download in several slow pieces, so that the progress view can be seen.
        self.standin = GithubStandin(padding=600_000, chunk_size=32 * 1024, chunk_delay=0.03).start()
        self.addCleanup(self.standin.stop)
        self.home = js.Home()
        self.addCleanup(self.home.cleanup)

    def assertGameHoldsSmapi(self, version):
        game = self.home.game
        self.assertEqual((game / "StardewValley-original").read_bytes(), js.GAME_LAUNCHER,
                         "the game's own launcher is kept")
        launcher = dict(inner_entries(version))["StardewModdingAPI"]
        self.assertEqual((game / "StardewValley").read_bytes(), launcher, "SMAPI's launcher takes the game's name")
        self.assertEqual((game / "StardewValley").stat().st_mode & 0o777, 0o755)
        self.assertFalse((game / "StardewModdingAPI").exists())
        # The game's manifest replaces the one the installer brought.
        self.assertEqual((game / "StardewModdingAPI.deps.json").read_bytes(), js.GAME_DEPS)
        self.assertTrue((game / "smapi-internal/config.json").is_file())
        self.assertEqual((game / "unix-launcher.sh").stat().st_mode & 0o777, 0o755)
        # The bundled mods land in the game's Mods folder.
        self.assertEqual(sorted(p.name for p in (game / "Mods").iterdir()), ["ConsoleCommands", "SaveBackup"])

    def test_lookup_install_update_and_failures(self):
        s = self.standin
        with js.Program(self.home, env=s.env()) as p:
            p.wait(lambda: p.js(BADGE_JS), what="the SMAPI badge")
            self.assertEqual(p.js(BADGE_JS), ["!", "SMAPI not detected"])

            # Opening the tab detects and looks up the latest release together.
            p.tab("SMAPI")
            p.wait_console("Latest SMAPI version: 4.1.10.")
            p.wait_text("SMAPI not detected")
            self.assertIn("SMAPI was not found in the default Stardew Valley installation path. "
                          "You need SMAPI to run mods.", p.text())
            install = p.wait_find("⬇ Install SMAPI 4.1.10 Automatically")
            lookups = [r for r in s.requests_to(API_HOST) if r["path"] == LOOKUP_PATH]
            self.assertEqual(len(lookups), 1)
            headers = {k.lower(): v for k, v in lookups[0]["headers"].items()}
            self.assertEqual(headers["accept"], "application/vnd.github+json")
            self.assertTrue(headers["user-agent"], "the http facility names itself")
            # The page sends only its Accept header; the facility adds its own User-Agent.
            self.assertEqual(sorted(headers), ["accept", "host", "user-agent"])
            js.screenshot("smapi-not-detected")

            # The release page opens outside the page.
            p.click("or download manually from GitHub", selector="a")
            p.wait(lambda: p.external(), what="the release page to be handed on")
            self.assertEqual(p.external(), [RELEASE_PAGE])
            self.assertIn("⚙️ SMAPI Status", p.text(), "the window stays on the page")

            # Install: downloading, then installing, then the success box.
            p.record("line", INSTALLING_LINE)
            p.record("fill", PROGRESS_FILL, "class")
            p.click_element(install)
            p.wait_text("✅ SMAPI 4.1.10 installed successfully!", timeout=60)
            self.assertEqual(p.recorded("line"), ["Downloading…", "Installing…"])
            self.assertEqual(p.recorded("fill"), ["sdv-progress-fill sdv-progress-indeterminate", "sdv-progress-fill"])
            log = p.wait_console("SMAPI detected: v4.1.10.")
            self.assertEqual(log[log.index("Downloading SMAPI v4.1.10…"):],
                             ["Downloading SMAPI v4.1.10…", "✅ SMAPI v4.1.10 installed successfully.",
                              "SMAPI detected: v4.1.10."])
            # The installer address redirects to the asset host, as GitHub's does.
            self.assertEqual([r["path"] for r in s.requests_to(WEB_HOST)],
                             ["/Oberwyn/SMAPI/releases/download/4.1.10/SMAPI-4.1.10-installer.zip"])
            self.assertEqual(len(s.requests_to(ASSET_HOST)), 1)
            self.assertEqual(s.tls_errors, [])
            self.assertGameHoldsSmapi("4.1.10")
            # The payload names no version and the game's manifest is SMAPI's now: the version is
            # the one in the installer's folder name.
            p.wait_text("SMAPI is installed and up-to-date")
            self.assertIn(f"Path: {self.home.game / 'StardewValley'}", p.text())
            self.assertEqual(p.js(BADGE_JS), ["✓", "SMAPI 4.1.10"], "the badge follows the latest detection")
            js.screenshot("smapi-installed")
            # Against a newer release the installed version is outdated.
            s.tag_name = "v4.1.11"
            p.click("↻ Re-check")
            p.wait_text("SMAPI is outdated")
            self.assertIn("Installed: 4.1.10 · Latest: 4.1.11", p.text())
            p.wait_find("⬇ Update SMAPI Automatically")
            s.tag_name = "v4.1.10"
            p.click("↻ Re-check")
            p.wait_text("SMAPI is installed and up-to-date")

            # An older SMAPI in the game folder: outdated, and the update installs again.
            (self.home.game / "StardewModdingAPI.deps.json").write_text(smapi_manifest("4.1.9"))
            p.click("↻ Re-check")
            p.wait_text("SMAPI is outdated")
            self.assertIn("Installed: 4.1.9 · Latest: 4.1.10", p.text())
            js.screenshot("smapi-outdated")
            p.click("⬇ Update SMAPI Automatically")
            p.wait_console("✅ SMAPI v4.1.10 installed successfully.")
            p.wait_text("✅ SMAPI 4.1.10 installed successfully!", timeout=60)
            self.assertGameHoldsSmapi("4.1.10")

            # Up to date.
            (self.home.game / "StardewModdingAPI.deps.json").write_text(smapi_manifest("4.1.10"))
            p.click("↻ Re-check")
            p.wait_text("SMAPI is installed and up-to-date")
            self.assertIn("Version: 4.1.10 (latest)", p.text())
            js.screenshot("smapi-up-to-date")

            # A refused lookup logs its status and keeps the version known before.
            s.release_status = 403
            p.click("↻ Re-check")
            p.wait_console("Could not fetch latest SMAPI version (HTTP 403).")
            p.wait_find("↻ Re-check")
            self.assertIn("SMAPI is installed and up-to-date", p.text())

            # While the lookup runs the button says so.
            s.release_status = 200
            s.release_delay = 1.5
            p.click("↻ Re-check")
            checking = p.wait_find("Checking…", enabled=False)
            self.assertTrue(p.is_disabled(checking))
            js.screenshot("smapi-checking")
            p.wait_find("↻ Re-check")
            s.release_delay = 0

            # A newer release whose installer is missing: the failure box and its line.
            s.tag_name = "v5.0.0"
            s.installers = {}
            p.click("↻ Re-check")
            p.wait_console("Latest SMAPI version: 5.0.0.")
            p.click("⬇ Update SMAPI Automatically")
            p.wait_text("❌ Download failed with status: 404 Not Found", timeout=60)
            p.wait_console("❌ SMAPI installation failed: Download failed with status: 404 Not Found")
            js.screenshot("smapi-failed")
            self.assertEqual((self.home.game / "StardewValley-original").read_bytes(), js.GAME_LAUNCHER)

        # A new start detects what the installation left.
        with js.Program(self.home, env=s.env()) as p:
            p.wait(lambda: p.js(BADGE_JS), what="the SMAPI badge")
            self.assertEqual(p.js(BADGE_JS), ["✓", "SMAPI 4.1.10"])
            p.wait_console("SMAPI detected: v4.1.10.")


if __name__ == "__main__":
    unittest.main()

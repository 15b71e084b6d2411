"""The real bridge under bad input and under load: calls made from the page as the page's own code
makes them, answered with their texts and touching nothing outside the profile; twenty installs at
once, all recorded, every file whole, and the page's copy of the state equal to the state file."""
import hashlib
import io
import os
import unittest
import uuid
import zipfile

import journey_support as js

LOAD = str(uuid.uuid4())
BAIT = str(uuid.uuid4())

# A call whose arguments hold a typed byte array, or that is a raw byte payload itself.
BYTES_JS = """
const [cmd, args, key, bytes, raw, done] = arguments;
const a = Object.assign({}, args);
if (key) a[key] = new Uint8Array(bytes);
window.__FERNCOVE_IPC__.invoke(cmd, raw ? new Uint8Array(bytes) : a).then(
  (value) => done({ok: true, value}), (value) => done({ok: false, value}));
"""


def setUpModule():
    js.use_private_display(unittest.addModuleCleanup)


def mod_ref(name, file_name, data):
    return {"name": name, "version": "1.0", "file_name": file_name, "hash": hashlib.sha256(data).hexdigest()}


def argument_error(key, command, reason):
    return f"invalid args `{key}` for command `{command}`: {reason}"


SNEAKY = [("../escape.txt", b"out"), ("../../escape2.txt", b"out"), ("/tmp/escape3.txt", b"out"),
          ("inside/ok.txt", b"in"), ("inside/../kept.txt", b"kept")]


class BadInputThroughTheBridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home, cls.server = js.home_and_server(cls)
        cls.home.write_state(cls.server.url, [(BAIT, "Bait")], active=BAIT)
        cls.program = js.Program(cls.home).__enter__()
        cls.addClassCleanup(cls.program.__exit__, None, None, None)

    def untouched(self):
        """What must not change: the data folder, the game folder and a folder beside them."""
        return (js.snapshot(self.home.path / ".local"), js.snapshot(self.home.game), self.home.state_file.read_bytes())

    def assertRefused(self, cmd, args, text):
        before = self.untouched()
        ok, value = self.program.invoke(cmd, args)
        self.assertEqual((ok, value), (False, text), cmd)
        self.assertEqual(self.untouched(), before, f"{cmd} changed files")

    def test_unknown_and_not_allowed_commands(self):
        for name in ["no_such_command", "Load_profiles", " load_profiles", "load_profiles "]:
            with self.subTest(name=name):
                self.assertRefused(name, {}, f"Command {name} not found")
        self.assertRefused("plugin:shell|execute", {"program": "sh", "args": ["-c", "touch /tmp/x"]},
                           "Command plugin:shell|execute not allowed by ACL")
        # The http facility reaches only the GitHub hosts.
        url = f"{self.server.url}/api/mods"
        self.assertRefused("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": url, "headers": [], "data": None}},
                           f"url not allowed on the configured scope: {url}")

    def test_wrong_argument_types(self):
        ref = mod_ref("X", "x.dll", b"x")
        cases = [
            ("rename_profile", {}, "profileId", "command rename_profile missing required key profileId"),
            ("rename_profile", {"profileId": 5, "newName": "x"}, "profileId", "invalid type: integer `5`, expected a string"),
            ("rename_profile", {"profileId": BAIT, "newName": ["x"]}, "newName", "invalid type: sequence, expected a string"),
            ("create_profile", {"name": None}, "name", "invalid type: null, expected a string"),
            ("switch_profile", {"profileId": 1.5}, "profileId", "invalid type: floating point `1.5`, expected a string"),
            ("is_mod_file_present", {"profileId": BAIT, "fileName": True, "expectedHash": "x"}, "fileName",
             "invalid type: boolean `true`, expected a string"),
            ("install_smapi", {"zipBytes": [80, 75, 300]}, "zipBytes", "invalid value: integer `300`, expected u8"),
            ("install_smapi", {"zipBytes": [-1]}, "zipBytes", "invalid value: integer `-1`, expected u8"),
            ("install_smapi", {"zipBytes": "PK"}, "zipBytes", 'invalid type: string "PK", expected a sequence'),
            ("save_state_cmd", {"state": 7}, "state", "invalid type: integer `7`, expected struct AppState"),
            ("save_state_cmd", {"state": {"active_profile_id": None, "backend_url": "x"}}, "state",
             "missing field `profiles`"),
            # The background commands answer from their task in the same words.
            ("download_mod_to_profile", {"profileId": BAIT, "url": self.server.url, "fileName": "x.dll"}, "modRef",
             "command download_mod_to_profile missing required key modRef"),
            ("download_mod_to_profile", {"profileId": BAIT, "url": 1, "fileName": "x.dll", "modRef": ref}, "url",
             "invalid type: integer `1`, expected a string"),
            ("download_and_install_smapi", {"url": False}, "url", "invalid type: boolean `false`, expected a string"),
        ]
        for cmd, args, key, reason in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertRefused(cmd, args, argument_error(key, cmd, reason))

        # Typed byte arrays travel as numbers; a raw payload reaches no keyed command.
        p = self.program
        before = self.untouched()
        r = p.js_async(BYTES_JS, "install_smapi", {}, "zipBytes", [1, 2, 3], False)
        self.assertEqual(r, {"ok": False, "value": "invalid Zip archive: Could not find EOCD"})
        r = p.js_async(BYTES_JS, "rename_profile", {}, None, [1, 2, 3], True)
        self.assertEqual(r["value"], argument_error(
            "profileId", "rename_profile",
            "command rename_profile expected a value for key profileId but the IPC call used a bytes payload"))
        self.assertEqual(self.untouched(), before)

    def test_profile_id_dot_dot_and_climbing_names(self):
        data = b"payload"
        ref = mod_ref("Evil", "evil.dll", data)
        for pid in ["..", ".", "", "../outside", "/tmp"]:
            text = f"Profile '{pid}' not found"
            with self.subTest(profileId=pid):
                self.assertRefused("get_profile_mods_dir", {"profileId": pid}, text)
                self.assertRefused("delete_profile", {"profileId": pid}, text)
                self.assertRefused("rename_profile", {"profileId": pid, "newName": "x"}, text)
                self.assertRefused("switch_profile", {"profileId": pid}, text)
                self.assertRefused("install_mod_to_profile",
                                   {"profileId": pid, "fileName": "evil.dll", "modBytes": list(data), "modRef": ref}, text)
                self.assertRefused("download_mod_to_profile",
                                   {"profileId": pid, "url": f"{self.server.url}/api/mods/{ref['hash']}",
                                    "fileName": "evil.dll", "modRef": ref}, text)
                self.assertRefused("export_profile_config", {"profileId": pid}, text)
                before = self.untouched()
                self.assertEqual(self.program.invoke("is_mod_file_present",
                                                     {"profileId": pid, "fileName": "x", "expectedHash": "x"}), (True, False))
                self.assertEqual(self.untouched(), before)
        # A mod file name that climbs is refused before anything is written.
        for fname in ["../evil.dll", "..", "a/b.dll"]:
            with self.subTest(fileName=fname):
                before = self.untouched()
                ok, value = self.program.invoke("install_mod_to_profile", {
                    "profileId": BAIT, "fileName": fname, "modBytes": list(data), "modRef": dict(ref, file_name=fname)})
                self.assertFalse(ok, value)
                self.assertIsInstance(value, str)
                self.assertEqual(self.untouched(), before)

    def test_archive_with_climbing_entries(self):
        def beside_mods():
            return [e for e in js.snapshot(self.home.game) if e[0] != "Mods" and not e[0].startswith("Mods/")]
        game_before = beside_mods()
        bait_dir = self.home.profile_mods(BAIT)
        sneaky = js.zip_of(SNEAKY)
        # Another archive for the download route (a profile keeps one record per hash).
        sneaky2 = js.zip_of(SNEAKY + [("two.txt", b"2")])
        self.server.upload("Sneaky2.zip", sneaky2, "Sneaky Two", "1.0")
        inside = {"inside/ok.txt": b"in", "kept.txt": b"kept"}
        routes = [
            ("install_mod_to_profile", {"profileId": BAIT, "fileName": "Sneaky.zip", "modBytes": list(sneaky),
                                        "modRef": mod_ref("Sneaky", "Sneaky.zip", sneaky)}, "Sneaky.zip_extracted", inside),
            ("download_mod_to_profile", {"profileId": BAIT,
                                         "url": f"{self.server.url}/api/mods/{hashlib.sha256(sneaky2).hexdigest()}",
                                         "fileName": "Sneaky2.zip", "modRef": mod_ref("Sneaky Two", "Sneaky2.zip", sneaky2)},
             "Sneaky2.zip_extracted", dict(inside, **{"two.txt": b"2"})),
        ]
        for cmd, args, folder, files in routes:
            with self.subTest(cmd=cmd):
                state = js.bridge_ok(self.program.invoke(cmd, args))
                self.assertIn(folder, [m["file_name"] for m in state["profiles"][0]["mods"]])
                self.assertEqual(js.tree(bait_dir / folder), files)
                # The profile is active: the game gets the same folder, and nothing beside it.
                self.assertEqual(js.tree(self.home.game_mods / folder), js.tree(bait_dir / folder))
        escaped = [p for p in self.home.path.rglob("escape*")] + [p for p in ("/tmp/escape3.txt",) if os.path.exists(p)]
        self.assertEqual(escaped, [])
        self.assertEqual(js.listing(bait_dir.parent), ["Mods"])
        self.assertEqual(js.listing(self.home.data / "profiles"), [BAIT])
        self.assertEqual(js.listing(self.home.game_mods), ["Sneaky.zip_extracted", "Sneaky2.zip_extracted"])
        self.assertEqual(beside_mods(), game_before)


class TwentyInstallsAtOnce(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home, cls.server = js.home_and_server(cls)
        cls.files = {}
        cls.entries = []
        for i in range(1, 21):
            if i % 5 == 0:
                fname = f"Pack{i:02}.zip"
                data = js.zip_of([(f"Pack{i:02}/manifest.json", b"{}"), (f"Pack{i:02}/content.bin", os.urandom(150_000))])
            else:
                fname = f"mod{i:02}.dll"
                data = os.urandom(200_000 + i * 997)
            cls.files[fname] = data
            cls.entries.append(cls.server.upload(fname, data, f"Mod {i:02}", f"1.{i}"))
        cls.home.write_state(cls.server.url, [(LOAD, "Load")], active=LOAD)
        cls.program = js.Program(cls.home).__enter__()
        cls.addClassCleanup(cls.program.__exit__, None, None, None)

    def test_twenty_at_once(self):
        p = self.program
        p.wait_console("Loaded 20 mod(s) from server.")
        for e in self.entries:
            p.click_element(p.element(f'input[aria-label="Select {e["name"]}"]'))
        p.click("⬇ Install Selected (20)")
        p.wait(lambda: p.js("return document.querySelectorAll('.sdv-mod-installed').length") == 20,
               timeout=120, what="twenty installed marks")
        js.screenshot("bridge-twenty-installed")

        state = self.home.state()
        recorded = {m["hash"]: m for m in state["profiles"][0]["mods"]}
        self.assertEqual(len(state["profiles"][0]["mods"]), 20, "no install lost another's record")
        folder = self.home.profile_mods(LOAD)
        for e in self.entries:
            fname = e["fileName"]
            stored = fname + "_extracted" if fname.endswith(".zip") else fname
            self.assertEqual(recorded[e["hash"]], {"name": e["name"], "version": e["version"],
                                                   "file_name": stored, "hash": e["hash"]})
            if fname.endswith(".zip"):
                with zipfile.ZipFile(io.BytesIO(self.files[fname])) as z:
                    self.assertEqual(js.tree(folder / stored), {n: z.read(n) for n in z.namelist()})
            else:
                self.assertEqual((folder / stored).read_bytes(), self.files[fname])
        self.assertEqual(js.tree(self.home.game_mods), js.tree(folder))
        log = p.console()
        for e in self.entries:
            self.assertEqual(log.count(f"✅ {e['name']} v{e['version']} installed."), 1)

        # The page shows what the state file holds...
        p.tab("Profiles")
        p.wait_text("20 mods")
        # ...and its whole copy, which the Settings tab sends back, is the state file's.
        saved = self.home.state_file.read_bytes()
        p.tab("Settings")
        p.clear_console()
        p.click("Save Settings")
        p.wait_text("✅ Saved!")
        self.assertEqual(p.console(), [f"Backend URL updated to {self.server.url}."])
        self.assertEqual(self.home.state_file.read_bytes(), saved)


if __name__ == "__main__":
    unittest.main()

"""What `cmake --install` and the Debian package put on a system, checked as a user's desktop sees it."""

import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(os.environ["FERNCOVE_SOURCE_DIR"])
BUILD = Path(os.environ["FERNCOVE_BUILD_DIR"])
BINARY = Path(os.environ["FERNCOVE_BINARY"])
CMAKE = os.environ["CMAKE_COMMAND"]
CPACK = os.environ["CPACK_COMMAND"]

CONFIG = json.loads((SOURCE / "config/ferncove.json").read_text())
APP_ID = CONFIG["identifier"]
# Installed icon folder -> the bundle icon it holds.
ICONS = {"32x32": "32x32.png", "128x128": "128x128.png", "256x256": "128x128@2x.png"}
EXPECTED_FILES = {"bin/ferncove", f"share/applications/{APP_ID}.desktop"} | {
    f"share/icons/hicolor/{size}/apps/{APP_ID}.png" for size in ICONS}


def files_under(root):
    return {p.relative_to(root).as_posix() for p in root.rglob("*") if not p.is_dir()}


def read_entry(path):
    """The [Desktop Entry] group as a dict of its keys."""
    lines = path.read_text().splitlines()
    assert lines[0] == "[Desktop Entry]", lines[0]
    return dict(line.split("=", 1) for line in lines[1:] if line and not line.startswith("#"))


def exec_argv(value):
    """An Exec value as the program's arguments, read as the entry format says: the string escapes
    first, then double-quoted arguments with their backslash escapes; field codes dropped."""
    text = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(m[1], m[1]), value)
    args, current, started, quoted, i = [], "", False, False, 0
    while i < len(text):
        c = text[i]
        if quoted and c == "\\" and text[i + 1:i + 2] in ('"', "`", "$", "\\"):
            current += text[i + 1]
            i += 1
        elif c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started or current:
                args.append(current)
            current, started = "", False
        else:
            current += c
        i += 1
    if started or current:
        args.append(current)
    return [a.replace("%%", "%") for a in args if not re.fullmatch(r"%[fFuUdDnNickvm]", a)]


def validate(entry_path):
    """desktop-file-validate's verdict; its hints (advice, not faults) are allowed."""
    r = subprocess.run(["desktop-file-validate", str(entry_path)], capture_output=True, text=True)
    faults = [line for line in r.stdout.splitlines() if ": hint: " not in line]
    return r.returncode, faults


def png_size(path):
    data = path.read_bytes()[:24]
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", path
    return struct.unpack(">II", data[16:24])


def start_without_display(argv):
    home = Path(tempfile.mkdtemp(prefix="ferncove-install-home-"))
    try:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=str(home), XDG_DATA_HOME=str(home / ".local/share"), XDG_CONFIG_HOME=str(home / ".config"),
                   XDG_CACHE_HOME=str(home / ".cache"), GSETTINGS_BACKEND="memory")
        return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
    finally:
        shutil.rmtree(home, ignore_errors=True)


class InstallTest(unittest.TestCase):
    """`cmake --install` into a prefix with a blank in it, as a user's own folder may have."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="ferncove-install-"))
        cls.prefix = cls.tmp / "my apps"
        subprocess.run([CMAKE, "--install", str(BUILD), "--prefix", str(cls.prefix)],
                       check=True, capture_output=True, text=True)
        cls.entry_path = cls.prefix / f"share/applications/{APP_ID}.desktop"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_installs_the_shipped_program_its_entry_and_icons_and_nothing_else(self):
        self.assertEqual(files_under(self.prefix), EXPECTED_FILES)
        program = self.prefix / "bin/ferncove"
        self.assertTrue(os.access(program, os.X_OK))
        # The shipped build, not the test build beside it.
        self.assertEqual(program.read_bytes(), BINARY.read_bytes())

    def test_each_icon_is_the_bundle_icon_of_its_folders_size(self):
        for size, name in ICONS.items():
            with self.subTest(size=size):
                installed = self.prefix / f"share/icons/hicolor/{size}/apps/{APP_ID}.png"
                self.assertEqual(installed.read_bytes(), (SOURCE / "icons" / name).read_bytes())
                self.assertEqual("x".join(map(str, png_size(installed))), size)

    def test_the_entry_is_valid_and_names_the_installed_program(self):
        self.assertEqual(validate(self.entry_path), (0, []))
        entry = read_entry(self.entry_path)
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], CONFIG["productName"])
        self.assertTrue(entry["Comment"])
        self.assertEqual(entry["Icon"], APP_ID)
        self.assertEqual(entry["Categories"], "Game;Utility;")
        self.assertEqual(entry["Terminal"], "false")
        self.assertEqual(exec_argv(entry["Exec"]), [str(self.prefix / "bin/ferncove")])

    def test_the_entry_starts_the_program_which_ends_with_its_start_up_failure_without_a_display(self):
        r = start_without_display(exec_argv(read_entry(self.entry_path)["Exec"]))
        self.assertEqual(r.returncode, 101, r.stderr)
        self.assertTrue(r.stderr.startswith("Failed to initialize gtk backend!"), r.stderr)


class EntryExecTest(unittest.TestCase):
    """The entry's Exec for install folders whose names need quoting, as GLib's launcher reads it:
    a stand-in program at each path records the path it was started as."""

    def test_the_launcher_starts_the_program_at_its_installed_path(self):
        for folder in ("plain", "with blank", 'quote"d', "dollar$HOME", "back\\slash", "back`tick"):
            with self.subTest(folder=folder), tempfile.TemporaryDirectory(prefix="ferncove-exec-") as tmp:
                program = Path(tmp) / folder / "bin/ferncove"
                program.parent.mkdir(parents=True)
                marker = Path(tmp) / "started-as"
                program.write_text(f'#!/bin/sh\nprintf %s "$0" > "{marker}.part" && mv "{marker}.part" "{marker}"\n')
                program.chmod(0o755)
                entry_path = Path(tmp) / f"{APP_ID}.desktop"
                subprocess.run([CMAKE, f"-DFERNCOVE_APP_ID={APP_ID}", f"-DFERNCOVE_PRODUCT_NAME={CONFIG['productName']}",
                                f"-DFERNCOVE_EXEC_PATH={program}",
                                f"-DFERNCOVE_ENTRY_TEMPLATE={SOURCE / 'packaging/ferncove.desktop.in'}",
                                f"-DFERNCOVE_ENTRY={Path(tmp) / 'work' / entry_path.name}",
                                f"-DFERNCOVE_ENTRY_DESTINATION={tmp}",
                                "-P", str(SOURCE / "packaging/desktop_entry.cmake")],
                               check=True, capture_output=True, text=True)
                self.assertEqual(validate(entry_path), (0, []))
                self.assertEqual(exec_argv(read_entry(entry_path)["Exec"]), [str(program)])
                subprocess.run(["gio", "launch", str(entry_path)], check=True, capture_output=True, text=True)
                deadline = time.monotonic() + 30
                while not marker.exists() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(marker.read_text(), str(program))


class DevelopmentBuildTest(unittest.TestCase):
    """A development build loads its page from whatever answers on localhost: it refuses to install."""

    def test_install_stops_before_writing_anything(self):
        with tempfile.TemporaryDirectory(prefix="ferncove-dev-build-") as tmp:
            build, prefix = Path(tmp) / "build", Path(tmp) / "prefix"
            subprocess.run([CMAKE, "-S", str(SOURCE), "-B", str(build), "-G", "Ninja", "-DFERNCOVE_DEV_BUILD=ON"],
                           check=True, capture_output=True, text=True)
            r = subprocess.run([CMAKE, "--install", str(build), "--prefix", str(prefix)], capture_output=True, text=True)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("development server", r.stderr)
            self.assertFalse(prefix.exists())


class PackageTest(unittest.TestCase):
    """The Debian package, made by CPack into a folder of its own."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="ferncove-package-"))
        subprocess.run([CPACK, "-G", "DEB", "-B", str(cls.tmp), "--config", str(BUILD / "CPackConfig.cmake")],
                       check=True, capture_output=True, text=True)
        (cls.deb,) = cls.tmp.glob("*.deb")
        cls.root = cls.tmp / "root"
        subprocess.run(["dpkg-deb", "-x", str(cls.deb), str(cls.root)], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", str(self.deb), name], check=True, capture_output=True,
                              text=True).stdout.strip()

    def test_holds_the_same_files_under_usr(self):
        self.assertEqual(self.field("Package"), "ferncove")
        self.assertEqual(self.field("Version"), CONFIG["version"])
        self.assertEqual(files_under(self.root), {f"usr/{f}" for f in EXPECTED_FILES})
        entry = read_entry(self.root / f"usr/share/applications/{APP_ID}.desktop")
        self.assertEqual(exec_argv(entry["Exec"]), ["/usr/bin/ferncove"])

    def test_depends_on_the_package_of_every_library_the_program_links(self):
        depends = {d.split()[0] for d in self.field("Depends").split(",") if d.strip()}
        dynamic = subprocess.run(["readelf", "-d", str(self.root / "usr/bin/ferncove")], check=True,
                                 capture_output=True, text=True).stdout
        needed = re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic)
        self.assertIn("libwebkit2gtk-4.1.so.0", needed)
        for soname in needed:
            with self.subTest(library=soname):
                owners = subprocess.run(["dpkg", "-S", f"*/{soname}"], check=True, capture_output=True,
                                        text=True).stdout
                # "libfoo1:amd64, libfoo-dev:amd64: /usr/lib/…/libfoo.so.1", one line per path.
                owner_lists = (line.split(": ")[0] for line in owners.splitlines())
                packages = {p.strip().split(":")[0] for owner_list in owner_lists for p in owner_list.split(",")}
                self.assertTrue(packages & depends, f"{soname} is in {packages}, none of them in Depends {depends}")

    def test_the_packaged_program_starts_and_ends_with_its_start_up_failure_without_a_display(self):
        r = start_without_display([str(self.root / "usr/bin/ferncove")])
        self.assertEqual(r.returncode, 101, r.stderr)
        self.assertTrue(r.stderr.startswith("Failed to initialize gtk backend!"), r.stderr)


if __name__ == "__main__":
    unittest.main()

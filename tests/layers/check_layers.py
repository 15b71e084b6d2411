#!/usr/bin/env python3
"""Fails when an #include crosses a floor the wrong way.

The floors, from the ground up: base (what every room uses and none owns), then commands (the mod
manager's work) and webhost (the platform layer) side by side, then lib and main.cpp, the wiring
that alone sees both. An include resolves as the compiler would: next to the including file first,
then from src/.
"""
import pathlib
import re
import sys

SRC = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src").resolve()
# room -> rooms it may include from (besides itself)
ALLOWED = {
    "base": set(),
    "commands": {"base"},
    "webhost": {"base"},
    "lib": {"base", "commands", "webhost"},
    "main": {"base", "commands", "webhost", "lib"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def room_of(path: pathlib.Path):
    rel = path.relative_to(SRC)
    return "main" if len(rel.parts) == 1 else rel.parts[0]


def resolve(including: pathlib.Path, name: str):
    for base in (including.parent, SRC):
        candidate = (base / name).resolve()
        if candidate.is_file() and candidate.is_relative_to(SRC):
            return candidate
    return None


def main() -> int:
    wrong = []
    for f in sorted(SRC.rglob("*")):
        if f.suffix not in {".cpp", ".hpp", ".h"} or not f.is_file():
            continue
        here = room_of(f)
        for lineno, line in enumerate(f.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = resolve(f, m.group(1))
            if target is None:
                continue  # a generated file or a system header in quotes
            there = room_of(target)
            if there != here and there not in ALLOWED.get(here, set()):
                wrong.append(f"{f.relative_to(SRC.parent)}:{lineno}: {here} includes {there} ({m.group(1)})")
    for w in wrong:
        print(w)
    if wrong:
        print(f"{len(wrong)} include(s) cross a floor the wrong way", file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Turns config/ (the application configuration and the main window's permission set), the
facilities' permission manifests and icons/32x32.png into compiled constants (compiled.hpp).

The permission set is resolved here, at build time: every granted permission or set is expanded
into the commands it allows, each becoming an entry of its command key; a grant's extra scope (and
a permission's own scope) becomes a numbered command scope; permissions without commands give their
scope to their facility's global scope.

    gen_context.py --config F --permissions F --manifests DIR --icon PNG --out CPP
"""
import argparse
import json
import struct
import sys
import zlib
from collections import OrderedDict
from pathlib import Path


class BuildError(Exception):
    pass


# ---------------------------------------------------------------- manifests

def kebab(command):
    return command.replace("_", "-")


def expand_manifest(raw):
    """The manifest's full form: {name, permissions: [..], default: [..] | None, sets: [..]}."""
    bundles = raw.get("command_bundles", {})
    perms = []
    for c in raw.get("commands", []):
        also = bundles.get(c, [])
        perms.append({"id": "allow-" + kebab(c), "allow": [c] + also, "deny": [], "scope": None})
        perms.append({"id": "deny-" + kebab(c), "allow": [], "deny": [c] + also, "scope": None})
    for p in raw.get("permissions", []):
        perms.append(_permission(p))
    sets = []
    base = raw.get("base_directories")
    if base:
        for d in base["names"]:
            var = "$" + d.upper()
            for t in base["permissions"]:
                perms.append(_permission(_fill(t, d, var)))
        for d in base["names"]:
            var = "$" + d.upper()
            for t in base["sets"]:
                s = _fill(t, d, var)
                sets.append({"id": s["identifier"], "permissions": list(s["permissions"])})
    for s in raw.get("sets", []):
        sets.append({"id": s["identifier"], "permissions": list(s["permissions"])})
    ids = [p["id"] for p in perms] + [s["id"] for s in sets]
    if len(set(ids)) != len(ids):
        raise BuildError(f"manifest {raw['facility']}: repeated identifier")
    return {"name": raw["facility"], "permissions": perms, "default": raw.get("default"), "sets": sets}


def _permission(p):
    cmds = p.get("commands", {})
    scope = p.get("scope")
    return {"id": p["identifier"], "allow": list(cmds.get("allow", [])), "deny": list(cmds.get("deny", [])),
            "scope": None if scope is None else {"allow": list(scope.get("allow", [])),
                                                 "deny": list(scope.get("deny", []))}}


def _fill(value, d, var):
    if isinstance(value, str):
        return value.replace("{dir}", d).replace("${DIR}", var)
    if isinstance(value, list):
        return [_fill(v, d, var) for v in value]
    if isinstance(value, dict):
        return {k: _fill(v, d, var) for k, v in value.items()}
    return value


def load_manifests(folder):
    manifests = {}
    for f in sorted(Path(folder).glob("*.json")):
        m = expand_manifest(json.loads(f.read_text()))
        if m["name"] in manifests:
            raise BuildError(f"two manifests for {m['name']}")
        manifests[m["name"]] = m
    return OrderedDict(sorted(manifests.items()))


# ---------------------------------------------------------------- resolution

def split_ref(ref, current=None):
    """'core:app:default' -> ('core:app', 'default'); a bare 'allow-x' stays in the current manifest."""
    if ":" not in ref:
        if current is None:
            raise BuildError(f"permission {ref!r} names no facility")
        return current, ref
    fac, _, ident = ref.rpartition(":")
    return fac, ident


def expand_ref(manifests, fac, ident, seen=()):
    """The permissions a reference grants, in order, as (manifest name, permission)."""
    m = manifests.get(fac)
    if m is None:
        raise BuildError(f"unknown facility {fac!r}")
    if (fac, ident) in seen:
        raise BuildError(f"set {fac}:{ident} contains itself")
    members = None
    if ident == "default" and m["default"] is not None:
        members = m["default"]
    else:
        for s in m["sets"]:
            if s["id"] == ident:
                members = s["permissions"]
        if members is None:
            for p in m["permissions"]:
                if p["id"] == ident:
                    return [(fac, p)]
            raise BuildError(f"unknown permission {fac}:{ident}")
    out = []
    for ref in members:
        f2, i2 = split_ref(ref, fac)
        out += expand_ref(manifests, f2, i2, seen + ((fac, ident),))
    return out


def key_facility(manifest_name):
    return manifest_name[len("core:"):] if manifest_name.startswith("core:") else manifest_name


def resolve(manifests, permission_set):
    windows = list(permission_set.get("windows", []))
    webviews = list(permission_set.get("webviews", []))
    remote = permission_set.get("remote")  # {"urls": [...]} for a remote origin; absent: local
    if remote:
        raise BuildError("remote origins are not supported")
    allowed, denied = {}, {}
    command_scopes = OrderedDict()
    global_scopes = {}
    for grant in permission_set["permissions"]:
        if isinstance(grant, str):
            ident, extra = grant, None
        else:
            ident = grant["identifier"]
            extra = {"allow": list(grant.get("allow", [])), "deny": list(grant.get("deny", []))}
        fac, local = split_ref(ident)
        for mname, p in expand_ref(manifests, fac, local):
            kf = key_facility(mname)
            if not p["allow"] and not p["deny"]:
                g = global_scopes.setdefault(kf, {"allow": [], "deny": []})
                if p["scope"]:
                    g["allow"] += p["scope"]["allow"]
                    g["deny"] += p["scope"]["deny"]
                continue
            scope_ref = None
            if p["scope"] or extra:
                merged = {"allow": [], "deny": []}
                for part in (p["scope"], extra):
                    if part:
                        merged["allow"] += part["allow"]
                        merged["deny"] += part["deny"]
                scope_ref = len(command_scopes) + 1
                command_scopes[scope_ref] = merged
            entry = {"windows": windows, "webviews": webviews, "scope": scope_ref}
            for c in p["allow"]:
                allowed.setdefault(f"plugin:{kf}|{c}", []).append(entry)
            for c in p["deny"]:
                denied.setdefault(f"plugin:{kf}|{c}", []).append(entry)
    return {"allowed": OrderedDict(sorted(allowed.items(), key=lambda kv: kv[0].encode())),
            "denied": OrderedDict(sorted(denied.items(), key=lambda kv: kv[0].encode())),
            "command_scopes": command_scopes,
            "global_scopes": OrderedDict(sorted(global_scopes.items()))}


# ---------------------------------------------------------------- icon

def decode_png_rgba(data):
    """Straight RGBA bytes of an 8-bit RGBA, non-interlaced PNG (what tools/make_icons.py writes)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise BuildError("window icon is not a PNG file")
    pos, idat, head = 8, b"", None
    while pos < len(data):
        n, = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    w, h, depth, ctype, _, _, interlace = head
    if depth != 8 or ctype != 6 or interlace != 0:
        raise BuildError("window icon must be 8-bit RGBA, not interlaced")
    raw = zlib.decompress(idat)
    stride, bpp = w * 4, 4
    out, prev, p = bytearray(), bytearray(stride), 0
    for _ in range(h):
        ft, line = raw[p], bytearray(raw[p + 1:p + 1 + stride])
        p += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ft == 1:
                line[i] = (line[i] + a) & 255
            elif ft == 2:
                line[i] = (line[i] + b) & 255
            elif ft == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ft == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                pr = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pr) & 255
        out += line
        prev = line
    return w, h, bytes(out)


# ---------------------------------------------------------------- C++ output

def cstr(s):
    out = ['"']
    for ch in s:
        if ch in '\\"':
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def cbool(b):
    return "true" if b else "false"


def copt_double(v):
    return "std::nullopt" if v is None else repr(float(v))


def copt_str(v):
    return "std::nullopt" if v is None else f"std::string_view{{{cstr(v)}}}"


class Emitter:
    def __init__(self):
        self.lines = []
        self.n = 0

    def names(self, items):
        if not items:
            return "{}"
        self.n += 1
        name = f"n{self.n}"
        self.lines.append(f"constexpr std::string_view {name}[] = {{{', '.join(cstr(i) for i in items)}}};")
        return name

    def array(self, ctype, items, prefix):
        if not items:
            return "{}"
        self.n += 1
        name = f"{prefix}{self.n}"
        body = ",\n    ".join(items)
        self.lines.append(f"constexpr {ctype} {name}[] = {{\n    {body}}};")
        return name

    def scope(self, s):
        return f"Scope{{{self.names([json.dumps(v, separators=(',', ':')) for v in s['allow']])}, " \
               f"{self.names([json.dumps(v, separators=(',', ':')) for v in s['deny']])}}}"


def emit(config, permission_set, manifests, tables, icon_rgba):
    e = Emitter()
    # Configuration.
    wins = []
    for w in config["app"]["windows"]:
        wins.append("Window{" + ", ".join([
            cstr(w["label"]), cbool(w["create"]), cstr(w["url"]), cstr(w["title"]),
            repr(float(w["width"])), repr(float(w["height"])),
            copt_double(w.get("minWidth")), copt_double(w.get("minHeight")),
            copt_double(w.get("maxWidth")), copt_double(w.get("maxHeight")),
            cbool(w["center"]), cbool(w["resizable"]), cbool(w["maximizable"]), cbool(w["minimizable"]),
            cbool(w["closable"]), cbool(w["fullscreen"]), cbool(w["maximized"]), cbool(w["visible"]),
            cbool(w["focus"]), cbool(w["focusable"]), cbool(w["decorations"]), cbool(w["shadow"]),
            cbool(w["transparent"]), cbool(w["alwaysOnTop"]), cbool(w["alwaysOnBottom"]),
            cbool(w["visibleOnAllWorkspaces"]), cbool(w["contentProtected"]), cbool(w["skipTaskbar"]),
            cbool(w["dragDropEnabled"]), cbool(w["incognito"]), cbool(w["zoomHotkeysEnabled"]),
            cbool(w["browserExtensionsEnabled"]), cbool(w["useHttpsScheme"]), cbool(w["javascriptDisabled"]),
            cbool(w["allowLinkPreview"])]) + "}")
    win_arr = e.array("Window", wins, "w")
    sec = config["app"]["security"]
    icons = e.names(config["bundle"]["icon"])
    plugins = json.dumps(config.get("plugins", {}), separators=(",", ":"))
    config_init = (
        f"const Config config{{{cstr(config['productName'])}, {cstr(config['version'])}, "
        f"{cstr(config['identifier'])}, {cstr(config['build']['devUrl'])}, "
        f"{cstr(config['build']['frontendDist'])}, {win_arr}, "
        f"Security{{{copt_str(sec['csp'])}, {copt_str(sec['devCsp'])}, {cbool(sec['addAssetHashesToPolicy'])}, "
        f"{cbool(sec['localFileProtocol']['enable'])}, {cbool(sec['freezePrototype'])}, {cstr(sec['pattern'])}, "
        f"{cbool(config['app']['withGlobalBridge'])}}}, {icons}, {cstr(plugins)}}};")
    pkg = config["package"]
    package_init = (f"const Package package{{{cstr(config['productName'])}, {cstr(config['version'])}, "
                    f"{cstr(pkg['authors'])}, {cstr(pkg['description'])}, {cstr(pkg['name'])}}};")
    # Manifests.
    mans = []
    for m in manifests.values():
        perms = []
        for p in m["permissions"]:
            scope = "std::nullopt" if p["scope"] is None else e.scope(p["scope"])
            perms.append(f"Permission{{{cstr(p['id'])}, {e.names(p['allow'])}, {e.names(p['deny'])}, {scope}}}")
        parr = e.array("Permission", perms, "p")
        sets = [f"PermissionSet{{{cstr(s['id'])}, {e.names(s['permissions'])}}}" for s in m["sets"]]
        sarr = e.array("PermissionSet", sets, "s")
        default = "std::nullopt" if m["default"] is None else f"Names{{{e.names(m['default'])}}}"
        mans.append(f"Manifest{{{cstr(m['name'])}, {parr}, {default}, {sarr}}}")
    man_arr = e.array("Manifest", mans, "m")

    def keys(table, prefix):
        out = []
        for k, entries in table.items():
            ents = []
            for en in entries:
                sc = "std::nullopt" if en["scope"] is None else f"std::uint64_t{{{en['scope']}}}"
                ents.append(f"Entry{{{e.names(en['windows'])}, {e.names(en['webviews'])}, std::nullopt, {sc}}}")
            out.append(f"Key{{{cstr(k)}, {e.array('Entry', ents, 'e')}}}")
        return e.array("Key", out, prefix)

    allowed = keys(tables["allowed"], "ka")
    denied = keys(tables["denied"], "kd")
    cscopes = e.array("CommandScope", [f"CommandScope{{{n}, {e.scope(s)}}}" for n, s in tables["command_scopes"].items()], "c")
    gscopes = e.array("GlobalScope", [f"GlobalScope{{{cstr(f)}, {e.scope(s)}}}" for f, s in tables["global_scopes"].items()], "g")
    app_perms = cbool(bool(permission_set.get("appPermissions", False)))
    icon_bytes = ",".join(str(b) for b in icon_rgba)

    return "\n".join([
        "// Generated by tools/gen_context.py from config/, icons/32x32.png and the facilities' manifests.",
        "// Do not edit.",
        '#include "compiled.hpp"',
        "",
        "namespace ferncove::webhost::compiled {",
        "namespace {",
        *e.lines,
        "}  // namespace",
        "",
        config_init,
        package_init,
        f"const std::span<const Manifest> manifests{{{man_arr}}};",
        f"const Tables tables{{{allowed}, {denied}, {cscopes}, {gscopes}, {app_perms}}};",
        f"const unsigned char window_icon_rgba[32 * 32 * 4] = {{{icon_bytes}}};",
        "",
        "}  // namespace ferncove::webhost::compiled",
        ""])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--config", required=True)
    ap.add_argument("--permissions", required=True)
    ap.add_argument("--manifests", required=True)
    ap.add_argument("--icon", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    try:
        config = json.loads(Path(a.config).read_text())
        permission_set = json.loads(Path(a.permissions).read_text())
        manifests = load_manifests(a.manifests)
        tables = resolve(manifests, permission_set)
        w, h, rgba = decode_png_rgba(Path(a.icon).read_bytes())
        if (w, h) != (32, 32):
            raise BuildError("window icon must be 32 x 32")
        text = emit(config, permission_set, manifests, tables, rgba)
    except (BuildError, KeyError, ValueError) as err:
        print(f"gen_context: {err}", file=sys.stderr)
        return 1
    out = Path(a.out)
    if not out.exists() or out.read_text() != text:
        out.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Draws the program's icon (a fern frond on a dark green tile with a gold rim) and writes the five
bundle icons into icons/. Run by hand when the picture changes; the outputs are committed.

    python3 tools/make_icons.py [icons-dir]
"""
import math
import struct
import sys
import zlib
from pathlib import Path

BG = (46, 93, 52)
RIM = (214, 170, 58)
FROND = (150, 214, 92)
STEM = (98, 160, 60)


def _coverage_frond(x, y):
    """1 inside the frond, 0 outside. Coordinates in the unit square, y downwards."""
    # Stem: a gentle curve from the bottom centre to the top.
    t = 1.0 - y
    cx = 0.5 + 0.06 * math.sin(t * 2.6)
    if 0.12 <= y <= 0.86 and abs(x - cx) < 0.018 + 0.012 * t:
        return STEM
    # Leaflets: pairs of tapering ellipses along the stem, shorter towards the tip.
    for i in range(9):
        ty = 0.80 - i * 0.075
        if ty < 0.12:
            break
        scx = 0.5 + 0.06 * math.sin((1.0 - ty) * 2.6)
        length = 0.30 * (1.0 - i / 10.0)
        for side in (-1, 1):
            ang = math.radians(28) * side
            dx, dy = x - scx, y - ty
            # Rotate into the leaflet's frame: u along the leaflet, v across it.
            u = side * (dx * math.cos(ang) + dy * math.sin(ang))
            v = -dx * math.sin(ang) + dy * math.cos(ang)
            if 0 <= u <= length:
                half = 0.045 * (1.0 - i / 12.0) * math.sin(math.pi * u / length) ** 0.6
                if abs(v) <= half:
                    return FROND
    # Tip.
    if (x - (0.5 + 0.06 * math.sin(0.88 * 2.6))) ** 2 + (y - 0.11) ** 2 < 0.03 ** 2:
        return FROND
    return None


def _in_rounded(x, y, inset, r):
    lo, hi = inset, 1 - inset
    qx = min(max(x, lo + r), hi - r)
    qy = min(max(y, lo + r), hi - r)
    return math.hypot(x - qx, y - qy) <= r


def _sample(x, y):
    """RGBA of one sample point in the unit square: a rounded tile, its rim, the frond."""
    if not _in_rounded(x, y, 0.0, 0.16):
        return (0, 0, 0, 0)
    if not _in_rounded(x, y, 0.055, 0.105):
        return RIM + (255,)
    c = _coverage_frond(x, y)
    return (c if c else BG) + (255,)


def render(size, ss=4):
    """Straight (not premultiplied) RGBA rows, supersampled."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    r, g, b, a = _sample((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = ss * ss
            a = acc[3]
            if a == 0:
                row += bytes(4)
            else:
                row += bytes((round(acc[0] / a), round(acc[1] / a), round(acc[2] / a), round(a / n)))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(entries):
    """entries: [(size, png bytes)]; PNG-compressed images, which every current reader accepts."""
    head = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    dirs, blobs = b"", b""
    for size, data in entries:
        dim = 0 if size >= 256 else size
        dirs += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return head + dirs + blobs


def icns(entries):
    """entries: [(type code, png bytes)]."""
    body = b"".join(code + struct.pack(">I", len(data) + 8) + data for code, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "icons")
    out.mkdir(parents=True, exist_ok=True)
    pngs = {s: png(s, render(s)) for s in (16, 32, 64, 128, 256, 512)}
    (out / "32x32.png").write_bytes(pngs[32])
    (out / "128x128.png").write_bytes(pngs[128])
    (out / "128x128@2x.png").write_bytes(pngs[256])
    (out / "icon.ico").write_bytes(ico([(16, pngs[16]), (32, pngs[32]), (64, pngs[64]), (256, pngs[256])]))
    (out / "icon.icns").write_bytes(icns([(b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"icp6", pngs[64]),
                                          (b"ic07", pngs[128]), (b"ic08", pngs[256]), (b"ic09", pngs[512])]))


if __name__ == "__main__":
    main()

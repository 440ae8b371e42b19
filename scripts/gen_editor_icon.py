#!/usr/bin/env python3
"""Draws the keymap editor's Windows icon: a key cap seen from above, its
face bearing an up arrow, at 16, 24, 32, 48 and 256 pixels, into one .ico
file (the small sizes as 32-bit bitmaps, the 256-pixel one as PNG, as
Windows Vista and later read them). The same bytes every run.

Usage: gen_editor_icon.py --out packaging/windows/halcyra_keymap_editor.ico
"""
import argparse
import struct
import zlib

SIZES = (16, 24, 32, 48, 256)
SAMPLES = 4  # per axis, for smooth edges

BODY = (0x2B, 0x2F, 0x3A)  # the key cap's sides
FACE = (0xE4, 0xE8, 0xEF)  # its top face
ARROW = (0x2F, 0x6F, 0xD8)


def in_rounded_square(x, y, lo, hi, radius):
    """Whether (x, y), in units of the icon's width, lies in the square from
    lo to hi with corners of the given radius."""
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius**2 and lo <= x <= hi and lo <= y <= hi


def in_arrow(x, y):
    """An up arrow: a triangular head over a stem, centred on the face."""
    if 0.28 <= y <= 0.50:  # head: apex at y 0.28, base 0.40 wide at y 0.50
        half = (y - 0.28) / 0.22 * 0.20
        return abs(x - 0.5) <= half
    return 0.50 <= y <= 0.68 and abs(x - 0.5) <= 0.07


def colour_at(x, y):
    """RGBA of the point (x, y) in [0, 1): transparent outside the cap."""
    if not in_rounded_square(x, y, 0.04, 0.96, 0.16):
        return (0, 0, 0, 0)
    if not in_rounded_square(x, y, 0.14, 0.82, 0.10):
        return BODY + (255,)
    if in_arrow(x, y - 0.02):
        return ARROW + (255,)
    return FACE + (255,)


def render(size):
    """Rows of RGBA pixels, top row first, each the mean of its samples."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    r, g, b, a = colour_at((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    acc = [acc[0] + r * a, acc[1] + g * a, acc[2] + b * a, acc[3] + a]
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(c / acc[3]) for c in acc[:3]) + (round(alpha),))
        rows.append(row)
    return rows


def bitmap(rows):
    """An icon image as a 32-bit DIB: header, colours bottom row first,
    and the (unused, all-opaque) AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + bytes(mask_row * size)


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + bytes(c for pixel in row for c in pixel) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    out = parser.parse_args().out
    images = [png(render(s)) if s >= 256 else bitmap(render(s)) for s in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(out, "wb") as f:
        f.write(directory + b"".join(images))


if __name__ == "__main__":
    main()

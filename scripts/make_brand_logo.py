"""Draws the brand logo: three bars with rounded ends on a rounded console-green square,
the sidebar's brand mark at 1024 x 1024. Writes a PNG (standard library only).

    /usr/bin/python3 scripts/make_brand_logo.py ui/brand-logo.png"""

import math
import struct
import sys
import zlib

SIZE = 1024
SCALE = SIZE / 32  # the mark is drawn on a 32-unit square
BACKGROUND = (0x06, 0x3F, 0x2B)
# (height in units, colour): meeting audio, microphone, console ink; 4 units wide, 3 apart,
# standing 8 units above the bottom edge.
BARS = [(9, (0x64, 0xD6, 0xD0)), (16, (0xB8, 0xA1, 0xFF)), (12, (0xF0, 0xEF, 0xA9))]


def rounded_box_distance(px, py, cx, cy, hw, hh, r):
    """Signed distance from a point to a rounded rectangle (negative inside)."""
    qx = abs(px - cx) - (hw - r)
    qy = abs(py - cy) - (hh - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def shapes():
    out = [((SIZE / 2, SIZE / 2, SIZE / 2, SIZE / 2, 9 * SCALE), BACKGROUND)]
    width, gap = 4 * SCALE, 3 * SCALE
    left = (SIZE - (3 * width + 2 * gap)) / 2
    bottom = SIZE - 8 * SCALE
    for i, (height, colour) in enumerate(BARS):
        h = height * SCALE
        cx = left + i * (width + gap) + width / 2
        out.append(((cx, bottom - h / 2, width / 2, h / 2, width / 2), colour))
    return out


def render():
    layers = shapes()
    rows = []
    for y in range(SIZE):
        row = bytearray([0])  # filter type: none
        for x in range(SIZE):
            r = g = b = a = 0.0
            for (cx, cy, hw, hh, radius), colour in layers:
                d = rounded_box_distance(x + 0.5, y + 0.5, cx, cy, hw, hh, radius)
                cover = min(max(0.5 - d, 0.0), 1.0)
                if cover == 0.0:
                    continue
                # "over" compositing in premultiplied form
                r = colour[0] * cover + r * (1 - cover)
                g = colour[1] * cover + g * (1 - cover)
                b = colour[2] * cover + b * (1 - cover)
                a = cover + a * (1 - cover)
            if a > 0:
                row += bytes((round(r / a), round(g / a), round(b / a), round(a * 255)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


if len(sys.argv) != 2:
    sys.exit("usage: make_brand_logo.py OUT.png")
with open(sys.argv[1], "wb") as f:
    f.write(png(render()))

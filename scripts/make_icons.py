#!/usr/bin/python3
"""Draws the window icons (config/icons/<size>.png, 16 to 256 px, RGBA):
a rounded square with a blue-to-teal gradient and two white speech bars.
Standard library only; the output is the same on every run."""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
SAMPLES = 4  # per axis, for anti-aliased edges


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def inside_rounded(x, y, r):
    # Unit square [0,1]^2 with corner radius r.
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_bar(x, y, x0, x1, yc, h):
    # A horizontal bar with round ends.
    r = h / 2
    if x0 + r <= x <= x1 - r:
        return abs(y - yc) <= r
    ex = x0 + r if x < x0 + r else x1 - r
    return (x - ex) ** 2 + (y - yc) ** 2 <= r * r


def shade(x, y):
    """Colour (r, g, b, a) at a point of the unit square."""
    margin = 0.04
    u = (x - margin) / (1 - 2 * margin)
    v = (y - margin) / (1 - 2 * margin)
    if not (0 <= u <= 1 and 0 <= v <= 1) or not inside_rounded(u, v, 0.22):
        return (0, 0, 0, 0)
    if in_bar(u, v, 0.20, 0.80, 0.38, 0.14) or in_bar(u, v, 0.20, 0.62, 0.64, 0.14):
        return (255, 255, 255, 255)
    t = (u + v) / 2
    top, bottom = (58, 92, 222), (22, 178, 170)
    return tuple(round(top[i] + (bottom[i] - top[i]) * t) for i in range(3)) + (255,)


def draw(size):
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shade((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    a = c[3]
                    for i in range(3):
                        acc[i] += c[i] * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if acc[3] == 0:
                row += [0, 0, 0, 0]
            else:
                row += [round(acc[i] / acc[3]) for i in range(3)] + [round(alpha)]
        rows.append(row)
    return png(size, size, rows)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "config", "icons")
    os.makedirs(out, exist_ok=True)
    for size in SIZES:
        with open(os.path.join(out, "%d.png" % size), "wb") as f:
            f.write(draw(size))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Draws the launcher's mark: a dark rounded square with three parallel rounded bars tilted
to the upper right (teal, white, amber). Writes src/shell/icons/icon.png (512 × 512 RGBA) and
icon.ico beside it. Run once; the pictures are committed."""
import math
import os
import struct
import zlib

SIZE = 512
RADIUS = 108
BACKGROUND = (0x0B, 0x0C, 0x10)
BARS = [(0x2D, 0xD4, 0xBF), (0xF8, 0xFA, 0xFC), (0xF5, 0x9E, 0x0B)]
ANGLE = math.radians(60)  # from the horizontal, rising to the right
BAR_RADIUS = 30
HALF_LENGTHS = [112, 150, 112]
SPACING = 112


def rounded_square_distance(x, y):
    half = SIZE / 2
    qx = abs(x - half) - (half - RADIUS)
    qy = abs(y - half) - (half - RADIUS)
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return outside + min(max(qx, qy), 0) - RADIUS


def capsule_distance(x, y, ax, ay, bx, by, r):
    px, py, vx, vy = x - ax, y - ay, bx - ax, by - ay
    t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - vx * t, py - vy * t) - r


def coverage(d):
    return max(0.0, min(1.0, 0.5 - d))


def draw():
    dx, dy = math.cos(ANGLE), -math.sin(ANGLE)
    bars = []
    for i, colour in enumerate(BARS):
        cx, cy = SIZE / 2 + (i - 1) * SPACING, SIZE / 2
        h = HALF_LENGTHS[i]
        bars.append((cx - dx * h, cy - dy * h, cx + dx * h, cy + dy * h, colour))
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)
        for x in range(SIZE):
            px, py = x + 0.5, y + 0.5
            alpha = coverage(rounded_square_distance(px, py))
            r, g, b = BACKGROUND
            for ax, ay, bx, by, colour in bars:
                c = coverage(capsule_distance(px, py, ax, ay, bx, by, BAR_RADIUS))
                if c > 0:
                    r = r + (colour[0] - r) * c
                    g = g + (colour[1] - g) * c
                    b = b + (colour[2] - b) * c
            rows += bytes((round(r), round(g), round(b), round(alpha * 255)))
    return rows


def png(rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + chunk(b"IEND", b""))


def ico(png_bytes):
    # One entry holding the PNG as it is; 0 in the size bytes means 256 or more.
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png_bytes), 22) + png_bytes


def main():
    out = os.path.join(os.path.dirname(__file__), "..", "src", "shell", "icons")
    os.makedirs(out, exist_ok=True)
    data = png(draw())
    with open(os.path.join(out, "icon.png"), "wb") as f:
        f.write(data)
    with open(os.path.join(out, "icon.ico"), "wb") as f:
        f.write(ico(data))


if __name__ == "__main__":
    main()

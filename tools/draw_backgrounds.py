#!/usr/bin/env python3
"""Draws the launcher's own background pictures with the standard library only: flat landscape
shapes over sky gradients, so each PNG stays small.

  src/personal/builtin_backgrounds/sunrise.png  a blocky station with a clock tower and factory
                                                chimneys under an evening sky
  src/personal/builtin_backgrounds/sunset.png   an orange sunset with a flock of birds over dark hills
  resources/backgrounds/space.png               a ringed planet among stars
  resources/backgrounds/city.png                a night skyline with lit windows
  resources/backgrounds/desert.png              dunes and mesas under a hot sky
  resources/backgrounds/forest.png              layered fir hills in the morning

The first two are compiled into the program (packed by pack_backgrounds.py at build time); the
others ship beside it. Run once from the repository root; the pictures are committed.
"""
import math
import os
import random
import struct
import sys
import zlib

WIDTH, HEIGHT = 1376, 768


class Canvas:
    def __init__(self, width=WIDTH, height=HEIGHT):
        self.w, self.h = width, height
        self.rows = [bytearray(3 * width) for _ in range(height)]

    def fill_row(self, y, x0, x1, colour):
        if not 0 <= y < self.h:
            return
        x0, x1 = max(0, int(x0)), min(self.w, int(x1))
        if x1 > x0:
            self.rows[y][3 * x0:3 * x1] = bytes(colour) * (x1 - x0)

    def vertical_gradient(self, y0, y1, stops):
        """stops: [(position 0..1, colour)], blended linearly; one colour per row."""
        for y in range(y0, y1):
            t = (y - y0) / max(1, y1 - y0 - 1)
            self.fill_row(y, 0, self.w, blend_stops(stops, t))

    def rect(self, x0, y0, x1, y1, colour):
        for y in range(max(0, int(y0)), min(self.h, int(y1))):
            self.fill_row(y, x0, x1, colour)

    def disc(self, cx, cy, r, colour):
        for y in range(max(0, int(cy - r)), min(self.h, int(cy + r) + 1)):
            dy = y + 0.5 - cy
            if abs(dy) > r:
                continue
            half = math.sqrt(r * r - dy * dy)
            self.fill_row(y, round(cx - half), round(cx + half), colour)

    def ring(self, cx, cy, rx, ry, thickness, colour, front_only=False):
        """An ellipse outline drawn with short spans; the front half only when asked."""
        steps = int(2 * math.pi * max(rx, ry))
        for i in range(steps):
            a = 2 * math.pi * i / steps
            if front_only and math.sin(a) < 0:
                continue
            x, y = cx + rx * math.cos(a), cy + ry * math.sin(a)
            self.fill_row(int(y), x - thickness, x + thickness, colour)

    def silhouette(self, height_at, colour, bottom=None):
        """Fills from the curve y = height_at(x) down to `bottom` (the picture's foot)."""
        bottom = self.h if bottom is None else bottom
        tops = [int(height_at(x)) for x in range(self.w)]
        for y in range(min(tops), bottom):
            row_start = None
            for x in range(self.w + 1):
                inside = x < self.w and tops[x] <= y
                if inside and row_start is None:
                    row_start = x
                elif not inside and row_start is not None:
                    self.fill_row(y, row_start, x, colour)
                    row_start = None

    def triangle_up(self, cx, top, base_y, half_width, colour):
        for y in range(max(0, int(top)), min(self.h, int(base_y))):
            t = (y - top) / max(1, base_y - top)
            self.fill_row(y, cx - half_width * t, cx + half_width * t + 1, colour)

    def glow(self, cx, cy, radius, colour, strength):
        """Blends `colour` over a round area, fading out toward `radius`."""
        for y in range(max(0, int(cy - radius)), min(self.h, int(cy + radius))):
            row = self.rows[y]
            dy = y - cy
            span = math.sqrt(max(0, radius * radius - dy * dy))
            for x in range(max(0, int(cx - span)), min(self.w, int(cx + span))):
                d = math.hypot(x - cx, dy) / radius
                a = strength * (1 - d) ** 2
                # Quantised so neighbouring pixels repeat and the file stays small.
                a = round(a * 24) / 24
                if a <= 0:
                    continue
                for c in range(3):
                    row[3 * x + c] = int(row[3 * x + c] * (1 - a) + colour[c] * a)

    def png(self):
        raw = bytearray()
        prev = None
        for row in self.rows:
            if row == prev:
                raw += b"\x02" + bytes(len(row))  # Up: the same as the row above
            else:
                raw.append(1)  # Sub: flat runs become zeros
                raw += bytes((row[i] - (row[i - 3] if i >= 3 else 0)) & 255 for i in range(len(row)))
            prev = row

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.w, self.h, 8, 2, 0, 0, 0)  # 8-bit RGB
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
                + chunk(b"IEND", b""))


def blend(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def blend_stops(stops, t):
    for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
        if t <= p1:
            return blend(c0, c1, (t - p0) / max(1e-9, p1 - p0))
    return stops[-1][1]


def hills(base, amplitude, waves, phase):
    def height_at(x):
        u = x / WIDTH * 2 * math.pi
        return base - amplitude * sum(math.sin(u * k + phase * k) / k for k in waves) / len(waves)
    return height_at


# -- the pictures ---------------------------------------------------------------------------------

def sunrise():
    """Station at sunset: clock tower, hall, factory chimneys with smoke."""
    c = Canvas()
    c.vertical_gradient(0, HEIGHT, [(0, (28, 30, 70)), (0.45, (150, 70, 90)), (0.7, (245, 150, 80)),
                                    (1, (250, 200, 120))])
    c.glow(1070, 500, 260, (255, 210, 140), 0.6)
    c.disc(1070, 500, 56, (255, 226, 170))
    ground = 600
    dark, darker, window = (40, 30, 42), (28, 22, 32), (250, 196, 110)
    # Factory chimneys behind the station, smoke drifting right.
    for x, top in ((120, 250), (205, 300), (1160, 280), (1250, 230)):
        c.rect(x, top, x + 34, ground, darker)
        c.rect(x - 4, top, x + 38, top + 12, dark)
        for k in range(5):
            c.disc(x + 17 + k * 26, top - 20 - k * 22, 14 + k * 5, (120 + k * 12, 96 + k * 10, 110 + k * 8))
    c.rect(60, 420, 330, ground, darker)
    c.rect(1100, 440, 1330, ground, darker)
    # The station hall with a stepped roof and tall windows.
    c.rect(360, 400, 1040, ground, dark)
    for step in range(4):
        c.rect(380 + step * 20, 380 - step * 16, 1020 - step * 20, 396 - step * 16, dark)
    for k in range(9):
        x = 400 + k * 70
        c.rect(x, 440, x + 36, 540, window)
        c.rect(x + 16, 440, x + 20, 540, dark)
        c.rect(x, 486, x + 36, 490, dark)
    c.rect(660, 470, 740, ground, (22, 18, 26))  # the doorway
    # The clock tower.
    c.rect(640, 170, 760, 400, dark)
    c.triangle_up(700, 90, 172, 70, darker)
    c.disc(700, 250, 42, (245, 232, 200))
    c.disc(700, 250, 36, (236, 218, 180))
    c.rect(698, 222, 702, 252, darker)  # minute hand
    c.rect(700, 248, 724, 252, darker)  # hour hand
    # Platform and tracks.
    c.rect(0, ground, WIDTH, HEIGHT, (24, 20, 28))
    c.rect(0, ground, WIDTH, ground + 10, (60, 48, 60))
    for y in (660, 700):
        c.rect(0, y, WIDTH, y + 5, (90, 80, 92))
    for x in range(0, WIDTH, 48):
        c.rect(x, 650, x + 14, 712, (44, 36, 46))
    return c


def sunset():
    """Orange sunset, birds, dark hills."""
    c = Canvas()
    c.vertical_gradient(0, HEIGHT, [(0, (70, 40, 80)), (0.35, (200, 80, 60)), (0.62, (250, 150, 60)),
                                    (1, (255, 190, 90))])
    c.glow(688, 500, 300, (255, 220, 150), 0.55)
    c.disc(688, 500, 95, (255, 232, 170))
    c.silhouette(hills(520, 60, (1, 2, 5), 0.3), (120, 50, 50))
    c.silhouette(hills(580, 70, (1, 3, 4), 1.7), (70, 30, 40))
    c.silhouette(hills(660, 50, (2, 3, 7), 2.9), (34, 18, 26))
    rng = random.Random(7)
    for _ in range(23):
        x, y, s = rng.uniform(300, 1100), rng.uniform(120, 360), rng.uniform(6, 12)
        for k in range(int(s)):  # one bird: a shallow V
            c.fill_row(int(y - k * 0.5), x - k - 1, x - k + 1, (40, 20, 30))
            c.fill_row(int(y - k * 0.5), x + k - 1, x + k + 1, (40, 20, 30))
    return c


def space():
    c = Canvas()
    c.vertical_gradient(0, HEIGHT, [(0, (4, 6, 16)), (0.6, (14, 18, 44)), (1, (30, 22, 60))])
    rng = random.Random(11)
    for _ in range(420):
        x, y = rng.randrange(WIDTH), rng.randrange(HEIGHT)
        v = rng.randrange(140, 256)
        size = 2 if rng.random() < 0.15 else 1
        c.rect(x, y, x + size, y + size, (v, v, min(255, v + 20)))
    c.glow(930, 330, 260, (90, 110, 220), 0.35)
    c.ring(930, 330, 250, 60, 3, (150, 160, 210))
    c.disc(930, 330, 150, (70, 90, 170))
    for k, colour in enumerate(((90, 110, 190), (60, 80, 160), (100, 120, 200))):
        y = 260 + k * 50
        for yy in range(y, y + 18):
            dy = yy + 0.5 - 330
            half = math.sqrt(max(0, 150 * 150 - dy * dy))
            c.fill_row(yy, 930 - half, 930 + half, colour)
    c.ring(930, 330, 250, 60, 3, (170, 180, 225), front_only=True)
    c.disc(300, 600, 40, (150, 140, 130))
    c.disc(290, 590, 10, (125, 118, 110))
    return c


def city():
    c = Canvas()
    sky = [(0, (8, 10, 26)), (0.7, (30, 26, 60)), (1, (70, 40, 80))]
    c.vertical_gradient(0, HEIGHT, sky)
    c.disc(1150, 140, 46, (235, 235, 220))
    for y in range(128 - 42, 128 + 43):  # the crescent: the sky itself covers part of the moon
        half = math.sqrt(max(0, 42 * 42 - (y + 0.5 - 128) ** 2))
        c.fill_row(y, round(1168 - half), round(1168 + half), blend_stops(sky, y / (HEIGHT - 1)))
    rng = random.Random(5)
    x = 0
    while x < WIDTH:
        w, h = rng.randrange(60, 150), rng.randrange(180, 520)
        shade = rng.randrange(16, 32)
        top = HEIGHT - h
        c.rect(x, top, x + w, HEIGHT, (shade, shade + 2, shade + 12))
        for wy in range(top + 16, HEIGHT - 20, 26):
            for wx in range(x + 10, x + w - 14, 20):
                if rng.random() < 0.35:
                    c.rect(wx, wy, wx + 8, wy + 12, (250, 210, 120) if rng.random() < 0.8 else (140, 200, 250))
        x += w + rng.randrange(0, 12)
    return c


def desert():
    c = Canvas()
    c.vertical_gradient(0, HEIGHT, [(0, (90, 140, 200)), (0.55, (240, 190, 130)), (1, (250, 210, 150))])
    c.glow(300, 180, 180, (255, 245, 210), 0.5)
    c.disc(300, 180, 50, (255, 248, 220))
    # Mesas on the horizon.
    for x0, x1, top in ((820, 1060, 360), (1100, 1250, 400), (80, 200, 420)):
        c.rect(x0, top, x1, 470, (170, 90, 60))
        c.rect(x0 - 16, top + 20, x0, 470, (150, 78, 52))
    c.silhouette(hills(500, 40, (1, 2), 0.8), (220, 150, 90))
    c.silhouette(hills(590, 60, (1, 3), 2.2), (200, 128, 74))
    c.silhouette(hills(690, 50, (2, 3), 0.4), (176, 108, 62))
    # A cactus.
    c.rect(1030, 520, 1052, 660, (70, 110, 60))
    c.rect(1000, 560, 1012, 600, (70, 110, 60))
    c.rect(1000, 596, 1034, 606, (70, 110, 60))
    c.rect(1068, 540, 1080, 590, (70, 110, 60))
    c.rect(1050, 584, 1080, 594, (70, 110, 60))
    return c


def forest():
    c = Canvas()
    c.vertical_gradient(0, HEIGHT, [(0, (150, 190, 210)), (0.6, (220, 225, 200)), (1, (200, 215, 180))])
    rng = random.Random(3)
    layers = ((430, (110, 140, 120), 50), (520, (70, 110, 80), 64), (620, (40, 76, 52), 80),
              (720, (22, 46, 32), 96))
    for depth, (base, colour, tree) in enumerate(layers):
        ground = hills(base, 40, (1, 2, 3), depth * 1.3)
        c.silhouette(ground, colour)
        x = rng.randrange(0, 40)
        while x < WIDTH:
            top = ground(x)
            c.triangle_up(x, top - tree, top + 8, tree * 0.32, colour)
            x += rng.randrange(int(tree * 0.4), int(tree * 0.9))
    return c


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    outputs = [
        ("src/personal/builtin_backgrounds/sunrise.png", sunrise),
        ("src/personal/builtin_backgrounds/sunset.png", sunset),
        ("resources/backgrounds/space.png", space),
        ("resources/backgrounds/city.png", city),
        ("resources/backgrounds/desert.png", desert),
        ("resources/backgrounds/forest.png", forest),
    ]
    for rel, draw in outputs:
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = draw().png()
        with open(path, "wb") as f:
            f.write(data)
        print(f"{rel}: {len(data)} bytes")


if __name__ == "__main__":
    main()

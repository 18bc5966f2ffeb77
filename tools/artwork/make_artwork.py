#!/usr/bin/env python3
"""Draws the updater's embedded artwork and writes it to assets/.

    installer.png          622x301 RGBA banner of the install window
    orvane.ico             application icon (rounded tile, blue to teal)
    orvane-updater.ico     updater icon (round disc, amber to coral)
    orvane-plugin.ico      plug-in icon (hexagon, violet to magenta)

Everything is drawn from signed distance functions with analytic anti-aliasing,
so each icon size is rendered at its own resolution rather than scaled down.
Only the standard library is used. The output is deterministic: running the
script again rewrites the same bytes (given the same zlib, whose level 9 output
has been stable for many releases). `--check` compares instead of writing.

Usage: make_artwork.py [--out DIR] [--check] [--preview DIR]
"""

import argparse
import math
import os
import struct
import sys
import zlib

# ---------------------------------------------------------------- colours


def hex_colour(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) / 255.0 for i in (0, 2, 4))


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def smoothstep(e0, e1, x):
    t = clamp01((x - e0) / (e1 - e0))
    return t * t * (3.0 - 2.0 * t)


WHITE = (1.0, 1.0, 1.0)

# ---------------------------------------------------------------- shapes
# A shape is a function (x, y) -> signed distance in its own units, negative
# inside. Shapes are built in "unit" space and mapped to pixels by `placed`.


def circle(cx, cy, r):
    def sd(x, y):
        return math.hypot(x - cx, y - cy) - r
    return sd


def rounded_box(cx, cy, hw, hh, r):
    def sd(x, y):
        qx = abs(x - cx) - hw + r
        qy = abs(y - cy) - hh + r
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - r
    return sd


def rounded_hexagon(cx, cy, r, rounding):
    # Pointy-top hexagon with circumradius r, corners rounded by `rounding`.
    k = (-0.866025404, 0.5, 0.577350269)
    inner = (r - rounding) * 0.866025404

    def sd(x, y):
        # Rotate a flat-top formulation by 90 degrees to get a pointy top.
        px, py = abs(y - cy), abs(x - cx)
        d = 2.0 * min(k[0] * px + k[1] * py, 0.0)
        px -= d * k[0]
        py -= d * k[1]
        lim = k[2] * inner
        px -= min(max(px, -lim), lim)
        py -= inner
        dist = math.hypot(px, py)
        return (dist if py > 0 else -dist) - rounding
    return sd


def convex_polygon(points):
    # Signed distance to the edge lines: exact enough for anti-aliasing and it
    # keeps corners sharp. Points go counter-clockwise in a y-down frame.
    edges = []
    n = len(points)
    for i in range(n):
        (x0, y0), (x1, y1) = points[i], points[(i + 1) % n]
        ex, ey = x1 - x0, y1 - y0
        length = math.hypot(ex, ey)
        edges.append((x0, y0, ey / length, -ex / length))

    def sd(x, y):
        return max((x - x0) * nx + (y - y0) * ny for x0, y0, nx, ny in edges)
    return sd


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def intersect(*shapes):
    return lambda x, y: max(s(x, y) for s in shapes)


def subtract(a, b):
    return lambda x, y: max(a(x, y), -b(x, y))


def inset(shape, amount):
    return lambda x, y: shape(x, y) + amount


def rotated(shape, degrees, cx=0.0, cy=0.0):
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))

    def sd(x, y):
        dx, dy = x - cx, y - cy
        return shape(cx + c * dx + s * dy, cy - s * dx + c * dy)
    return sd


def placed(shape, ox, oy, scale):
    # Unit-space shape drawn with its origin at pixel (ox, oy), `scale` pixels
    # per unit; distances come back in pixels.
    return lambda x, y: shape((x - ox) / scale, (y - oy) / scale) * scale


# ---------------------------------------------------------------- paints
# A paint is a function (x, y) -> (r, g, b) in pixel space.


def solid(colour):
    return lambda x, y: colour


def linear(x0, y0, x1, y1, stops):
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy

    def paint(x, y):
        t = clamp01(((x - x0) * dx + (y - y0) * dy) / length2)
        for (ta, ca), (tb, cb) in zip(stops, stops[1:]):
            if t <= tb:
                return mix(ca, cb, smoothstep(0.0, 1.0, (t - ta) / (tb - ta)) if tb > ta else 1.0)
        return stops[-1][1]
    return paint


def radial(cx, cy, r, inner, outer):
    def paint(x, y):
        return mix(inner, outer, clamp01(math.hypot(x - cx, y - cy) / r))
    return paint


# ---------------------------------------------------------------- canvas


class Canvas:
    """Premultiplied RGBA floats, composited with 'source over'."""

    def __init__(self, width, height):
        self.width, self.height = width, height
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]

    def fill(self, shape, paint, opacity=1.0, box=None, feather=0.0):
        """Covers `shape` with `paint`. `opacity` is a number or a function of
        the position; `feather` (pixels) softens the edge, for glows and
        shadows; `box` (x0, y0, x1, y1) bounds the work."""
        x0, y0, x1, y1 = box or (0, 0, self.width, self.height)
        x0, y0 = max(0, int(x0)), max(0, int(y0))
        x1, y1 = min(self.width, int(math.ceil(x1))), min(self.height, int(math.ceil(y1)))
        for y in range(y0, y1):
            row = y * self.width
            cy = y + 0.5
            for x in range(x0, x1):
                cx = x + 0.5
                d = shape(cx, cy)
                if feather > 0.0:
                    cover = 1.0 - smoothstep(-feather, feather, d)
                else:
                    cover = clamp01(0.5 - d)
                if cover <= 0.0:
                    continue
                a = cover * (opacity(cx, cy) if callable(opacity) else opacity)
                if a <= 0.0:
                    continue
                r, g, b = paint(cx, cy)
                p = self.px[row + x]
                keep = 1.0 - a
                p[0] = r * a + p[0] * keep
                p[1] = g * a + p[1] * keep
                p[2] = b * a + p[2] * keep
                p[3] = a + p[3] * keep

    def rgba_rows(self):
        """Rows of straight-alpha 8-bit RGBA."""
        rows = []
        for y in range(self.height):
            row = bytearray()
            for p in self.px[y * self.width:(y + 1) * self.width]:
                a = p[3]
                if a <= 0.0:
                    row += b"\0\0\0\0"
                    continue
                row += bytes(int(round(clamp01(c / a) * 255.0)) for c in p[:3])
                row.append(int(round(clamp01(a) * 255.0)))
            rows.append(bytes(row))
        return rows


# ---------------------------------------------------------------- PNG


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_rows(rows, bpp=4):
    """Adaptive filtering: per row, the filter whose output has the smallest sum
    of absolute signed bytes (the usual heuristic)."""
    out = bytearray()
    prior = bytes(len(rows[0]))
    for row in rows:
        n = len(row)
        left = bytes(bpp) + row[:-bpp]
        upleft = bytes(bpp) + prior[:-bpp]
        candidates = [
            row,
            bytes((row[i] - left[i]) & 0xFF for i in range(n)),
            bytes((row[i] - prior[i]) & 0xFF for i in range(n)),
            bytes((row[i] - ((left[i] + prior[i]) >> 1)) & 0xFF for i in range(n)),
            bytes((row[i] - paeth(left[i], prior[i], upleft[i])) & 0xFF for i in range(n)),
        ]

        def cost(data):
            return sum(v if v < 128 else 256 - v for v in data)
        best = min(range(5), key=lambda f: cost(candidates[f]))
        out.append(best)
        out += candidates[best]
        prior = row
    return bytes(out)


def encode_png(width, height, rows):
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    idat = zlib.compress(filter_rows(rows), 9)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", idat)
            + png_chunk(b"IEND", b""))


# ---------------------------------------------------------------- ICO

ICON_SIZES = (16, 32, 48, 64, 128, 256)


def encode_dib(size, rows):
    """32-bit BMP icon image: header with doubled height, bottom-up BGRA, then
    the 1-bit AND mask (set where fully transparent), rows padded to 32 bits."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    mask = bytearray()
    mask_stride = ((size + 31) // 32) * 4
    for row in reversed(rows):
        for x in range(size):
            r, g, b, a = row[4 * x:4 * x + 4]
            colour += bytes((b, g, r, a))
        bits = bytearray(mask_stride)
        for x in range(size):
            if row[4 * x + 3] == 0:
                bits[x >> 3] |= 0x80 >> (x & 7)
        mask += bits
    header = header[:20] + struct.pack("<I", len(colour) + len(mask)) + header[24:]
    return header + bytes(colour) + bytes(mask)


def encode_ico(images):
    """`images` maps size -> image bytes, in ICON_SIZES order."""
    count = len(images)
    out = bytearray(struct.pack("<HHH", 0, 1, count))
    offset = 6 + 16 * count
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    return bytes(out)


# ---------------------------------------------------------------- the emblem
# The emblem is a three-bladed vane turning about a small hub, in unit space:
# centred on the origin and fitting inside the unit circle.


def vane(blade_width=0.36, hub=0.16):
    blades = []
    for k in range(3):
        # A blade is a lune: a disc minus a slightly rotated copy of itself,
        # which leaves a curved sickle sweeping clockwise.
        outer = circle(0.0, -0.42, 0.50)
        cut = rotated(circle(0.0, -0.42 - blade_width * 0.55, 0.50), -38.0)
        blade = intersect(subtract(outer, cut), circle(0.0, 0.0, 0.96))
        blades.append(rotated(blade, 120.0 * k))
    return union(*blades, circle(0.0, 0.0, hub))


def hub_ring(hub=0.16):
    return circle(0.0, 0.0, hub * 0.48)


# ---------------------------------------------------------------- icons

ICON_STYLES = {
    "orvane.ico": {
        "plate": lambda: rounded_box(0.0, 0.0, 0.92, 0.92, 0.36),
        "colours": ("#3346C8", "#1B9FB0", "#2EE0C0"),
        "emblem_scale": 0.66,
        "spin": 0.0,
    },
    "orvane-updater.ico": {
        "plate": lambda: circle(0.0, 0.0, 0.96),
        "colours": ("#FFB648", "#F2574E", "#FFE3A0"),
        "emblem_scale": 0.62,
        "spin": 60.0,
    },
    "orvane-plugin.ico": {
        "plate": lambda: rounded_hexagon(0.0, 0.0, 1.0, 0.16),
        "colours": ("#8A4FE0", "#D0458F", "#F7B6E4"),
        "emblem_scale": 0.58,
        "spin": 30.0,
    },
}


def draw_icon(style, size):
    c = Canvas(size, size)
    half = size / 2.0
    # A pixel of margin keeps the small sizes from touching the edge; the
    # large ones leave room for a soft shadow.
    margin = 0.5 if size <= 32 else size * 0.035
    scale = half - margin
    top, bottom, accent = (hex_colour(v) for v in style["colours"])
    plate = placed(style["plate"](), half, half, scale)
    if size >= 48:
        c.fill(lambda x, y: plate(x, y - size * 0.012), solid((0.05, 0.06, 0.15)),
               opacity=0.35, feather=size * 0.02)
    c.fill(plate, linear(0, 0, size, size, [(0.0, top), (1.0, bottom)]))
    if size >= 32:
        # Soft light from the upper left.
        glow = placed(circle(-0.55, -0.75, 1.05), half, half, scale)
        c.fill(intersect(plate, glow), solid(WHITE), opacity=0.12, feather=size * 0.08)
    # Fuller, larger blades at the small sizes so the vane still reads as one.
    blade, grow = {16: (0.55, 1.36), 32: (0.46, 1.12), 48: (0.40, 1.04)}.get(size, (0.36, 1.0))
    emblem_scale = scale * style["emblem_scale"] * grow
    emblem = placed(rotated(vane(blade_width=blade), style["spin"]), half, half, emblem_scale)
    if size >= 48:
        c.fill(lambda x, y: emblem(x, y - size * 0.015), solid(mix(bottom, (0, 0, 0), 0.55)),
               opacity=0.30, feather=size * 0.015)
    c.fill(emblem, linear(0, 0, 0, size, [(0.0, WHITE), (1.0, mix(WHITE, accent, 0.45))]))
    if size >= 32:
        c.fill(placed(hub_ring(), half, half, emblem_scale), solid(mix(top, bottom, 0.5)))
    return c


def make_icon(name):
    images = []
    for size in ICON_SIZES:
        canvas = draw_icon(ICON_STYLES[name], size)
        rows = canvas.rgba_rows()
        data = encode_png(size, size, rows) if size >= 256 else encode_dib(size, rows)
        images.append((size, data))
    return encode_ico(images)


# ---------------------------------------------------------------- banner

BANNER_W, BANNER_H = 622, 301


def draw_banner():
    w, h = BANNER_W, BANNER_H
    c = Canvas(w, h)
    navy, indigo, teal, mint = (hex_colour(v) for v in ("#0C1533", "#26307A", "#1B8E9E", "#5FE3C4"))
    c.fill(lambda x, y: -1e9,
           linear(0, h, w, 0, [(0.0, navy), (0.55, indigo), (1.0, teal)]))

    # Wide translucent bands flowing across, like air moving past the vane.
    def wave(offset, amplitude, period, phase, thickness):
        def sd(x, y):
            centre = offset + amplitude * math.sin(x / period + phase)
            return abs(y - centre) - thickness
        return sd
    c.fill(wave(h * 0.70, 26, 95.0, 0.6, 34), solid(mint), opacity=0.07, feather=18)
    c.fill(wave(h * 0.80, 18, 70.0, 2.1, 18), solid(WHITE), opacity=0.05, feather=10)
    c.fill(wave(h * 0.30, 22, 120.0, 3.4, 26), solid(teal), opacity=0.10, feather=16)

    # Soft orbs in the background.
    for cx, cy, r, colour, alpha in ((500, 60, 110, teal, 0.18), (585, 250, 70, mint, 0.10),
                                     (380, 280, 90, indigo, 0.35), (70, 30, 60, mint, 0.06)):
        c.fill(circle(cx, cy, r), solid(colour), opacity=alpha, feather=r * 0.35,
               box=(cx - 1.4 * r, cy - 1.4 * r, cx + 1.4 * r, cy + 1.4 * r))

    # Thin orbit rings around the emblem.
    ex, ey, er = 200.0, h / 2.0, 96.0
    for radius, alpha in ((1.45, 0.16), (1.9, 0.10), (2.45, 0.06)):
        ring = lambda x, y, r=radius * er: abs(math.hypot(x - ex, y - ey) - r) - 0.9
        reach = radius * er + 3
        c.fill(ring, solid(WHITE), opacity=alpha, box=(ex - reach, ey - reach, ex + reach, ey + reach))
    # Small satellites on the rings.
    for angle, radius, size in ((-32.0, 1.45, 5.0), (148.0, 1.9, 3.5), (22.0, 2.45, 4.0)):
        sx = ex + math.cos(math.radians(angle)) * radius * er
        sy = ey + math.sin(math.radians(angle)) * radius * er
        c.fill(circle(sx, sy, size * 2.4), solid(mint), opacity=0.25, feather=size * 1.5,
               box=(sx - 4 * size, sy - 4 * size, sx + 4 * size, sy + 4 * size))
        c.fill(circle(sx, sy, size), solid(mix(WHITE, mint, 0.3)),
               box=(sx - 2 * size, sy - 2 * size, sx + 2 * size, sy + 2 * size))

    box = (ex - 1.5 * er, ey - 1.5 * er, ex + 1.5 * er, ey + 1.5 * er)
    # The app's tile, large, with its shadow and the vane.
    tile = placed(rounded_box(0.0, 0.0, 0.92, 0.92, 0.36), ex, ey, er)
    c.fill(lambda x, y: tile(x, y - 7), solid((0.02, 0.03, 0.10)), opacity=0.45, feather=14, box=box)
    top, bottom, accent = (hex_colour(v) for v in ICON_STYLES["orvane.ico"]["colours"])
    c.fill(tile, linear(ex - er, ey - er, ex + er, ey + er, [(0.0, top), (1.0, bottom)]), box=box)
    c.fill(intersect(tile, placed(circle(-0.55, -0.75, 1.05), ex, ey, er)), solid(WHITE),
           opacity=0.12, feather=8, box=box)
    escale = er * 0.66
    emblem = placed(vane(), ex, ey, escale)
    c.fill(lambda x, y: emblem(x, y - 3), solid(mix(bottom, (0, 0, 0), 0.55)), opacity=0.30,
           feather=3, box=box)
    c.fill(emblem, linear(0, ey - er, 0, ey + er, [(0.0, WHITE), (1.0, mix(WHITE, accent, 0.45))]),
           box=box)
    c.fill(placed(hub_ring(), ex, ey, escale), solid(mix(top, bottom, 0.5)), box=box)

    # Streamlines leaving the vane and fanning out to the right.
    def streamline(i):
        lane = i - 2.5

        def centre(x):
            u = x - ex
            return ey + lane * (16.0 + u * 0.16) + 9.0 * math.sin(u / 62.0 + i * 0.9)

        def slope(x):
            u = x - ex
            return lane * 0.16 + 9.0 / 62.0 * math.cos(u / 62.0 + i * 0.9)

        def sd(x, y):
            return abs(y - centre(x)) / math.sqrt(1.0 + slope(x) ** 2) - (1.6 if i % 2 else 1.1)
        return sd, centre

    def fade(x, y):
        return smoothstep(ex + er * 1.05, ex + er * 2.0, x) * (1.0 - 0.6 * smoothstep(440, w, x))
    for i in range(6):
        sd, centre = streamline(i)
        colour = WHITE if i % 2 else mint
        c.fill(sd, solid(colour), opacity=lambda x, y, k=0.55 - 0.05 * abs(i - 2.5): fade(x, y) * k,
               box=(ex + er, 0, w, h))
        # A bright bead travelling on every other line.
        if i % 2:
            bx = 430.0 + 45.0 * i
            by = centre(bx)
            c.fill(circle(bx, by, 9.0), solid(mint), opacity=0.25, feather=5.0,
                   box=(bx - 20, by - 20, bx + 20, by + 20))
            c.fill(circle(bx, by, 3.2), solid(mix(WHITE, mint, 0.25)),
                   box=(bx - 8, by - 8, bx + 8, by + 8))
    return c


# ---------------------------------------------------------------- main


def build_all():
    banner = draw_banner()
    files = {"installer.png": encode_png(BANNER_W, BANNER_H, banner.rgba_rows())}
    for name in ICON_STYLES:
        files[name] = make_icon(name)
    return files


def write_previews(directory):
    """Each icon size scaled up with nearest neighbour, side by side, for review."""
    os.makedirs(directory, exist_ok=True)
    for name, style in ICON_STYLES.items():
        cell = 256
        width = cell * len(ICON_SIZES)
        rows = [bytearray(b"\xe8\xe8\xee\xff" * width) for _ in range(cell)]
        for i, size in enumerate(ICON_SIZES):
            src = draw_icon(style, size).rgba_rows()
            zoom = cell // size
            for y in range(size * zoom):
                s = src[y // zoom]
                for x in range(size * zoom):
                    r, g, b, a = s[4 * (x // zoom):4 * (x // zoom) + 4]
                    base = rows[y][4 * (i * cell + x):4 * (i * cell + x) + 3]
                    t = a / 255.0
                    rows[y][4 * (i * cell + x):4 * (i * cell + x) + 3] = bytes(
                        int(round(bv + (v - bv) * t)) for v, bv in zip((r, g, b), base))
        path = os.path.join(directory, name.replace(".ico", "-preview.png"))
        with open(path, "wb") as f:
            f.write(encode_png(width, cell, [bytes(r) for r in rows]))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(here, "..", "..", "assets"))
    parser.add_argument("--check", action="store_true",
                        help="compare with the files in --out instead of writing them")
    parser.add_argument("--preview", metavar="DIR", help="also write enlarged icon previews")
    args = parser.parse_args()

    files = build_all()
    stale = []
    for name, data in files.items():
        path = os.path.join(args.out, name)
        if args.check:
            try:
                with open(path, "rb") as f:
                    same = f.read() == data
            except OSError:
                same = False
            if not same:
                stale.append(name)
            continue
        os.makedirs(args.out, exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    if args.preview:
        write_previews(args.preview)
    if stale:
        print("out of date: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

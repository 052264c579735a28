#!/usr/bin/env python3
"""Draws the Quillmoth icon, a moth before a pale moon, and writes it as a Windows .ico file.

usage: make_icon.py OUTPUT.ico [--preview PREVIEW.png]

Standard library only. Every size is drawn from the same shapes (not scaled down from the
largest), with 4x4 samples per pixel for smooth edges and with strokes kept at least about a
pixel wide so that the small sizes stay legible. The 256 px image is stored as PNG, the smaller
ones as 32-bit bitmaps with an AND mask, which every version of the icon loader reads.
The output is deterministic: the same script gives the same bytes.
"""
import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
SAMPLES = 4  # per pixel and axis


def hex_colour(text, alpha=1.0):
    return (int(text[1:3], 16) / 255, int(text[3:5], 16) / 255, int(text[5:7], 16) / 255, alpha)


def mix(a, b, t):
    t = min(max(t, 0.0), 1.0)
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def over(dst, src):
    """Source-over compositing of straight-alpha colours."""
    sa = src[3]
    if sa <= 0:
        return dst
    da = dst[3] * (1 - sa)
    a = sa + da
    if a <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    return tuple((src[i] * sa + dst[i] * da) / a for i in range(3)) + (a,)


# Palette.
NIGHT_TOP = hex_colour("#3b2f6e")
NIGHT_BOTTOM = hex_colour("#171230")
MOON = hex_colour("#f6edcf")
MOON_EDGE = hex_colour("#d9cfae")
WING_INNER = hex_colour("#f4c25a")
WING_OUTER = hex_colour("#c4622d")
HIND_INNER = hex_colour("#e9a04a")
HIND_OUTER = hex_colour("#9c4423")
OUTLINE = hex_colour("#3a1a12")
EYE_RING = hex_colour("#3a1a12")
EYE_IRIS = hex_colour("#4f8fb8")
EYE_DOT = hex_colour("#fff6dc")
BODY = hex_colour("#5b3420")
BODY_LIGHT = hex_colour("#8a5532")


class Ellipse:
    """An ellipse centred at (cx, cy) with radii (rx, ry), turned by `angle` degrees."""

    def __init__(self, cx, cy, rx, ry, angle=0.0):
        self.cx, self.cy, self.rx, self.ry = cx, cy, rx, ry
        self.cos, self.sin = math.cos(math.radians(angle)), math.sin(math.radians(angle))

    def local(self, x, y):
        dx, dy = x - self.cx, y - self.cy
        return (dx * self.cos + dy * self.sin) / self.rx, (-dx * self.sin + dy * self.cos) / self.ry

    def distance(self, x, y):
        """Approximate signed distance: negative inside."""
        u, v = self.local(x, y)
        return (math.hypot(u, v) - 1) * min(self.rx, self.ry)


def rounded_square_distance(x, y, half, radius):
    qx, qy = abs(x - 0.5) - half + radius, abs(y - 0.5) - half + radius
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return outside + min(max(qx, qy), 0) - radius


def bezier(p0, p1, p2, steps=24):
    return [tuple((1 - t) ** 2 * a + 2 * (1 - t) * t * b + t * t * c for a, b, c in zip(p0, p1, p2))
            for t in (i / steps for i in range(steps + 1))]


def segment_distance(x, y, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def polyline_distance(x, y, points):
    return min(segment_distance(x, y, points[i], points[i + 1]) for i in range(len(points) - 1))


class Moth:
    """The picture, in unit coordinates (0..1, y down), for one pixel size."""

    def __init__(self, size):
        self.pixel = 1.0 / size
        self.small = size <= 32
        # At 16 and 24 px the moon would only blur the wings' edge: the moth stands on the night
        # alone, a little larger.
        self.tiny = size <= 24
        self.scale = 1.12 if self.tiny else 1.0
        # Strokes never thinner than about a pixel (half a pixel for the outline of tiny sizes,
        # where a whole one would eat the wings).
        self.outline = max(0.014, (0.55 if self.tiny else 0.9) * self.pixel)
        self.antenna_width = max(0.010, 0.8 * self.pixel)
        # Moth wings: long swept forewings, small rounded hindwings.
        self.fore = [Ellipse(0.5 + s * 0.215, 0.40, 0.235, 0.118, s * -24) for s in (-1, 1)]
        self.hind = [Ellipse(0.5 + s * 0.135, 0.605, 0.13, 0.1, s * 38) for s in (-1, 1)]
        self.body = Ellipse(0.5, 0.53, 0.05, 0.185)
        self.head = Ellipse(0.5, 0.335, 0.048, 0.044)
        self.eyes = [(0.5 + s * 0.265, 0.385) for s in (-1, 1)]
        self.antennae = [bezier((0.5 + s * 0.015, 0.31), (0.5 + s * 0.05, 0.17), (0.5 + s * 0.17, 0.14))
                         for s in (-1, 1)]
        # Feathered antennae, as a moth has: short barbs along the outer part of each antenna.
        self.barbs = []
        if size >= 64:
            for line in self.antennae:
                for i in range(8, len(line) - 1, 2):
                    (ax, ay), (bx, by) = line[i], line[i + 1]
                    length = 0.035 * (1 - (i / len(line)) ** 2) + 0.008
                    tx, ty = bx - ax, by - ay
                    norm = math.hypot(tx, ty)
                    nx, ny = -ty / norm, tx / norm
                    for side in (-1, 1):
                        end = (ax + (side * nx + 0.6 * tx / norm) * length, ay + (side * ny + 0.6 * ty / norm) * length)
                        self.barbs.append(((ax, ay), end))
        # The background never gets its own pixel lost to the edge at small sizes.
        self.half = 0.47 if size >= 48 else 0.5
        self.corner = 0.2

    def colour(self, x, y):
        c = (0.0, 0.0, 0.0, 0.0)
        # Night sky: a rounded square with a vertical gradient.
        if rounded_square_distance(x, y, self.half, self.corner) <= 0:
            c = mix(NIGHT_TOP, NIGHT_BOTTOM, y)
        else:
            return c
        # The moon behind the moth, with a soft halo.
        moon_d = math.hypot(x - 0.5, y - 0.44) - 0.30
        if self.tiny:
            pass
        elif moon_d <= 0:
            c = over(c, mix(MOON, MOON_EDGE, (moon_d + 0.30) / 0.30))
        elif moon_d < 0.06:
            c = over(c, MOON[:3] + (0.22 * (1 - moon_d / 0.06),))

        # The moth itself, enlarged about the centre at the tiny sizes.
        x, y = 0.5 + (x - 0.5) / self.scale, 0.5 + (y - 0.5) / self.scale

        # Antennae, under the head.
        if y < 0.36 and abs(x - 0.5) < 0.24:
            for line in self.antennae:
                if polyline_distance(x, y, line) <= self.antenna_width / 2:
                    c = over(c, OUTLINE)
            for a, b in self.barbs:
                if segment_distance(x, y, a, b) <= self.antenna_width * 0.3:
                    c = over(c, OUTLINE[:3] + (0.8,))

        for wing in self.hind:
            c = self.wing(c, wing, x, y, HIND_INNER, HIND_OUTER)
        for wing in self.fore:
            c = self.wing(c, wing, x, y, WING_INNER, WING_OUTER)
            # A vein line along the wing's long axis (too fine for the small sizes).
            if not self.small:
                u, v = wing.local(x, y)
                if wing.distance(x, y) < -self.outline and abs(v) * wing.ry < 0.006 and abs(u) < 0.8:
                    c = over(c, OUTLINE[:3] + (0.45,))

        # Eye spots on the forewings.
        for ex, ey in self.eyes:
            d = math.hypot(x - ex, y - ey)
            if d <= 0.062:
                c = over(c, EYE_RING)
            if d <= 0.046:
                c = over(c, EYE_IRIS)
            if d <= 0.018 and not self.small:
                c = over(c, EYE_DOT)

        # Body and head, shaded from the left.
        for part in (self.body, self.head):
            d = part.distance(x, y)
            if d <= 0:
                c = over(c, OUTLINE)
                if d <= -self.outline * 0.6:
                    u, _ = part.local(x, y)
                    c = over(c, mix(BODY_LIGHT, BODY, (u + 1) / 2))
        return c

    def wing(self, c, wing, x, y, inner, outer):
        d = wing.distance(x, y)
        if d > 0:
            return c
        if d > -self.outline:
            return over(c, OUTLINE)
        # Lighter near the body, darker to the tips.
        return over(c, mix(inner, outer, abs(x - 0.5) / 0.42 + max(y - 0.55, 0) * 0.8))


def render(size):
    """Rows of (r, g, b, a) bytes, straight alpha."""
    moth = Moth(size)
    rows = []
    offsets = [(i + 0.5) / SAMPLES for i in range(SAMPLES)]
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for oy in offsets:
                for ox in offsets:
                    cr, cg, cb, ca = moth.colour((px + ox) / size, (py + oy) / size)
                    r += cr * ca
                    g += cg * ca
                    b += cb * ca
                    a += ca
            n = SAMPLES * SAMPLES
            if a > 0:
                row += bytes((round(r / a * 255), round(g / a * 255), round(b / a * 255), round(a / n * 255)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(rows, width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def bitmap(rows, size):
    """BITMAPINFOHEADER, bottom-up BGRA pixels, then the 1-bit AND mask (set = transparent)."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    mask = bytearray()
    mask_stride = ((size + 31) // 32) * 4
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            r, g, b, a = row[4 * x:4 * x + 4]
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    """images: list of (size, data)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    blobs = []
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs.append(data)
    return out + b"".join(blobs)


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--preview"):
        sys.exit(__doc__.strip().splitlines()[2])
    images = []
    previews = {}
    for size in SIZES:
        rows = render(size)
        previews[size] = rows
        images.append((size, png(rows, size, size) if size >= 256 else bitmap(rows, size)))
    with open(argv[1], "wb") as f:
        f.write(ico(images))
    if len(argv) == 4:
        # Every size side by side, each also enlarged to 128 px with square pixels.
        width = sum(SIZES) + 8 * len(SIZES) + 128 * (len(SIZES) - 1) + 8 * len(SIZES)
        height = 256
        canvas = [bytearray(b"\xff\xff\xff\xff" * width) for _ in range(height)]
        x = 0
        for size in SIZES:
            for y, row in enumerate(previews[size]):
                canvas[y][4 * x:4 * (x + size)] = row
            x += size + 8
        for size in SIZES[:-1]:
            scale = 128 // size
            for y in range(size * scale):
                src = previews[size][y // scale]
                for xx in range(size * scale):
                    p = (xx // scale) * 4
                    canvas[y][4 * (x + xx):4 * (x + xx + 1)] = src[p:p + 4]
            x += size * scale + 8
        with open(argv[3], "wb") as f:
            f.write(png([bytes(row) for row in canvas], width, height))


if __name__ == "__main__":
    main(sys.argv)

#!/usr/bin/env python3
"""Draws the program's icon, a checked list (a sheet with lines and a green tick), and
writes it as a Windows .ico with images of 16, 24, 32, 48 and 256 pixels in 32-bit colour:
the sizes Explorer and the taskbar pick from at 100 to 200 % scaling. The 256 px image is
a PNG, as Windows stores that size (a bitmap of it would be 260 KiB).

    python3 dist/make_icon.py dist/sumlark.ico

The same output every time (no time stamps, no random numbers), so the committed
sumlark.ico can be checked against a fresh run.
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)
# The drawing lives on a 32x32 grid; smaller images sample it at a coarser step.
SHEET = (5.0, 2.0, 27.0, 30.0)          # left, top, right, bottom
LINES = [(9.0, y, 23.0) for y in (8.0, 12.5, 17.0)]
TICK = [(10.0, 20.5), (14.5, 25.5), (25.5, 11.5)]

PAPER = (250, 250, 245)
EDGE = (70, 80, 95)
INK = (150, 160, 175)
GREEN = (20, 150, 60)


def seg_distance(px, py, a, b):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    cx, cy = ax + t * dx, ay + t * dy
    return ((px - cx) ** 2 + (py - cy) ** 2) ** 0.5


def sample(x, y):
    """The colour and opacity at one point of the 32x32 grid."""
    for a, b in zip(TICK, TICK[1:]):
        if seg_distance(x, y, a, b) <= 2.2:
            return GREEN, 255
    left, top, right, bottom = SHEET
    if left <= x <= right and top <= y <= bottom:
        if x < left + 1.2 or x > right - 1.2 or y < top + 1.2 or y > bottom - 1.2:
            return EDGE, 255
        for lx0, ly, lx1 in LINES:
            if lx0 <= x <= lx1 and abs(y - ly) <= 0.9:
                return INK, 255
        return PAPER, 255
    return (0, 0, 0), 0


def render(size):
    """Rows top to bottom of (r, g, b, a), each pixel averaged over 4x4 samples."""
    step = 32.0 / size
    rows = []
    for j in range(size):
        row = []
        for i in range(size):
            acc = [0, 0, 0, 0]
            for sj in range(4):
                for si in range(4):
                    (r, g, b), a = sample((i + (si + 0.5) / 4) * step, (j + (sj + 0.5) / 4) * step)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] // 16
            if acc[3]:
                row.append(tuple(c // acc[3] for c in acc[:3]) + (alpha,))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def bitmap(size):
    """One icon image: BITMAPINFOHEADER (double height: colour and mask), BGRA rows bottom
    up, then the AND mask, one bit per pixel, rows padded to 32 bits."""
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    stride = ((size + 31) // 32) * 4
    mask = b""
    for row in reversed(rows):
        bits = bytearray(stride)
        for i, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[i // 8] |= 0x80 >> (i % 8)
        mask += bytes(bits)
    return header + colour + mask


def png(size):
    """One icon image as a PNG: 8-bit RGBA, each row unfiltered."""
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in render(size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icon():
    images = [png(s) if s >= 256 else bitmap(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        # The directory's width and height are one byte each; 0 stands for 256.
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.ico")
    with open(sys.argv[1], "wb") as f:
        f.write(icon())

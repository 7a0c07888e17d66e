#!/usr/bin/env python3
"""Writes a 256x256 PNG album cover: a warm gradient with a vinyl record in it."""
import math
import struct
import sys
import zlib

W = H = 256
rows = []
for y in range(H):
    row = bytearray([0])
    for x in range(W):
        r, g, b = 40 + x * 150 // W, 20 + y * 60 // H, 120 - y * 80 // H
        d = math.hypot(x - 128, y - 128)
        if d < 96:
            shade = 18 + int(10 * (1 + math.sin(d * 1.3)))
            r = g = b = shade
            if d < 30:
                r, g, b = 230, 90 + int(d * 3), 60
            if d < 5:
                r = g = b = 240
        row += bytes((r, g, b))
    rows.append(bytes(row))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
with open(sys.argv[1], "wb") as f:
    f.write(png)

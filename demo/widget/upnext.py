"""Up Next snapshots as the player writes them, with artwork drawn here (standard library only)."""

import datetime
import math
import random
import struct
import zlib


def png(width, height, pixel):
    """PNG bytes of an RGB picture; pixel(x, y) gives (r, g, b) in 0..255."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")


def _mix(a, b, t):
    t = min(1.0, max(0.0, t))
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


def artwork(seed, side=120):
    """A small abstract cover: a two-colour gradient with a soft disc and rings, varied by seed."""
    rnd = random.Random(seed)
    c1 = tuple(rnd.randrange(40, 230) for _ in range(3))
    c2 = tuple(rnd.randrange(20, 200) for _ in range(3))
    disc = tuple(rnd.randrange(150, 256) for _ in range(3))
    cx, cy = rnd.uniform(0.3, 0.7) * side, rnd.uniform(0.3, 0.7) * side
    radius = rnd.uniform(0.18, 0.32) * side
    rings = rnd.randrange(2, 6)

    def pixel(x, y):
        base = _mix(c1, c2, (x + y) / (2 * side))
        d = math.hypot(x - cx, y - cy)
        if d < radius:
            return _mix(disc, base, d / radius * 0.6)
        if int((d - radius) / (side / (rings * 3))) % 2 == 0 and d < radius * 2.2:
            return _mix(base, (255, 255, 255), 0.18)
        return base

    return png(side, side, pixel)


def noise_artwork(seed, size):
    """Artwork of about `size` bytes: noise does not compress, so the byte count is predictable."""
    rnd = random.Random(seed)
    side = max(1, int(math.sqrt(size / 3)))
    data = bytes(rnd.getrandbits(8) for _ in range(side * side * 3))
    return png(side, side, lambda x, y: data[(y * side + x) * 3:(y * side + x) * 3 + 3])


def demo_songs():
    """A dozen songs: artwork of our own, both cloud sources, one without artwork, one with damaged
    bytes, one with a long title, and the extra keys the player keeps in each entry."""
    added = datetime.datetime(2026, 12, 1, 18, 30, 0)
    table = [
        ("Signal Fires (Extended Night Drive Version, Remastered)", 1, "art"),
        ("Paper Lanterns", 6, "art"),
        ("Low Tide", 5, None),
        ("Quiet Engines", 1, "damaged"),
        ("Glass Orchard", 2, None),
        ("Northbound", 6.0, None),
        ("Salt & Cedar", "6", "art"),
        ("Hollow Bells", 3, "art"),
        ("Copper Sky", 5, "art"),
        ("Undertow", 1, "art"),
        ("Morning Static", 4, "art"),
        ("Last Light", 1, "art"),
    ]
    songs = []
    for i, (title, source, art) in enumerate(table):
        song = {
            "SharedSongTitle": title,
            "SharedMusicSource": source,
            "SharedSongID": 1000 + i,
            "SharedArtist": "The Vexo Sessions",
            "SharedDuration": 181.5 + i * 7,
            "SharedAddedAt": added + datetime.timedelta(minutes=i),
        }
        if art == "art":
            song["SharedartworkData"] = artwork(i)
        elif art == "damaged":
            song["SharedartworkData"] = artwork(i)[:200]  # cut short: not a readable picture
        songs.append(song)
    return songs


def many_songs(count, artwork_size):
    """`count` entries, each with its own artwork of about `artwork_size` bytes."""
    return [
        {"SharedSongTitle": "Song %d" % i, "SharedMusicSource": 1, "SharedSongID": i,
         "SharedartworkData": noise_artwork(i, artwork_size)}
        for i in range(count)
    ]

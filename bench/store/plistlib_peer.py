#!/usr/bin/env python3
"""The peer: Python's plistlib loading the same Up Next list from a binary property list.

Prints one JSON object: {"10": seconds, "100": seconds, "1000": seconds}, the best of several runs.
"""
import json
import plistlib
import timeit

ARTWORK = 20 * 1024


def up_next_list(count):
    # Each entry's artwork starts with its own index, so no two are equal: plistlib writes equal
    # values once and then decodes them once, which would spare it most of the work.
    pattern = bytes((b * 31) % 256 for b in range(ARTWORK))
    return [{"SharedSongTitle": f"Song number {i}", "SharedMusicSource": i % 7,
             "SharedartworkData": i.to_bytes(4, "big") + pattern[4:]} for i in range(count)]


results = {}
for count in (10, 100, 1000):
    data = plistlib.dumps(up_next_list(count), fmt=plistlib.FMT_BINARY)
    number = max(1, 200 // count)
    results[str(count)] = min(timeit.repeat(lambda: plistlib.loads(data), number=number, repeat=5)) / number
print(json.dumps(results))

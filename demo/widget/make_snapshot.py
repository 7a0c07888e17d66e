#!/usr/bin/env python3
"""Writes the demo's Up Next list as an XML property list, and its artwork as PNG files.

usage: make_snapshot.py LIST_FILE ARTWORK_FOLDER"""

import os
import plistlib
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upnext  # noqa: E402


def write_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)


def main(argv):
    if len(argv) == 2 and argv[1] == "--help":
        print(__doc__)
        return 0
    if len(argv) != 3:
        print("make_snapshot.py: usage: make_snapshot.py LIST_FILE ARTWORK_FOLDER", file=sys.stderr)
        return 2
    songs = upnext.demo_songs()
    os.makedirs(argv[2], exist_ok=True)
    for i, song in enumerate(songs):
        if "SharedartworkData" in song:
            write_atomically(os.path.join(argv[2], "song-%02d.png" % i), song["SharedartworkData"])
    write_atomically(argv[1], plistlib.dumps(songs, fmt=plistlib.FMT_XML))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

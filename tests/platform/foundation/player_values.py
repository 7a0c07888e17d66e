#!/usr/bin/env python3
"""Values at the edges of what a binary property list holds, written by the player with Python's
standard library alone, tapped by VexoWidget and read by vexo-defaults: each must come back bit for
bit. usage: player_values.py --defaults PATH --widget PATH --group APP_GROUP

plistlib cannot write a UTF-16 string with an unpaired surrogate, nor read one back, so the player's
bytes are patched for those and a small reader below compares what was stored, unit for unit and
date bit for date bit.
"""

import argparse
import datetime
import json
import os
import plistlib
import sqlite3
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from player_store import same, suite_path  # noqa: E402
from checks import check, failures  # noqa: E402


class Date:
    """A stored date as its raw double of seconds since 2001, compared bit for bit."""

    def __init__(self, bits):
        self.bits = bits

    def __eq__(self, other):
        return isinstance(other, Date) and self.bits == other.bits

    def __repr__(self):
        return "Date(%r)" % struct.unpack(">d", self.bits)[0]


def decode(blob):
    """A binary property list as Python values; strings keep unpaired surrogates, dates their bits."""
    if blob is None:
        return None
    offset_size, ref_size, count, top, table = struct.unpack(">6xBBQQQ", blob[-32:])
    offsets = [int.from_bytes(blob[table + i * offset_size: table + (i + 1) * offset_size], "big") for i in range(count)]

    def length(at, nibble):
        if nibble != 0xF:
            return nibble, at
        size = 1 << (blob[at] & 0xF)
        return int.from_bytes(blob[at + 1: at + 1 + size], "big"), at + 1 + size

    def refs(at, n):
        return [int.from_bytes(blob[at + k * ref_size: at + (k + 1) * ref_size], "big") for k in range(n)]

    def obj(index):
        at = offsets[index]
        marker = blob[at]
        kind, nibble = marker >> 4, marker & 0xF
        if marker in (0x08, 0x09):
            return marker == 0x09
        if kind == 0x1:
            size = 1 << nibble
            return int.from_bytes(blob[at + 1: at + 1 + size], "big", signed=size >= 8)
        if kind == 0x2:
            return struct.unpack(">d" if nibble == 3 else ">f", blob[at + 1: at + 1 + (1 << nibble)])[0]
        if marker == 0x33:
            return Date(blob[at + 1: at + 9])
        n, at = length(at + 1, nibble)
        if kind == 0x4:
            return blob[at: at + n]
        if kind == 0x5:
            return blob[at: at + n].decode("ascii")
        if kind == 0x6:
            return blob[at: at + 2 * n].decode("utf-16-be", "surrogatepass")
        if kind == 0xA:
            return [obj(r) for r in refs(at, n)]
        if kind == 0xD:
            keys, values = refs(at, n), refs(at + n * ref_size, n)
            return {obj(k): obj(v) for k, v in zip(keys, values)}
        raise ValueError("marker %02x" % marker)

    return obj(top)


def strict(a, b):
    """same(), with dates compared as their stored bits."""
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(strict(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(strict(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


EPOCH = datetime.datetime(2001, 1, 1)
# Both lose their last bit on a trip through seconds since 1970.
ODD_DATES = [datetime.datetime(2026, 12, 18, 9, 30, 0, 123453), datetime.datetime(2001, 1, 1, 0, 0, 0, 100000)]


def entries():
    return [
        {
            "SharedSongTitle": "Song %d" % i,
            "SharedMusicSource": [1, 6, 3, 5, 2][i],
            "SharedartworkData": bytes(range(40 + i)),
            "unsignedMax": 2**64 - 1,
            "twoTo63": 2**63,
            "signedMax": 2**63 - 1,
            "signedMin": -(2**63),
            "minusOne": -1,
            "sizes": [0, 255, 256, 65535, 65536, 2**32 - 1, 2**32],
            "added": ODD_DATES[0],
            "early": ODD_DATES[1],
            "real": 6.0,
        }
        for i in range(5)
    ]


# Stand-ins that plistlib writes as UTF-16, patched into unpaired surrogates in the stored bytes.
TITLE, TITLE_STORED = "Caf\u00e9 \u2603", "Caf\u00e9 \ud83d"
KEY, KEY_STORED = "k\u2604", "k\udc00"


def surrogate_blob(list_):
    """The list as the phone may store it: entry 2 has a lone high surrogate ending its title, and a
    key ending in a lone low one."""
    list_ = [dict(e) for e in list_]
    list_[2]["SharedSongTitle"] = TITLE
    list_[2][KEY] = "lone low surrogate in the key"
    blob = plistlib.dumps(list_, fmt=plistlib.FMT_BINARY)
    for stand_in, stored in ((TITLE, TITLE_STORED), (KEY, KEY_STORED)):
        old, new = stand_in.encode("utf-16-be"), stored.encode("utf-16-be", "surrogatepass")
        assert blob.count(old) == 1
        blob = blob.replace(old, new)
    return blob


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--defaults", required=True)
    parser.add_argument("--widget", required=True)
    parser.add_argument("--group", required=True)
    args = parser.parse_args()
    group = args.group
    epoch1970 = 978307200.0
    for date in ODD_DATES:
        seconds = (date - EPOCH).total_seconds()
        assert (seconds + epoch1970) - epoch1970 != seconds, date

    with tempfile.TemporaryDirectory(prefix="vexo-values-") as tmp:
        root = os.path.join(tmp, "AppGroups")
        env = dict(os.environ, VEXO_APP_GROUP_CONTAINERS=root, XDG_DATA_HOME=os.path.join(tmp, "data"),
                   XDG_DATA_DIRS=os.path.join(tmp, "data-dirs"), XDG_CONFIG_HOME=os.path.join(tmp, "config"))
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)

        def run(program, *argv, stdin=None):
            return subprocess.run([program, *argv], env=env, input=stdin, capture_output=True, timeout=30)

        path = suite_path(root, group)
        os.makedirs(os.path.dirname(path), mode=0o700)
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("CREATE TABLE defaults (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL)")

        def store(key, blob):
            db.execute("INSERT OR REPLACE INTO defaults (key, value) VALUES (?, ?)", (key, blob))

        def stored(key):
            row = db.execute("SELECT value FROM defaults WHERE key = ?", (key,)).fetchone()
            return None if row is None else row[0]

        upnext = entries()
        listed = surrogate_blob(upnext)
        store("UpNextList", listed)
        as_stored = decode(listed)
        check(as_stored[2]["SharedSongTitle"] == TITLE_STORED and KEY_STORED in as_stored[2], "the fixture holds the surrogates")

        # The widget shows the list, and each tap hands back the very entry.
        result = run(args.widget, "--tap", "3", "--tap", "2", "--json")
        check(result.returncode == 0, "VexoWidget --tap 3 --tap 2: %d %r" % (result.returncode, result.stderr))
        shown = json.loads(result.stdout) if result.returncode == 0 else {}
        titles = [item.get("title") for item in shown.get("items", [])]
        check(titles == ["Song 0", "Song 1", "Caf\u00e9 \ufffd", "Song 3"], "titles drawn: %r" % titles)
        handed_back = stored("activeSongInfo")
        check(handed_back is not None and strict(decode(handed_back), as_stored[2]),
              "activeSongInfo is entry 2 unit for unit and bit for bit: %r" % (handed_back and decode(handed_back)))
        result = run(args.widget, "--tap", "3")
        check(result.returncode == 0 and same(plistlib.loads(stored("activeSongInfo") or b"<false/>"), upnext[3]),
              "plistlib reads entry 3 back with its integers: %r" % result.stderr)
        check(strict(decode(stored("activeSongInfo")), as_stored[3]), "entry 3's dates keep their bits")

        # vexo-defaults: XML has no form for an unpaired surrogate, so it says so and writes nothing.
        result = run(args.defaults, "read", group, "UpNextList")
        check(result.returncode == 65 and result.stdout == b"" and result.stderr ==
              b'vexo-defaults: "[2].SharedSongTitle" holds an unpaired UTF-16 surrogate (U+D83D), which XML cannot hold (--json holds it)\n',
              "read as XML: %d %r" % (result.returncode, result.stderr))
        export = os.path.join(tmp, "export.plist")
        result = run(args.defaults, "export", group, export)
        check(result.returncode == 65 and result.stderr.count(b"\n") == 1 and b"which XML cannot hold" in result.stderr
              and not os.path.exists(export), "export as XML: %d %r" % (result.returncode, result.stderr))

        # JSON carries all of it: Python's json reads the escape as the very surrogate, and the
        # text written back stores the same list.
        result = run(args.defaults, "--json", "read", group, "UpNextList")
        check(result.returncode == 0, "read as JSON: %r" % result.stderr)
        text = result.stdout.decode("utf-8") if result.returncode == 0 else "[]"
        as_json = json.loads(text)
        check(len(as_json) == 5 and as_json[2]["SharedSongTitle"] == TITLE_STORED and KEY_STORED in as_json[2]
              and as_json[2]["unsignedMax"] == 2**64 - 1 and as_json[2]["signedMin"] == -(2**63), "JSON values: %r" % as_json[2:3])
        check("\\ud83d" in text and "\\udc00" in text, "JSON writes unpaired surrogates as escapes")
        check(bool(as_json) and as_json[0]["added"] == {"$date": "2026-12-18T09:30:00.123453Z"}, "JSON date: %r" % as_json[:1])
        json_file = os.path.join(tmp, "list.json")
        with open(json_file, "wb") as f:
            f.write(result.stdout)
        result = run(args.defaults, "write", group, "copy", "--json", json_file)
        check(result.returncode == 0 and strict(decode(stored("copy")), as_stored), "the JSON written back stores the same list: %r" % result.stderr)

        # Integers through the shell and XML, and where the range ends.
        result = run(args.defaults, "write", group, "big", "--int", "18446744073709551615")
        check(result.returncode == 0 and stored("big") == plistlib.dumps(2**64 - 1, fmt=plistlib.FMT_BINARY),
              "--int 2^64-1 is stored as plistlib writes it: %r" % stored("big"))
        result = run(args.defaults, "write", group, "big", "--int", "18446744073709551616")
        check(result.returncode == 64 and result.stderr ==
              b'vexo-defaults: --int needs a whole number from -9223372036854775808 to 18446744073709551615, not "18446744073709551616"\n',
              "--int 2^64: %d %r" % (result.returncode, result.stderr))
        xml_file = os.path.join(tmp, "ints.plist")
        with open(xml_file, "wb") as f:
            plistlib.dump([2**64 - 1, 2**63, -(2**63), -1], f)
        result = run(args.defaults, "write", group, "ints", "--plist", xml_file)
        check(result.returncode == 0 and same(plistlib.loads(stored("ints")), [2**64 - 1, 2**63, -(2**63), -1]), "XML integers: %r" % result.stderr)
        result = run(args.defaults, "read", group, "ints")
        check(result.returncode == 0 and same(plistlib.loads(result.stdout), [2**64 - 1, 2**63, -(2**63), -1]), "read as XML by plistlib")
        store("tooBig", b"bplist00\x14" + (1).to_bytes(8, "big") + bytes(8) + b"\x08" + bytes(6) + b"\x01\x01" + (1).to_bytes(8, "big") + bytes(8) + (25).to_bytes(8, "big"))
        result = run(args.defaults, "read", group, "tooBig")
        check(result.returncode == 65 and b"an integer beyond 64 bits" in result.stderr, "2^64 stored: %d %r" % (result.returncode, result.stderr))
        db.close()

    print("player values: %s" % ("ok" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The player's side of the shared store, written with nothing but Python's standard library.

Writes "UpNextList" into a suite the way the player does, checks that vexo-defaults reads back an
equal value, and reads what vexo-defaults wrote. Also checks what a person sees from vexo-defaults
for damaged databases and values. Usage: player_client.py PATH/TO/vexo-defaults
"""

import datetime
import json
import os
import plistlib
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from player_store import same, suite_path  # noqa: E402

GROUP = "group.com.example.vexo"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def player_write(root, key, value):
    path = suite_path(root, GROUP)
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    db = sqlite3.connect(path, isolation_level=None, timeout=5)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE IF NOT EXISTS defaults (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL)")
    db.execute("BEGIN IMMEDIATE")
    db.execute("INSERT INTO defaults (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value",
               (key, plistlib.dumps(value, fmt=plistlib.FMT_BINARY)))
    db.execute("COMMIT")
    db.close()


def player_read_blob(root, key):
    db = sqlite3.connect(suite_path(root, GROUP))
    row = db.execute("SELECT value FROM defaults WHERE key = ?", (key,)).fetchone()
    db.close()
    return None if row is None else row[0]


def run(tool, *args, stdin=None):
    return subprocess.run([tool, *args], input=stdin, capture_output=True)


def up_next_list():
    entries = []
    for i in range(12):
        entries.append({
            "SharedSongTitle": f"Song {i} \u266b caf\u00e9 \U0001F3B5",
            "SharedMusicSource": [0, 5, 6][i % 3],
            "SharedartworkData": bytes((b * 7 + i) % 256 for b in range(2000 + i)),
            "duration": 180.0 + i,            # a real, even when whole
            "rating": 6.0,
            "playCount": 6,
            "explicit": i % 2 == 0,
            "added": datetime.datetime(2026, 12, 1 + i, 9, 30, 0),
            "offset": -12345678901,
            "tags": ["a", {"nested": [1, 2.5, b""]}],
            "": "an empty key",
        })
    return entries


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "AppGroups")
        os.environ["VEXO_APP_GROUP_CONTAINERS"] = root
        upnext = up_next_list()

        # The player creates the suite and publishes its queue; the tool reads it back equal.
        player_write(root, "UpNextList", upnext)
        result = run(tool, "read", GROUP, "UpNextList")
        check(result.returncode == 0, f"read UpNextList: {result.stderr!r}")
        check(same(plistlib.loads(result.stdout), upnext), "vexo-defaults reads UpNextList equal to what the player wrote")

        # JSON keeps 6 and 6.0 apart and tags data and dates.
        result = run(tool, "--json", "read", GROUP, "UpNextList")
        first = json.loads(result.stdout)[0]
        check(type(first["playCount"]) is int and type(first["rating"]) is float, "JSON keeps integers and reals apart")
        check(first["added"] == {"$date": "2026-12-01T09:30:00Z"}, f"JSON date tag: {first['added']!r}")
        check(first["SharedartworkData"]["$data"][:8] == "AAcOFRwj", "JSON data tag is base64")

        # The widget's tap, written by the tool, reads back in the player as the very entry.
        entry_file = os.path.join(tmp, "entry.plist")
        with open(entry_file, "wb") as f:
            plistlib.dump(upnext[2], f)
        result = run(tool, "write", GROUP, "activeSongInfo", "--plist", entry_file)
        check(result.returncode == 0, f"write --plist: {result.stderr!r}")
        blob = player_read_blob(root, "activeSongInfo")
        check(blob is not None and blob.startswith(b"bplist00"), "values are stored as binary property lists")
        check(same(plistlib.loads(blob), upnext[2]), "the player reads activeSongInfo equal to the entry")

        # Microseconds survive in the stored (binary) form.
        json_file = os.path.join(tmp, "value.json")
        with open(json_file, "w") as f:
            json.dump({"when": {"$date": "2026-12-18T09:30:00.123456Z"}, "six": 6, "sixth": 6.0, "blob": {"$data": "AAEC"}}, f)
        result = run(tool, "write", GROUP, "fromJSON", "--json", json_file)
        check(result.returncode == 0, f"write --json: {result.stderr!r}")
        check(same(plistlib.loads(player_read_blob(root, "fromJSON")),
                   {"when": datetime.datetime(2026, 12, 18, 9, 30, 0, 123456), "six": 6, "sixth": 6.0, "blob": b"\x00\x01\x02"}),
              "a JSON value reaches the player with its types and microseconds")

        # --json before the command chooses the output; "--json FILE" after KEY is still the value.
        result = run(tool, "--json", "write", GROUP, "fromJSON2", "--json", json_file)
        check(result.returncode == 0 and same(plistlib.loads(player_read_blob(root, "fromJSON2")), plistlib.loads(player_read_blob(root, "fromJSON"))),
              f"--json write KEY --json FILE stores the file's value: {result.stderr!r}")
        result = run(tool, "write", GROUP, "fromJSON2", "two", "words")
        check(result.returncode == 2 and b"too many arguments to write" in result.stderr, f"a VALUE of two words: {result.stderr!r}")
        db = sqlite3.connect(suite_path(root, GROUP), isolation_level=None)
        db.execute("DELETE FROM defaults WHERE key = 'fromJSON2'")
        db.close()

        for args, expected in [(["--int", "-7"], -7), (["--real", "6"], 6.0), (["--bool", "false"], False),
                               (["plain text"], "plain text")]:
            result = run(tool, "write", GROUP, "scalar", *args)
            check(result.returncode == 0 and same(plistlib.loads(player_read_blob(root, "scalar")), expected), f"write {args}")

        result = run(tool, "write", GROUP, b"bad \xff key", "v")
        check(result.returncode == 2 and result.stderr == b"vexo-defaults: KEY is not valid UTF-8\n"
              and sqlite3.connect(suite_path(root, GROUP)).execute("SELECT count(*) FROM defaults WHERE key LIKE 'bad %'").fetchone() == (0,),
              f"a KEY that is not UTF-8: {result.stderr!r}")

        # Export is one XML dictionary of the whole suite; import replaces the suite from one.
        export_file = os.path.join(tmp, "export.plist")
        result = run(tool, "export", GROUP, export_file)
        check(result.returncode == 0, f"export: {result.stderr!r}")
        with open(export_file, "rb") as f:
            exported = f.read()
        check(exported.startswith(b"<?xml"), "export writes XML")
        check(sorted(plistlib.loads(exported)) == ["UpNextList", "activeSongInfo", "fromJSON", "scalar"], "export holds every key")
        import_file = os.path.join(tmp, "import.plist")
        with open(import_file, "wb") as f:
            plistlib.dump({"UpNextList": upnext[:1], "activeSongInfo": upnext[0]}, f, fmt=plistlib.FMT_BINARY)
        result = run(tool, "import", GROUP, import_file)
        check(result.returncode == 0, f"import: {result.stderr!r}")
        check(same(plistlib.loads(player_read_blob(root, "UpNextList")), upnext[:1]), "import stores the file's values")
        check(player_read_blob(root, "scalar") is None, "import leaves only the file's keys")

        # A damaged value: reading it names the damage; reading the suite shows the rest.
        db = sqlite3.connect(suite_path(root, GROUP), isolation_level=None)
        db.execute("INSERT INTO defaults VALUES ('broken', x'62706c697374303001')")
        db.close()
        result = run(tool, "read", GROUP, "broken")
        check(result.returncode == 1 and result.stdout == b"", "a damaged value is an error")
        check(result.stderr == b'vexo-defaults: cannot read "broken" in group.com.example.vexo: damaged value (binary property list too short)\n',
              f"damaged value message: {result.stderr!r}")
        result = run(tool, "read", GROUP)
        check(result.returncode == 1 and sorted(plistlib.loads(result.stdout)) == ["UpNextList", "activeSongInfo"],
              "reading the suite shows every readable value and fails")
        check(result.stderr.count(b"\n") == 1 and b'skipped "broken"' in result.stderr, f"one line per damaged value: {result.stderr!r}")
        # An export that is not whole leaves an earlier export file as it was.
        result = run(tool, "export", GROUP, export_file)
        check(result.returncode == 1 and b'skipped "broken"' in result.stderr and b"left as it was" in result.stderr,
              f"export with a damaged value: {result.returncode} {result.stderr!r}")
        with open(export_file, "rb") as f:
            check(f.read() == exported, "an export that is not whole does not replace the earlier one")
        result = run(tool, "export", GROUP, "-")
        check(result.returncode == 1 and sorted(plistlib.loads(result.stdout)) == ["UpNextList", "activeSongInfo"],
              "export to standard output saves what can be read")

        # Damaged databases: no store, one line naming the file, the file untouched.
        path = suite_path(root, GROUP)
        with open(path, "rb") as f:
            whole = f.read()
        for name, damage in [("truncated", whole[: len(whole) // 2]), ("garbage", b"\x42" * 4096), ("empty", b"")]:
            for side in ("-wal", "-shm"):
                if os.path.exists(path + side):
                    os.remove(path + side)
            with open(path, "wb") as f:
                f.write(damage)
            for args in (["read", GROUP], ["write", GROUP, "k", "v"], ["export", GROUP]):
                result = run(tool, *args)
                check(result.returncode == 1 and result.stdout == b"", f"{name}: {args} fails")
                check(result.stderr.startswith(b"vexo-defaults: cannot open suite group.com.example.vexo: damaged database (")
                      and result.stderr.endswith(path.encode() + b"\n") and result.stderr.count(b"\n") == 1,
                      f"{name}: message {result.stderr!r}")
            with open(path, "rb") as f:
                check(f.read() == damage, f"{name}: the file is left as it was")

        # Bad arguments: exit 2, one line; an export that cannot be written leaves nothing.
        for args in ([], ["read"], ["frob", GROUP], ["write", GROUP, "k", "--int", "six"], ["read", "group.a/../b", "k"],
                     ["write", GROUP, "k", "--real"], ["read", GROUP, "k", "extra"], ["--bogus", "read", GROUP]):
            result = run(tool, *args)
            check(result.returncode in (1, 2) and result.stderr.count(b"\n") == 1 and result.stderr.startswith(b"vexo-defaults: "),
                  f"{args}: {result.returncode} {result.stderr!r}")
        result = run(tool, "--help")
        check(result.returncode == 0 and result.stdout.startswith(b"usage: vexo-defaults"), "--help")

    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("player client: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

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
import stat
import subprocess
import sys
import resource
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from player_store import same, suite_path  # noqa: E402
from checks import check, failures  # noqa: E402

GROUP = "group.com.example.vexo"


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


def run(tool, *args, stdin=None, user=None, files=None):
    def child():
        if files is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
        if user is not None:
            os.setgroups([])
            os.setgid(user)
            os.setuid(user)
    return subprocess.run([tool, *args], input=stdin, capture_output=True, preexec_fn=child)


def one_line(result, status, line):
    """The tool failed with exactly this status and this one line."""
    return result.returncode == status and result.stdout == b"" and result.stderr == b"vexo-defaults: " + line.encode() + b"\n"


def store_states(tool, tmp):
    """Suites in the states other programs and users leave them in."""
    nobody = 65534
    os.chmod(tmp, 0o755)
    root = os.path.join(tmp, "States")
    os.environ["VEXO_APP_GROUP_CONTAINERS"] = root
    path = suite_path(root, GROUP)
    os.makedirs(os.path.dirname(path), mode=0o700)
    upnext = [{"SharedSongTitle": "One"}, {"SharedSongTitle": "Two"}]

    # Python's sqlite3 makes a rollback-journal suite; it reads as it is, also while the player
    # holds a read or an open write transaction.
    db = sqlite3.connect(path, check_same_thread=False)
    db.execute("CREATE TABLE defaults (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL)")
    db.execute("INSERT INTO defaults VALUES ('UpNextList', ?)", (plistlib.dumps(upnext, fmt=plistlib.FMT_BINARY),))
    db.commit()
    reader = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM defaults").fetchone()
    result = run(tool, "read", GROUP, "UpNextList")
    check(result.returncode == 0 and same(plistlib.loads(result.stdout), upnext), f"rollback suite, player reading: {result.stderr!r}")
    db.execute("INSERT INTO defaults VALUES ('pending', x'00')")  # an open write transaction
    result = run(tool, "read", GROUP, "UpNextList")
    check(result.returncode == 0 and same(plistlib.loads(result.stdout), upnext), f"rollback suite, player writing: {result.stderr!r}")
    db.rollback()
    check(os.listdir(os.path.dirname(path)) == [GROUP + ".sqlite"], "reading a rollback suite makes no side files")
    # A write while the player reads for a moment cannot switch the suite to WAL, and waits for the
    # reader instead. (Nothing here may open the file itself: closing it would drop the player's locks.)
    threading.Timer(1.0, lambda: reader.execute("COMMIT")).start()  # long enough for the tool to start first
    result = run(tool, "write", GROUP, "activeSongInfo", "tap")
    check(result.returncode == 0 and plistlib.loads(player_read_blob(root, "activeSongInfo")) == "tap", f"write beside a reader: {result.stderr!r}")
    reader.close()
    with open(path, "rb") as f:
        check(f.read(20)[18:20] == b"\x01\x01", "the suite stays in rollback mode when it could not be switched")
    # A read while the player commits for a moment (holding the whole file) waits for it too.
    db.execute("BEGIN EXCLUSIVE")
    db.execute("INSERT INTO defaults VALUES ('committed', ?)", (plistlib.dumps(True, fmt=plistlib.FMT_BINARY),))
    threading.Timer(0.3, db.commit).start()
    result = run(tool, "read", GROUP, "UpNextList")
    check(result.returncode == 0 and same(plistlib.loads(result.stdout), upnext), f"read beside a committing player: {result.stderr!r}")
    db.close()

    # Held in exclusive locking mode: busy, not damaged.
    holder = sqlite3.connect(path, isolation_level=None)
    holder.execute("PRAGMA locking_mode=EXCLUSIVE")
    holder.execute("BEGIN EXCLUSIVE")
    holder.execute("COMMIT")
    result = run(tool, "read", GROUP)
    check(one_line(result, 75, f"cannot open suite {GROUP}: busy (another program has held it for more than 5 s, or keeps it in exclusive locking mode): {path}"),
          f"busy suite: {result.returncode} {result.stderr!r}")
    holder.close()
    result = run(tool, "write", GROUP, "activeSongInfo", "tap")
    with open(path, "rb") as f:
        check(result.returncode == 0 and f.read(20)[18:20] == b"\x02\x02", "a write that finds the suite free switches it to WAL")

    result = run(tool, "read", GROUP, files=4)
    check(one_line(result, 71, f"cannot open suite {GROUP}: too many open files: {path}"), f"no descriptors: {result.returncode} {result.stderr!r}")

    long_name = "group.com." + ".".join(["a" * 63] * 3) + ".aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    result = run(tool, "write", long_name, "k", "v")
    check(result.returncode == 64 and b"name too long (with its journal's suffix the database's file name would be 256 bytes" in result.stderr
          and result.stderr.count(b"\n") == 1 and not os.path.exists(os.path.join(root, long_name)), f"long name: {result.returncode} {result.stderr!r}")
    result = run(tool, "read", "group.com.example.absent")
    check(result.returncode == 66 and b"it does not exist" in result.stderr, f"absent suite: {result.returncode} {result.stderr!r}")

    if os.geteuid() != 0:
        return
    # The same suite as its owner without root's powers.
    for dirpath, dirnames, filenames in os.walk(root):
        for name in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
            os.chown(name, nobody, nobody)
    os.chmod(path, 0o400)
    result = run(tool, "read", GROUP, "UpNextList", user=nobody)
    check(result.returncode == 0 and same(plistlib.loads(result.stdout), upnext), f"read-only suite: {result.returncode} {result.stderr!r}")
    result = run(tool, "write", GROUP, "activeSongInfo", "again", user=nobody)
    check(one_line(result, 77, f'cannot write "activeSongInfo" in {GROUP}: read-only (the database is not writable by you, mode 0400): {path}'),
          f"write to a read-only suite: {result.returncode} {result.stderr!r}")
    os.chmod(path, 0o600)
    result = run(tool, "write", GROUP, "activeSongInfo", "again", user=nobody)
    check(result.returncode == 0, f"a write after the suite is writable again: {result.stderr!r}")
    os.chmod(path, 0o000)
    result = run(tool, "read", GROUP, user=nobody)
    check(one_line(result, 77, f"cannot open suite {GROUP}: permission denied: {path}"), f"unreadable suite: {result.returncode} {result.stderr!r}")
    os.chmod(path, 0o600)

    # Another user's list in a shared, world-writable root is neither shown nor written to.
    os.chmod(root, 0o777)
    os.chmod(path, 0o666)
    with open(path, "rb") as f:
        before = f.read()
    for args in (["read", GROUP], ["write", GROUP, "activeSongInfo", "planted?"]):
        result = run(tool, *args)
        check(one_line(result, 77, f"cannot open suite {GROUP}: unsafe folder (owned by nobody, uid 65534, not by you): {root}"),
              f"{args} in another user's root: {result.returncode} {result.stderr!r}")
    with open(path, "rb") as f:
        check(f.read() == before and sorted(os.listdir(os.path.dirname(path))) == [GROUP + ".sqlite"], "another user's suite is left untouched")
    result = run(tool, "read", GROUP, user=nobody)
    check(one_line(result, 77, f"cannot open suite {GROUP}: unsafe folder (others may write it, mode 0777): {root}"),
          f"the owner's own world-writable root: {result.returncode} {result.stderr!r}")


def store_made_suite(tool, tmp):
    """A suite the store made (in its own layout) is the player's to read and rewrite, in WAL mode as
    it finds it and in rollback mode if it switches back; the layout stays through all of that."""
    root = os.path.join(tmp, "StoreMade")
    os.environ["VEXO_APP_GROUP_CONTAINERS"] = root
    path = suite_path(root, GROUP)
    result = run(tool, "write", GROUP, "activeSongInfo", "tap")
    check(result.returncode == 0 and os.path.exists(path), f"the tool makes a missing suite: {result.stderr!r}")
    big = [{"SharedSongTitle": f"Song {i}", "SharedartworkData": bytes([i % 251]) * 20_000} for i in range(300)]
    for mode in ("wal", "delete"):
        db = sqlite3.connect(path, isolation_level=None, timeout=5)
        check(db.execute(f"PRAGMA journal_mode={mode}").fetchone() == (mode,), f"the player uses {mode} journal mode")
        with db:
            db.execute("INSERT OR REPLACE INTO defaults VALUES ('UpNextList', ?)", (plistlib.dumps(big, fmt=plistlib.FMT_BINARY),))
        check(db.execute("PRAGMA integrity_check").fetchone() == ("ok",), f"{mode}: the suite is sound after the player's write")
        db.close()
        result = run(tool, "read", GROUP, "UpNextList")
        check(result.returncode == 0 and same(plistlib.loads(result.stdout), big), f"{mode}: the tool reads the player's list: {result.stderr!r}")
        result = run(tool, "write", GROUP, "activeSongInfo", "--plist", "-", stdin=plistlib.dumps(big[7]))
        check(result.returncode == 0 and same(plistlib.loads(player_read_blob(root, "activeSongInfo")), big[7]),
              f"{mode}: the player reads the tool's write: {result.stderr!r}")
        big.reverse()
    db = sqlite3.connect(path)
    check(db.execute("PRAGMA page_size").fetchone() == (32768,) and db.execute("PRAGMA auto_vacuum").fetchone() == (2,),
          "the store's layout stays through the player's writes")
    db.close()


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
        check(result.returncode == 64 and b"too many arguments to write" in result.stderr, f"a VALUE of two words: {result.stderr!r}")
        db = sqlite3.connect(suite_path(root, GROUP), isolation_level=None)
        db.execute("DELETE FROM defaults WHERE key = 'fromJSON2'")
        db.close()

        for args, expected in [(["--int", "-7"], -7), (["--real", "6"], 6.0), (["--bool", "false"], False),
                               (["plain text"], "plain text")]:
            result = run(tool, "write", GROUP, "scalar", *args)
            check(result.returncode == 0 and same(plistlib.loads(player_read_blob(root, "scalar")), expected), f"write {args}")

        result = run(tool, "write", GROUP, b"bad \xff key", "v")
        check(result.returncode == 64 and result.stderr == b"vexo-defaults: KEY is not valid UTF-8\n"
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
        check(os.stat(export_file).st_mode & 0o777 == 0o600, "a new export is the user's alone")
        os.chmod(export_file, 0o640)
        result = run(tool, "export", GROUP, export_file)
        check(result.returncode == 0 and os.stat(export_file).st_mode & 0o777 == 0o640, "an export over a file keeps its mode")
        fifo = os.path.join(tmp, "export.fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # both ends held here: the tool finds its reader
        result = run(tool, "export", GROUP, fifo)
        check(result.returncode == 0 and os.read(reader, 1 << 16) == exported and stat.S_ISFIFO(os.stat(fifo).st_mode),
              f"an export into a FIFO is written through it, and the FIFO stays: {result.stderr!r}")
        os.close(reader)
        os.remove(fifo)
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
        check(result.returncode == 65 and result.stdout == b"", "a damaged value is an error")
        check(result.stderr == b'vexo-defaults: cannot read "broken" in group.com.example.vexo: damaged value (binary property list too short)\n',
              f"damaged value message: {result.stderr!r}")
        result = run(tool, "read", GROUP)
        check(result.returncode == 65 and sorted(plistlib.loads(result.stdout)) == ["UpNextList", "activeSongInfo"],
              "reading the suite shows every readable value and fails")
        check(result.stderr.count(b"\n") == 1 and b'skipped "broken"' in result.stderr, f"one line per damaged value: {result.stderr!r}")
        # An export that is not whole leaves an earlier export file as it was.
        result = run(tool, "export", GROUP, export_file)
        check(result.returncode == 65 and b'skipped "broken"' in result.stderr and b"left as it was" in result.stderr,
              f"export with a damaged value: {result.returncode} {result.stderr!r}")
        with open(export_file, "rb") as f:
            check(f.read() == exported, "an export that is not whole does not replace the earlier one")
        result = run(tool, "export", GROUP, "-")
        check(result.returncode == 65 and sorted(plistlib.loads(result.stdout)) == ["UpNextList", "activeSongInfo"],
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
                check(result.returncode == 65 and result.stdout == b"", f"{name}: {args} fails")
                check(result.stderr.startswith(b"vexo-defaults: cannot open suite group.com.example.vexo: damaged database (")
                      and result.stderr.endswith(path.encode() + b"\n") and result.stderr.count(b"\n") == 1,
                      f"{name}: message {result.stderr!r}")
            with open(path, "rb") as f:
                check(f.read() == damage, f"{name}: the file is left as it was")

        # Bad arguments: exit 64, one line; an export that cannot be written leaves nothing.
        for args in ([], ["read"], ["frob", GROUP], ["write", GROUP, "k", "--int", "six"], ["read", "group.a/../b", "k"],
                     ["write", GROUP, "k", "--real"], ["read", GROUP, "k", "extra"], ["--bogus", "read", GROUP]):
            result = run(tool, *args)
            check(result.returncode == 64 and result.stderr.count(b"\n") == 1 and result.stderr.startswith(b"vexo-defaults: "),
                  f"{args}: {result.returncode} {result.stderr!r}")
        result = run(tool, "--help")
        check(result.returncode == 0 and result.stdout.startswith(b"usage: vexo-defaults"), "--help")

        store_states(tool, tmp)
        store_made_suite(tool, tmp)

    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    print("player client: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

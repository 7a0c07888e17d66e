#!/usr/bin/env python3
"""The widget against the store as the player uses it: this script writes "UpNextList" with the
standard library alone (sqlite3, plistlib), runs VexoWidget to tap the third tile, and reads
"activeSongInfo" back. usage: widget_end_to_end.py --widget PATH --group APP_GROUP"""

import argparse
import datetime
import json
import os
import plistlib
import sqlite3
import stat
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from player_store import same, suite_path  # noqa: E402
from checks import check, failures  # noqa: E402


def open_suite(root, group):
    path = suite_path(root, group)
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE IF NOT EXISTS defaults (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL)")
    return db


def write(db, key, value):
    with db:
        db.execute("INSERT OR REPLACE INTO defaults (key, value) VALUES (?, ?)",
                   (key, plistlib.dumps(value, fmt=plistlib.FMT_BINARY)))


def read(db, key):
    row = db.execute("SELECT value FROM defaults WHERE key = ?", (key,)).fetchone()
    return None if row is None else plistlib.loads(row[0])


def entries():
    art = bytes(range(256)) * 4  # bytes the widget cannot decode: it must still hand them back
    return [
        {
            "SharedSongTitle": "Track %d" % i,
            "SharedMusicSource": [1, 6, 3, 5.0, 2][i],
            "SharedartworkData": art[: 100 + i],
            "SharedSongID": 7000 + i,
            "SharedRating": 4.5,
            "SharedExplicit": i % 2 == 0,
            "SharedAddedAt": datetime.datetime(2026, 11, 30, 21, 15, i),
            "SharedAlbum": {"Title": "Harbour Lights", "Year": 2024, "Discs": [1, 2], "Cover": b"\x00\x01"},
            "SharedTags": ["late", "calm", {"mood": "blue"}],
        }
        for i in range(5)
    ]


def run(widget, env, *args):
    return subprocess.run([widget, *args], env=env, capture_output=True, text=True, timeout=30)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--widget", required=True)
    parser.add_argument("--group", required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vexo-widget-e2e-") as tmp:
        root = os.path.join(tmp, "AppGroups")
        env = dict(os.environ)
        env["VEXO_APP_GROUP_CONTAINERS"] = root
        # No desktop handler for the player's scheme here: opening the link must fail, and say so.
        env["XDG_DATA_HOME"] = os.path.join(tmp, "data")
        env["XDG_DATA_DIRS"] = os.path.join(tmp, "data-dirs")
        env["XDG_CONFIG_HOME"] = os.path.join(tmp, "config")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)

        db = open_suite(root, args.group)
        upnext = entries()
        write(db, "UpNextList", upnext)
        write(db, "activeSongInfo", {"SharedSongTitle": "from an earlier tap"})

        result = run(args.widget, env, "--tap", "2", "--json")
        check(result.returncode == 0, "VexoWidget --tap 2 --json exited %d: %s" % (result.returncode, result.stderr))
        shown = json.loads(result.stdout) if result.returncode == 0 else {}
        check(shown.get("width") == 375 and shown.get("itemSize") == [76, 100] and shown.get("insets") == [10, 16, 10, 16],
              "layout at the default width: %r" % {k: shown.get(k) for k in ("width", "itemSize", "insets")})
        items = shown.get("items", [])
        check([i.get("title") for i in items] == ["Track 0", "Track 1", "Track 2", "Track 3"], "titles: %r" % items)
        check([i.get("picture") for i in items] == [None, "GoogledriveArtwork", None, "DropboxArtwork"], "pictures: %r" % items)
        check(shown.get("opened") == [{"url": "tnVexo://widget/upNextList/", "succeeded": False}], "opened: %r" % shown.get("opened"))
        check(shown.get("update") is None, "no update was asked for")

        active = read(db, "activeSongInfo")
        check(same(active, upnext[2]), "activeSongInfo is the third entry, every key and type included: %r" % active)
        check(same(read(db, "UpNextList"), upnext), "the player's list is untouched")

        # A tap past the shown rows is refused in one line, and the last hand-back stays.
        result = run(args.widget, env, "--tap", "4")
        check(result.returncode == 64 and result.stderr.count("\n") == 1 and "shows 4 items" in result.stderr,
              "--tap 4 at 375 points: %d %r" % (result.returncode, result.stderr))
        check(same(read(db, "activeSongInfo"), upnext[2]), "a refused tap writes nothing")

        result = run(args.widget, env, "--width", "480", "--tap", "4", "--update", "--json")
        shown = json.loads(result.stdout) if result.returncode == 0 else {}
        check(len(shown.get("items", [])) == 5 and shown.get("update") == "NewData", "at 480 points: %r" % shown)
        check(same(read(db, "activeSongInfo"), upnext[4]), "the fifth entry after tapping it at 480 points")

        # The PNG: whole pixels at the scale asked for, written or not at all.
        png = os.path.join(tmp, "widget.png")
        result = run(args.widget, env, "--width", "319.5", "--png", png, "--scale", "3")
        header = open(png, "rb").read(24) if result.returncode == 0 else b""
        check(header[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", header[16:24]) == (959, 330),
              "--png at 319.5 points, scale 3: %d %r" % (result.returncode, header))
        result = run(args.widget, env, "--png", os.path.join(tmp, "missing", "widget.png"))
        check(result.returncode == 73 and result.stderr.count("\n") == 1 and "cannot write" in result.stderr,
              "--png into a missing folder: %d %r" % (result.returncode, result.stderr))
        # A picture too large to draw is refused before any tap is made.
        result = run(args.widget, env, "--width", "4096", "--scale", "8", "--png", png, "--tap", "0")
        check(result.returncode == 64 and result.stderr.count("\n") == 1 and "pixels wide" in result.stderr,
              "--png at 4096 points, scale 8: %d %r" % (result.returncode, result.stderr))
        check(same(read(db, "activeSongInfo"), upnext[4]), "a refused run taps nothing")
        check(sorted(os.listdir(tmp)) == ["AppGroups", "widget.png"], "nothing else left behind: %r" % os.listdir(tmp))

        # A FILE that is no regular file is written in place, never replaced: a copy of the full
        # device fails as the device does and stays a device; "-" is standard output.
        nodes = os.path.join(tmp, "nodes")
        os.mkdir(nodes)
        full = os.path.join(nodes, "full")
        try:
            os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
        except PermissionError:
            full = None
        if full:
            result = run(args.widget, env, "--png", full)
            check(result.returncode == 73 and result.stderr == "VexoWidget: cannot write %s: No space left on device\n" % full
                  and stat.S_ISCHR(os.stat(full).st_mode) and os.listdir(nodes) == ["full"],
                  "--png onto a full device: %d %r" % (result.returncode, result.stderr))
        result = subprocess.run([args.widget, "--png", "-"], env=env, capture_output=True, timeout=30)
        check(result.returncode == 0 and result.stdout[:8] == b"\x89PNG\r\n\x1a\n", "--png - writes standard output")

        for bad in (["--width", "wide"], ["--tap", "-1"], ["--scale", "2"], ["--bogus"], ["--width"]):
            result = run(args.widget, env, *bad)
            check(result.returncode == 64 and result.stderr.count("\n") == 1, "%r: %d %r" % (bad, result.returncode, result.stderr))
        # A list the widget cannot read shows no rows, and is not passed off as an empty queue.
        with db:
            db.execute("UPDATE defaults SET value = ? WHERE key = 'UpNextList'", (plistlib.dumps(upnext),))  # XML, not binary
        result = run(args.widget, env, "--json")
        shown = json.loads(result.stdout) if result.stdout else {}
        check(result.returncode == 69 and shown.get("items") == []
              and result.stderr == "VexoWidget: the widget could not read the store: damaged value (not a binary property list)\n",
              "an unreadable list: %d %r" % (result.returncode, result.stderr))
        write(db, "UpNextList", upnext)

        # A suite this user may only read: the rows show, a tap still opens the link, and the
        # song that could not be stored is named. Root may write anything, so root runs the
        # widget as nobody, who then owns the suite.
        db.close()
        user = 65534 if os.geteuid() == 0 else os.geteuid()
        for top, folders, files in os.walk(root):
            for name in [top] + [os.path.join(top, f) for f in folders + files]:
                os.lchown(name, user, user)
        os.chmod(tmp, 0o755)
        os.chmod(suite_path(root, args.group), 0o400)
        as_user = (lambda: (os.setgid(user), os.setuid(user))) if os.geteuid() == 0 else None
        result = subprocess.run([args.widget, "--tap", "2", "--json"], env=env, capture_output=True, text=True, timeout=30,
                                preexec_fn=as_user)
        shown = json.loads(result.stdout) if result.stdout else {}
        check(result.returncode == 69 and len(shown.get("items", [])) == 4 and len(shown.get("opened", [])) == 1
              and result.stderr == 'VexoWidget: --tap 2: "Track 2" was not stored for the player (the link to it was opened all '
                                   'the same): read-only (the database is not writable by you, mode 0400): %s\n' % suite_path(root, args.group),
              "a tap on a read-only suite: %d %r" % (result.returncode, result.stderr))
        os.chmod(suite_path(root, args.group), 0o600)
        db = sqlite3.connect(suite_path(root, args.group))
        check(same(read(db, "activeSongInfo"), upnext[4]), "the read-only suite kept the earlier hand-back")

        result = run(args.widget, env, "--help")
        check(result.returncode == 0 and "--tap INDEX" in result.stdout, "--help")
        db.close()

    print("widget end to end: %s" % ("ok" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

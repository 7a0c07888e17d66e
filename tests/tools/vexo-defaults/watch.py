#!/usr/bin/python3
"""vexo-defaults watch against a player written in Python: exactly one line for each commit of
another program, none for a read-only open or a read, only KEY's with KEY, and a clean end on
SIGTERM and ^C. Usage: watch.py PATH/TO/vexo-defaults
"""

import json
import os
import plistlib
import select
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from player_store import same, suite_path  # noqa: E402
from checks import check, failures  # noqa: E402

SUITE = "group.com.example.vexo"
WAIT = 20  # seconds: the most a line may take on a loaded machine


class Watch:
    def __init__(self, tool, env, *args):
        self.process = subprocess.Popen([tool, "watch", SUITE, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.buffer = b""

    def line(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(text)

    def end(self, how):
        self.process.send_signal(how)
        out, err = self.process.communicate(timeout=WAIT)
        return self.process.returncode, self.buffer + out, err


def player(path, *statements):
    """One transaction of the player, as plistlib and sqlite3 make it."""
    db = sqlite3.connect(path)
    with db:
        for sql, args in statements:
            db.execute(sql, args)
    db.close()


def put(key, value):
    return ("INSERT OR REPLACE INTO defaults (key, value) VALUES (?, ?)", (key, plistlib.dumps(value, fmt=plistlib.FMT_BINARY)))


def warm_up(watch, path, key):
    """A watcher begins watching some time after it starts: the player commits again and again
    until it tells one (how soon it starts is not what is tested), then the repeats are drained."""
    deadline = time.monotonic() + WAIT
    first = None
    while first is None and time.monotonic() < deadline:
        player(path, put(key, time.monotonic()))
        first = watch.line(timeout=0.5)
    while watch.line(timeout=0.3) is not None:
        pass
    return first


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, VEXO_APP_GROUP_CONTAINERS=root)
        subprocess.run([tool, "write", SUITE, "seed", "1"], check=True, env=env)
        path = suite_path(root, SUITE)

        missing = subprocess.run([tool, "watch", "group.com.example.absent"], capture_output=True, env=env, timeout=WAIT)
        check(missing.returncode == 66 and missing.stderr.count(b"\n") == 1, f"a suite that does not exist: {missing.returncode} {missing.stderr!r}")

        watch = Watch(tool, env)
        # Each commit of the player: exactly one line, in the tool's JSON form. Values the watcher
        # must tell apart: a new key, a changed value of another type, data, and a removal.
        commits = [
            ([put("UpNextList", [{"SharedSongTitle": "Alpha", "SharedMusicSource": 6}])],
             {"key": "UpNextList", "value": [{"SharedSongTitle": "Alpha", "SharedMusicSource": 6}]}),
            ([put("volume", 0.5)], {"key": "volume", "value": 0.5}),
            ([put("volume", 6)], {"key": "volume", "value": 6}),
            ([put("art", b"\x89PNG")], {"key": "art", "value": {"$data": "iVBORw=="}}),
            ([("DELETE FROM defaults WHERE key = ?", ("volume",))], {"key": "volume", "value": None}),
        ]
        first = warm_up(watch, path, "warm-up")
        check(first is not None and first["key"] == "warm-up", f"the watcher tells a commit: {first}")
        for statements, expected in commits:
            player(path, *statements)
            got = watch.line()
            check(got is not None and same(got, expected), f"one line for {statements[0][1][0]}: {got}, not {expected}")

        # A read-only open, a read in a writer's connection and vexo-defaults read: no line. The
        # next commit's line comes first, so none came in between.
        reader = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
        reader.execute("SELECT * FROM defaults").fetchall()
        reader.close()
        reader = sqlite3.connect(path)
        reader.execute("SELECT * FROM defaults").fetchall()
        reader.close()
        subprocess.run([tool, "read", SUITE], check=True, capture_output=True, env=env)
        player(path, put("after-reads", True))
        got = watch.line()
        check(got == {"key": "after-reads", "value": True}, f"reads tell nothing: the next line is {got}")

        # One commit that changes two keys: a line for each.
        player(path, put("a", 1), put("b", 2))
        pair = [watch.line(), watch.line()]
        check(pair == [{"key": "a", "value": 1}, {"key": "b", "value": 2}], f"a commit of two keys: {pair}")

        status, rest, err = watch.end(signal.SIGTERM)
        check(status == 0 and not rest and not err, f"SIGTERM ends watch cleanly: {status} {rest!r} {err!r}")

        # Only KEY's changes when KEY is given.
        keyed = Watch(tool, env, "UpNextList")
        check(warm_up(keyed, path, "UpNextList") is not None, "watch SUITE KEY tells KEY")
        player(path, put("other", 1))
        player(path, put("UpNextList", []))
        got = keyed.line()
        check(got == {"key": "UpNextList", "value": []}, f"watch SUITE KEY tells KEY's next change, and nothing of the others: {got}")
        status, rest, err = keyed.end(signal.SIGINT)
        check(status == 0 and not rest and not err, f"^C ends watch cleanly: {status} {rest!r} {err!r}")

        # With its standard output closed, the first change it has to tell ends it with one line.
        closed = subprocess.Popen([tool, "watch", SUITE], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                                  preexec_fn=lambda: os.close(1))
        deadline, n = time.monotonic() + WAIT, 0
        while closed.poll() is None and time.monotonic() < deadline:
            n += 1
            player(path, put("closed", n))
            try:
                closed.wait(timeout=0.1)
            except subprocess.TimeoutExpired:
                pass
        if closed.poll() is None:
            closed.kill()
        err = closed.communicate()[1]
        check(closed.returncode == 74 and err.count(b"\n") == 1 and b"cannot write to standard output" in err,
              f"a closed standard output: {closed.returncode} {err!r}")

    print("%d failed" % len(failures) if failures else "all watch checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

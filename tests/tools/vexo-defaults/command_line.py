#!/usr/bin/env python3
"""vexo-defaults as a person at a shell meets it: words that look like options where a KEY or
VALUE stands, "--" before a word that begins with "-", a large list read to a pipe, a file or a
full disk, and too few descriptors or too little memory.
Usage: command_line.py PATH/TO/vexo-defaults [scarce] [--failing-reads PATH/TO/failing_reads.so]
"""

import base64
import json
import os
import plistlib
import resource
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from player_store import suite_path  # noqa: E402
from checks import check, failures  # noqa: E402

SUITE = "group.com.example.vexo"


def run(tool, *args, limits=(), stdin=b""):
    def apply_limits():
        for which, value in limits:
            resource.setrlimit(which, (value, value))
    return subprocess.run([tool, *args], input=stdin, capture_output=True, preexec_fn=apply_limits if limits else None,
                          close_fds=True)


def stored(tool, key):
    """The JSON of KEY's value, or None when the key (or the whole suite) is not there."""
    got = run(tool, "--json", "read", SUITE, "--", key)
    return json.loads(got.stdout) if got.returncode == 0 else None


def one_line(got):
    lines = got.stderr.decode(errors="replace").splitlines()
    return lines[0] if len(lines) == 1 else None


def option_like_words(tool):
    # (arguments, what KEY then holds, or None for a refusal that stores nothing)
    stores = [
        (["write", SUITE, "k", "--", "--help"], "k", "--help"),
        (["write", SUITE, "k", "--", "-5"], "k", "-5"),
        (["write", SUITE, "k", "--int", "-5"], "k", -5),
        (["write", SUITE, "k", "-5"], "k", "-5"),           # a negative number is no option
        (["write", SUITE, "k", "-"], "k", "-"),
        (["write", SUITE, "--", "-k", "-v"], None, None),   # -v still looks like an option
        (["write", SUITE, "--", "-k", "--", "-v"], "-k", "-v"),
        (["write", SUITE, "--", "--help", "--int", "7"], "--help", 7),
        (["--json", "write", SUITE, "k", "--json", "-"], "k", {"a": 1}),
    ]
    refusals = [
        ["write", SUITE, "k", "--help"],
        ["write", SUITE, "k", "-h"],
        ["write", SUITE, "k", "--version"],
        ["write", SUITE, "--help", "v"],
        ["write", SUITE, "k", "-int", "5"],
        ["write", SUITE, "k", "--bogus"],
        ["write", SUITE, "k", "--"],
        ["write", SUITE, "k", "--", "a", "b"],
        ["read", SUITE, "--help"],
        ["export", SUITE, "-x"],
    ]
    for args, key, value in stores:
        with tempfile.TemporaryDirectory() as root:
            os.environ["VEXO_APP_GROUP_CONTAINERS"] = root
            got = run(tool, *args, stdin=b'{"a": 1}')
            if key is None:
                check(got.returncode == 64 and one_line(got), f"{args}: refused in one line, status 64 ({got.returncode})")
                check(not os.listdir(root), f"{args}: nothing created")
                continue
            check(got.returncode == 0, f"{args}: stored ({got.returncode}: {got.stderr!r})")
            actual = stored(tool, key)
            check(actual == value, f"{args}: {key} holds {actual!r}, not {value!r}")
    for args in refusals:
        with tempfile.TemporaryDirectory() as root:
            os.environ["VEXO_APP_GROUP_CONTAINERS"] = root
            got = run(tool, *args)
            line = one_line(got)
            check(got.returncode == 64 and line and line.startswith("vexo-defaults: "),
                  f"{args}: status 64 and one line, not {got.returncode} {got.stderr!r}")
            check(not got.stdout, f"{args}: no help text on standard output")
            check(not os.listdir(root), f"{args}: nothing created")
    # Help is asked for where no SUITE has been given yet.
    for args in (["--help"], ["write", "--help"], ["--json", "-h"]):
        got = run(tool, *args)
        check(got.returncode == 0 and got.stdout.startswith(b"usage: vexo-defaults"), f"{args}: the help text")


def failure_statuses(tool):
    """Each kind of failure gives its own status and one line, and leaves the suite as it was."""
    with tempfile.TemporaryDirectory() as root:
        os.environ["VEXO_APP_GROUP_CONTAINERS"] = root
        check(run(tool, "write", SUITE, "kept", "v").returncode == 0, "seeded")
        listing = os.path.join(root, "list.json")
        with open(listing, "w") as f:
            f.write("[1, 2]")
        broken = os.path.join(root, "broken.json")
        with open(broken, "w") as f:
            f.write("{")
        cases = [
            (["read", SUITE, "absent"], 66, "no key"),
            (["delete", SUITE, "absent"], 66, "no key"),
            (["--json", "import", SUITE, os.path.join(root, "missing.json")], 66, "cannot read"),
            (["--json", "import", SUITE, listing], 65, "not a dictionary"),
            (["write", SUITE, "k", "--json", broken], 65, "broken.json"),
            (["export", SUITE, os.path.join(root, "no", "such", "folder.plist")], 73, "folder.plist"),
            (["--bogus", "read", SUITE], 64, "unknown option --bogus"),
        ]
        for args, status, said in cases:
            got = run(tool, *args)
            line = one_line(got)
            check(got.returncode == status and line and line.startswith("vexo-defaults: ") and said in line,
                  f"{args}: status {status} and one line saying {said!r}, not {got.returncode} {got.stderr!r}")
        check(stored(tool, "kept") == "v" and stored(tool, "k") is None, "the suite is as it was")


def large_list(tool):
    """A list of a few megabytes as a Python player writes it, read to a pipe, a FIFO, a full disk
    and a reader that goes away; and a value XML cannot hold at its very end, which must leave
    neither part of a document on standard output nor part of a file."""
    with tempfile.TemporaryDirectory() as root:
        os.environ["VEXO_APP_GROUP_CONTAINERS"] = root
        entries = player_list(tool, root)

        got = run(tool, "read", SUITE, "UpNextList")
        check(got.returncode == 0 and plistlib.loads(got.stdout) == entries, f"read gives the list back: {got.stderr!r}")
        got = run(tool, "--json", "read", SUITE, "UpNextList")
        shown = json.loads(got.stdout) if got.returncode == 0 else []
        check(len(shown) == 300 and base64.b64decode(shown[299]["SharedartworkData"]["$data"]) == entries[299]["SharedartworkData"],
              f"--json read gives the list back: {got.stderr!r}")

        fifo = os.path.join(root, "fifo")
        os.mkfifo(fifo)
        received = []
        reader = threading.Thread(target=lambda: received.append(open(fifo, "rb").read()))
        reader.start()
        got = run(tool, "export", SUITE, fifo)
        reader.join()
        check(got.returncode == 0 and plistlib.loads(received[0])["UpNextList"] == entries, f"export into a FIFO: {got.stderr!r}")

        with open("/dev/full", "wb") as full:
            got = subprocess.run([tool, "read", SUITE, "UpNextList"], stdout=full, stderr=subprocess.PIPE)
        check(got.returncode == 74 and got.stderr == b"vexo-defaults: cannot write to standard output: No space left on device\n",
              f"/dev/full: {got.returncode} {got.stderr!r}")
        # | head -c 100: a reader gone ends the program as it ends any writer of a pipeline.
        reading = subprocess.Popen([tool, "read", SUITE, "UpNextList"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = reading.stdout.read(100)
        reading.stdout.close()
        stderr = reading.stderr.read()
        check(reading.wait() == -signal.SIGPIPE and first.startswith(b"<?xml") and not stderr,
              f"a reader that goes away: {reading.returncode} {stderr!r}")

        # The last title holds a lone surrogate, which only JSON can carry.
        late = [{"SharedSongTitle": entry["SharedSongTitle"], "SharedartworkData": {"$data": base64.b64encode(entry["SharedartworkData"]).decode()}}
                for entry in entries]
        late[-1]["SharedSongTitle"] = "Song \ud83d"
        source = os.path.join(root, "late.json")
        with open(source, "w") as f:
            json.dump(late, f)
        check(run(tool, "write", SUITE, "late", "--json", source).returncode == 0, "a lone surrogate stored from JSON")
        refusal = b'"[299].SharedSongTitle" holds an unpaired UTF-16 surrogate (U+D83D), which XML cannot hold (--json holds it)'
        got = run(tool, "read", SUITE, "late")
        check(got.returncode == 65 and got.stdout == b"" and got.stderr == b"vexo-defaults: " + refusal + b"\n",
              f"read of a value XML cannot hold: {got.returncode} {len(got.stdout)} bytes {got.stderr!r}")
        earlier = os.path.join(root, "earlier.plist")
        with open(earlier, "w") as f:
            f.write("an earlier export")
        before = sorted(os.listdir(root))
        got = run(tool, "export", SUITE, earlier)
        with open(earlier) as f:
            kept = f.read()
        check(got.returncode == 65 and got.stderr == b'vexo-defaults: "late[299].SharedSongTitle"' + refusal[len(b'"[299].SharedSongTitle"'):] + b"\n"
              and kept == "an earlier export" and sorted(os.listdir(root)) == before,
              f"export of a value XML cannot hold leaves FILE as it was: {got.returncode} {got.stderr!r} {kept[:40]!r}")
        got = run(tool, "--json", "read", SUITE, "late")
        check(got.returncode == 0 and json.loads(got.stdout)[-1]["SharedSongTitle"] == "Song \ud83d", f"--json holds it: {got.stderr!r}")


def player_list(tool, root, entries=300):
    """The suite made by the tool, and an Up Next list in it as a Python player writes one."""
    check(run(tool, "write", SUITE, "volume", "--real", "0.5").returncode == 0, "seeded")
    value = [{"SharedSongTitle": f"Song {i} \u266b", "SharedMusicSource": i % 7, "SharedartworkData": os.urandom(20_000)}
             for i in range(entries)]
    db = sqlite3.connect(suite_path(root, SUITE), isolation_level=None)
    db.execute("INSERT INTO defaults (key, value) VALUES ('UpNextList', ?)", (plistlib.dumps(value, fmt=plistlib.FMT_BINARY),))
    db.close()
    return value


def late_read_failure(tool, failing_reads):
    """The database fails to read (EIO) after part of the output went out, between the walk that
    checks a value and the one that writes it: one line that says so as an I/O error, status 74;
    standard output has only what came before it, and an export FILE is left as it was."""
    with tempfile.TemporaryDirectory() as root:
        os.environ["VEXO_APP_GROUP_CONTAINERS"] = root
        player_list(tool, root)
        earlier = os.path.join(root, "earlier.plist")
        for args, what in ((["read", SUITE, "UpNextList"], "the output stops part way"), (["export", SUITE, earlier], earlier + " was not replaced")):
            with open(earlier, "w") as f:
                f.write("an earlier export")
            counted = os.path.join(root, "reads")
            env = dict(os.environ, LD_PRELOAD=failing_reads, VEXO_TEST_READ_COUNT_FILE=counted)
            whole = subprocess.run([tool, *args], env=env, capture_output=True)
            with open(counted) as f:
                reads = int(f.read())
            os.remove(counted)
            if args[0] == "export":
                with open(earlier, "w") as f:
                    f.write("an earlier export")
            before = sorted(os.listdir(root))
            failing = dict(os.environ, LD_PRELOAD=failing_reads, VEXO_TEST_READS_BEFORE_FAILING=str(reads - 3))
            got = subprocess.run([tool, *args], env=failing, capture_output=True)
            with open(earlier) as f:
                kept = f.read()
            line = f'vexo-defaults: cannot read "UpNextList" in {SUITE}: I/O error: {suite_path(root, SUITE)}; {what}\n'.encode()
            check(whole.returncode == 0 and got.returncode == 74 and got.stderr == line, f"{args[0]}, a read failing late: {got.returncode} {got.stderr!r}")
            if args[0] == "read":
                check(0 < len(got.stdout) < len(whole.stdout) and whole.stdout.startswith(got.stdout),
                      f"standard output has what came before the failure: {len(got.stdout)} of {len(whole.stdout)} bytes")
            else:
                check(kept == "an earlier export" and sorted(os.listdir(root)) == before, f"FILE left as it was: {kept[:40]!r}")


def scarce(tool):
    with tempfile.TemporaryDirectory() as root:
        os.environ["VEXO_APP_GROUP_CONTAINERS"] = root
        data = os.path.join(root, "data")
        with open(data, "wb") as f:
            f.write(os.urandom(3_000_000))
        check(run(tool, "write", SUITE, "kept", "as it was").returncode == 0, "seeded")
        check(run(tool, "write", SUITE, "big", "--data-file", data).returncode == 0, "seeded with data")

        def judge(got, what):
            line = one_line(got) or ""
            if got.returncode in (0, 127):
                return
            check(got.returncode == 71 and line.startswith("vexo-defaults: ") and
                  ("out of memory" in line or "too many open files" in line.lower()),
                  f"{what}: status {got.returncode}, {got.stderr[:300]!r}")

        for n in (4, 5, 6):
            got = run(tool, "read", SUITE, "kept", limits=[(resource.RLIMIT_NOFILE, n)])
            judge(got, f"ulimit -n {n}")
            if n == 4:
                check(got.returncode == 71, f"ulimit -n 4: status 71, not {got.returncode}")

        # The least address space in which the program starts at all (the libraries are loaded
        # and set up before any of its own code runs); above it, the values cannot be had.
        low, high = 10_000 << 10, 4_000_000 << 10
        while high - low > 16 << 10:
            mid = (low + high) // 2
            if run(tool, "--version", limits=[(resource.RLIMIT_AS, mid)]).returncode == 0:
                high = mid
            else:
                low = mid
        refused = 0
        for extra in range(0, 32_000 << 10, 800 << 10):
            limit = [(resource.RLIMIT_AS, high + extra)]
            for args in (["write", SUITE, "big", "--data-file", data], ["read", SUITE, "big"], ["--json", "read", SUITE]):
                got = run(tool, *args, limits=limit)
                judge(got, f"ulimit -v {(high + extra) >> 10} {args[0:2]}")
                refused += got.returncode == 71
        check(refused > 0, "some limit ran vexo-defaults short of memory")
        check(stored(tool, "kept") == "as it was", "what was stored before is still there")
        check(run(tool, "read", SUITE).returncode == 0, "the suite reads whole after the failures")


def main():
    tool = sys.argv[1]
    option_like_words(tool)
    failure_statuses(tool)
    large_list(tool)
    if "--failing-reads" in sys.argv:
        late_read_failure(tool, sys.argv[sys.argv.index("--failing-reads") + 1])
    if "scarce" in sys.argv[2:]:
        scarce(tool)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

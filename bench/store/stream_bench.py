#!/usr/bin/env python3
"""vexo-defaults read and export of a 20 MB "UpNextList" (1,000 entries, each with its own 20 KB
artwork, written by a Python player) against coreutils base64 encoding the same bytes from a
file. Runs alternate with the peer, so a busy machine slows both alike; the ratio is the median
of the paired ratios. Peak resident memory comes from /usr/bin/time -f %M.

Goals: time <= 3x base64, peak memory <= 1.5x the value's size. An export replaces its FILE whole
and syncs it before it takes the old one's place, so its peer writes base64 to a file and syncs
that too; its ratio to plain base64 is shown beside.

usage: stream_bench.py PATH/TO/vexo-defaults [--runs N] [--entries N]"""

import os
import plistlib
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

GROUP = "group.com.example.vexo"
ARTWORK = 20 * 1024
TIME_GOAL = 3.0
MEMORY_GOAL = 1.5


def suite_path(root):
    return os.path.join(root, GROUP, "Library", "Preferences", GROUP + ".sqlite")


def publish(root, entries):
    """The player's way: one binary property list in one row, every artwork its own bytes."""
    artworks = [os.urandom(ARTWORK) for _ in range(entries)]
    value = [{"SharedSongTitle": f"Song number {i} \u266b", "SharedMusicSource": i % 7, "SharedartworkData": art}
             for i, art in enumerate(artworks)]
    blob = plistlib.dumps(value, fmt=plistlib.FMT_BINARY)
    db = sqlite3.connect(suite_path(root), isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE IF NOT EXISTS defaults (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL)")
    db.execute("INSERT INTO defaults (key, value) VALUES ('UpNextList', ?) "
               "ON CONFLICT (key) DO UPDATE SET value = excluded.value", (blob,))
    db.close()
    return value, blob


def spawn(argv, env, stdout):
    """Wall and CPU seconds of one run, its output going to `stdout`."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"stream_bench: {' '.join(argv)} failed ({status})")
    return wall, usage.ru_utime + usage.ru_stime


def peak_kb(argv, env, stdout):
    with open(stdout, "wb") as out:
        got = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], env=env, stdout=out, stderr=subprocess.PIPE, text=True)
    if got.returncode != 0:
        sys.exit(f"stream_bench: {' '.join(argv)} failed: {got.stderr}")
    return int(got.stderr.strip().splitlines()[-1])


def main():
    tool = os.path.realpath(sys.argv[1])
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 15
    entries = int(sys.argv[sys.argv.index("--entries") + 1]) if "--entries" in sys.argv else 1000
    missed = []
    with tempfile.TemporaryDirectory(prefix="vexo-stream-bench-") as work:
        env = dict(os.environ, VEXO_APP_GROUP_CONTAINERS=os.path.join(work, "groups"))
        # The store makes the suite, as the widget or the tool would on first use; the player fills it.
        subprocess.run([tool, "write", GROUP, "volume", "--real", "0.5"], env=env, check=True)
        value, blob = publish(env["VEXO_APP_GROUP_CONTAINERS"], entries)
        raw = os.path.join(work, "UpNextList.bin")
        with open(raw, "wb") as f:
            f.write(blob)
        exported = os.path.join(work, "export.plist")
        shown = subprocess.run([tool, "read", GROUP, "UpNextList"], env=env, capture_output=True, check=True).stdout
        if plistlib.loads(shown) != value:
            sys.exit("stream_bench: read does not give back the list the player wrote")

        plain = ("base64 FILE", ["/usr/bin/base64", raw], os.devnull)
        synced = ("base64 FILE > OUT; sync OUT",
                  ["/bin/sh", "-c", '/usr/bin/base64 "$0" > "$1" && /bin/sync "$1"', raw, os.path.join(work, "base64.out")], os.devnull)
        cases = [
            ("read SUITE KEY", [tool, "read", GROUP, "UpNextList"], os.devnull, plain),
            ("--json read SUITE KEY", [tool, "--json", "read", GROUP, "UpNextList"], os.devnull, plain),
            ("read SUITE", [tool, "read", GROUP], os.devnull, plain),
            ("--json read SUITE", [tool, "--json", "read", GROUP], os.devnull, plain),
            ("export SUITE FILE", [tool, "export", GROUP, exported], os.devnull, synced),
            ("--json export SUITE FILE", [tool, "--json", "export", GROUP, exported], os.devnull, synced),
        ]
        for _ in range(2):
            for _, argv, out in [plain, synced] + [case[:3] for case in cases]:
                spawn(argv, env, out)
        walls = {name: [] for name, _, _ in [plain, synced] + [case[:3] for case in cases]}
        ratios = {name: [] for name, _, _, _ in cases}       # wall time against the case's peer
        cpu_ratios = {name: [] for name, _, _, _ in cases}   # user + system time against the peer's
        plain_ratios = {name: [] for name, _, _, _ in cases} # wall time against plain base64
        for _ in range(runs):
            for name, argv, out, peer in cases:
                plain_wall, plain_cpu = spawn(plain[1], env, plain[2])
                peer_wall, peer_cpu = spawn(peer[1], env, peer[2]) if peer is not plain else (plain_wall, plain_cpu)
                wall, cpu = spawn(argv, env, out)
                walls[plain[0]].append(plain_wall)
                if peer is not plain:
                    walls[peer[0]].append(peer_wall)
                walls[name].append(wall)
                ratios[name].append(wall / peer_wall)
                cpu_ratios[name].append(cpu / max(peer_cpu, 1e-3))
                plain_ratios[name].append(wall / plain_wall)

        size_mb = len(blob) / 1e6
        print(f"UpNextList: {entries} entries, {size_mb:.1f} MB; {runs} paired runs each; medians of wall time "
              f"(base64 FILE {statistics.median(walls[plain[0]]) * 1e3:.1f} ms, "
              f"with a synced file {statistics.median(walls[synced[0]]) * 1e3:.1f} ms)")
        print(f"{'':26} {'wall ms':>8} {'peer':>28} {'x peer':>7} {'CPU x peer':>11} {'x base64':>9} {'peak MB':>8} {'x value':>8}")
        for name, argv, out, peer in cases:
            peak = max(peak_kb(argv, env, out) for _ in range(3)) * 1024 / 1e6
            ratio, memory = statistics.median(ratios[name]), peak / size_mb
            print(f"{name:26} {statistics.median(walls[name]) * 1e3:8.1f} {peer[0]:>28} {ratio:7.2f} "
                  f"{statistics.median(cpu_ratios[name]):11.2f} {statistics.median(plain_ratios[name]):9.2f} {peak:8.1f} {memory:8.2f}")
            if ratio > TIME_GOAL:
                missed.append(f"{name}: {ratio:.2f}x its peer's time (goal {TIME_GOAL}x)")
            if memory > MEMORY_GOAL:
                missed.append(f"{name}: peak memory {memory:.2f}x the value (goal {MEMORY_GOAL}x)")
    for line in missed:
        print("missed:", line, file=sys.stderr)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

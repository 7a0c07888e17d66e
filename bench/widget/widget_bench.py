#!/usr/bin/env python3
"""VexoWidget from the outside: cold start to PNG written, and peak memory.

  cold start  10 vs 1,000 entries of 20 KB artwork: only the shown rows should cost more than
              reading the list, so the ratio stays near 1 apart from reading 20 MB.
  memory      50 entries of 50 KB: a widget on the phone is stopped near 16 MB; the peak is split
              into what the process costs before it reads anything and what each step adds.
  --json      100,000 entries at 480 points, where every entry is an item: under a second, and
              ten times 10,000 entries' time, give or take the fixed start-up cost.

usage: widget_bench.py BUILD_DIR [--runs N]"""

import os
import plistlib
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo", "widget"))
import upnext  # noqa: E402

GROUP_KEY = "security.application-groups"


def seed(root, group, songs):
    path = os.path.join(root, group, "Library", "Preferences", group + ".sqlite")
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE IF NOT EXISTS defaults (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL)")
    with db:
        if songs is None:
            db.execute("DELETE FROM defaults WHERE key = 'UpNextList'")
        else:
            db.execute("INSERT OR REPLACE INTO defaults VALUES ('UpNextList', ?)",
                       (plistlib.dumps(songs, fmt=plistlib.FMT_BINARY),))
    db.close()


TIME = "/usr/bin/time"


def run(widget, env, args):
    """Wall seconds from start to exit, and the widget's peak resident memory in bytes.

    The peak comes from a small launcher (time(1)): a child of this Python process would report
    Python's own peak, which Linux carries over into the program it executes."""
    with tempfile.NamedTemporaryFile(prefix="vexo-rss-") as report:
        start = time.perf_counter()
        child = subprocess.run([TIME, "-f", "%M", "-o", report.name, widget, *args], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if child.returncode != 0:
            raise SystemExit("VexoWidget %s failed: %s" % (" ".join(args), child.stderr.decode()))
        return elapsed, int(open(report.name).read().split()[-1]) * 1024


def median_run(widget, env, args, runs):
    """Median and fastest wall time, and the largest peak."""
    run(widget, env, args)  # warm the page cache, as the phone's would be
    times, peaks = zip(*(run(widget, env, args) for _ in range(runs)))
    return statistics.median(times), max(peaks), min(times)


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(argv) >= 2 else 2
    if not os.access(TIME, os.X_OK):
        print("widget_bench.py: %s (Debian package time) is needed to measure memory" % TIME, file=sys.stderr)
        return 1
    build = argv[1]
    runs = int(argv[argv.index("--runs") + 1]) if "--runs" in argv else 15
    bundle = os.path.join(build, "widget", "VexoWidget.appex")
    widget = os.path.join(bundle, "VexoWidget")
    group = plistlib.load(open(os.path.join(bundle, "Entitlements.plist"), "rb"))[GROUP_KEY][0]

    with tempfile.TemporaryDirectory(prefix="vexo-widget-bench-") as tmp:
        env = dict(os.environ, VEXO_APP_GROUP_CONTAINERS=os.path.join(tmp, "AppGroups"))
        png = os.path.join(tmp, "widget.png")
        draw = ["--png", png]

        print("cold start, process start to PNG written (median of %d runs, 375 points at scale 2):" % runs)
        results = {}
        for count in (10, 1000):
            seed(env["VEXO_APP_GROUP_CONTAINERS"], group, upnext.many_songs(count, 20_000))
            results[count] = median_run(widget, env, draw, runs)
            print("  %5d entries of 20 KB: %7.1f ms (fastest %5.1f), peak %5.1f MB"
                  % (count, results[count][0] * 1e3, results[count][2] * 1e3, results[count][1] / 2**20))
        print("  ratio 1000 / 10: %.2f (fastest runs: %.2f)"
              % (results[1000][0] / results[10][0], results[1000][2] / results[10][2]))
        seed(env["VEXO_APP_GROUP_CONTAINERS"], group, upnext.many_songs(1000, 20_000))
        wide = median_run(widget, env, ["--width", "1024"] + draw, runs)
        print("  1000 entries at 1024 points (every entry counted, 12 tiles in view): %.1f ms" % (wide[0] * 1e3))

        print()
        print("peak memory, 50 entries of 50 KB (16 MB is where the phone stops a widget):")
        steps = [
            ("the process alone (--help)", None, ["--help"]),
            ("no list in the store, drawn", None, draw),
            ("50 entries read and laid out, no PNG", 50, ["--json"]),
            ("50 entries, drawn to PNG", 50, draw),
            ("50 entries, drawn to PNG at scale 3", 50, draw + ["--scale", "3"]),
        ]
        for name, count, args in steps:
            seed(env["VEXO_APP_GROUP_CONTAINERS"], group, upnext.many_songs(count, 50_000) if count else None)
            _, peak, _ = median_run(widget, env, args, 3)
            print("  %-40s %5.1f MB" % (name, peak / 2**20))

        print()
        print("--json at 480 points, every entry an item (titles and sources, no artwork):")
        timings = {}
        for count in (10_000, 100_000):
            songs = [{"SharedSongTitle": "Song %d" % i, "SharedMusicSource": [1, 5, 6][i % 3], "SharedSongID": i}
                     for i in range(count)]
            seed(env["VEXO_APP_GROUP_CONTAINERS"], group, songs)
            timings[count] = median_run(widget, env, ["--width", "480", "--json"], 5)
            print("  %7d entries: %7.1f ms (fastest %6.1f), peak %5.1f MB"
                  % (count, timings[count][0] * 1e3, timings[count][2] * 1e3, timings[count][1] / 2**20))
        print("  ratio 100,000 / 10,000: %.1f (linear is 10)" % (timings[100_000][0] / timings[10_000][0]))
        if timings[100_000][0] >= 1.0:
            print("  missed: 100,000 entries take a second or more", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

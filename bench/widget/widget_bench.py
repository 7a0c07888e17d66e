#!/usr/bin/env python3
"""VexoWidget from the outside: cold start to PNG written, and peak memory.

  flat cost   10 vs 1,000 entries of 20 KB artwork, start to PNG written and `--tap 0`: only
              what is shown or tapped is decoded, so both ratios stay at or under 1.2 and the
              peaks within 1 MB; 100,000 entries (of 1 KB) are reported beside them. The two
              lengths run alternately and each ratio is the median of the pairs' ratios, so a
              machine loaded by other work weighs on both sides alike. The suite is made as in use,
              by the store (the widget opens it first), and the player writes the list into it; a
              suite the player made itself, in SQLite's default layout, is reported beside it.
  memory      50 entries of 50 KB: a widget on the phone is stopped near 16 MB; the peak is split
              into what the process costs before it reads anything and what each step adds, with
              the private dirty memory (what the phone charges) sampled from smaps, and the PNG
              step's resident pages split by what they belong to (runtime, frameworks, SQLite,
              GLib, the text and drawing stack, fonts, anonymous memory).
  --json      100,000 entries at 480 points, where every entry is an item: under a second, and
              ten times 10,000 entries' time, give or take the fixed start-up cost.

usage: widget_bench.py BUILD_DIR [--runs N] [--widget PATH]
  --widget PATH  measures another VexoWidget (an earlier build, say) instead of BUILD_DIR's"""

import os
import plistlib
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo", "widget"))
import upnext  # noqa: E402

GROUP_KEY = "security.application-groups"
GROUP = None
WIDGET = None
# Who made the suite: the store (the widget or a tool opened it first, in its own layout), or the
# player (a database of its own, in SQLite's default layout), which the store keeps as it is.
MADE_BY = ("store", "player")


def seed(root, group, songs, made_by="store"):
    """Writes the list into the suite as the player does, making the suite first if it is missing."""
    path = os.path.join(root, group, "Library", "Preferences", group + ".sqlite")
    if not os.path.exists(path):
        if made_by == "store":
            child = subprocess.run([WIDGET, "--json"], env=dict(os.environ, VEXO_APP_GROUP_CONTAINERS=root),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if child.returncode != 0 or not os.path.exists(path):
                raise SystemExit("VexoWidget did not make the suite: %s" % child.stderr.decode())
        else:
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            db = sqlite3.connect(path)
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("CREATE TABLE defaults (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL)")
            db.close()
    db = sqlite3.connect(path)
    with db:
        if songs is None:
            db.execute("DELETE FROM defaults WHERE key = 'UpNextList'")
        else:
            db.execute("INSERT OR REPLACE INTO defaults VALUES ('UpNextList', ?)",
                       (plistlib.dumps(songs, fmt=plistlib.FMT_BINARY),))
    db.close()


def layout(made_by):
    """The suite's layout as SQLite reports it, for the report."""
    with tempfile.TemporaryDirectory(prefix="vexo-widget-bench-") as root:
        seed(root, GROUP, None, made_by)
        db = sqlite3.connect(os.path.join(root, GROUP, "Library", "Preferences", GROUP + ".sqlite"))
        page, vacuum = (db.execute("PRAGMA " + p).fetchone()[0] for p in ("page_size", "auto_vacuum"))
        db.close()
    return "%d KB pages, %s" % (page // 1024, {0: "no auto-vacuum", 1: "full auto-vacuum", 2: "incremental auto-vacuum"}[vacuum])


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


# What the resident pages at the peak belong to, by the name of the file mapped (first match).
PARTS = [
    ("C and C++ runtime", re.compile(r"^(libc|libm|libstdc\+\+|libgcc_s|ld-linux-x86-64)\.so")),
    ("the frameworks and the widget", re.compile(r"^(libVexo.*\.so|VexoWidget$)")),
    ("SQLite", re.compile(r"^libsqlite3\.so")),
    ("GLib, GObject, GIO and theirs", re.compile(r"^lib(glib|gobject|gio|gmodule)-2\.0\.so|^lib(ffi|pcre2-8|mount|blkid|selinux|z)\.so")),
    ("text and drawing (Pango, Cairo, ...)", re.compile(
        r"^lib(pango|pangocairo|pangoft2)-1\.0\.so|^lib(cairo|harfbuzz|freetype|fontconfig|expat|pixman-1|fribidi|thai"
        r"|datrie|graphite2|png16|brotlidec|brotlicommon)\.so")),
    ("X11 libraries that Cairo links", re.compile(r"^lib(X11|Xext|Xrender|Xau|Xdmcp|xcb|xcb-render|xcb-shm|bsd|md)\.so")),
    ("fonts and font caches", re.compile(r"\.(ttf|otf|pfb|pcf(\.gz)?)$|-le64\.cache-\d+$")),
    ("picture decoders", re.compile(r"^lib(spng|turbojpeg)\.so")),
    ("heap, stacks and anonymous memory", re.compile(r"^$|^\[(heap|stack|anon.*)\]$")),
]


def smaps_parts(pid):
    """Resident and private dirty bytes of /proc/PID/smaps, per part of PARTS (and "other")."""
    parts = {}
    name = None
    with open("/proc/%s/smaps" % pid) as smaps:
        for line in smaps:
            fields = line.split()
            if fields and not fields[0].endswith(":"):
                path = fields[5] if len(fields) > 5 else ""
                name = next((label for label, pattern in PARTS if pattern.search(os.path.basename(path))), "other")
            elif fields and fields[0] in ("Rss:", "Private_Dirty:"):
                rss, dirty = parts.get(name, (0, 0))
                size = int(fields[1]) * 1024
                parts[name] = (rss + size, dirty) if fields[0] == "Rss:" else (rss, dirty + size)
    return parts


def sampled_run(widget, env, args):
    """Peak resident and peak private dirty memory in bytes, sampled from /proc while it runs, and
    what the resident pages belonged to at the fullest sample.

    Sampling can miss a short peak, so the resident figure from time(1) stays the one judged."""
    with tempfile.NamedTemporaryFile(prefix="vexo-rss-") as report:
        child = subprocess.Popen([TIME, "-f", "%M", "-o", report.name, widget, *args], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        dirty = 0
        fullest = {}
        target = None
        while child.poll() is None:
            try:
                if target is None:
                    kids = open("/proc/%d/task/%d/children" % (child.pid, child.pid)).read().split()
                    target = kids[0] if kids else None
                if target is not None:
                    parts = smaps_parts(target)
                    dirty = max(dirty, sum(d for _, d in parts.values()))
                    if sum(r for r, _ in parts.values()) > sum(r for r, _ in fullest.values()):
                        fullest = parts
            except (OSError, ValueError):
                pass
            time.sleep(0.0005)
        return int(open(report.name).read().split()[-1]) * 1024, dirty, fullest


def paired(widget, env, seeds, args, runs, made_by):
    """Runs `args` against each seeded store in turn, `runs` rounds; per store the median time and
    largest peak, and the median of the per-round ratios of each store's time to the first's."""
    dbs = {}
    for name, songs in seeds:
        root = tempfile.mkdtemp(prefix="vexo-widget-bench-")
        seed(os.path.join(root, "AppGroups"), GROUP, songs, made_by)
        dbs[name] = dict(env, VEXO_APP_GROUP_CONTAINERS=os.path.join(root, "AppGroups"))
        run(widget, dbs[name], args)  # warm the page cache, as the phone's would be
    times = {name: [] for name in dbs}
    peaks = {name: 0 for name in dbs}
    for _ in range(runs):
        for name, e in dbs.items():
            t, peak = run(widget, e, args)
            times[name].append(t)
            peaks[name] = max(peaks[name], peak)
    first = seeds[0][0]
    ratios = {name: statistics.median(t / f for t, f in zip(times[name], times[first])) for name in dbs}
    for e in dbs.values():
        subprocess.run(["rm", "-rf", os.path.dirname(e["VEXO_APP_GROUP_CONTAINERS"])])
    return {name: (statistics.median(times[name]), peaks[name], ratios[name]) for name in dbs}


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
    widget = argv[argv.index("--widget") + 1] if "--widget" in argv else os.path.join(bundle, "VexoWidget")
    global GROUP, WIDGET
    WIDGET = widget
    group = GROUP = plistlib.load(open(os.path.join(bundle, "Entitlements.plist"), "rb"))[GROUP_KEY][0]

    with tempfile.TemporaryDirectory(prefix="vexo-widget-bench-") as tmp:
        env = dict(os.environ, VEXO_APP_GROUP_CONTAINERS=os.path.join(tmp, "AppGroups"))
        png = os.path.join(tmp, "widget.png")
        draw = ["--png", png]

        print("flat cost, 375 points at scale 2 (medians of %d alternating rounds; ratios are medians of"
              " each round's ratio to 10 entries):" % runs)
        seeds = [("10", upnext.many_songs(10, 20_000)), ("1000", upnext.many_songs(1000, 20_000)),
                 ("100000", upnext.many_songs(100_000, 1_000))]
        missed = []
        for label, args in (("start to PNG written", draw), ("--tap 0", ["--tap", "0"])):
            print("  %s:" % label)
            for made_by in MADE_BY:
                results = paired(widget, env, seeds, args, runs, made_by)
                print("    suite made by the %s (%s):" % (made_by, layout(made_by)))
                for name, (t, peak, ratio) in results.items():
                    print("      %7s entries: %7.1f ms, peak %5.1f MB, time ratio to 10: %.2f, peak +%.2f MB"
                          % (name, t * 1e3, peak / 2**20, ratio, (peak - results["10"][1]) / 2**20))
                if made_by != "store":
                    continue  # reported; the store does not change a suite another program made
                if results["1000"][2] > 1.2:
                    missed.append("%s with 1,000 entries is %.2f times 10 entries' time (goal 1.2)" % (label, results["1000"][2]))
                if results["1000"][1] - results["10"][1] > 2**20:
                    missed.append("%s with 1,000 entries peaks more than 1 MB above 10 entries" % label)

        print()
        print("peak memory, 50 entries of 50 KB (16 MB is where the phone stops a widget; private dirty is what it"
              " charges):")
        # Pages of files written moments ago (a fresh build) count as dirty until they reach the disk.
        os.sync()
        steps = [
            ("the process alone (--help)", None, ["--help"]),
            ("no list in the store, drawn", None, draw),
            ("50 entries read and laid out, no PNG", 50, ["--json"]),
            ("50 entries, drawn to PNG", 50, draw),
            ("50 entries, drawn to PNG at scale 3", 50, draw + ["--scale", "3"]),
        ]
        for name, count, args in steps:
            seed(env["VEXO_APP_GROUP_CONTAINERS"], group, upnext.many_songs(count, 50_000) if count else None)
            _, peak, _ = median_run(widget, env, args, 5)
            _, dirty, parts = sampled_run(widget, env, args)
            print("  %-40s %5.1f MB resident, %5.1f MB private dirty" % (name, peak / 2**20, dirty / 2**20))
            if name == "50 entries, drawn to PNG":
                goal = (peak, dirty, parts)
        peak, dirty, parts = goal
        print("  drawn to PNG: peak %.1f MB resident against 16 MB (%.2f of it), %.1f MB private dirty;"
              " at the fullest sample:" % (peak / 2**20, peak / (16 * 2**20), dirty / 2**20))
        for label, (rss, private) in sorted(parts.items(), key=lambda item: -item[1][0]):
            print("    %-40s %5.2f MB resident, %5.2f MB private dirty" % (label, rss / 2**20, private / 2**20))
        if peak >= 16 * 2**20:
            missed.append("drawing 50 entries of 50 KB peaks at %.1f MB (goal under 16)" % (peak / 2**20))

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
            missed.append("--json with 100,000 entries takes a second or more")
    for line in missed:
        print("  missed: " + line, file=sys.stderr)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

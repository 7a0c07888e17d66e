#!/usr/bin/python3
"""The live window against its goal: the player's new queue on screen within 100 ms of its commit.
Rewrites "UpNextList" 40 times while VexoWidget --window shows it (under Xvfb) and times each
commit to the first frame that shows the new tiles. Usage: window_latency.py BUILD_FOLDER [GROUP]
"""

import os
import statistics
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "widget"))
import window as live  # noqa: E402

GOAL_MS = 100
ROUNDS = 40


def main():
    build = sys.argv[1]
    group = sys.argv[2] if len(sys.argv) > 2 else "group.com.example.vexo"
    widget = os.path.join(build, "widget", "VexoWidget.appex", "VexoWidget")
    with tempfile.TemporaryDirectory() as tmp:
        env, path, _ = live.environment(tmp, group, ["First"])
        window = live.Window(widget, env)
        if window.next_line()[0] is None:
            print("the window did not open:", window.close(), window.stderr, file=sys.stderr)
            return 1
        times = []
        for n in range(ROUNDS):
            titles = ["Song %d.%d" % (n, i) for i in range(1 + n % 6)]
            committed = live.commit(path, "UpNextList", live.songs(titles))
            line, at = window.next_line(lambda l, t=titles: live.titles_of(l) == t[:4])
            if line is None:
                print("round %d: the new queue never showed" % n, file=sys.stderr)
                window.close()
                return 1
            times.append((at - committed) * 1000)
        window.close()
    times.sort()
    p95 = times[int(len(times) * 0.95) - 1]
    print("commit to new frame over %d rewrites: median %.1f ms, 95th percentile %.1f ms, most %.1f ms (goal %d ms: %.2f of it)"
          % (ROUNDS, statistics.median(times), p95, times[-1], GOAL_MS, p95 / GOAL_MS))
    return 0 if p95 <= GOAL_MS else 1


if __name__ == "__main__":
    sys.exit(main())

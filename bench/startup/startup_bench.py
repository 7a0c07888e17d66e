#!/usr/bin/env python3
"""The programs as a user starts them: installed into a temporary prefix, each run many times
in turn with /bin/true (so a busy machine slows all of them alike), reported as the median time
and its ratio to /bin/true's, beside the number of shared objects the run maps.

  tempo --help, vexo-defaults --help   link ICU (and SQLite) only
  VexoPushNotification --help          no drawing stack and no picture decoding
  VexoWidget --json / --png            the drawing stack is loaded only for --png

usage: startup_bench.py BUILD_DIR [--runs N]"""

import os
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(argv, env):
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"startup_bench: {' '.join(argv)} failed ({status})")
    return elapsed


def objects_mapped(argv, env):
    out = subprocess.run(argv, env=dict(env, LD_DEBUG="files"), stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, check=True).stderr
    return out.count("calling init:")


def main():
    build = sys.argv[1]
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 200
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        env["VEXO_APP_GROUP_CONTAINERS"] = os.path.join(work, "groups")
        png = os.path.join(work, "widget.png")
        cases = [
            ("/bin/true", ["/bin/true"]),
            ("tempo --help", [f"{prefix}/bin/tempo", "--help"]),
            ("vexo-defaults --help", [f"{prefix}/bin/vexo-defaults", "--help"]),
            ("VexoPushNotification --help", [f"{prefix}/bin/VexoPushNotification", "--help"]),
            ("VexoWidget --json", [f"{prefix}/bin/VexoWidget", "--json"]),
            ("VexoWidget --png", [f"{prefix}/bin/VexoWidget", "--png", png]),
        ]
        cases = [(name, [os.path.realpath(argv[0])] + argv[1:]) for name, argv in cases]
        times = {name: [] for name, _ in cases}
        for _ in range(5):
            for _, argv in cases:
                run_once(argv, env)
        for _ in range(runs):
            for name, argv in cases:
                times[name].append(run_once(argv, env))
        floor = statistics.median(times["/bin/true"])
        print(f"{'program':30} {'median':>9} {'x /bin/true':>12} {'objects':>8}")
        for name, argv in cases:
            median = statistics.median(times[name])
            print(f"{name:30} {median * 1000:7.2f}ms {median / floor:11.2f}x {objects_mapped(argv, env):8d}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Requests side by side in VexoPushNotification, against a loopback media server:

1. A burst of 200 payloads of which 50 have media that never arrive, at a 2 s time limit: the wall
   time against one time limit plus the 1 s grace (one after another, it was fifty limits).
2. 64 downloads in flight at once, each stalled after its first bytes: the extension's peak
   resident memory (from wait4) against showing a plain notification and against the 24 MB goal,
   and its most threads and open descriptors (sampled from /proc) against the goal of 8 threads.

Exits 1 when a goal is missed."""
import os
import subprocess
import sys
import tempfile
import threading
import time

extension, server_script = sys.argv[1], sys.argv[2]
server = subprocess.Popen([sys.executable, server_script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
port = int(server.stdout.readline())
base = "http://127.0.0.1:%d" % port
missed = []


def payload(ident, url):
    return '{"aps":{"alert":"%s","mutable-content":1},"request-id":"%s","media-url":"%s"}\n' % (ident, ident, url)


def run(lines, time_limit):
    """Runs the extension on `lines`; gives (seconds, peak RSS in KB, most threads, most fds, output)."""
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, VEXO_ALLOW_LOOPBACK_HTTP="1", XDG_CACHE_HOME=os.path.join(work, "cache"))
        payloads, out = os.path.join(work, "payloads.jsonl"), os.path.join(work, "out")
        with open(payloads, "w") as f:
            f.writelines(lines)
        peaks = {"threads": 0, "fds": 0}
        started = time.perf_counter()
        pid = os.posix_spawn(extension, [extension, "--time-limit", str(time_limit), "--payload", payloads], env,
                             file_actions=[(os.POSIX_SPAWN_OPEN, 1, out, os.O_WRONLY | os.O_CREAT, 0o600)])
        done = threading.Event()

        def sample():
            while not done.is_set():
                try:
                    with open("/proc/%d/status" % pid) as status:
                        for line in status:
                            if line.startswith("Threads:"):
                                peaks["threads"] = max(peaks["threads"], int(line.split()[1]))
                    peaks["fds"] = max(peaks["fds"], len(os.listdir("/proc/%d/fd" % pid)))
                except (FileNotFoundError, ProcessLookupError, PermissionError):
                    pass
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        _, status, usage = os.wait4(pid, 0)
        seconds = time.perf_counter() - started
        done.set()
        sampler.join()
        with open(out) as f:
            output = f.read()
        if os.waitstatus_to_exitcode(status) != 0:
            missed.append("the extension exited with %d" % os.waitstatus_to_exitcode(status))
        return seconds, usage.ru_maxrss, peaks["threads"], peaks["fds"], output


# 1. The burst.
limit, grace = 2.0, 1.0
burst = [payload("h%d" % i, base + "/stall?size=5000&sent=0") if i % 4 == 0 else payload("g%d" % i, base + "/media/g.png?size=2000")
         for i in range(200)]
seconds, _, threads, fds, output = run(burst, limit)
lines = output.splitlines()
expired = sum('"via":"expiry"' in line for line in lines)
ratio = seconds / (limit + grace)
print("200 payloads, 50 hanging, %.0f s limit: %.2f s wall, %.2fx one limit plus grace (%.0f s); %d lines, %d by expiry; "
      "most threads %d, most descriptors %d" % (limit, seconds, ratio, limit + grace, len(lines), expired, threads, fds))
if len(lines) != 200 or expired != 50:
    missed.append("the burst gave %d lines, %d by expiry" % (len(lines), expired))
if ratio > 1.0:
    missed.append("the burst took more than one time limit plus grace")

# 2. 64 downloads in flight.
_, rss_plain, _, _, _ = run(['{"aps":{"alert":"plain"}}\n'], limit)
stalled = [payload("s%d" % i, base + "/stall?kind=mp4&size=40000000&sent=%d" % (256 * 1024)) for i in range(64)]
seconds, rss, threads, fds, output = run(stalled, 3.0)
print("64 downloads in flight: peak RSS %.1f MB (plain notification %.1f MB, ratio %.2fx; goal under 24 MB); "
      "most threads %d (goal at most 8); most descriptors %d" % (rss / 1024, rss_plain / 1024, rss / rss_plain, threads, fds))
if rss / 1024 >= 24:
    missed.append("peak RSS with 64 downloads in flight")
if threads > 8:
    missed.append("threads with 64 downloads in flight")

server.stdin.close()
server.wait()
if missed:
    print("missed: " + "; ".join(missed), file=sys.stderr)
    sys.exit(1)

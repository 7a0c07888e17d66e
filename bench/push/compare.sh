#!/usr/bin/env bash
# Per-request cost of the service against original-only delivery (ratio), the peak memory of the
# extension process while it attaches a 50 MB video, against showing a plain notification, and
# requests side by side: a burst with hanging media against one time limit plus grace, and memory
# and threads with 64 downloads in flight.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${VEXO_BUILD:?set VEXO_BUILD to the build folder}"
"$VEXO_BUILD/bench/push/bench_push" --benchmark_format=json --benchmark_min_time=0.5 2>/dev/null | python3 -c '
import json, sys
b = {x["name"]: x["real_time"] for x in json.load(sys.stdin)["benchmarks"]}
for a, s in (("BM_HostOriginalOnly", "BM_HostThroughServiceAndCompleter"), ("BM_LineOriginalOnly", "BM_LineThroughServiceAndCompleter")):
    print("%-34s %8.2f us   %-34s %8.2f us   ratio %.2fx" % (a, b[a] / 1000, s, b[s] / 1000, b[s] / b[a]))
'
python3 "$here/memory.py" "$VEXO_BUILD/push_service/VexoPushNotification.appex/VexoPushNotification" "$here/../../tests/platform/push/media_server.py"
python3 "$here/side_by_side.py" "$VEXO_BUILD/push_service/VexoPushNotification.appex/VexoPushNotification" "$here/../../tests/platform/push/media_server.py"
python3 - "$VEXO_BUILD/push_service/VexoPushNotification.appex/VexoPushNotification" <<'PY'
import os, subprocess, sys, tempfile, time
extension, n = sys.argv[1], 20000
def seconds(mutable):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "p.jsonl")
        with open(path, "w") as f:
            for i in range(n):
                f.write('{"aps":{"alert":{"title":"New release","body":"Out now %d"},"badge":1,"mutable-content":%d},"request-id":"r%d"}\n' % (i, mutable, i))
        start = time.perf_counter()
        subprocess.run([extension, "--payload", path], stdout=subprocess.DEVNULL, check=True, env=dict(os.environ, XDG_CACHE_HOME=work))
        return time.perf_counter() - start
original, service = min(seconds(0) for _ in range(3)), min(seconds(1) for _ in range(3))
print("VexoPushNotification, %d payloads: original only %.1f us each, through the service %.1f us each, ratio %.2fx"
      % (n, original / n * 1e6, service / n * 1e6, service / original))
PY
# Per request, a mutable payload whose completer answers at once against a Python script that
# parses each JSON line and prints it (goal: at most 1.0 times). Each figure is a run of N lines
# less a run of one, so start-up falls out: in seconds, medians of PUSH_BENCH_ROUNDS alternating
# runs; then in instructions as callgrind counts them, steady where seconds are noisy (a busy
# machine). PUSH_BENCH_INSTRUCTIONS=0 skips the count.
instructions=0
[ "${PUSH_BENCH_INSTRUCTIONS:-1}" != 0 ] && command -v valgrind >/dev/null && instructions=1
python3 - "$VEXO_BUILD/push_service/VexoPushNotification.appex/VexoPushNotification" "$here/json_lines_peer.py" \
  "${PUSH_BENCH_ROUNDS:-7}" "$instructions" <<'PY'
import os, re, statistics, subprocess, sys, tempfile, time
extension, peer, rounds, count_instructions = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1"
commands = (("service", [extension, "--payload"]), ("peer", [sys.executable, peer]))

def per_request(work, n, measure, repeat=1):
    """What one more request costs: runs of n lines less runs of one, medians of `repeat` rounds."""
    many, one = os.path.join(work, "many.jsonl"), os.path.join(work, "one.jsonl")
    with open(many, "w") as f:
        for i in range(n):
            f.write('{"aps":{"alert":{"title":"New release","body":"Out now %d"},"badge":1,"mutable-content":1},"request-id":"r%d"}\n' % (i, i))
    with open(many) as f, open(one, "w") as g:
        g.write(f.readline())
    runs = {name: ([], []) for name, _ in commands}
    for _ in range(repeat):
        for name, command in commands:
            runs[name][0].append(measure(command + [many]))
            runs[name][1].append(measure(command + [one]))
    return {name: (statistics.median(a) - statistics.median(b)) / (n - 1) for name, (a, b) in runs.items()}

with tempfile.TemporaryDirectory() as work:
    env = dict(os.environ, XDG_CACHE_HOME=work)

    def seconds(command):
        start = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, check=True, env=env)
        return time.perf_counter() - start

    def instructions(command):
        run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + os.path.join(work, "callgrind.out")] + command,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True, env=env)
        return int(re.search(r"Collected : (\d+)", run.stderr).group(1))

    each = per_request(work, 20000, seconds, rounds)
    print("per request, a mutable payload answered at once: %.2f us; a Python peer parsing and printing each JSON line: "
          "%.2f us; ratio %.2f (goal <= 1.00)" % (each["service"] * 1e6, each["peer"] * 1e6, each["service"] / each["peer"]))
    if count_instructions:
        each = per_request(work, 5000, instructions)
        print("per request under callgrind: %.0f instructions; the Python peer: %.0f; ratio %.2f"
              % (each["service"], each["peer"], each["service"] / each["peer"]))
PY

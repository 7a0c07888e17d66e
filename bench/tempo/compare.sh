#!/usr/bin/env bash
# TempoLabel against its peers: the refresh against a bare ICU format of the same pattern and
# instant (goal: at most 1.5 times), a 100 Hz tempo without a terminal for 10 s (goals: CPU under
# 1 % of wall time, tick lateness p99 under 2 ms), the CPU of that tempo against a C loop that
# wakes as often and writes the same line (goal: at most 1.5 times, the median of
# TEMPO_BENCH_ROUNDS runs of each taken in turn; instructions per tick under callgrind beside it),
# and the heap over 100,000 refreshes (goal: flat).
# Exits 1 when a goal is missed.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${VEXO_BUILD:-$here/build/default}
seconds=${TEMPO_BENCH_SECONDS:-10}
rounds=${TEMPO_BENCH_ROUNDS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/tempo/bench_tempo" --benchmark_format=json --benchmark_min_time=0.5 >"$work/bench.json" 2>/dev/null

# What waking up a hundred times a second costs by itself, run at the same time for fairness.
"$build/bench/tempo/tempo_wakeup_floor" "$seconds" >"$work/floor" &
floor_pid=$!
set +e
timeout -s TERM "$seconds" "$build/tools/tempo/tempo" --format HH:mm:ss.SS --stats </dev/null >"$work/texts" 2>"$work/stats"
status=$?
set -e
wait "$floor_pid"
# 124: timeout sent the signal, as intended; tempo then exits by itself after printing its figures.
if [ "$status" -ne 124 ] && [ "$status" -ne 143 ]; then
  echo "tempo ended with status $status before the run was over" >&2
  exit 1
fi

# Alternating runs, the order swapped each round, so a load that comes and goes falls on both.
: >"$work/tempo-rounds"
: >"$work/peer-rounds"
for ((round = 0; round < rounds; round++)); do
  for who in $([ $((round % 2)) -eq 0 ] && echo "tempo peer" || echo "peer tempo"); do
    if [ "$who" = tempo ]; then
      timeout -s TERM "$seconds" "$build/tools/tempo/tempo" --format HH:mm:ss.SS --stats </dev/null >/dev/null 2>>"$work/tempo-rounds" || true
    else
      "$build/bench/tempo/tempo_tick_peer" "$seconds" </dev/null >/dev/null 2>>"$work/peer-rounds"
    fi
  done
done

# The same per tick in instructions, as callgrind counts them: steady where seconds are noisy (a
# busy machine). Each figure is a run of 8 s less a run of 3 s, over the ticks between them.
# TEMPO_BENCH_INSTRUCTIONS=0 skips it.
if [ "${TEMPO_BENCH_INSTRUCTIONS:-1}" != 0 ] && command -v valgrind >/dev/null; then
python3 - "$build/tools/tempo/tempo" "$build/bench/tempo/tempo_tick_peer" "$work" <<'PY'
import json, os, re, subprocess, sys
tempo, peer, work = sys.argv[1:4]
def count(command, seconds, timed):
    out = os.path.join(work, "callgrind.out")
    grind = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    if timed:  # tempo runs until a signal; it prints its figures on the way out
        run = subprocess.run(["timeout", "-s", "TERM", str(seconds)] + grind + command, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    else:
        run = subprocess.run(grind + command + [str(seconds)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, check=True)
    ticks = json.loads([line for line in run.stderr.splitlines() if line.startswith("{")][-1])["ticks"]
    return int(re.search(r"Collected : (\d+)", run.stderr).group(1)), ticks
each = {}
for name, command, timed in (("tempo", [tempo, "--format", "HH:mm:ss.SS", "--stats"], True), ("peer", [peer], False)):
    (short, short_ticks), (long, long_ticks) = count(command, 3, timed), count(command, 8, timed)
    each[name] = (long - short) / (long_ticks - short_ticks)
print("per tick under callgrind: tempo %.0f instructions; the C loop: %.0f; ratio %.2f"
      % (each["tempo"], each["peer"], each["tempo"] / each["peer"]))
PY
fi

python3 - "$work/bench.json" "$work/stats" "$work/texts" "$work/floor" "$work/tempo-rounds" "$work/peer-rounds" <<'PY'
import json, statistics, sys
bench = json.load(open(sys.argv[1]))["benchmarks"]
stats = json.loads(open(sys.argv[2]).read().strip().splitlines()[-1])
texts = sum(1 for _ in open(sys.argv[3]))
floor = json.loads(open(sys.argv[4]).read())
cases = ["HH:mm:ss", "HH:mm:ss.SS", "HH:mm:ss beyond 24 h", "HH:mm:ss.SS beyond 24 h", "HH:mm:ss in a text range", "HH:mm:ss attributed in a range"]
times = {b["name"]: b["cpu_time"] for b in bench if "cpu_time" in b}
missed = []
print("label refresh / bare ICU format of the same pattern and instant (goal <= 1.50)")
for i, name in enumerate(cases):
    icu, label = times[f"BM_IcuFormat/case:{i}"], times[f"BM_LabelRefresh/case:{i}"]
    ratio = label / icu
    print(f"  {name:34s} {label:7.0f} ns / {icu:5.0f} ns = {ratio:4.2f}")
    if ratio > 1.5:
        missed.append(f"refresh {name}")
growth = next(b["heap_growth_bytes"] for b in bench if b["name"].startswith("BM_HeapGrowth"))
print(f"heap growth over 100,000 refreshes of each kind: {growth:.0f} bytes (goal 0)")
if growth > 0:
    missed.append("heap growth")
print(f"tempo at 100 Hz without a terminal for {stats['wall_s']:.1f} s: {stats['ticks']} ticks, {texts} texts printed")
print(f"  CPU {stats['cpu_s']:.3f} s = {stats['cpu_percent']:.2f} % of wall time (goal < 1 %); "
      f"a loop that only wakes up at 100 Hz: {floor['cpu_percent']:.2f} % (ratio {stats['cpu_percent'] / max(floor['cpu_percent'], 1e-6):.1f})")
print(f"  tick lateness p50 {stats['lateness_p50_ms']:.3f} ms, p99 {stats['lateness_p99_ms']:.3f} ms (goal < 2 ms), max {stats['lateness_max_ms']:.3f} ms")
def cpus(path):
    return [json.loads(line)["cpu_s"] / json.loads(line)["wall_s"] for line in open(path) if line.startswith("{")]
tempo_cpu, peer_cpu = cpus(sys.argv[5]), cpus(sys.argv[6])
ratio = statistics.median(tempo_cpu) / statistics.median(peer_cpu)
print(f"tempo at 100 Hz / a C loop that wakes at 100 Hz and writes the line, medians of {len(tempo_cpu)} alternating runs: "
      f"{100 * statistics.median(tempo_cpu):.3f} % / {100 * statistics.median(peer_cpu):.3f} % of wall time = {ratio:.2f} (goal <= 1.50)")
if ratio > 1.5: missed.append("CPU against the C loop")
if stats["cpu_percent"] >= 1: missed.append("CPU")
if stats["lateness_p99_ms"] >= 2: missed.append("lateness")
if missed:
    print("goals missed: " + ", ".join(missed))
    sys.exit(1)
PY

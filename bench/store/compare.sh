#!/usr/bin/env bash
# Runs the store benchmarks and the plistlib peer, and prints the ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${VEXO_BUILD:-$here/../../build/default}
bench="$build/bench/store/bench_store"
[ -x "$bench" ] || { echo "compare.sh: $bench not built (run ./run build)" >&2; exit 1; }

ours=$(mktemp)
trap 'rm -f "$ours"' EXIT
"$bench" --benchmark_format=json --benchmark_min_time=0.5 >"$ours" 2>/dev/null
peer=$(python3 "$here/plistlib_peer.py")

python3 - "$ours" "$peer" <<'PY'
import json, sys
ours = {b["name"]: b["real_time"] * {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}[b["time_unit"]]
        for b in json.load(open(sys.argv[1]))["benchmarks"]}
peer = json.loads(sys.argv[2])
print(f"{'entries':>8} {'store read':>11} {'open+read':>10} {'file floor':>11} {'plistlib':>10} {'read/floor':>11} {'read/plistlib':>14}")
for n in ("10", "100", "1000"):
    read, opened = ours[f"BM_ReadUpNextList/{n}"], ours[f"BM_OpenAndReadUpNextList/{n}"]
    floor, py = ours[f"BM_ReadFileFloor/{n}"], peer[n]
    print(f"{n:>8} {read*1e3:>9.2f}ms {opened*1e3:>8.2f}ms {floor*1e3:>9.2f}ms {py*1e3:>8.2f}ms {read/floor:>10.1f}x {read/py:>13.2f}x")
for n in ("10", "100", "1000"):
    lazy = ours[f"BM_ReadUpNextListInPlace/{n}"]
    print(f"{n:>8} entries read in place (length and entry 0): {lazy*1e3:.3f} ms, {lazy/ours[f'BM_ReadFileFloor/{n}']:.2f}x the file floor")
player, floor = ours["BM_ReadUpNextListFromAPlayersSuite/1000"], ours["BM_ReadFileFloor/1000"]
print(f"    1000 entries from a suite the player made (SQLite's default layout): {player*1e3:.2f} ms, {player/floor:.1f}x the file floor")
small, large = ours["BM_WriteActiveSongInfo/10"], ours["BM_WriteActiveSongInfo/1000"]
print(f"write activeSongInfo: {small*1e6:.0f} us beside 10 entries, {large*1e6:.0f} us beside 1000: ratio {large/small:.2f}")
PY

# vexo-defaults read and export of a 20 MB list against base64 of the same bytes, and their peak memory.
python3 "$here/stream_bench.py" "$build/tools/vexo-defaults/vexo-defaults"

#!/usr/bin/env bash
# VexoWidget as a process: cold start with 10 and 1,000 entries, and peak memory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/widget_bench.py" "${VEXO_BUILD:?set VEXO_BUILD to the build folder}" "$@"

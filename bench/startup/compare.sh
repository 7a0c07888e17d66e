#!/usr/bin/env bash
# Cold start of the installed programs against /bin/true, and how many objects each maps.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/startup_bench.py" "${VEXO_BUILD:?set VEXO_BUILD to the build folder}" "$@"

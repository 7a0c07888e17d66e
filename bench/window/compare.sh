#!/usr/bin/env bash
# The live window: the player's commit to the new frame, against the 100 ms goal (under Xvfb).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec xvfb-run -a -s "-screen 0 1280x720x24" /usr/bin/python3 "$here/window_latency.py" "${VEXO_BUILD:?set VEXO_BUILD to the build folder}" "$@"

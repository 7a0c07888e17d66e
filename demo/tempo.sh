#!/usr/bin/env bash
# A five-second countdown drawn by a TempoLabel. On a terminal it counts on one line; otherwise
# (as here, with standard input not a terminal) it prints each new text on its own line.
set -euo pipefail
build=${VEXO_BUILD:-$(cd "$(dirname "$0")/.." && pwd)/build/default}
tempo="$build/tools/tempo/tempo"
echo "tempo --countdown 5 --template 'Ends in 00:00:00' --range 8,8"
"$tempo" --countdown 5 --template "Ends in 00:00:00" --range 8,8 </dev/null

#!/usr/bin/env bash
# The widget live in a desktop window (VexoWidget --window), while the player changes its queue.
# With a desktop, the window opens on it; without one, the same happens on a screen of its own
# (Xvfb, when installed) and a screenshot shows what it looked like.
#   demo/window.sh               the demo (after demo/widget.sh has seeded the store)
#   demo/window.sh --screenshot FILE   only the screenshot, under Xvfb (README's picture)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${VEXO_BUILD:?set VEXO_BUILD to the build folder}"
: "${VEXO_DEMO_DIR:?set VEXO_DEMO_DIR to the demo output folder}"

bundle="$VEXO_BUILD/widget/VexoWidget.appex"
widget="$bundle/VexoWidget"
defaults="$VEXO_BUILD/tools/vexo-defaults/vexo-defaults"
out="$VEXO_DEMO_DIR/window"
mkdir -p "$out"
export VEXO_APP_GROUP_CONTAINERS="$VEXO_DEMO_DIR/AppGroups"
group=$(python3 -c 'import plistlib, sys
print(plistlib.load(open(sys.argv[1], "rb"))["security.application-groups"][0])' "$bundle/Entitlements.plist")

# The player's queue, as the widget demo leaves it (seeded again when run on its own).
if ! "$defaults" read "$group" UpNextList >/dev/null 2>&1; then
  python3 "$here/widget/make_snapshot.py" "$out/UpNextList.plist" "$out/artwork"
  "$defaults" write "$group" UpNextList --plist "$out/UpNextList.plist"
fi
"$defaults" --json read "$group" UpNextList > "$out/queue.json"

# The player moves on: the first song played, the queue shifts by one, as it would write it.
play_next() {
  python3 -c 'import json, sys
songs = json.load(open(sys.argv[1]))
json.dump(songs[1:] + songs[:1], open(sys.argv[1], "w"))' "$out/queue.json"
  "$defaults" write "$group" UpNextList --json "$out/queue.json"
}

# Runs the window, waits for its first frame, and prints what it shows on each new one.
# $1: seconds to keep it open after the queue changes (0: until the person closes it).
live() {
  local keep=$1 lines="$out/frames.jsonl"
  : > "$lines"
  "$widget" --window --json --width 420 > "$lines" 2> "$out/window.log" &
  local pid=$!
  for _ in $(seq 200); do [ -s "$lines" ] && break; sleep 0.05; done
  if ! [ -s "$lines" ]; then
    echo "  the window did not open:"; sed 's/^/    /' "$out/window.log"; kill "$pid" 2>/dev/null || true; return 1
  fi
  show() { tail -n 1 "$lines" | python3 -c 'import json, sys
frame = json.loads(sys.stdin.read())
print("  the window shows %d tiles at %s points (scale %s, %s): %s" % (len(frame["items"]), frame["width"], frame["scale"],
      frame["appearance"], ", ".join(i["title"] or "(no title)" for i in frame["items"])))'; }
  show
  for turn in 1 2 3; do
    sleep 1.5
    local before
    before=$(wc -l < "$lines")
    play_next
    echo "  the player wrote a new queue (vexo-defaults write $group UpNextList --json ...)"
    for _ in $(seq 100); do [ "$(wc -l < "$lines")" -gt "$before" ] && break; sleep 0.02; done
    show
  done
  if [ -n "${SCREENSHOT:-}" ]; then
    local id
    id=$(xdotool search --onlyvisible --pid "$pid" | tail -n 1)
    import -window "$id" "$SCREENSHOT"
  fi
  if [ "$keep" = 0 ]; then
    echo "  close the window (or press ^C here) to go on"
    trap 'kill -INT "$pid" 2>/dev/null || true' INT
    wait "$pid" || true
    trap - INT
  else
    sleep "$keep"
    kill -TERM "$pid"
    wait "$pid" || true
  fi
}

if [ "${1:-}" = "--screenshot" ]; then
  SCREENSHOT=$(realpath -m "$2")
  export SCREENSHOT
  if [ -z "${VEXO_UNDER_XVFB:-}" ]; then
    unset DISPLAY WAYLAND_DISPLAY
    exec env VEXO_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1024x400x24" "$0" "$@"
  fi
  live 0.5 >/dev/null
  echo "wrote $SCREENSHOT"
  exit 0
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "The widget live on your desktop (VexoWidget --window): click a tile to tap it."
  if [ -t 0 ]; then live 0; else live 3; fi
  exit 0
fi

echo "No desktop here (DISPLAY and WAYLAND_DISPLAY are unset), so the live window cannot show."
echo "To see it on a desktop, run:"
echo "  VEXO_APP_GROUP_CONTAINERS=$VEXO_APP_GROUP_CONTAINERS $widget --window"
echo "and change the queue meanwhile with: $defaults write $group UpNextList --json FILE"
if command -v xvfb-run >/dev/null && command -v import >/dev/null; then
  echo "Meanwhile, the same on a screen of its own (Xvfb):"
  SCREENSHOT="$out/window.png" VEXO_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1024x400x24" bash -c "$(declare -f live play_next); $(declare -p out widget defaults group); live 0.5"
  echo "  -> $out/window.png (what the window looked like)"
fi

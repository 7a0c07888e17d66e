#!/usr/bin/env bash
# The Up Next widget on the sample snapshot: seeds the shared store as the player would, draws
# the widget at three widths, taps a row and shows what the player reads back.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${VEXO_BUILD:?set VEXO_BUILD to the build folder}"
: "${VEXO_DEMO_DIR:?set VEXO_DEMO_DIR to the demo output folder}"

bundle="$VEXO_BUILD/widget/VexoWidget.appex"
widget="$bundle/VexoWidget"
defaults="$VEXO_BUILD/tools/vexo-defaults/vexo-defaults"
out="$VEXO_DEMO_DIR/widget"
mkdir -p "$out"
export VEXO_APP_GROUP_CONTAINERS="$VEXO_DEMO_DIR/AppGroups"
group=$(python3 -c 'import plistlib, sys
print(plistlib.load(open(sys.argv[1], "rb"))["security.application-groups"][0])' "$bundle/Entitlements.plist")

python3 "$here/widget/make_snapshot.py" "$out/UpNextList.plist" "$out/artwork"
"$defaults" write "$group" UpNextList --plist "$out/UpNextList.plist"
echo "The player's Up Next list: 12 songs in $VEXO_APP_GROUP_CONTAINERS/$group (artwork in $out/artwork)"

summary='import json, sys
shown = json.load(sys.stdin)
print("  %s points: %d tiles of %s points, insets %s" % (shown["width"], len(shown["items"]),
      " x ".join(map(str, shown["itemSize"])), shown["insets"]))
for item in shown["items"]:
    print("    %2d  %-24s %s" % (item["index"], item["picture"] or "(no picture)", item["title"]))
for url in shown["opened"]:
    print("  opened %s: %s" % (url["url"], "yes" if url["succeeded"] else "no handler for it on this machine"))'

echo
echo "The widget at three widths:"
for width in 319.5 375 480; do
  "$widget" --width "$width" --png "$out/widget-$width.png" --scale 2 --json | python3 -c "$summary"
  echo "    -> $out/widget-$width.png"
done

echo
echo "A tap on the third tile (VexoWidget --tap 2):"
"$widget" --tap 2 --json | python3 -c "$summary" | grep opened || true

echo
echo "What the player reads back under \"activeSongInfo\" (vexo-defaults read $group activeSongInfo; artwork bytes shortened):"
"$defaults" --json read "$group" activeSongInfo | python3 -c 'import json, sys
def short(v):
    if isinstance(v, dict) and set(v) == {"$data"} and len(v["$data"]) > 24:
        return {"$data": v["$data"][:24] + "... (%d base64 characters)" % len(v["$data"])}
    if isinstance(v, dict):
        return {k: short(x) for k, x in v.items()}
    return v
print(json.dumps(short(json.load(sys.stdin)), indent=2, ensure_ascii=False))'

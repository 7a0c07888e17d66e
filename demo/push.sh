#!/usr/bin/env bash
# Passes the sample notifications through VexoPushNotification: a plain one, one with album art
# served from a loopback server, and one whose media never arrives so expiry hands back the content.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${VEXO_BUILD:?set VEXO_BUILD to the build folder}" "${VEXO_DEMO_DIR:?set VEXO_DEMO_DIR}"
extension="$VEXO_BUILD/push_service/VexoPushNotification.appex/VexoPushNotification"
[ -x "$extension" ] || { echo "push.sh: $extension is not built" >&2; exit 1; }

work="$VEXO_DEMO_DIR/push"
rm -rf "$work"
mkdir -p "$work/www"
python3 "$here/push/cover.py" "$work/www/cover.png"

# The server stops when its standard input closes, so it cannot outlive the demo.
exec 3> >(exec python3 "$here/push/server.py" "$work/www" >"$work/port")
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
[ -n "$port" ] || { echo "push.sh: the loopback server did not start" >&2; exit 1; }
trap 'exec 3>&-' EXIT
echo "serving album art at http://127.0.0.1:$port/cover.png"

for name in plain image never; do
  sed "s/@PORT@/$port/g" "$here/push/$name.json" >"$work/$name.json"
done

export VEXO_ALLOW_LOOPBACK_HTTP=1 XDG_CACHE_HOME="$work/cache"
summary() {
  python3 -c '
import json, sys
for line in sys.stdin:
    print(line.rstrip())
    d = json.loads(line)
    files = ", ".join(a["path"] for a in d["attachments"]) or "none"
    print("  -> %s: \"%s\" / \"%s\" via %s; attachments: %s" % (d["identifier"], d["title"], d["body"], d["via"], files))
'
}

echo
echo "\$ VexoPushNotification --payload plain.json   (not mutable: shown as it came)"
"$extension" --payload "$work/plain.json" | summary
echo
echo "\$ VexoPushNotification --payload image.json   (the completer attaches the cover)"
"$extension" --payload "$work/image.json" | summary
echo
echo "\$ VexoPushNotification --time-limit 2 --payload never.json   (the media never arrives)"
"$extension" --time-limit 2 --payload "$work/never.json" | summary
echo
echo "attachments are kept in the extension's private folder: $XDG_CACHE_HOME/vexo/com.example.vexo.VexoPushNotification/Attachments"

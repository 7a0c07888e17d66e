#!/usr/bin/env bash
# The push service on a desktop: a private session bus with a stand-in notification server and a
# test UnifiedPush distributor. VexoPushNotification registers as a connector and prints its
# endpoint; the three sample payloads are pushed through the distributor; then the Notify calls
# that the notification server received are printed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
: "${VEXO_BUILD:?set VEXO_BUILD to the build folder}" "${VEXO_DEMO_DIR:?set VEXO_DEMO_DIR}"
extension="$VEXO_BUILD/push_service/VexoPushNotification.appex/VexoPushNotification"
[ -x "$extension" ] || { echo "desktop.sh: $extension is not built" >&2; exit 1; }
work="$VEXO_DEMO_DIR/desktop"

if [ -z "${VEXO_DEMO_BUS:-}" ]; then
  rm -rf "$work"
  mkdir -p "$work/www"
  cat >"$work/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$VEXO_BUILD/share/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  # Everything below runs on that bus, which goes away with it.
  exec dbus-run-session --config-file="$work/session.conf" -- env VEXO_DEMO_BUS=1 "$0" 2> >(grep -v 'Failed to set fd limit' >&2)
fi

python3 "$here/push/cover.py" "$work/www/cover.png"
exec 3> >(exec python3 "$here/push/server.py" "$work/www" >"$work/port")
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
[ -n "$port" ] || { echo "desktop.sh: the loopback server did not start" >&2; exit 1; }

/usr/bin/python3 -m dbusmock --template notification_daemon -p '{"capabilities": "body icon-static sound"}' >/dev/null &
mock=$!
mkfifo "$work/to-distributor"
/usr/bin/python3 "$root/tests/platform/extension/test_distributor.py" --name demo <"$work/to-distributor" >"$work/distributor.log" &
distributor=$!
exec 4>"$work/to-distributor"
trap 'exec 3>&- 4>&-; kill $mock $distributor 2>/dev/null || true; wait' EXIT
for _ in $(seq 200); do
  grep -q '^ready' "$work/distributor.log" 2>/dev/null &&
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner \
      org.freedesktop.Notifications 2>/dev/null | grep -q true && break
  sleep 0.05
done
echo "a private session bus with a stand-in notification server and the test distributor org.unifiedpush.Distributor.demo"

export VEXO_ALLOW_LOOPBACK_HTTP=1 XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" VEXO_PUSH_IDLE_SECONDS=1
echo
echo "\$ VexoPushNotification --unifiedpush-endpoint"
"$extension" --unifiedpush-endpoint
echo "(token and endpoint kept in $XDG_DATA_HOME/vexo/com.example.vexo.VexoPushNotification/UnifiedPush.json, mode 0600)"

echo
echo "\$ VexoPushNotification --unifiedpush --deliver desktop --time-limit 2   (ends 1 s after its last delivery here; 30 s by default)"
"$extension" --unifiedpush --deliver desktop --time-limit 2 &
host=$!
for _ in $(seq 200); do
  [ "$(grep -c '^endpoint' "$work/distributor.log")" -ge 2 ] && break
  sleep 0.05
done
for name in plain image never; do
  echo "pushing $name.json"
  echo "message $(sed "s/@PORT@/$port/g" "$here/push/$name.json")" >&4
done
status=0
wait $host || status=$?
echo "VexoPushNotification ended with status $status"

echo
echo "the notification server received:"
/usr/bin/python3 "$root/tests/platform/extension/notify_calls.py" --readable

#!/usr/bin/env bash
# install-and-run.sh BUILD VERSION: installs BUILD into a fresh prefix and runs every installed
# program from there, with no LD_LIBRARY_PATH: its --version, and one small job each. Then checks
# that each installed artifact loads only the libraries its work needs.
set -euo pipefail
build=$1 version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libTempoLabel.so' | head -n 1)")
export VEXO_APP_GROUP_CONTAINERS=$work/groups XDG_DATA_HOME=$work/data

fail() { echo "FAIL: $*" >&2; exit 1; }

tempo=$prefix/bin/tempo
defaults=$prefix/bin/vexo-defaults
widget=$(find "$prefix" -path '*/VexoWidget.appex/VexoWidget' -type f)
push=$(find "$prefix" -path '*/VexoPushNotification.appex/VexoPushNotification' -type f)
[ -x "$widget" ] && [ -x "$push" ] || fail "the extension bundles are not installed"

# The extensions answer from their bundles and through their links in bin/.
for program in "$tempo" "$defaults" "$widget" "$push" "$prefix/bin/VexoWidget" "$prefix/bin/VexoPushNotification"; do
  got=$("$program" --version) || fail "$program --version exited $?"
  [ "$got" = "$(basename "$program") $version" ] || fail "$program --version printed: $got"
done

got=$("$tempo" --countdown 0 </dev/null) || fail "tempo exited $?"
[ "$got" = 00:00:00 ] || fail "tempo printed: $got"

"$defaults" write group.com.example.vexo greeting hello || fail "vexo-defaults write exited $?"
got=$("$defaults" --json read group.com.example.vexo greeting) || fail "vexo-defaults read exited $?"
[ "$got" = '"hello"' ] || fail "vexo-defaults read printed: $got"

got=$("$widget" --json --png "$work/widget.png") || fail "VexoWidget exited $?"
grep -q '"itemSize"' <<<"$got" || fail "VexoWidget printed: $got"
[ "$(head -c 8 "$work/widget.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "VexoWidget wrote no PNG"

got=$(printf '{"aps":{"alert":"hi"}}\n' | "$push") || fail "VexoPushNotification exited $?"
grep -q '"body":"hi".*"via":"original"' <<<"$got" || fail "VexoPushNotification printed: $got"

# What each artifact loads, by the names of the libraries behind the drawing stack (Cairo,
# Pango), GLib and GIO, SQLite, the image codecs and libcurl.
loads() { ldd "$1" | awk '{print $1}'; }
refuse() { # ARTIFACT PATTERN WHAT
  if loads "$1" | grep -E "$2"; then fail "$(basename "$1") loads $3"; fi
}
drawing='^lib(cairo|pango)'
codecs='^lib(spng|turbojpeg)'
refuse "$libdir/libTempoLabel.so" "$drawing|$codecs|^lib(glib|gio|gobject)-|^libsqlite3|^libcurl" "more than ICU"
refuse "$tempo" "$drawing|$codecs|^lib(glib|gio|gobject)-|^libsqlite3|^libcurl" "more than ICU"
refuse "$defaults" "$drawing|$codecs|^libcurl" "drawing, picture decoding or libcurl"
refuse "$push" "$drawing|$codecs" "drawing or picture decoding"
# The widget draws through a renderer it loads when asked for a PNG, as above, and formats no dates.
refuse "$widget" "$drawing|^libicu" "the drawing stack before it draws, or ICU"
# Each framework of the installed Vexo package comes with what it builds on, and asks for the
# JSON library only where its headers use it.
here=$(cd "$(dirname "$0")" && pwd)
for component in FoundationCore FoundationFormatting Foundation UIKitCore UIKit UIKitRendering Notifications Extension Push; do
  no_json=-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
  [[ $component == UIKit* && $component != UIKitCore ]] && no_json=
  cmake -S "$here/consumer" -B "$work/consumer-$component" -DCMAKE_PREFIX_PATH="$prefix" \
    -DVEXO_COMPONENT=$component $no_json >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "find_package(Vexo COMPONENTS $component)"; }
done

# Without its renderer the widget still shows itself, and says why it cannot draw.
rm "$libdir"/libVexoUIKitRendering.so*
"$widget" --json >/dev/null || fail "VexoWidget --json needs the renderer"
if "$widget" --png "$work/none.png" 2>"$work/err"; then fail "VexoWidget drew without its renderer"; fi
grep -q '^VexoWidget: cannot load the renderer: ' "$work/err" || fail "VexoWidget said: $(cat "$work/err")"
[ ! -e "$work/none.png" ] || fail "VexoWidget left a file without its renderer"
echo "every installed program runs from $prefix"

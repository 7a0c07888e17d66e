#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds and runs a program against it twice: once
# through find_package(TempoLabel), once through pkg-config. FLAGS are the build's own compiler
# flags (sanitizers), which a consumer of that build needs too.
set -euo pipefail
build=$1 source=$2 flags=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
# The label's interface needs no JSON library, so its package must not ask for one.
cmake -S "$source/TempoLabel/examples/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON >/dev/null
cmake --build "$work/consumer" >/dev/null
expected=$'00:00:59\nfinished 90\n00:00:00'
got=$("$work/consumer/countdown")
[ "$got" = "$expected" ] || { echo "find_package consumer printed: $got"; exit 1; }
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" c++ $flags -o "$work/pc-countdown" "$source/TempoLabel/examples/consumer/main.cpp" \
  $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs TempoLabel VexoTestSupport) -Wl,-rpath,"$work/prefix/lib"
requires=$(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --print-requires --print-requires-private TempoLabel)
[ -z "$requires" ] || { echo "TempoLabel.pc asks for: $requires"; exit 1; }
got=$("$work/pc-countdown")
[ "$got" = "$expected" ] || { echo "pkg-config consumer printed: $got"; exit 1; }
readelf -d "$work/prefix/lib/libTempoLabel.so" | grep -q 'SONAME.*libTempoLabel.so.0' || { echo "no SONAME"; exit 1; }
# Only the interface is exported: no private helpers, nothing from anonymous namespaces.
if nm -DC --defined-only "$work/prefix/lib/libTempoLabel.so" | grep -E 'anonymous namespace|TempoLabel::(show|stopTimer|formatted)'; then
  echo "libTempoLabel.so exports more than its interface"; exit 1
fi
"$work/prefix/bin/tempo" --help >/dev/null
echo "installed package builds and runs"

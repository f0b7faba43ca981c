#!/bin/sh
# Installs the build tree into a fresh folder, builds the example PSD source there with nothing
# but the installed pkg-config file, runs it, and reads its message back with the installed
# psdtool.
# usage: psdsource_pkgconfig.sh BUILD_DIR SOURCE_DIR LIBDIR CC [EXTRA_CFLAGS...]
set -eu
build=$1 source=$2 libdir=$3 cc=$4
shift 4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
cflags=$(pkg-config --cflags psdlink)
libs=$(pkg-config --libs psdlink)
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$@" $cflags \
  "$source/examples/psdsource/psdsource.c" $libs -o "$prefix/psdsource"

"$prefix/psdsource" -o "$prefix/message.bin" >"$prefix/printed.txt"
grep -q '^title: -->Blue in Green$' "$prefix/printed.txt"
json=$("$prefix/bin/psdtool" show --json "$prefix/message.bin")
expected='{"content-id": 1, "title": "Blue in Green", "artist": "Miles Davis", "album": "Kind of Blue", "genre": "Jazz", "comment-title": "Now playing", "comment-desc": "Recorded in New York, 1959", "ufid-owner": "http://catalogue.example/id", "ufid-id": "0001e240"}'
if [ "$json" != "$expected" ]; then
  echo "psdtool show gave: $json" >&2
  exit 1
fi
echo "built against $PKG_CONFIG_PATH/psdlink.pc: $cflags $libs"

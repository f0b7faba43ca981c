#!/bin/sh
# verify_unit.sh BUILD_DIR SYSTEMD_ANALYZE: installs the tree into a temporary root with the
# package's prefix and has systemd-analyze verify the unit that lands there, with the vamtx
# and the manual pages it names. Exit 77 (skipped) where systemd-analyze is absent.
set -eu
build=$1
analyze=${2:-}
if [ -z "$analyze" ] || [ ! -x "$analyze" ]; then
    echo "systemd-analyze not found: skipped"
    exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
unit="$root/lib/systemd/system/psdlink-vamtx.service"
grep -q "^ExecStart=/usr/bin/vamtx -config /etc/psdlink/olmo.cfg" "$unit"
# verify checks that ExecStart's program exists: point the unit at the unpacked one.
sed "s|^ExecStart=/usr/bin/vamtx|ExecStart=$root/usr/bin/vamtx|" "$unit" \
    >"$root/psdlink-vamtx.service"
# The unit's Documentation= pages are looked up among the installed manual pages, where man
# is present.
man_check=--man=no
if command -v man >/dev/null 2>&1; then
    man_check=--man=yes
fi
out=$(MANPATH="$root/usr/share/man" "$analyze" verify "$man_check" "$root/psdlink-vamtx.service" 2>&1) || {
    echo "$out"
    exit 1
}
# verify also reports problems without failing; any line about this unit is one.
if printf '%s\n' "$out" | grep -q "psdlink-vamtx.service"; then
    echo "$out"
    exit 1
fi
echo "psdlink-vamtx.service verifies"

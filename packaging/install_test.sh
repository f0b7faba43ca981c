#!/bin/sh
# install_test.sh BUILD_DIR: cmake --install into a temporary root, twice, the way an operator
# upgrades: the configuration lands in etc/psdlink of the prefix, the installed olmo.cfg finds
# its include by its full path, and a file the operator edited survives the second install.
set -eu
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
cmake --install "$build" --prefix "$root/opt-prefix" >/dev/null
etc="$root/opt-prefix/etc/psdlink"
for f in olmo.cfg logx.cfg vamtx.cfg quillonpsd.xsd; do
    [ -f "$etc/$f" ] || fail "no $etc/$f"
done
for f in wireshark/psdlink.lua prometheus/psdlink-vamtx.rules.yml; do
    [ -f "$root/opt-prefix/share/psdlink/$f" ] || fail "no share/psdlink/$f"
done
grep -qx "fn1=\"$etc/logx.cfg\"" "$etc/olmo.cfg" || fail "olmo.cfg does not name $etc/logx.cfg"
grep -qx "fn2=\"$etc/vamtx.cfg\"" "$etc/olmo.cfg" || fail "olmo.cfg does not name $etc/vamtx.cfg"
grep -q "^ExecStart=$root/opt-prefix/bin/vamtx -config $etc/olmo.cfg" \
    "$root/opt-prefix/lib/systemd/system/psdlink-vamtx.service" || fail "unit paths"

# The installed database opens from another working folder: cfgtool reads a logging value
# that only the read-only include holds.
cfgtool="$root/opt-prefix/bin/cfgtool"
(cd / && "$cfgtool" get "$etc/olmo.cfg" LOGX logFilePath) >"$root/value" || fail "cfgtool get"
grep -qx "/tmp" "$root/value" || fail "logx.cfg value not found through olmo.cfg"

echo "# edited by the operator" >>"$etc/olmo.cfg"
rm "$etc/quillonpsd.xsd"
out=$(cmake --install "$build" --prefix "$root/opt-prefix")
tail -n 1 "$etc/olmo.cfg" | grep -qx "# edited by the operator" || fail "edited olmo.cfg replaced"
printf '%s\n' "$out" | grep -q "Keeping: $etc/olmo.cfg" || fail "no Keeping line"
[ -f "$etc/quillonpsd.xsd" ] || fail "a removed default file is not installed again"
echo "install keeps edited configuration"

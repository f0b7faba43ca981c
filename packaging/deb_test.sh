#!/bin/sh
# deb_test.sh BUILD_DIR: builds the psdlink .deb from the build tree, unpacks it into a
# temporary root with dpkg-deb -x and checks what a station host gets: the programs run from
# there, every program has its manual page, the configuration, unit and schema are in place
# and marked as configuration files. Exit 77 (skipped) without dpkg-deb or cpack.
set -eu
build=$1
for tool in dpkg-deb cpack; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool not found: skipped"
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"
    exit 1
}
deb=$(ls "$work"/out/psdlink_*.deb)
fail() {
    echo "FAIL: $*"
    exit 1
}
dpkg-deb -I "$deb" >"$work/info"
grep -q "^ Package: psdlink$" "$work/info" || fail "package name"
for dep in libxml2 zlib1g libc6 libstdc++6; do
    grep "^ Depends:" "$work/info" | grep -q "$dep" || fail "no dependency on $dep"
done
dpkg-deb -e "$deb" "$work/control"
for f in /etc/psdlink/olmo.cfg /etc/psdlink/logx.cfg /etc/psdlink/vamtx.cfg /etc/psdlink/quillonpsd.xsd; do
    grep -qx "$f" "$work/control/conffiles" || fail "$f is not a conffile"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
export LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu:$root/usr/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$root/usr/bin/vamtx" -version >"$work/version" || fail "vamtx -version"
grep -q "vamtx" "$work/version" || fail "vamtx -version printed no build information"
"$root/usr/bin/psdtool" --help >"$work/help" || fail "psdtool --help"
grep -q "^usage: psdtool" "$work/help" || fail "psdtool --help printed no usage"
# A program that needs a shared library of the package finds it in the unpacked lib folder.
if [ -x "$root/usr/bin/monlaunch" ]; then
    "$root/usr/bin/monlaunch" --help >"$work/help" || fail "monlaunch --help"
    grep -q "^usage: monlaunch" "$work/help" || fail "monlaunch --help printed no usage"
fi

# Every program has a manual page (section 1, or 8 for the daemon).
for prog in "$root"/usr/bin/*; do
    name=$(basename "$prog")
    [ -f "$root/usr/share/man/man1/$name.1.gz" ] || [ -f "$root/usr/share/man/man8/$name.8.gz" ] ||
        fail "$name has no manual page (docs/man/$name.1.scd)"
done
[ -f "$root/usr/share/man/man5/olmo.cfg.5.gz" ] || fail "no olmo.cfg(5)"

# The installed configuration opens as vamtx opens it: read-only include by its full path.
grep -q '^fn1="/etc/psdlink/logx.cfg"$' "$root/etc/psdlink/olmo.cfg" || fail "olmo.cfg include"
[ -f "$root/usr/lib/systemd/system/psdlink-vamtx.service" ] || fail "no unit"
[ -f "$root/usr/lib/sysctl.d/60-psdlink.conf" ] || fail "no sysctl drop-in"
[ -f "$root/usr/lib/sysusers.d/psdlink.conf" ] || fail "no sysusers entry"
[ -f "$root/usr/lib/x86_64-linux-gnu/pkgconfig/psdlink.pc" ] ||
    [ -f "$root/usr/lib/pkgconfig/psdlink.pc" ] || fail "no psdlink.pc"
[ -f "$root/usr/include/psdlink/kuro_vam.h" ] || fail "no headers"
echo "$(basename "$deb") unpacks and runs"

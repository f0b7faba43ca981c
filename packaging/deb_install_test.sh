#!/usr/bin/env bash
# deb_install_test.sh BUILD_DIR STATION_LIBRARY: the Debian packages as a station host gets them.
# Builds them with debhelper (packaging/make-debs.sh; its build tree stays in
# BUILD_DIR/packaging/debs, so a second run only rebuilds what changed), has lintian check them,
# and installs them with dpkg into a throwaway root: an overlay of this machine's own root in a
# private mount namespace, so that dpkg, the maintainer scripts, systemd-sysusers and the
# dependencies are the host's while nothing reaches the host. There, as the packages are used:
#   - the account psdlink (group nogroup) and the group psdlink, /etc/psdlink as configured;
#   - the installed vamtx runs as psdlink with the installed configuration, and vamctl pings it
#     from another folder without naming a database;
#   - an operator in the group psdlink changes a setting with cfgtool set; an outsider and the
#     service's own account are refused, the refusal naming the group;
#   - a station's own libTessaview.so in /usr/local/lib is the one monlaunch loads;
#   - a reinstall keeps the edited conffile; an upgrade to a higher version restarts the running
#     service; a purge stops it and leaves only the account.
# systemd is not PID 1 here: recording stand-ins for deb-systemd-invoke, deb-systemd-helper and
# systemctl note every call of the maintainer scripts, and the stand-in's start, stop and restart
# of psdlink-vamtx.service run the installed vamtx the way the unit does.
# All of it in private mount and network namespaces. Exit 77 (skipped) without root or a tool it
# needs.
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
    shift
    inside=1
else
    inside=0
fi
build=$(cd "$1" && pwd)
station_library=$2
here=$(cd "$(dirname "$0")" && pwd)

skip() {
    echo "skipped: $*"
    exit 77
}
fail() {
    echo "FAIL: $*"
    exit 1
}

if [ "$inside" = 0 ]; then
    [ "$(id -u)" = 0 ] || skip "needs root (dpkg into a throwaway root)"
    for tool in dpkg-buildpackage dh lintian unshare chroot setpriv useradd ip; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool not found (scripts/setup-deps)"
    done
    out="$build/packaging/debs"
    export JOBS=${JOBS:-2}
    rm -f "$out"/*.deb
    "$here/make-debs.sh" "$out" >/dev/null
    # In the build tree rather than /tmp, where other jobs on the machine clean up.
    work=$(mktemp -d -p "$build/packaging")
    trap 'rm -rf "$work"' EXIT
    mkdir "$work/v1" "$work/v2"
    mv "$out"/*.deb "$work/v1/"
    # The next version, from the same build: only the packages' version differs.
    PSDLINK_PACKAGE_VERSION=0.1.0+upgrade1 "$here/make-debs.sh" "$out" >/dev/null
    mv "$out"/*.deb "$work/v2/"
    ls "$work/v1"
    echo "$(date +%T) packages built"
    # lintian as an ordinary account would run it: no error, no warning.
    lintian --fail-on error,warning "$work"/v1/*.deb >"$work/lintian" 2>&1 ||
        { cat "$work/lintian"; fail "lintian"; }
    grep -E '^[EW]: ' "$work/lintian" && fail "lintian reported the lines above"
    echo "$(date +%T) lintian: no error, no warning"
    # The version the programs print is the package's.
    deb_version=$(dpkg-deb -f "$work"/v1/psdlink_*.deb Version)
    # A private network namespace too: vamtx binds the fixed PSD port, which another test run
    # on this machine may hold.
    unshare -m -n -- "$0" --inside "$build" "$station_library" "$work" "$deb_version"
    exit $?
fi

# ---- inside a private mount namespace ----
work=$3
deb_version=$4
root=$work/root
mkdir -p "$work/upper" "$work/ovl" "$root"
mount --make-rprivate /
ip link set lo up
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/ovl" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
mkdir -p "$root/run/systemd/system" "$root/var/lib/psdlink-test"
rm -f "$root/usr/sbin/policy-rc.d"
cp -R "$work/v1" "$work/v2" "$root/tmp/"
cp "$station_library" "$root/tmp/station-libTessaview.so"
in_root() { chroot "$root" "$@"; }
# Whatever ends this script, the vamtx it started goes with it.
trap 'chroot "$root" /usr/local/sbin/psdlink-test-service stop 2>/dev/null || true' EXIT

# The stand-ins: every call noted; start, stop and restart of the unit done with the installed
# vamtx as the unit runs it (its account, its configuration, its working folder).
calls=/var/lib/psdlink-test/calls
cat >"$root/usr/local/sbin/psdlink-test-service" <<'SERVICE'
#!/bin/sh
# start|stop the installed vamtx as psdlink-vamtx.service would.
pidfile=/var/lib/psdlink-test/vamtx.pid
case $1 in
start)
    mkdir -p /var/lib/psdlink && chown psdlink /var/lib/psdlink
    cd /var/lib/psdlink
    setpriv --reuid=psdlink --regid=nogroup --clear-groups \
        /usr/bin/vamtx -config /etc/psdlink/olmo.cfg >>/var/lib/psdlink-test/vamtx.log 2>&1 &
    echo $! >"$pidfile"
    ;;
stop)
    if [ -f "$pidfile" ]; then
        pid=$(cat "$pidfile")
        kill -TERM "$pid" 2>/dev/null || true
        while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
        rm -f "$pidfile"
    fi
    ;;
esac
SERVICE
cat >"$root/usr/local/sbin/psdlink-test-record" <<'RECORD'
#!/bin/sh
# A stand-in for one of Debian's systemd helpers: notes the call; queries answer "not enabled".
echo "$(basename "$0") $*" >>/var/lib/psdlink-test/calls
tool=$(basename "$0")
case "$tool $1" in
"deb-systemd-helper debian-installed" | "deb-systemd-helper was-enabled" | \
"deb-systemd-helper --quiet") exit 1 ;;
"deb-systemd-invoke restart") /usr/local/sbin/psdlink-test-service stop
    /usr/local/sbin/psdlink-test-service start ;;
"deb-systemd-invoke stop") /usr/local/sbin/psdlink-test-service stop ;;
esac
exit 0
RECORD
chmod 755 "$root/usr/local/sbin/psdlink-test-service" "$root/usr/local/sbin/psdlink-test-record"
for helper in deb-systemd-invoke deb-systemd-helper systemctl; do
    ln -sf /usr/local/sbin/psdlink-test-record "$root/usr/bin/$helper"
done

in_root sh -c 'dpkg -i /tmp/v1/*.deb' >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }

# The accounts and the configuration's owners.
[ "$(in_root id -gn psdlink)" = nogroup ] || fail "psdlink's group is $(in_root id -gn psdlink)"
in_root id -nG psdlink | grep -qw psdlink && fail "the service's account is in the group psdlink"
[ "$(in_root stat -c '%U:%G %a' /etc/psdlink)" = "root:psdlink 2775" ] ||
    fail "/etc/psdlink is $(in_root stat -c '%U:%G %a' /etc/psdlink)"
[ "$(in_root stat -c '%U:%G %a' /etc/psdlink/olmo.cfg)" = "root:psdlink 664" ] ||
    fail "olmo.cfg is $(in_root stat -c '%U:%G %a' /etc/psdlink/olmo.cfg)"
[ "$(in_root /usr/bin/vamtx --version)" = "vamtx (psdlink) $deb_version" ] ||
    fail "vamtx --version: $(in_root /usr/bin/vamtx --version), the package is $deb_version"
[ "$(in_root /usr/bin/vamctl --version)" = "vamctl (psdlink) $deb_version" ] || fail "vamctl --version"

# An operator and an outsider.
in_root useradd -M -N -g users -G psdlink operator1
in_root useradd -M -N -g users outsider1
as() {
    local who=$1
    shift
    chroot --userspec="$who" "$root" "$@"
}

echo "$(date +%T) installed"
# The service as systemctl start would run it; vamctl from another folder, no database named.
in_root /usr/local/sbin/psdlink-test-service start
ping_vamtx() {
    local i
    for i in $(seq 1 50); do
        if (cd "$root/tmp" && chroot --userspec=operator1 "$root" sh -c \
            'cd /tmp && vamctl --timeout 500 ping') >"$work/ping" 2>&1; then
            return 0
        fi
    done
    return 1
}
ping_vamtx || { cat "$work/ping" "$root/var/lib/psdlink-test/vamtx.log"; fail "vamctl ping"; }
grep -qx "ping: answered by vamtx" "$work/ping" || fail "ping answer: $(cat "$work/ping")"
first_pid=$(cat "$root/var/lib/psdlink-test/vamtx.pid")
[ "$(stat -c %u "/proc/$first_pid")" = "$(in_root id -u psdlink)" ] ||
    fail "vamtx does not run as psdlink"

# Who may change the configuration.
as operator1 cfgtool set /etc/psdlink/olmo.cfg VAMTX/STATS summarySeconds 30 ||
    fail "the operator cannot change the configuration"
grep -q '^summarySeconds=%d :30;$' "$root/etc/psdlink/olmo.cfg" || fail "the change is not there"
for who in outsider1 psdlink; do
    if as "$who" cfgtool set /etc/psdlink/olmo.cfg VAMTX/STATS summarySeconds 5 2>"$work/refused"; then
        fail "$who changed the configuration"
    fi
    grep -q "writable by the group psdlink, and this user is not in it" "$work/refused" ||
        fail "$who's refusal does not name the group: $(cat "$work/refused")"
    as "$who" cfgtool get /etc/psdlink/olmo.cfg VAMTX/STATS summarySeconds >/dev/null ||
        fail "$who cannot read the configuration"
done

# A station's own monitor library in /usr/local/lib comes before ours.
in_root sh -c 'cp /tmp/station-libTessaview.so /usr/local/lib/libTessaview.so && ldconfig'
[ "$(in_root monlaunch x | head -1)" = "argc 2" ] || fail "monlaunch did not load the station's library"
in_root sh -c 'rm /usr/local/lib/libTessaview.so && ldconfig'
in_root monlaunch --version | grep -qx "monlaunch (psdlink) $deb_version" ||
    fail "monlaunch without a station library does not load ours"

# A reinstall of the same version keeps the edited conffile, its owner and mode.
in_root sh -c 'dpkg -i /tmp/v1/psdlink_*.deb' >"$work/reinstall.log" 2>&1 ||
    { cat "$work/reinstall.log"; fail "reinstall"; }
grep -q '^summarySeconds=%d :30;$' "$root/etc/psdlink/olmo.cfg" || fail "the reinstall lost the edit"
[ "$(in_root stat -c '%G %a' /etc/psdlink/olmo.cfg)" = "psdlink 664" ] ||
    fail "after the reinstall olmo.cfg is $(in_root stat -c '%G %a' /etc/psdlink/olmo.cfg)"

# The upgrade restarts the running service: a new vamtx answers.
: >"$root$calls"
in_root sh -c 'dpkg -i /tmp/v2/*.deb' >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "upgrade"; }
grep -qx "deb-systemd-invoke restart psdlink-vamtx.service" "$root$calls" ||
    { cat "$root$calls"; fail "the upgrade did not restart the service"; }
grep -q "deb-systemd-invoke stop" "$root$calls" && fail "the upgrade stopped the service first"
second_pid=$(cat "$root/var/lib/psdlink-test/vamtx.pid")
[ "$second_pid" != "$first_pid" ] || fail "the same vamtx runs after the upgrade"
ping_vamtx || fail "vamctl ping after the upgrade"
grep -q '^summarySeconds=%d :30;$' "$root/etc/psdlink/olmo.cfg" || fail "the upgrade lost the edit"

# The purge stops the service and leaves only the account.
: >"$root$calls"
in_root dpkg --purge psdlink-dbgsym psdlink-dev psdlink >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "purge"; }
grep -qx "deb-systemd-invoke stop psdlink-vamtx.service" "$root$calls" ||
    { cat "$root$calls"; fail "the removal did not stop the service"; }
grep -q "deb-systemd-helper purge psdlink-vamtx.service" "$root$calls" ||
    fail "the purge did not forget the unit"
kill -0 "$second_pid" 2>/dev/null && fail "vamtx still runs after the purge"
[ -e "$root/etc/psdlink" ] && fail "/etc/psdlink is left: $(ls -la "$root/etc/psdlink")"
in_root dpkg-statoverride --list | grep -q psdlink && fail "ownership settings are left"
in_root test -e /usr/bin/vamtx && fail "/usr/bin/vamtx is left"
in_root id psdlink >/dev/null || fail "the account psdlink went with the purge"
echo "packages install, run, reinstall, upgrade and purge"

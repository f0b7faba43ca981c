#!/bin/sh
# make-debs.sh OUTDIR: builds the psdlink packages with dpkg-buildpackage and debhelper from
# this repository. OUTDIR/src receives a copy of packaging/debian (the Maintainer filled in)
# and debhelper's build tree; the .deb files land in OUTDIR.
#
# Settings (environment):
#   PSDLINK_MAINTAINER  the packages' Maintainer field, "Name <address>". Without it:
#                       "$DEBFULLNAME <$DEBEMAIL>" when DEBEMAIL is set, else packaging/maintainer.
#   PSDLINK_PACKAGE_VERSION  builds this version instead of the changelog's own, with an entry
#                       of its own on top (a test's upgrade); the programs keep the project's.
#   JOBS                parallel build jobs (default 4).
set -eu
out=$1
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

if [ -n "${PSDLINK_MAINTAINER:-}" ]; then
    maintainer=$PSDLINK_MAINTAINER
elif [ -n "${DEBEMAIL:-}" ]; then
    maintainer="${DEBFULLNAME:-PSD link developers} <$DEBEMAIL>"
else
    maintainer=$(sed -n '1p' "$here/maintainer")
fi
case $maintainer in
*"<"*@*.*">") ;;
*) echo "make-debs: the maintainer '$maintainer' is not 'Name <address@host.domain>'" >&2; exit 2 ;;
esac

mkdir -p "$out/src"
out=$(cd "$out" && pwd)
src=$out/src
rm -rf "$src/debian"
cp -R "$here/debian" "$src/debian"
rm "$src/debian/control.in"
sed "s|@MAINTAINER@|$maintainer|" "$here/debian/control.in" >"$src/debian/control"
cp "$here/psdlink.sysusers" "$src/debian/psdlink.sysusers"
if [ -n "${PSDLINK_PACKAGE_VERSION:-}" ]; then
    {
        printf 'psdlink (%s) unstable; urgency=medium\n\n' "$PSDLINK_PACKAGE_VERSION"
        printf '  * Built for a test of the upgrade.\n\n'
        printf ' -- %s  %s\n\n' "$maintainer" "$(date -R)"
        cat "$here/debian/changelog"
    } >"$src/debian/changelog"
fi

export PSDLINK_SOURCE_DIR="$top"
export DEB_BUILD_OPTIONS="parallel=${JOBS:-4}${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}"
# -nc: debhelper's build tree in OUTDIR/src is kept, so that a second build only rebuilds what
# changed.
(cd "$src" && dpkg-buildpackage -b -nc --no-sign >"$out/build.log" 2>&1) || {
    tail -n 40 "$out/build.log" >&2
    echo "make-debs: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
}
ls "$out"/*.deb

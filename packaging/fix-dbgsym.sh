#!/bin/sh
# Completes the debug symbols package CPack makes (CPACK_DEBIAN_DEBUGINFO_PACKAGE) the way
# debhelper makes one: its md5sums list the files by their paths in the package (CPack 3.25
# writes the paths of its staging folder), and /usr/share/doc/<name>-dbgsym points at the main
# package's folder, whose copyright and changelog cover it (it depends on that exact version).
# Run by CPack after packaging (dbgsym.cmake); rewrites PATH.ddeb in place.
#   packaging/fix-dbgsym.sh PATH.ddeb
set -eu
ddeb=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/sb-dbgsym-XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -R "$ddeb" "$work/root"
name=$(sed -n 's/^Package: //p' "$work/root/DEBIAN/control")
main=${name%-dbgsym}
mkdir -p "$work/root/usr/share/doc"
rm -rf "$work/root/usr/share/doc/$name"
ln -s "$main" "$work/root/usr/share/doc/$name"
find "$work/root/usr/lib/debug" -type f -exec chmod 0644 {} +
(cd "$work/root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum > DEBIAN/md5sums)
chmod 0644 "$work/root/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zxz -b "$work/root" "$work/out.ddeb" >/dev/null
mv "$work/out.ddeb" "$ddeb"

#!/usr/bin/env bash
# Checks a built package as Debian would: the control fields as meant (the description whole), the
# programs stripped, their debug information in the -dbgsym package beside it under the programs'
# build IDs, and lintian on both with no error and no warning left unexplained (the warnings that
# stay are overridden in packaging/debian/lintian-overrides, each with its reason).
#   packaging/check-deb.sh PATH/signbridge_<version>_<arch>.deb
# Prints one line per check ("ok ..." or "FAIL ..."); exit code 1 when one failed.
set -uo pipefail
deb=$1
dir=$(dirname "$deb")
name=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
ddeb="$dir/${name}-dbgsym_${version}_${arch}.ddeb"
work=$(mktemp -d /tmp/sb-check-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
ok() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failed=1; }

# The description: the synopsis, then the long text as one paragraph, no list separator in it.
description=$(dpkg-deb -f "$deb" Description)
if grep -q ';' <<<"$description" || [ "$(sed -n 2p <<<"$description" | cut -c1-20)" != " signbridge lets web" ]; then
  fail "[package] the description is not the text meant: $description"
else
  ok "[package] the description"
fi
case "$(dpkg-deb -f "$deb" Recommends)" in
  "pinentry-gnome3 | pinentry-qt | pinentry-gtk2 | pinentry-curses") ok "[package] a graphical pinentry is recommended first" ;;
  *) fail "[package] Recommends: $(dpkg-deb -f "$deb" Recommends)" ;;
esac

# The programs: stripped, each with its build ID's debug file in the -dbgsym package.
dpkg-deb -x "$deb" "$work/pkg"
if [ ! -f "$ddeb" ]; then
  fail "[package] no debug symbols package $ddeb"
else
  dpkg-deb -x "$ddeb" "$work/dbg"
  elves=0
  while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = "177ELF" ] || continue
    elves=$((elves + 1))
    short=${file#"$work/pkg"}
    if readelf -S "$file" | grep -Eq '\.(debug_info|symtab)\b'; then
      fail "[package] $short is not stripped"
    fi
    id=$(readelf -n "$file" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')
    debug="$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
    if [ -z "$id" ] || [ ! -f "$debug" ] || ! readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info'; then
      fail "[package] no debug information for $short (build ID ${id:-none})"
    fi
  done < <(find "$work/pkg" -type f -print0)
  [ "$elves" -ge 4 ] && ok "[package] $elves programs and libraries stripped, their debug information in $(basename "$ddeb")" \
    || fail "[package] only $elves ELF files found"
  [ "$(dpkg-deb -f "$ddeb" Depends)" = "$name (= $version)" ] || fail "[package] $(basename "$ddeb") Depends: $(dpkg-deb -f "$ddeb" Depends)"
fi
echo "     installed size: $(dpkg-deb -f "$deb" Installed-Size) KiB; debug symbols: $(dpkg-deb -f "$ddeb" Installed-Size 2>/dev/null) KiB"

# lintian: errors and warnings fail; what is overridden is listed with its reason in the overrides.
if ! command -v lintian >/dev/null; then
  fail "[package] lintian is not installed (packaging/packages-test.txt)"
else
  cp "$ddeb" "$work/${name}-dbgsym_${version}_${arch}.deb" 2>/dev/null
  for package in "$deb" "$work/${name}-dbgsym_${version}_${arch}.deb"; do
    [ -f "$package" ] || continue
    label=$(basename "$package" .deb)
    report=$(lintian --fail-on error,warning --display-level '>=warning' "$package" 2>&1)
    rc=$?
    if [ "$rc" -eq 0 ]; then
      ok "[package] lintian $label: no error, no warning beyond the overridden ones"
    else
      fail "[package] lintian $label:"
      sed 's/^/     /' <<<"$report"
    fi
  done
fi
exit "$failed"

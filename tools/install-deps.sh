#!/usr/bin/env bash
# Installs the Debian packages the source tree lists that are not installed yet. Needs root (or
# sudo) only when something is missing.
#
#   tools/install-deps.sh        everything: building, running and every test (packages.txt and
#                                packages-test.txt files)
#   tools/install-deps.sh demo   only what building and running the programs needs (the
#                                packages.txt files), as ./demo.sh does
#
# A subsystem with needs of its own keeps its lists beside its code: `packages.txt` for what its
# build or its programs need, `packages-test.txt` for what only its tests need.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-all}" in
  all) lists=(-name packages.txt -o -name packages-test.txt) ;;
  demo) lists=(-name packages.txt) ;;
  *) echo "usage: $0 [all|demo]" >&2; exit 2 ;;
esac

mapfile -t wanted < <(find . \( -path ./build -o -path '*/node_modules' -o -path ./.git \) -prune -o \
  \( "${lists[@]}" \) -print0 | xargs -0 cat | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

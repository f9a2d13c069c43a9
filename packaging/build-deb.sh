#!/usr/bin/env bash
# Builds the release configuration and the Debian package from it; prints the package's path.
#   packaging/build-deb.sh [BUILD_DIR]      (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
cmake --preset default >/dev/null
cmake --build "$build" -j2 >/dev/null
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/packages/*.deb

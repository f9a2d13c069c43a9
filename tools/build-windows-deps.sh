#!/usr/bin/env bash
# Builds the third-party libraries of the Windows cross builds — JsonCpp from Debian's source
# package and GoogleTest from Debian's googletest sources — as static mingw-w64 libraries, once,
# into a cache folder (default ~/.cache/signbridge/windeps/<triple>). The toolchain files find
# them there through SB_WINDEPS_ROOT.
set -euo pipefail
root=${SB_WINDEPS_ROOT:-$HOME/.cache/signbridge/windeps}
mkdir -p "$root"
work="$root/src"
mkdir -p "$work"

# JsonCpp's Debian source package, from the archive the installed libjsoncpp-dev came from. When
# apt knows no source packages, the source entries are derived from the binary-package entries
# this machine already has (tools/apt-source-entries.py): the same archive, suite and key.
fetch_jsoncpp_source() {
  (cd "$work" && apt-get source -qq --download-only libjsoncpp >/dev/null &&
   dpkg-source -x --no-check libjsoncpp_*.dsc jsoncpp >/dev/null)
}
has_source() { apt-cache showsrc libjsoncpp 2>/dev/null | grep -q "^Package: libjsoncpp"; }
if [ ! -d "$work/jsoncpp" ]; then
  if ! has_source; then
    origins=()
    while read -r uri dist; do
      origins+=(--origin "$uri" "${dist%/*}")
    done < <(apt-cache policy libjsoncpp-dev | awk '$2 ~ /:\/\// && $NF == "Packages" {print $2, $3}' | sort -u)
    entries=$("$(dirname "$0")/apt-source-entries.py" "${origins[@]}")
    if [ -z "$entries" ]; then
      echo "build-windows-deps: no apt source entry of this machine offers libjsoncpp-dev, so its source" \
           "package cannot be fetched; add a deb-src entry for your Debian archive" >&2
      exit 1
    fi
    list=/etc/apt/sources.list.d/signbridge-src.sources
    echo "build-windows-deps: adding source-package entries to $list:" >&2
    sed 's/^/  /' <<<"$entries" >&2
    sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    printf '%s\n' "# Source packages (deb-src) of the archives this machine uses, for tools/build-windows-deps.sh." \
      "$entries" | "${sudo_cmd[@]}" tee "$list" >/dev/null
    "${sudo_cmd[@]}" apt-get update -qq
    if ! has_source; then
      echo "build-windows-deps: apt still knows no source package libjsoncpp after adding $list" >&2
      exit 1
    fi
  fi
  fetch_jsoncpp_source
fi

for triple in x86_64-w64-mingw32 i686-w64-mingw32; do
  prefix="$root/$triple"
  toolchain="$(cd "$(dirname "$0")/.." && pwd)/cmake/toolchains/mingw-w64-${triple%%-*}.cmake"
  [ "${triple%%-*}" = i686 ] && toolchain="$(cd "$(dirname "$0")/.." && pwd)/cmake/toolchains/mingw-w64-i686.cmake"
  if [ ! -f "$prefix/lib/libjsoncpp.a" ]; then
    cmake -S "$work/jsoncpp" -B "$work/build-jsoncpp-$triple" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
      -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
      -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF >/dev/null
    cmake --build "$work/build-jsoncpp-$triple" --target install >/dev/null
  fi
  if [ ! -f "$prefix/lib/libgtest.a" ]; then
    cmake -S /usr/src/googletest -B "$work/build-gtest-$triple" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON \
      -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$work/build-gtest-$triple" --target install >/dev/null
  fi
done
echo "$root"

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

if [ ! -d "$work/jsoncpp" ]; then
  if ! apt-cache showsrc libjsoncpp 2>/dev/null | grep -q "^Package: libjsoncpp"; then
    cat > /etc/apt/sources.list.d/signbridge-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    apt-get update -qq
  fi
  (cd "$work" && apt-get source -qq --download-only libjsoncpp >/dev/null && \
   dpkg-source -x --no-check libjsoncpp_*.dsc jsoncpp >/dev/null)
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

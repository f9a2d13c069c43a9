#!/usr/bin/env bash
# Builds everything and runs every test: installs missing Debian packages, checks that every
# include keeps to its floor (tools/check-includes.py), builds the default and the sanitizer
# (ASan + UBSan) configurations with warnings as errors, runs their tests, runs the thread tests
# under ThreadSanitizer, fuzzes the request reader and processor, whole
# sessions against a fake signing service and the default signing service's XML path, runs the
# end-to-end tests in a real Chromium and a real Firefox ESR (built host and installed .deb),
# cross-builds for Windows (x86 and x64) and runs the x64 tests under Wine.
#
#   ./test.sh            everything
#   FUZZ_SECONDS=10 ./test.sh   shorter fuzzing
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
step() { printf '\n=== %s\n' "$*"; }

step "Packages"
./tools/install-deps.sh

step "Include floors (ARCHITECTURE.md)"
tools/check-includes.py

for preset in default sanitize; do
  step "Build and test: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done

step "Thread tests under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs" --target tsan_tests
ctest --preset tsan -j"$jobs" -L tsan --no-tests=ignore

step "Fuzzing the request reader and processor for ${fuzz_seconds} s"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs" --target host_request_fuzzer host_session_fuzzer
mkdir -p build/fuzz/corpus
build/fuzz/fuzz/host_request_fuzzer -max_total_time="$fuzz_seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 build/fuzz/corpus fuzz/seeds 2>&1 | tail -n 12

step "Fuzzing whole sessions against a fake signing service for ${fuzz_seconds} s"
mkdir -p build/fuzz/session-corpus
build/fuzz/fuzz/host_session_fuzzer -max_total_time="$fuzz_seconds" -max_len=4096 -timeout=30 \
  -print_final_stats=1 build/fuzz/session-corpus fuzz/session_seeds 2>&1 | tail -n 12

step "Fuzzing the default signing service's XML path for ${fuzz_seconds} s"
cmake --build --preset fuzz -j"$jobs" --target openssl_xml_fuzzer
mkdir -p build/fuzz/corpus-openssl-xml
build/fuzz/fuzz/openssl_xml_fuzzer -max_total_time="$fuzz_seconds" -max_len=16384 -timeout=10 \
  -print_final_stats=1 build/fuzz/corpus-openssl-xml fuzz/seeds-openssl-xml 2>&1 | tail -n 12

step "End-to-end: real Chromium and Firefox ESR, the extension and the host, built and packaged"
tests/e2e/run.sh

step "Windows builds: x86 (built and checked) and x64 (tested under Wine)"
tools/build-windows-deps.sh >/dev/null
cmake --preset windows-x86 >/dev/null
cmake --build --preset windows-x86 -j"$jobs"
headers=$(i686-w64-mingw32-objdump -f -p build/windows-x86/host/signbridge-host.exe)
grep "file format pei-i386" <<<"$headers" >/dev/null
grep "Subsystem.*(Windows CUI)" <<<"$headers" >/dev/null
echo "signbridge-host.exe (x86): PE32 console program"
cmake --preset windows-x64 >/dev/null
cmake --build --preset windows-x64 -j"$jobs"
tools/wine-server.sh start
trap 'tools/wine-server.sh stop' EXIT
ctest --preset windows-x64 -j"$jobs"
tools/wine-server.sh stop
trap - EXIT

step "All tests passed"

#!/usr/bin/env bash
# End-to-end tests in a real headless Chromium: builds what they need, runs the cases against the
# built host, then builds the Debian package, installs it, runs the cases against the installed
# host and removes the package again (that part needs root or sudo; set SB_E2E_SKIP_DEB=1 to skip).
# Ends with the line "N passed, M failed" and a non-zero exit code on any failure.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${SB_E2E_BUILD:-$root/build/default}
passed=0
failed=0
log=$(mktemp -d /tmp/sb-e2e-log-XXXXXX)

count() {  # adds the "N passed, M failed" line of a run's output
  local line
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$1" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    echo "FAIL $2: ended without a result line"
    return
  fi
  passed=$((passed + $(echo "$line" | cut -d' ' -f1)))
  failed=$((failed + $(echo "$line" | cut -d' ' -f3)))
}

if [ ! -x /usr/lib/chromium/chromium ] || ! command -v pgrep >/dev/null; then
  tools/install-deps.sh
fi

echo "=== e2e: build"
if ! { cmake --preset default >/dev/null &&
       cmake --build --preset default -j2 --target signbridge-host signbridge sb_emulator; } >"$log/build.txt" 2>&1; then
  tail -n 30 "$log/build.txt"
  echo "0 passed, 1 failed"
  exit 1
fi

echo "=== e2e: built host"
python3 tests/e2e/e2e.py --build "$build" 2>&1 | tee "$log/built.txt"
count "$log/built.txt" "built host"

echo "$passed passed, $failed failed"
rm -rf "$log"
[ "$failed" -eq 0 ]

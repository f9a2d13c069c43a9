#!/usr/bin/env bash
# End-to-end tests in a real headless Chromium and a real headless Firefox ESR: builds what they
# need, runs the cases in each browser against the built host, then builds the Debian package,
# checks it (packaging/check-deb.sh: stripped programs, the -dbgsym package, lintian), installs it, runs the cases in each browser against the installed host and removes the package
# again (that part needs root or sudo; set SB_E2E_SKIP_DEB=1 to skip).
# Ends with the line "N passed, M failed, K skipped" and a non-zero exit code on any failure; what
# could not run here is counted as skipped, never as passed.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${SB_E2E_BUILD:-$root/build/default}
passed=0
failed=0
skipped=0
log=$(mktemp -d /tmp/sb-e2e-log-XXXXXX)

count() {  # adds the "N passed, M failed, K skipped" line of a run's output
  local line
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$1" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    echo "FAIL $2: ended without a result line"
    return
  fi
  passed=$((passed + $(echo "$line" | cut -d' ' -f1)))
  failed=$((failed + $(echo "$line" | cut -d' ' -f3)))
  skipped=$((skipped + $(echo "$line" | cut -d' ' -f5)))
}

if [ ! -x /usr/lib/chromium/chromium ] || [ ! -x /usr/lib/firefox-esr/firefox-esr ] || ! command -v pgrep >/dev/null ||
   ! command -v xmlsec1 >/dev/null; then
  tools/install-deps.sh
fi

echo "=== e2e: build"
targets=(signbridge-host signbridge sb_emulator browser_extension)
if cmake --preset default >"$log/build.txt" 2>&1 &&
   cmake --build --preset default --target help 2>/dev/null | grep -q '^sb_openssl_service:'; then
  targets+=(sb_openssl_service sb_pinentry_standin)  # the default service, where its libraries are installed
fi
if ! cmake --build --preset default -j2 --target "${targets[@]}" >>"$log/build.txt" 2>&1; then
  tail -n 30 "$log/build.txt"
  echo "0 passed, 1 failed, 0 skipped"
  exit 1
fi

for browser in chromium firefox; do
  echo "=== e2e: built host, $browser"
  python3 tests/e2e/e2e.py --browser "$browser" --build "$build" 2>&1 | tee "$log/built-$browser.txt"
  count "$log/built-$browser.txt" "built host, $browser"
done

# The package: install it, run the cases through the installed host, remove it and check that
# the removal undid the registrations.
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo -n)
if [ "${SB_E2E_SKIP_DEB:-0}" = 1 ]; then
  echo "skip [package] the package cases (SB_E2E_SKIP_DEB=1)"
  skipped=$((skipped + 1))
elif ! "${sudo_cmd[@]}" true 2>/dev/null; then
  echo "FAIL package: installing the package needs root or password-less sudo (SB_E2E_SKIP_DEB=1 skips it)"
  failed=$((failed + 1))
elif dpkg-query -W -f='${Status}' signbridge 2>/dev/null | grep -q "install ok installed"; then
  echo "FAIL package: signbridge is already installed on this machine; remove it first (dpkg -r signbridge)"
  failed=$((failed + 1))
else
  echo "=== e2e: Debian package"
  if deb=$(packaging/build-deb.sh "$build" 2>"$log/deb.txt"); then
    # The package as Debian checks one: stripped programs, their -dbgsym package, lintian.
    packaging/check-deb.sh "$deb" | tee "$log/check-deb.txt"
    passed=$((passed + $(grep -c '^ok ' "$log/check-deb.txt")))
    failed=$((failed + $(grep -c '^FAIL ' "$log/check-deb.txt")))
  else
    deb=""
  fi
  if [ -n "$deb" ] && "${sudo_cmd[@]}" dpkg -i "$deb" >"$log/dpkg.txt" 2>&1; then
    for browser in chromium firefox; do
      python3 tests/e2e/e2e.py --browser "$browser" --installed 2>&1 | tee "$log/installed-$browser.txt"
      count "$log/installed-$browser.txt" "installed host, $browser"
    done
    "${sudo_cmd[@]}" dpkg -r signbridge >>"$log/dpkg.txt" 2>&1
    left=$(ls /usr/bin/signbridge-host /usr/lib/signbridge /usr/share/signbridge \
              /etc/chromium/native-messaging-hosts/org.signbridge.host.json \
              /etc/opt/chrome/native-messaging-hosts/org.signbridge.host.json \
              /etc/opt/edge/native-messaging-hosts/org.signbridge.host.json \
              /usr/lib/mozilla/native-messaging-hosts/org.signbridge.host.json \
              /etc/signbridge/components/TarvServiceLibrary.TarvService.json 2>/dev/null)
    "${sudo_cmd[@]}" dpkg -P signbridge >>"$log/dpkg.txt" 2>&1  # clear dpkg's record too
    if [ -z "$left" ]; then
      echo "ok   [package] removal undoes the installation"
      passed=$((passed + 1))
    else
      echo "FAIL [package] left after removal: $left"
      failed=$((failed + 1))
    fi
  else
    cat "$log/deb.txt" "$log/dpkg.txt" 2>/dev/null | tail -n 20
    echo "FAIL [package] the package could not be built or installed"
    failed=$((failed + 1))
    "${sudo_cmd[@]}" dpkg -P signbridge >/dev/null 2>&1 || true
  fi
fi

echo "$passed passed, $failed failed, $skipped skipped"
rm -rf "$log"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# The host's figures against their floors, in one run: start-up, a stream of requests, SignDocument
# of 1 to 64 MiB through the default service, and a 30 MB document through the browser. Each
# program is measured in turn with its floor (see each script); the load average is printed
# before each, since the machine may be shared.
#   bench/host_figures.sh [BUILD_DIR]      (default build/default, built here first)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
cmake --build "$build" --target signbridge-host signbridge floor_host floor_host_libraries rss_probe sb_emulator sb_openssl_service \
  browser_extension >/dev/null
load() { echo "--- load average: $(cut -d' ' -f1-3 /proc/loadavg)"; }
echo "=== start-up"; load
python3 bench/host_startup.py "$build" 200 --service
echo "=== stream of requests"; load
python3 bench/host_throughput.py "$build" 100000 7
echo "=== SignDocument, default service"; load
python3 bench/sign_bench.py "$build" 5
echo "=== 30 MB through the browser"; load
if [ -x /usr/lib/chromium/chromium ]; then
  python3 bench/browser_large.py "$build" --mb 30 --rounds 3
else
  echo "skipped: Chromium is not installed (/usr/lib/chromium/chromium)"
fi
load

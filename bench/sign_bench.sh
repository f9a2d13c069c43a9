#!/usr/bin/env bash
# SignDocument of 1 to 64 MiB documents through the host with the default signing service,
# against `openssl cms -sign` and `openssl dgst -sha256` (see sign_bench.py).
#   bench/sign_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 bench/sign_bench.py "${1:-build/default}"

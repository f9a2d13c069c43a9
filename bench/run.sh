#!/usr/bin/env bash
# Runs every benchmark of the release build and prints each against its baseline.
#   bench/run.sh            (builds the default preset first)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" >/dev/null
build=build/default

for script in bench/*.py; do
  echo "=== $(basename "$script")"
  python3 "$script" "$build"
done
for program in "$build"/bench/*_bench; do
  [ -x "$program" ] || continue
  echo "=== $(basename "$program")"
  "$program" --benchmark_min_time=0.2
done

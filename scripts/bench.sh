#!/usr/bin/env bash
# Builds the optimised converter with the benchmark and measures it, on all CPUs and on one,
# against the simdjson peer (when simdjson is installed) and the I/O floors (streaming and
# whole-document) on generated documents (kept in /tmp/vault2csv-bench), then runs the
# micro-benchmarks. --chart FILE.svg also draws the MB/s of each program on each document (a path
# from the project folder).
# usage: scripts/bench.sh [--sizes 100,1000] [--kinds pretty,compact,...] [--runs N] [--median]
#                         [--data DIR] [--keep] [--no-micro] [--chart FILE.svg]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
micro=1
args=()
for a in "$@"; do
  if [ "$a" = --no-micro ]; then micro=0; else args+=("$a"); fi
done
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVAULT2CSV_TESTS=OFF \
  -DVAULT2CSV_BENCH=ON >/dev/null
cmake --build build/bench >/dev/null
# Debian's own python3, which finds the packages that deps.sh installed (matplotlib), whatever
# other python3 comes first on the PATH.
/usr/bin/python3 bench/run_bench.py build/bench "${args[@]}"
if [ "$micro" = 1 ] && [ -x build/bench/bench/vault2csv_micro ]; then
  build/bench/bench/vault2csv_micro --benchmark_min_time=0.2
fi

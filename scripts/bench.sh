#!/usr/bin/env bash
# Builds the benchmark in build/bench (Release) and runs it: Google
# Benchmark's lines, then the table of figures with their goals.
# Extra arguments go to the benchmark (e.g. --benchmark_filter=ratio).
# Exit status: 0 when every goal is met, 1 when one is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh libbenchmark-dev

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTALVOVPD_BENCH=ON -DTALVOVPD_TESTS=OFF \
  >/dev/null
cmake --build build/bench -j "$jobs" --target talvovpd_bench
exec build/bench/bench/talvovpd_bench "$@"

#!/usr/bin/env bash
# Builds the benchmark in build/bench (Release) and runs it: Google
# Benchmark's lines, then the table of figures with their goals.
# Extra arguments go to the benchmark (e.g. --benchmark_filter=ratio);
# without any, the line's figures follow; --line runs those alone.
# Exit status: 0 when every goal is met, 1 when one is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh libbenchmark-dev

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DTALVOVPD_BENCH=ON -DTALVOVPD_TESTS=OFF \
  >/dev/null
cmake --build build/bench -j "$jobs" --target talvovpd_bench talvoline_bench
status=0
if [ "${1:-}" != --line ]; then
  build/bench/bench/talvovpd_bench "$@" || status=1
fi
# The line's figures (bench/line_bench.cpp), when no other benchmark was asked
# for: SQLite, and PostgreSQL on a throwaway server (scripts/pg-cluster.sh).
if [ $# -eq 0 ] || [ "$1" = --line ]; then
  pg_dir=$(mktemp -d /tmp/talvoline-pg.XXXXXX)
  trap 'bash scripts/pg-cluster.sh stop "$pg_dir"' EXIT
  TALVOLINE_TEST_PG_URL=$(bash scripts/pg-cluster.sh start "$pg_dir") \
    build/bench/bench/talvoline_bench || status=1
fi
exit $status

#!/usr/bin/env bash
# Set-up, build and the whole test suite: a warnings-as-errors build, then a
# build with AddressSanitizer and UBSan, each running every test (both also
# build the benchmark, so that it keeps compiling; it is not run), then every
# fuzz target for a bounded time (FUZZ_SECONDS per target, default 60), then
# the tool on a real kernel in a virtual machine (scripts/vm-test.sh, as root
# only), then the Debian packages built, checked, installed, tried and removed
# (as root only; scripts/package-check.sh).
# Usage: scripts/test.sh [--plain | --sanitize | --fuzz | --vm | --package]   (default: all five)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
run_config() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVOVPD_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 | tee "$dir/ctest.log"
  local line total failed
  line=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$dir/ctest.log" | tail -n 1)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  failed=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed_all=$((passed_all + total - failed))
  failed_all=$((failed_all + failed))
}
passed_all=0
failed_all=0

mode=${1:-all}
if [ "$mode" != --fuzz ] && [ "$mode" != --package ] && [ "$mode" != --vm ]; then
  # A throwaway PostgreSQL server for the talvoline tests, stopped on any exit.
  # Under /tmp: the path of its Unix socket must stay short.
  pg_dir=$(mktemp -d /tmp/talvoline-pg.XXXXXX)
  trap 'bash scripts/pg-cluster.sh stop "$pg_dir"' EXIT
  TALVOLINE_TEST_PG_URL=$(bash scripts/pg-cluster.sh start "$pg_dir")
  export TALVOLINE_TEST_PG_URL
fi
if [ "$mode" = all ] || [ "$mode" = --plain ]; then
  echo "== build and test: warnings as errors"
  run_config build/ci -DTALVOVPD_BENCH=ON
fi
if [ "$mode" = all ] || [ "$mode" = --sanitize ]; then
  echo "== build and test: AddressSanitizer + UBSan"
  export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_config build/sanitize -DTALVOVPD_SANITIZE=ON -DTALVOVPD_BENCH=ON
fi
if [ "$mode" = all ] || [ "$mode" = --fuzz ]; then
  echo "== fuzzing: ${FUZZ_SECONDS:-60} s per target"
  bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
fi
if [ "$mode" = all ] || [ "$mode" = --vm ]; then
  echo "== vm test: the tool on a real kernel, simulated adapters in a virtual machine"
  bash scripts/vm-test.sh
fi
# The packages as a user gets them (scripts/package-check.sh): built, checked
# with lintian and hardening-check, installed with apt-get, run, removed (as
# root only).
if [ "$mode" = all ] || [ "$mode" = --package ]; then
  echo "== packages: build, lintian, hardening-check, install, run, remove"
  bash scripts/package-check.sh
fi
echo "summary: $passed_all passed, $failed_all failed"

#!/usr/bin/env bash
# Set-up, build and the whole test suite: a warnings-as-errors build, then a
# build with AddressSanitizer and UBSan, each running every test.
# Usage: scripts/test.sh [--plain | --sanitize]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
run_config() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVOVPD_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

mode=${1:-all}
if [ "$mode" = all ] || [ "$mode" = --plain ]; then
  echo "== build and test: warnings as errors"
  run_config build/ci
fi
if [ "$mode" = all ] || [ "$mode" = --sanitize ]; then
  echo "== build and test: AddressSanitizer + UBSan"
  export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_config build/sanitize -DTALVOVPD_SANITIZE=ON
fi

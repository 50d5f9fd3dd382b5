#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) in build/fuzz
# and runs each for a bounded time, starting from its seed corpus in
# tests/fuzz/corpus. Any finding (crash, failed check, hang, leak, memory
# limit) fails the script; the input that found it is kept in
# build/fuzz/artifacts and replayed once to show its message.
# Usage: scripts/fuzz.sh [seconds per target]   (default: 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds per target]" >&2
  exit 2
fi
bash scripts/setup.sh clang libclang-rt-14-dev

build=build/fuzz
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTALVOVPD_WERROR=ON -DTALVOVPD_SANITIZE=ON -DTALVOVPD_TESTS=OFF -DTALVOVPD_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_targets -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
artifacts=$build/artifacts
mkdir -p "$artifacts" "$build/tmp"
# The machine-file target makes its scratch folder here; one left behind by
# a crash stays inside the build folder.
export TMPDIR=$PWD/$build/tmp

# target, longest input, dictionary
targets=(
  "options 8192 options"
  "image 2055 image"
  "mac 2072 image"
  "machine_file 8192 machine_file"
  "talvoimg 2305 image"
)

failed=()
for entry in "${targets[@]}"; do
  read -r name max_len dict <<<"$entry"
  binary=$build/tests/fuzz/fuzz_$name
  work=$build/corpus/$name
  log=$build/$name.log
  mkdir -p "$work"
  rm -f "$artifacts/$name-"*
  echo "== fuzz $name: ${seconds}s"
  # New inputs go to the first folder (in build/), the seeds are only read.
  # Standard error of the code under test is closed (-close_fd_mask=2): the
  # tool's own error lines would flood the log; libFuzzer's and the
  # sanitizers' reports still come through.
  if "$binary" "$work" "tests/fuzz/corpus/$name" -dict="tests/fuzz/dict/$dict.dict" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" >"$log" 2>&1; then
    grep -E '^Done [0-9]+ runs' "$log" || true
    continue
  fi
  failed+=("$name")
  echo "!! fuzz $name found a problem; the end of $log:"
  tail -n 40 "$log"
  for artifact in "$artifacts/$name-"*; do
    [ -e "$artifact" ] || continue
    echo "!! replay of $artifact:"
    "$binary" "$artifact" 2>&1 | grep -v '^INFO:' | head -n 40 || true
  done
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzzing passed: ${#targets[@]} targets, ${seconds}s each, no finding"

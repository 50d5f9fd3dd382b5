#!/usr/bin/env bash
# Set-up, build and the whole test suite: a warnings-as-errors build, then a
# build with AddressSanitizer and UBSan, each running every test (both also
# build the benchmark, so that it keeps compiling; it is not run), then every
# fuzz target for a bounded time (FUZZ_SECONDS per target, default 60), then
# the tool on a real kernel in a virtual machine (scripts/vm-test.sh, as root
# only), then the Debian package built, installed, tried and removed (as root
# only).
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
# The package as a user gets it: built, installed with apt-get, the installed
# programs run on the examples, removed again (also when a step fails).
# Installing needs root; as another user the step is skipped, and so it is
# when a talvovpd package is installed already (it is not ours to remove).
# Runs in a subshell so that its EXIT trap leaves the script's own alone.
package_check() (
  if [ "$(id -u)" -ne 0 ]; then
    echo "package check skipped: installing the package needs root"
    return
  fi
  if dpkg-query -W -f='${Status}' talvovpd 2>/dev/null | grep -q "install ok installed"; then
    echo "package check skipped: a talvovpd package is installed already"
    return
  fi
  fail() { echo "package check failed: $*" >&2; exit 1; }
  deb=$(bash scripts/package.sh | tail -n 1) || fail "scripts/package.sh"
  work=$(mktemp -d)
  trap 'apt-get remove -y -qq talvovpd >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "./$deb" \
    >/dev/null || fail "apt-get install ./$deb"
  examples=/usr/share/doc/talvovpd/examples
  for f in /usr/bin/talvovpd /usr/bin/talvoimg /usr/bin/talvoline /usr/share/man/man1/talvovpd.1.gz \
    /usr/share/man/man1/talvoimg.1.gz /usr/share/man/man1/talvoline.1.gz \
    /usr/share/doc/talvovpd/README.md "$examples/master.raw"; do
    [ -f "$f" ] || fail "$f is not installed"
  done
  /usr/bin/talvoimg show "$examples/master.raw" >"$work/show.txt" || fail "talvoimg show"
  grep -qx '  MAC address 1: 02:5f:3c:00:00:00' "$work/show.txt" || fail "talvoimg show output"
  cp "$examples/lab.toml" "$work/"  # the lab's EEPROM files are made beside it
  TALVOVPD_SIM="$work/lab.toml" /usr/bin/talvovpd -l >"$work/list.txt" || fail "talvovpd -l"
  grep -q 'Talvo2#1' "$work/list.txt" || fail "talvovpd -l output"
  apt-get remove -y -qq talvovpd >/dev/null || fail "apt-get remove talvovpd"
  [ ! -e /usr/bin/talvoimg ] || fail "/usr/bin/talvoimg left after the removal"
  echo "package $(basename "$deb"): installed, talvoimg show and talvovpd -l ran, removed"
)
if [ "$mode" = all ] || [ "$mode" = --package ]; then
  echo "== package: build, install, run, remove"
  package_check
fi
echo "summary: $passed_all passed, $failed_all failed"

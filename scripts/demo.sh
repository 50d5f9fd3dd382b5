#!/usr/bin/env bash
# Set-up, build, and a walk through the production flow on the bundled
# simulated machines (examples/): list the lab's adapters, then on the bench
# board read a backup, program the master image with a new MAC address,
# verify it against the master, show and export the MAC address.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTALVOVPD_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs" --target talvovpd >/dev/null
tool=$PWD/build/release/app/talvovpd

# Work on copies, so the examples stay as they are.
work=build/demo
rm -rf "$work"
mkdir -p "$work"
cp examples/*.toml examples/master.raw "$work"/
cd "$work"

step() {
  echo
  echo "\$ $*"
  "$@"
}

echo "== The lab: three adapters"
TALVOVPD_SIM=lab.toml step "$tool" -l

echo
echo "== The production bench: one blank board"
export TALVOVPD_SIM=bench.toml
step "$tool" -l
step "$tool" -R backup.raw -v
step "$tool" -P master.raw -M 025f3c112233 -v
step "$tool" -c master.raw -v
step "$tool" -a
step "$tool" -G
echo
echo "\$ cat macaddr.txt"
tr -d '\r' < macaddr.txt

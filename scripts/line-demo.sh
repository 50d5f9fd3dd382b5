#!/usr/bin/env bash
# Set-up, build, and a station of the production line on a realtime
# simulated machine (examples/line.toml): six blank boards of both port
# counts programmed at once by talvoline from a MAC address pool, with the
# live display, then the pool and the production log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTALVOVPD_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs" --target talvovpd talvoline >/dev/null
line=$PWD/build/release/app/talvoline

# Work on copies in a folder of its own, so the examples stay as they are.
work=build/line-demo
rm -rf "$work"
mkdir -p "$work"
cp examples/line.toml examples/master.raw "$work"/
cd "$work"
export TALVOVPD_SIM=line.toml TALVOLINE_DB=line.db

step() {
  echo
  echo "\$ $*"
  "$@"
}

echo "== A pool of 256 addresses"
step "$line" pool add 025f3c100000 025f3c1000ff
echo
echo "== The station programs its six boards at once"
step "$line" program master.raw --station demo-1
echo
echo "== What the pool and the production log hold now"
step "$line" pool
step "$line" boards
echo
echo "== A second run finds every board on record and leaves them as they are"
step "$line" program master.raw --station demo-1

#!/usr/bin/env bash
# Builds the Debian package talvovpd_VERSION_ARCH.deb with CPack in
# build/package and prints its path. Install it with
#   apt-get install ./build/package/talvovpd_*.deb
# Usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

dir=build/package
jobs=$(nproc 2>/dev/null || echo 2)
rm -f "$dir"/talvovpd_*.deb
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTALVOVPD_TESTS=OFF >/dev/null
# Every program that has an install rule goes into the package.
cmake --build "$dir" -j "$jobs"
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/talvovpd_*.deb

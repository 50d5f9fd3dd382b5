#!/usr/bin/env bash
# Builds the Debian packages talvovpd, talvoimg and talvoline
# (PACKAGE_VERSION_ARCH.deb) with CPack in build/package, with Debian's
# optimization and hardening flags, and prints their paths, one a line and
# nothing else on standard output (the build's own output goes to standard
# error). Install them with
#   apt-get install ./build/package/talvo*.deb
# Usage: [JOBS=N] scripts/package.sh   (N parallel build jobs, default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2

dir=build/package
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
rm -f "$dir"/*.deb
# Installed under /usr, so that the library folder is Debian's multiarch one
# (talvoline's module lives in it, /usr/lib/TRIPLET/talvoline).
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_INSTALL_PREFIX=/usr -DTALVOVPD_HARDENING=ON -DTALVOVPD_TESTS=OFF >&2
cmake --build "$dir" -j "$jobs" >&2
# Every install rule names the package it belongs to (its component): a file
# installed without one would be in none of them.
outside=$(mktemp -d)
trap 'rm -rf "$outside"' EXIT
cmake --install "$dir" --component Unspecified --prefix "$outside" >/dev/null
if [ -n "$(find "$outside" -type f -print -quit)" ]; then
  echo "package.sh: installed by no package (give the install rule a COMPONENT):" >&2
  (cd "$outside" && find . -type f) >&2
  exit 1
fi
(cd "$dir" && cpack -G DEB >&2)
ls "$dir"/*.deb

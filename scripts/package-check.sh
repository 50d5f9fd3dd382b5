#!/usr/bin/env bash
# The packages as a user gets them: built by scripts/package.sh, checked with
# lintian (every tag, the pedantic ones included: an error or a warning
# fails) and hardening-check, installed together with apt-get, each installed
# program run once (talvoline programs a simulated station with the installed
# tool), and removed again, also when a step fails.
# Installing needs root; as another user the check is skipped, and so it is
# when one of the packages is installed already (it is not ours to remove).
# Usage: scripts/package-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(talvovpd talvoimg talvoline)
module_dir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/talvoline
if [ "$(id -u)" -ne 0 ]; then
  echo "package check skipped: installing the packages needs root"
  exit 0
fi
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "package check skipped: a $p package is installed already"
    exit 0
  fi
done
fail() {
  echo "package check failed: $*" >&2
  exit 1
}
bash scripts/setup.sh lintian devscripts || fail "scripts/setup.sh lintian devscripts"

built=$(bash scripts/package.sh) || fail "scripts/package.sh"
debs=()
for p in "${packages[@]}"; do
  deb=$(grep -E "/${p}_[^/]*\.deb$" <<<"$built") || fail "scripts/package.sh built no $p package"
  debs+=("./$deb")
done
version=$(dpkg-deb -f "${debs[0]}" Version)
release=${version%-*}  # the upstream part, which every --version shows

work=$(mktemp -d)
trap 'apt-get remove -y -qq "${packages[@]}" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# lintian --pedantic reports every tag plain lintian does and the pedantic
# ones; --display-info shows the rest, which do not fail.
lintian --pedantic --display-info --fail-on error,warning "${debs[@]}" >"$work/lintian.txt" 2>&1 ||
  {
    cat "$work/lintian.txt" >&2
    fail "lintian"
  }
grep -v "running with root privileges" "$work/lintian.txt" || true

# hardening-check on the files as packed. The programs are compiled with
# -fcf-protection, but the linker marks a program protected only when every
# object in it is, the C library's start files included, and Debian 12's
# (Scrt1.o, crti.o, crtn.o) are not: where they lack the mark, every object
# file the package build compiled must carry it instead.
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$work/tree"; done
cf=()
if [[ $(dpkg --print-architecture) =~ ^(amd64|i386)$ ]] &&
  ! readelf -n "$(c++ -print-file-name=Scrt1.o)" | grep -q "x86 feature: IBT, SHSTK"; then
  cf=(--nocfprotection)
  unmarked=$(find build/package -name '*.o' -exec sh -c \
    'for f; do readelf -n "$f" | grep -q "x86 feature: IBT, SHSTK" || echo "$f"; done' sh {} +)
  [ -z "$unmarked" ] || fail "objects without control-flow protection: $unmarked"
  echo "control-flow protection: every object compiled is marked; the C library's start files are not"
fi
hardening-check "${cf[@]}" "$work/tree/usr/bin/"* || fail "hardening-check"
# The PostgreSQL module copies only std::string's buffers, whose sizes the
# compiler does not know: there is no call in it that fortification checks.
hardening-check "${cf[@]}" --nofortify "$work/tree$module_dir/"*.so || fail "hardening-check"

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" \
  >/dev/null || fail "apt-get install ${debs[*]}"
examples=/usr/share/doc/talvovpd/examples
for f in /usr/share/doc/{talvovpd,talvoimg,talvoline}/{copyright,changelog.Debian.gz} \
  /usr/share/man/man1/{talvovpd,talvoimg,talvoline}.1.gz /usr/share/doc/talvovpd/README.md.gz \
  "$examples/master.raw" "$examples/lab.toml" "$module_dir/talvoline-postgresql.so"; do
  [ -f "$f" ] || fail "$f is not installed"
done

# The release's changelog entry, and the release each program shows.
for p in "${packages[@]}"; do
  [[ $(zcat "/usr/share/doc/$p/changelog.Debian.gz" | sed -n 1p) == "talvovpd ($version) "* ]] ||
    fail "$p's changelog has no entry for $version"
done
[ "$(talvoimg --version)" = "talvoimg $release" ] || fail "talvoimg --version"
[ "$(talvoline --version)" = "talvoline $release" ] || fail "talvoline --version"
talvoimg show "$examples/master.raw" >"$work/show.txt" || fail "talvoimg show"
grep -qx '  MAC address 1: 02:5f:3c:00:00:00' "$work/show.txt" || fail "talvoimg show output"
# talvovpd on the lab machine (its EEPROM files are made beside the copy).
cp "$examples/lab.toml" "$examples/line.toml" "$examples/master.raw" "$work/"
cd "$work"
TALVOVPD_SIM=lab.toml talvovpd -l -v >list.txt || fail "talvovpd -l"
grep -qF "TALVOVPD  v$release " list.txt || fail "talvovpd's banner"
grep -q 'Talvo2#1' list.txt || fail "talvovpd -l output"
# talvoline: a station of six boards programmed with the installed talvovpd,
# and the PostgreSQL module found where the package put it.
export TALVOVPD_SIM=line.toml TALVOLINE_DB=line.db
talvoline pool add 025f3c100000 025f3c1000ff >/dev/null || fail "talvoline pool add"
talvoline program master.raw --station package-check </dev/null >program.txt 2>&1 ||
  fail "talvoline program: $(tail -n 3 program.txt)"
[ "$(talvoline boards --csv | grep -c ',ok,')" -eq 6 ] || fail "talvoline boards"
talvoline --db "postgresql:///line?host=$work/none" pool 2>pg.txt && fail "talvoline on no server"
grep -q "cannot connect" pg.txt || fail "talvoline's PostgreSQL module: $(cat pg.txt)"
cd - >/dev/null

apt-get remove -y -qq "${packages[@]}" >/dev/null || fail "apt-get remove ${packages[*]}"
for f in /usr/bin/talvovpd /usr/bin/talvoimg /usr/bin/talvoline "$module_dir"; do
  [ ! -e "$f" ] || fail "$f left after the removal"
done
echo "packages ${debs[*]##*/}: lintian and hardening-check passed; installed, each program ran, removed"

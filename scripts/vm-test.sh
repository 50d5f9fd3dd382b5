#!/usr/bin/env bash
# The tool on a real Linux kernel: the adapters of a simulated machine served
# to a virtual machine (talvosim-vm and QEMU's PCI proxy device), a Debian
# kernel in it, and the checks of scripts/vm-guest.sh run there with the
# tool's Linux backend. The same common steps run first on the host against
# the simulated machine; the guest compares every result with those, and at
# the end the EEPROM image files the VM left must equal the simulated
# machine's. See "The VM test" in docs/hardware.md.
#
# Usage: bash scripts/vm-test.sh     (as root; BUILD_DIR, default build/ci)
#
# Installs qemu-system-x86 and busybox-static with apt-get when missing and
# fetches the kernel package that linux-image-amd64 depends on with apt-get
# download (kept in build/vm). Exit status 0 only when every check passed;
# as another user than root, or without QEMU's proxy device, it says why it
# skips and exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
build=${BUILD_DIR:-build/ci}
cache=build/vm
jobs=${VM_JOBS:-6}

skip() {
  echo "vm test skipped: $*"
  exit 0
}
die() {
  echo "vm test failed: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "it needs root (apt-get for QEMU and the kernel package)"
[ "$(uname -m)" = x86_64 ] || skip "it needs an x86-64 host, this is $(uname -m)"

# --- what it needs ---------------------------------------------------------
if ! command -v qemu-system-x86_64 >/dev/null || [ ! -x /bin/busybox ]; then
  echo "== vm test: installing qemu-system-x86 and busybox-static"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    qemu-system-x86 busybox-static >/dev/null || {
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      qemu-system-x86 busybox-static >/dev/null
  } || die "apt-get install qemu-system-x86 busybox-static"
fi
for tool in lspci strace; do
  command -v $tool >/dev/null || die "$tool is not installed (scripts/setup.sh installs it)"
done
qemu-system-x86_64 -device help 2>/dev/null | grep -q '"x-pci-proxy-dev"' ||
  skip "this QEMU has no x-pci-proxy-dev device"

kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
  awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$kpkg" ] || die "no kernel package: apt-cache depends linux-image-amd64 names none"
kdir=$cache/$kpkg
if [ ! -f "$kdir/vmlinuz" ] || [ ! -f "$kdir/pci-stub.ko" ]; then
  echo "== vm test: fetching $kpkg"
  rm -rf "$kdir"
  mkdir -p "$kdir/deb"
  (cd "$kdir/deb" && apt-get download -q "$kpkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  deb=$(ls "$kdir"/deb/*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || die "apt-get download $kpkg"
  dpkg-deb -x "$deb" "$kdir/x"
  cp "$kdir"/x/boot/vmlinuz-* "$kdir/vmlinuz"
  find "$kdir/x" -name pci-stub.ko -exec cp {} "$kdir/pci-stub.ko" \;
  rm -rf "$kdir/x" "$kdir/deb"
  [ -f "$kdir/pci-stub.ko" ] || die "$kpkg has no pci-stub module"
fi

# --- the programs ----------------------------------------------------------
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVOVPD_WERROR=ON >/dev/null
fi
cmake --build "$build" -j "$jobs" --target talvovpd talvoimg talvoline talvosim-vm >/dev/null
program() {
  local p
  p=$(find "$build" -type f -name "$1" -perm -u+x | head -n 1)
  [ -n "$p" ] || die "no $1 in $build"
  echo "$p"
}
talvovpd=$(program talvovpd)
talvoimg=$(program talvoimg)
talvoline=$(program talvoline)
server=$(program talvosim-vm)
bindir=$(mktemp -d /tmp/talvovpd-vm-bin.XXXXXX)
work=$(mktemp -d /tmp/talvovpd-vm.XXXXXX)
# VM_KEEP=1 keeps the work folder (console log, trace, EEPROM files) and names it.
if [ -n "${VM_KEEP:-}" ]; then
  trap 'rm -rf "$bindir"; echo "vm test: work folder kept: $work"' EXIT
else
  trap 'rm -rf "$work" "$bindir"' EXIT
fi
ln -s "$PWD/$talvovpd" "$bindir/talvovpd"
ln -s "$PWD/$talvoimg" "$bindir/talvoimg"
ln -s "$PWD/$talvoline" "$bindir/talvoline"

# --- the machine: both chip generations, 1 and 2 ports, 256 to 2048 bytes,
# one adapter behind a PCI bridge (bus 1, which the firmware gives the only
# bridge). An e1000 at 00:03.0 stands by; the bridge is 00:08.0.
data=$work/data
mkdir -p "$data" "$work/host" "$work/vm"
adapter() { # BUS DEVICE DEVICE_ID CHIP PORTS SIZE NAME
  cat <<EOF
[[adapter]]
bus = $1
device = $2
vendor_id = 0x1F5A
device_id = $3
chip_id = $4
ports = $5
bars = ["mem32", "io"]
mem_base = $((0xFE000000 + $2 * 0x100000 + $1 * 0x10000))
io_base = $((0xC000 + $2 * 0x100 + $1 * 0x1000))
eeprom_size = $6
eeprom_image = "$7.eeprom"
read_us = 200
write_us = 2000

EOF
}
{
  adapter 0 4 0x7A20 0xB3 2 2048 talvo2-2048
  adapter 0 5 0x7A10 0xB2 1 256 talvo-256
  adapter 0 6 0x7A40 0xB6 1 512 talvomx-512
  adapter 1 0 0x7A21 0xB3 2 1024 talvo2-1024
} >"$work/host/machine.toml"
cp "$work/host/machine.toml" "$work/vm/machine.toml"
cat >"$data/adapters.txt" <<EOF
00:04.0 1f5a:7a20 2 2048 025f3c000100
00:05.0 1f5a:7a10 1 256 025f3c000200
00:06.0 1f5a:7a40 1 512 025f3c000300
01:00.0 1f5a:7a21 2 1024 025f3c000400
EOF
master=examples/master.raw
head -c 256 $master >"$data/image256.raw"
head -c 512 $master >"$data/image512.raw"
cp $master "$data/image1024.raw"
{ cat $master; head -c 1024 /dev/zero | tr '\0' '\377'; } >"$data/image2048.raw"
"$talvoimg" patch "$data/image2048.raw" --mac 025f3c777700 --ports 2 --size 2048 \
  -o "$data/other2048.raw" >/dev/null
cp "$kdir/pci-stub.ko" "$data/"
cp scripts/vm-guest.sh "$data/guest.sh"
# VMTEST_ONLY="check_a check_b": the guest runs only these checks (by hand).
[ -n "${VMTEST_ONLY:-}" ] && echo "$VMTEST_ONLY" >"$data/only"

# --- the expected results: the common steps on the simulated machine ----
echo "== vm test: the common steps on the simulated machine"
VMTEST_ONLY= VMTEST_DATA=$data VMTEST_WORK=$work/hostrun TALVOVPD_SIM=$work/host/machine.toml \
  PATH="$bindir:$PATH" sh scripts/vm-guest.sh record "$data/expected" >/dev/null

# --- the initramfs ---------------------------------------------------------
root=$work/initramfs
mkdir -p "$root"/{bin,proc,sys,dev,tmp,usr/share/misc}
cp /bin/busybox "$root/bin/"
for p in "$talvovpd" "$talvoimg" "$talvoline" "$(command -v lspci)" "$(command -v strace)"; do
  cp -L "$p" "$root/bin/"
  ldd "$p" | awk '/=> \// {print $3} /^\t\/.*ld-linux/ {print $1}' | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -Ln "$lib" "$root$lib"
  done
done
cp -L /usr/share/misc/pci.ids "$root/usr/share/misc/pci.ids"
cp -r "$data" "$root/vmtest"
cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
export PATH=/bin VMTEST_DATA=/vmtest HOME=/tmp
echo "VMTEST boot"
[ -f /vmtest/only ] && export VMTEST_ONLY="$(cat /vmtest/only)"
sh /vmtest/guest.sh check /vmtest/expected 2>&1
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$work/initrd.img"

# --- the run ---------------------------------------------------------------
# One virtual CPU: with two, QEMU 7.2 can deadlock when one CPU's access to a
# proxy function waits for its reply while the other changes the memory map
# (a command register or BAR write of another adapter), which it announces to
# every proxy function; talvoline's parallel runs meet that at once.
echo "== vm test: booting the VM"
boot=$(date +%s)
set +e
TALVOVPD_SIM_TRACE=$work/trace.txt timeout 400 "$server" --bus 1=br1 "$work/vm/machine.toml" -- \
  -accel tcg -machine pc,memory-backend=mem -smp 1 -m 512 \
  -object memory-backend-memfd,id=mem,size=512M,share=on -nodefaults -display none \
  -serial stdio -monitor none -no-reboot -kernel "$kdir/vmlinuz" -initrd "$work/initrd.img" \
  -append "console=ttyS0 panic=-1 quiet" \
  -device pci-bridge,id=br1,chassis_nr=1,addr=08 -device e1000,addr=03 \
  >"$work/console.log" 2>&1
status=$?
set -e
grep -a '^VMTEST' "$work/console.log" | grep -av '^VMTEST ok' || true

fails=0
check() { # NAME CONDITION...
  local name=$1
  shift
  if "$@"; then echo "VMTEST ok $name"; else
    echo "VMTEST FAIL $name"
    fails=$((fails + 1))
  fi
}
check server-and-qemu-ended-well test $status -eq 0
check guest-script-finished grep -aq '^VMTEST done' "$work/console.log"
for img in "$work"/host/*.eeprom; do
  check "eeprom-file-$(basename "$img")" cmp -s "$img" "$work/vm/$(basename "$img")"
done
check trace-has-eeprom-writes grep -q '^eeprom.w ' "$work/trace.txt"
passed=$(grep -ac '^VMTEST ok' "$work/console.log" || true)
failed=$(grep -ac '^VMTEST FAIL' "$work/console.log" || true)
echo "vm test: $((passed)) guest checks passed, $((failed)) failed; host checks failed: $fails;" \
  "boot and guest $(($(date +%s) - boot)) s, whole test $(($(date +%s) - start)) s"
if [ "$failed" -ne 0 ] || [ "$fails" -ne 0 ] || [ "$passed" -eq 0 ]; then
  exit 1
fi

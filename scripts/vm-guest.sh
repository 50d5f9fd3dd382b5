#!/bin/sh
# The checks of the VM test (see scripts/vm-test.sh), run by a POSIX shell
# (busybox in the guest).
#
#   vm-guest.sh record EXPECTED   on the host, with TALVOVPD_SIM set: runs the
#                                 common steps on the simulated machine and
#                                 keeps their results in EXPECTED
#   vm-guest.sh check EXPECTED    in the guest, on the real kernel (no
#                                 TALVOVPD_SIM): runs the same steps, compares
#                                 each with EXPECTED, then the checks only a
#                                 kernel can answer
#
# Each check prints one line "VMTEST ok NAME" or "VMTEST FAIL NAME: WHY"
# (details follow as "VMTEST | ..." lines), the end "VMTEST done"; the
# caller counts them. The data folder (VMTEST_DATA) holds the images and adapters.txt:
# one line "SLOT IDS PORTS SIZE MAC" per simulated adapter, e.g.
# "00:04.0 1f5a:7a20 2 2048 025f3c000100".
set -u
mode=$1
expected=$2
data=${VMTEST_DATA:?}
work=${VMTEST_WORK:-/tmp/vmtest}
rm -rf "$work"
mkdir -p "$work" "$expected"
# File arguments are relative: the tool takes an argument that begins with
# "/" for an option. Every run starts in a folder that holds "data", the
# data folder.
ln -s "$data" "$work/data"
cd "$work" || exit 1
ok() {
  echo "VMTEST ok $1"
}
fail() {
  echo "VMTEST FAIL $1: $2"
}
# Prints a file as detail lines (at most 40).
detail() {
  head -n 40 "$1" | sed 's/^/VMTEST | /'
}
# Seconds since boot (on the host: since its boot).
uptime_s() {
  cut -d' ' -f1 /proc/uptime
}
adapters() {
  cat "$data/adapters.txt"
}
image_for() { # SIZE -> the full-size image of that EEPROM size
  echo "data/image$1.raw"
}
sysdev() { # SLOT -> its sysfs folder
  echo "/sys/bus/pci/devices/0000:$1"
}

# One common step: talvovpd ARGS in a folder of its own; its standard output,
# standard error, exit status and the checksums of the files it left are
# the result, kept (record) or compared (check).
step() {
  name=$1
  shift
  d=$work/steps/$name
  mkdir -p "$d/files"
  ln -s "$data" "$d/files/data"
  t0=$(uptime_s)
  (cd "$d/files" && talvovpd "$@" >../out 2>../err
    echo $? >../rc)
  took="($(echo "$(uptime_s) $t0" | awk '{printf "%.2f", $1 - $2}') s)"
  (cd "$d/files" && find . -type f | sort | while read -r f; do sha256sum "$f"; done) >"$d/sums"
  if grep -q '^Usage:' "$d/out"; then
    fail "$name" "talvovpd $* printed its usage"
    return
  fi
  # The e1000 that stands by reads the same after every run (each change
  # is said once).
  if [ "$mode" = check ] && [ -n "${bystander:-}" ]; then
    now=$(state_of 00:03.0)
    if [ "$now" != "${bystander_seen:-$bystander}" ]; then
      fail "$name-bystander" "the e1000's configuration space or resources changed (talvovpd $*)"
      bystander_seen=$now
    fi
  fi
  if [ "$mode" = record ]; then
    mkdir -p "$expected/$name"
    cp "$d/out" "$d/err" "$d/rc" "$d/sums" "$expected/$name/"
    return
  fi
  bad=""
  for part in rc out err sums; do
    if ! cmp -s "$d/$part" "$expected/$name/$part"; then
      bad="$bad $part"
      diff "$expected/$name/$part" "$d/$part" >"$d/diff.$part"
    fi
  done
  if [ -z "$bad" ]; then
    ok "$name $took"
  else
    fail "$name" "differs from the simulated machine in:$bad (talvovpd $*)"
    for part in $bad; do detail "$d/diff.$part"; done
  fi
}

# The steps of phase 1: every command on every adapter.
common_steps() {
  step list-v -l -v
  adapters | while read -r slot ids ports size mac; do
    s=$(echo "$slot" | tr ':.' '__')
    img=$(image_for "$size")
    step "$s-R" -s "$slot" -R backup.raw
    step "$s-P" -s "$slot" -P "$img"
    step "$s-V" -s "$slot" -V "$img"
    step "$s-c" -s "$slot" -c "$img"
    step "$s-M" -s "$slot" -M "$mac"
    step "$s-a" -s "$slot" -a
    step "$s-V-after-M" -s "$slot" -V "$img"
    step "$s-c-after-M" -s "$slot" -c "$img"
    step "$s-G" -s "$slot" -G
    step "$s-e" -s "$slot" -e
    step "$s-R-erased" -s "$slot" -R erased.raw
    step "$s-e-val" -s "$slot" -e 0x5a
    step "$s-P-u" -s "$slot" -P "$img" -u
    step "$s-P-u-again" -s "$slot" -P "$img" -u
    step "$s-P-M" -s "$slot" -P "$img" -M "$mac" -v
    step "$s-R-after" -s "$slot" -R after.raw
  done
}

# The steps of phase 3: every adapter programmed anew, so that the EEPROM
# images the host compares hold the same whatever the guest-only checks did.
final_steps() {
  adapters | while read -r slot ids ports size mac; do
    s=$(echo "$slot" | tr ':.' '__')
    step "$s-final" -s "$slot" -P "$(image_for "$size")" -M "$mac"
  done
  step list-final -l
}

# --- checks that only the kernel can answer ------------------------------

# lspci -vv and the sysfs vpd file after a -P -M: the kernel's VPD reader.
check_kernel_vpd() {
  adapters | while read -r slot ids ports size mac; do
    talvoimg patch "$(image_for "$size")" --mac "$mac" --ports "$ports" --size "$size" \
      -o "patched-$slot.raw" >/dev/null
    sn=$(talvoimg show "patched-$slot.raw" | sed -n 's/.* SN  *[0-9]*  *"\(.*\)"$/\1/p')
    lspci -vv -s "$slot" >"$work/lspci-$slot.txt" 2>&1
    if grep -q "\[SN\] Serial number: $sn\$" "$work/lspci-$slot.txt" &&
      grep -q "checksum good" "$work/lspci-$slot.txt"; then
      ok "lspci-vpd-$slot"
    else
      fail "lspci-vpd-$slot" "lspci -vv does not show serial $sn with a good checksum"
      detail "$work/lspci-$slot.txt"
    fi
    vpd=$work/vpd-$slot.raw
    cat "$(sysdev "$slot")/vpd" >"$vpd" 2>/dev/null
    n=$(wc -c <"$vpd")
    if [ "$n" -ge 16 ] && head -c "$n" "patched-$slot.raw" | cmp -s - "$vpd"; then
      ok "sysfs-vpd-$slot"
    else
      fail "sysfs-vpd-$slot" "the sysfs vpd file ($n bytes) is not the programmed VPD"
    fi
  done
}

# -s selections against lspci -s on the same tree: none found is ERROR 041,
# several ERROR 045 naming each, one is that adapter (told by its device ID,
# which differs between the simulated adapters).
check_selections() {
  for sel in 00:04.0 00:05.0 00:06 01:00.0 01: 01:00 1:0.0 :4 :6.0 .0 00: "*:*.0" 00:03.0 \
    00:08.0 02: 00:1f.0 "*:05" 4 "01:*.*"; do
    lspci -s "$sel" -n >sel.lspci 2>&1
    want=$(awk '$3 ~ /^1f5a:/ {print $1}' sel.lspci)
    device=$(awk '$3 ~ /^1f5a:/ {print substr($3, 6)}' sel.lspci)
    count=$(echo "$want" | grep -c .)
    talvovpd -s "$sel" -G >sel.out 2>&1
    rc=$?
    good=""
    case $count in
      0) grep -q "ERROR 041" sel.out && [ $rc -ne 0 ] && good=y ;;
      1) [ $rc -eq 0 ] && grep -q "Device   = 0x$device," sel.out && good=y ;;
      *) good=y
        for w in $want; do grep -q "$w" sel.out || good=""; done
        grep -q "ERROR 045" sel.out || good="" ;;
    esac
    if [ -n "$good" ]; then
      ok "select-$sel"
    else
      fail "select-$sel" "lspci -s finds [$(echo $want)], talvovpd -s ended $rc"
      detail sel.lspci
      detail sel.out
    fi
  done
}

# Config space and resources of a function, as one checksum.
state_of() {
  cat "$(sysdev "$1")/config" "$(sysdev "$1")/resource" | md5sum
}

# The command register of a function, in hexadecimal.
command_of() {
  od -An -tx2 -j4 -N2 "$(sysdev "$1")/config" | tr -d ' '
}

# The tool writes, maps and opens for writing only the selected function,
# and puts its command register back.
check_strace() {
  first=$(adapters | head -n 1 | cut -d' ' -f1)
  adapters | while read -r slot ids ports size mac; do
    command_before=$(command_of "$slot")
    strace -f -y -o "$work/strace-$slot.txt" -e trace=openat,mmap,write,pwrite64 \
      talvovpd -s "$slot" -a >/dev/null 2>&1
    if [ "$(command_of "$slot")" = "$command_before" ]; then ok "command-register-back-$slot"; else
      fail "command-register-back-$slot" "$command_before before the run, $(command_of "$slot") after"
    fi
    # Every access that can change something, on a PCI function's file.
    grep -E 'openat\(.*O_(WRONLY|RDWR)|mmap\(.*PROT_WRITE|^[0-9]+ +(write|pwrite64)\(' \
      "$work/strace-$slot.txt" | grep '/sys/' >"$work/writes-$slot.txt"
    others=$(grep -v "0000:$slot[/>]" "$work/writes-$slot.txt" | grep -E '[0-9a-f]{4}:[0-9a-f]{2}:')
    if [ -s "$work/writes-$slot.txt" ] && [ -z "$others" ]; then
      ok "strace-$slot"
    else
      fail "strace-$slot" "writes or writable opens outside $slot (or none at all)"
      echo "$others" >"$work/others.txt"
      detail "$work/others.txt"
    fi
  done
  [ -n "$first" ]
}

# A driver bound: refused with the unbind line, nothing written; unbound: works.
check_driver_bound() {
  slot=$(adapters | head -n 1 | cut -d' ' -f1)
  ids=$(adapters | head -n 1 | cut -d' ' -f2 | tr ':' ' ')
  dev=$(sysdev "$slot")
  insmod data/pci-stub.ko 2>/dev/null
  echo "$ids" >/sys/bus/pci/drivers/pci-stub/new_id
  if [ "$(basename "$(readlink "$dev/driver")")" != pci-stub ]; then
    fail driver-bound "pci-stub did not bind to $slot"
    return
  fi
  before=$(state_of "$slot")
  talvovpd -s "$slot" -P data/image2048.raw >"$work/bound.out" 2>&1
  rc=$?
  if [ $rc -ne 0 ] && grep -q "in use by the kernel driver pci-stub; unbind it first: echo 0000:$slot | sudo tee /sys/bus/pci/drivers/pci-stub/unbind" "$work/bound.out" &&
    [ "$(state_of "$slot")" = "$before" ]; then
    ok driver-bound-refused
  else
    fail driver-bound-refused "exit $rc, or the function changed"
    detail "$work/bound.out"
  fi
  talvovpd -l >"$work/bound-l.out" 2>&1
  if grep -q "unbind it first" "$work/bound-l.out"; then ok driver-bound-list; else
    fail driver-bound-list "-l does not name the bound adapter"
    detail "$work/bound-l.out"
  fi
  echo "$ids" >/sys/bus/pci/drivers/pci-stub/remove_id
  echo "0000:$slot" >/sys/bus/pci/drivers/pci-stub/unbind
  if talvovpd -s "$slot" -a >"$work/unbound.out" 2>&1; then ok driver-unbound-works; else
    fail driver-unbound-works "the run after the unbind failed"
    detail "$work/unbound.out"
  fi
}

# Sends SIG to the running talvovpd from the background, once the file
# WATCH holds TEXT (or after DELAY seconds when WATCH is "-"). The tool runs
# in the foreground: a non-interactive shell starts background commands with
# SIGINT ignored, and the tool keeps an ignored signal ignored.
signal_later() { # SIG WATCH TEXT DELAY
  (
    if [ "$2" = - ]; then sleep "$4"; else
      i=0
      while [ "$(cat "$2")" != "$3" ] && [ $i -lt 5000 ]; do i=$((i + 1)); done
      cat "$2" >seen.txt
    fi
    kill -"$1" $(pidof talvovpd) 2>/dev/null
  ) &
  killer=$!
}

# driver_override as it was, after every way a run ends.
check_override_restored() {
  slot=$(adapters | head -n 1 | cut -d' ' -f1)
  ov=$(sysdev "$slot")/driver_override
  echo pci-stub >"$ov"
  check_ov() {
    now=$(cat "$ov")
    if [ "$now" = pci-stub ]; then ok "override-$1"; else
      fail "override-$1" "driver_override holds '$now', not pci-stub"
    fi
  }
  talvovpd -s "$slot" -a >/dev/null 2>&1
  check_ov success
  talvovpd -s "$slot" -V data/image256.raw >/dev/null 2>&1
  check_ov error
  for sig in INT TERM; do
    rm -f seen.txt
    signal_later $sig "$ov" talvovpd 0
    talvovpd -s "$slot" -P data/image2048.raw >sig.out 2>&1
    rc=$?
    wait $killer
    if [ "$(cat seen.txt)" = talvovpd ] && [ $rc -eq 1 ] &&
      grep -q "ERROR 020: Interrupted by SIG$sig" sig.out; then
      check_ov "SIG$sig"
    else
      fail "override-SIG$sig" "held '$(cat seen.txt)' during the run, exit $rc"
      detail sig.out
    fi
  done
  talvovpd -s "$slot" -l -v 2>&1 | head -n 1 >/dev/null
  check_ov head
  echo >"$ov"
}

# SIGINT and SIGTERM during -P of 2048 bytes: the old or the whole new image,
# ERROR 020, and the next -P works.
check_program_signals() {
  slot=$(adapters | awk '$4 == 2048 {print $1}' | head -n 1)
  old=data/image2048.raw
  new=data/other2048.raw
  cur=$old
  talvovpd -s "$slot" -P "$old" >/dev/null 2>&1
  for at in INT:0.2 TERM:0.6 INT:1.0 TERM:1.5 INT:2.2; do
    sig=${at%%:*}
    delay=${at#*:}
    next=$new
    [ "$cur" = "$new" ] && next=$old
    signal_later $sig - - "$delay"
    talvovpd -s "$slot" -P "$next" >psig.out 2>&1
    rc=$?
    wait $killer
    talvovpd -s "$slot" -R left.raw >/dev/null 2>&1
    if cmp -s left.raw "$next"; then left=new
    elif cmp -s left.raw "$cur"; then left=old
    else left=mixed; fi
    if [ $rc -eq 1 ] && grep -q "ERROR 020: Interrupted by SIG$sig" psig.out &&
      [ $left != mixed ]; then
      ok "program-SIG$sig-at-$delay-s-left-$left"
    elif [ $rc -eq 0 ] && [ $left = new ]; then
      ok "program-SIG$sig-at-$delay-s-came-after-the-run"
    else
      fail "program-SIG$sig-at-$delay-s" "exit $rc, EEPROM left $left"
      detail psig.out
    fi
    [ $left = new ] && cur=$next
  done
  if talvovpd -s "$slot" -P "$old" >pafter.out 2>&1 &&
    talvovpd -s "$slot" -V "$old" >>pafter.out 2>&1; then
    ok program-after-signals
  else
    fail program-after-signals "the next -P or its -V failed"
    detail pafter.out
  fi
}

# The first refused configuration write ends the run (ERROR 011), here a
# write the kernel fails (EIO, injected by strace into the tool's writes of
# its function's config file, the only pwrite64 calls of a run in memory
# mode): the open's command register write (write 1), then the last write of
# the configuration reload of -e (write 10, the saved command register after
# the BARs). Nothing more is written; driver_override and the command register
# are back as before the run, and the EEPROM holds the erased image.
check_refused_config_write() {
  slot=$(adapters | awk '$4 == 256 {print $1}' | head -n 1)
  ov=$(sysdev "$slot")/driver_override
  before=$(state_of "$slot")
  command_before=$(command_of "$slot")
  ov_before=$(cat "$ov")
  refused() { # NAME WHEN ERROR-TEXT ARGS...
    name=$1 when=$2 text=$3
    shift 3
    strace -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:error=EIO:when="$when" \
      talvovpd -s "$slot" "$@" >"$work/refused-$name.out" 2>&1
    rc=$?
    if [ $rc -eq 1 ] && grep -q "ERROR 011: $text" "$work/refused-$name.out" &&
      grep -q "writing configuration space of 0000:$slot failed" "$work/refused-$name.out" &&
      [ "$(cat "$ov")" = "$ov_before" ] && [ "$(command_of "$slot")" = "$command_before" ]; then
      ok "refused-config-write-$name"
    else
      fail "refused-config-write-$name" "exit $rc, override '$(cat "$ov")', command $(command_of "$slot") (was $command_before)"
      detail "$work/refused-$name.out"
    fi
  }
  refused open 1 "Open adapter failed" -a
  if [ "$(state_of "$slot")" = "$before" ]; then ok refused-config-write-open-unchanged; else
    fail refused-config-write-open-unchanged "the function's configuration or resources changed"
  fi
  refused reload 10 "Configuration reload failed" -e 0x5a
  talvovpd -s "$slot" -R refused-left.raw >"$work/refused-left.out" 2>&1
  if head -c 256 /dev/zero | tr '\000' 'Z' | cmp -s - refused-left.raw &&
    talvovpd -s "$slot" -P "$(image_for 256)" >>"$work/refused-left.out" 2>&1; then
    ok refused-config-write-reload-left-erased-image
  else
    fail refused-config-write-reload-left-erased-image "the EEPROM is not all 5a, or the next -P failed"
    detail "$work/refused-left.out"
  fi
}

# talvoline programs every simulated adapter that can hold a MAC address
# from a SQLite pool, then skips them all. A 256-byte EEPROM has no room for
# a configuration area (which starts on a 256-byte boundary after the VPD),
# so its board is left out.
check_line() {
  db=line.db
  slots=$(adapters | awk '$4 >= 512 {print $1}' | tr '\n' ',' | sed 's/,$//')
  n=$(adapters | awk '$4 >= 512' | grep -c .)
  line() {
    timeout 120 talvoline --db "$db" "$@"
  }
  echo "VMTEST | talvoline at $(uptime_s) s"
  line pool add 025f3c200000 025f3c2000ff >line.out 2>&1
  line program data/image512.raw --station vm --slots "$slots" >>line.out 2>&1
  rc1=$?
  echo "VMTEST | talvoline's first run ended $rc1 at $(uptime_s) s"
  line program data/image512.raw --station vm --slots "$slots" >line2.out 2>&1
  rc2=$?
  line boards --csv >boards.csv 2>&1
  programmed=$(grep -c ',ok,' boards.csv)
  if [ $rc1 -eq 0 ] && [ $rc2 -eq 0 ] && [ "$programmed" -eq "$n" ] &&
    grep -qx "programmed 0, failed 0, skipped $n, left 0" line2.out; then
    ok "line-programs-$n-then-skips-them"
  else
    fail line-programs "exit $rc1, then $rc2; $programmed of $n on record as programmed"
    detail line.out
    detail line2.out
  fi
  adapters | awk '$4 >= 512 {print $1}' | while read -r slot; do
    if talvovpd -s "$slot" -a | grep -q 'MAC Addr= 02:5f:3c:20:00:'; then ok "line-mac-$slot"; else
      fail "line-mac-$slot" "the board does not show an address of the pool"
    fi
  done
}

# VMTEST_ONLY="check_a check_b": only these (to try a check by hand).
if [ -n "${VMTEST_ONLY:-}" ]; then
  for f in $VMTEST_ONLY; do $f; done
  exit 0
fi
if [ "$mode" = record ]; then
  common_steps
  final_steps
  exit 0
fi

bystander=$(state_of 00:03.0)
echo "VMTEST | common steps at $(uptime_s) s"
common_steps
echo "VMTEST | checks of the kernel at $(uptime_s) s"
check_kernel_vpd
check_selections
check_driver_bound
check_override_restored
check_strace
check_program_signals
check_refused_config_write
check_line
echo "VMTEST | final steps at $(uptime_s) s"
final_steps
if [ "$(state_of 00:03.0)" = "$bystander" ]; then ok bystander-unchanged; else
  fail bystander-unchanged "the e1000's configuration space or resources changed"
fi
echo "VMTEST done"

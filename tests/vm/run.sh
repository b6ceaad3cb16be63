#!/usr/bin/env bash
# The phones on the kernel's real serial drivers: a QEMU guest running
# Debian 12's own kernel, with the project's Debian packages, pcscd and
# systemd-udevd, and simulated phones on the host wired to it as a USB
# serial adapter (qemu-xhci + usb-serial: the ftdi_sio driver, /dev/ttyUSBn)
# and as a UART (isa-serial: the 8250 driver, /dev/ttyS1), and a phone
# inside the guest on a USB gadget with an ACM function (dummy_hcd,
# usb_f_acm: the cdc_acm driver, /dev/ttyACM0), the simulator on the
# gadget's side. The checks
# (vm_checks.py) drive the guest over a virtio control port and unplug and
# replug the adapters through QMP.
#
#   tests/vm/run.sh [--results FILE]
#
# Each check is a test program: "vm: NAME passed|failed|skipped" on standard
# output, and "NAME RESULT" lines in FILE for the test command. Exits 0 when
# none failed, 77 (every check skipped, with the reason on a "SKIP:" line)
# where the guest cannot run here, 1 otherwise.
#
# Work and logs go to $SDSC_BUILD_DIR/vm (default build/vm): vm.log holds
# everything the guest printed and every answer of its commands. What does
# not depend on the tree is kept between runs, and between clones, in the
# machine's test cache ${SDSC_CACHE_DIR:-/var/cache/brevoxa-sm-tests}: the
# clean Debian 12 root (tests/package/clean_root.sh, the base "vm") and, in
# vm/, the guest kernel's package, unpacked.
# The guest runs on TCG (QEMU's own CPU emulation); SDSC_VM_ACCEL=kvm asks
# for KVM where it works.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${SDSC_BUILD_DIR:-$root/build}
work=$build/vm
cache=${SDSC_CACHE_DIR:-/var/cache/brevoxa-sm-tests}/vm
results=
case ${1:-} in
  --results) results=${2:?}; : >"$results" ;;
  -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
  "") ;;
  *) echo "usage: $0 [--results FILE]" >&2; exit 2 ;;
esac
export PATH=$PATH:/usr/sbin:/sbin
checks=$(python3 "$root/tests/vm/vm_checks.py" --names 2>/dev/null) || checks=vm_checks
skip() {
  echo "SKIP: $*"
  for name in $checks; do
    echo "vm: $name skipped"
    [ -z "$results" ] || echo "$name skipped" >>"$results"
  done
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  for name in $checks; do
    echo "vm: $name failed"
    [ -z "$results" ] || echo "$name failed" >>"$results"
  done
  exit 1
}
[ "$(id -u)" -eq 0 ] || skip "the guest's root is made with debootstrap and chroot, which need root"
for tool in qemu-system-x86_64 cpio debootstrap gcc cmake python3; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps.sh vm native)"
done
pkg-config --exists libpcsclite 2>/dev/null || skip "libpcsclite-dev is not installed (scripts/install-deps.sh pcsc)"
mkdir -p "$work" "$cache" || skip "cannot make $work and $cache"
# shellcheck source=scripts/run-logged.sh
. "$root/scripts/run-logged.sh"
jobs=${SDSC_JOBS:-4}

# The host's programs: the simulator (for the host and the guest), and for
# the guest the benchmark, the PC/SC client and the gadget's bridge (the
# library, sdsc and the driver come from the packages).
echo "--- the simulator, sdsc-bench, pcsc_watch and gadget_bridge (log: $work/build.log)"
: >"$work/build.log"
run_logged "$work/build.log" cmake -S "$root" -B "$work/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSDSC_BUILD_TESTS=OFF ||
  fail "configure"
run_logged "$work/build.log" cmake --build "$work/native" -j"$jobs" --target sdsc-phonesim sdsc-bench || fail "build"
read -ra pcsclite_cflags <<<"$(pkg-config --cflags libpcsclite)"
read -ra pcsclite_libs <<<"$(pkg-config --libs libpcsclite)"
run_logged "$work/build.log" gcc -Wall -Wextra -O2 "${pcsclite_cflags[@]}" "$root/tests/vm/pcsc_watch.c" \
  -o "$work/pcsc_watch" "${pcsclite_libs[@]}" || fail "build of pcsc_watch"
run_logged "$work/build.log" gcc -Wall -Wextra -Werror -O2 "$root/tests/vm/gadget_bridge.c" -o "$work/gadget_bridge" ||
  fail "build of gadget_bridge"

# The project's packages, built as the packages configuration builds them,
# again only when a file of the tree changed (their digest beside them).
tree_digest=$(cd "$root" && { git ls-files -z -co --exclude-standard 2>/dev/null || find . -path ./build -prune -o \
  -type f -print0; } | sort -z | xargs -0 sha256sum 2>/dev/null | sha256sum | cut -d' ' -f1)
if [ -s "$work/packages/debs" ] && [ "$(cat "$work/packages/tree.sha256" 2>/dev/null)" = "$tree_digest" ]; then
  echo "--- the Debian packages of this tree, built before ($work/packages)"
else
  echo "--- the Debian packages (log: $work/packages/dpkg-buildpackage.log)"
  rm -f "$work/packages/tree.sha256"
  SDSC_JOBS=$jobs "$root/tests/package/build_packages.sh" "$root" "$work/packages" >"$work/packages.log" 2>&1
  case $? in
    0) echo "$tree_digest" >"$work/packages/tree.sha256" ;;
    77) skip "$(sed -n 's/^SKIP: //p' "$work/packages.log")" ;;
    *) cat "$work/packages.log" >&2; fail "the packages could not be built" ;;
  esac
fi

# Debian 12's kernel, downloaded (not installed) and unpacked.
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
[ -n "$kernel_package" ] || skip "apt knows no linux-image-amd64 package (apt-get update)"
kernel_release=${kernel_package#linux-image-}
kernel_dir=$cache/$kernel_package
if [ ! -f "$kernel_dir/boot/vmlinuz-$kernel_release" ]; then
  echo "--- $kernel_package (apt-get download, unpacked in $kernel_dir)"
  rm -rf "$kernel_dir" "$cache/download" && mkdir -p "$cache/download" && chmod 777 "$cache/download"
  (cd "$cache/download" && apt-get download "$kernel_package" >"$work/kernel.log" 2>&1) ||
    { cat "$work/kernel.log" >&2; fail "apt-get download $kernel_package"; }
  { dpkg-deb -x "$cache"/download/"$kernel_package"_*.deb "$kernel_dir.new" && mv "$kernel_dir.new" "$kernel_dir"; } ||
    fail "unpacking $kernel_package"
  rm -rf "$cache/download"
fi

# The clean Debian 12 root the guest's is made from.
# shellcheck source=tests/vm/guest_root.sh
. "$root/tests/vm/guest_root.sh"
clean_root_output=$("$root/tests/package/clean_root.sh" base bookworm --name vm --include "$vm_root_tools" \
  --log "$work/debootstrap.log")
case $? in
  0) base=$(tail -n 1 <<<"$clean_root_output") ;;
  77) skip "$(sed -n 's/^SKIP: //p' <<<"$clean_root_output")" ;;
  *) fail "the clean root could not be made (log: $work/debootstrap.log)" ;;
esac
echo "--- the guest's root: the clean root, the packages, the checks' files (log: $work/guest.log)"
: >"$work/guest.log"
run_logged "$work/guest.log" vm_guest_image "$root" "$base" "$work" "$kernel_dir" "$kernel_release" ||
  fail "the guest's image could not be made"

# The checks end QEMU and the simulator themselves; should they be killed,
# this ends what they left by the process ids they wrote (QEMU's -pidfile,
# the simulator's), each checked to be that program still.
checks_pid=
# shellcheck disable=SC2317 # the trap's
end_left_over() {
  local file pid
  if [ -n "$checks_pid" ]; then
    kill -TERM "$checks_pid" 2>/dev/null
    wait "$checks_pid" 2>/dev/null
  fi
  for file in "$work/qemu.pid" "$work/phonesim.pid"; do
    pid=$(cat "$file" 2>/dev/null) || continue
    case $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") in
      *qemu-system-x86_64* | *sdsc-phonesim*) kill -KILL "$pid" 2>/dev/null ;;
    esac
    rm -f "$file"
  done
}
trap end_left_over EXIT
trap 'exit 1' INT TERM
rm -f "$work/qemu.pid" "$work/phonesim.pid"
python3 "$root/tests/vm/vm_checks.py" --work "$work" --kernel "$kernel_dir/boot/vmlinuz-$kernel_release" \
  --initrd "$work/guest.cpio" --phonesim "$work/native/tools/phonesim/sdsc-phonesim" \
  --results "${results:-/dev/null}" &
checks_pid=$!
wait "$checks_pid"
status=$?
checks_pid=
exit "$status"

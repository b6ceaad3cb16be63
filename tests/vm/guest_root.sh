# shellcheck shell=bash
# Sourced by run.sh: the guest's root, packed as its initramfs.
#
#   vm_root_tools
#       what the clean Debian 12 root holds beside minbase (clean_root.sh
#       base bookworm --name vm --include "$vm_root_tools")
#   vm_guest_image SOURCE BASE WORK KERNEL_DIR RELEASE
#       a copy of BASE with the project's packages installed by apt, the
#       README's udev rule for the emulated adapters, the kernel modules the
#       guest loads, the checks' programs and /init; trimmed and packed as
#       WORK/guest.cpio (newc, uncompressed: TCG unpacks it faster than it
#       would decompress it)

# shellcheck disable=SC2034 # used by run.sh
vm_root_tools=systemd,udev,kmod,pcscd,libpcsclite1,libreadline8
# The modules the guest loads (their dependencies come with them).
vm_modules="virtio_pci virtio_console xhci_pci usbserial ftdi_sio"

vm_unmount_below() {
  local target
  findmnt -rn -o TARGET | awk -v dir="$1" 'index($0, dir "/") == 1' | sort -r | while read -r target; do
    umount -l "$target" 2>/dev/null
  done
}

vm_guest_image() {
  local source=$1 base=$2 work=$3 kernel_dir=$4 release=$5 guest modules deb
  guest=$work/guest-root
  vm_unmount_below "$guest"
  rm -rf --one-file-system "$guest"
  cp -a "$base" "$guest" || return 1
  # No service starts in the root while apt installs.
  printf '#!/bin/sh\nexit 101\n' >"$guest/usr/sbin/policy-rc.d" && chmod 755 "$guest/usr/sbin/policy-rc.d"
  mkdir -p "$guest/tmp/debs"
  while read -r deb; do
    case $deb in *-dev_*) continue ;; esac
    cp "$deb" "$guest/tmp/debs/"
  done <"$work/packages/debs"
  chroot "$guest" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c 'apt-get install -y --no-install-recommends /tmp/debs/*.deb' || return 1
  rm -rf "$guest/tmp/debs" "$guest/usr/sbin/policy-rc.d"

  # The kernel's modules: the whole tree for depmod and modprobe to resolve
  # the ones the guest loads, then only those kept.
  modules=$guest/lib/modules/$release
  mkdir -p "$guest/tmp/k/lib"
  cp -a "$kernel_dir/lib/modules" "$guest/tmp/k/lib/" || return 1
  chroot "$guest" /usr/sbin/depmod -b /tmp/k "$release" || return 1
  mkdir -p "$modules"
  for module in $vm_modules; do
    chroot "$guest" /usr/sbin/modprobe -d /tmp/k -S "$release" --show-depends "$module" || return 1
  done | awk '$1 == "insmod" { print $2 }' | sort -u | while read -r file; do
    mkdir -p "$(dirname "$guest${file#/tmp/k}")" && cp "$guest$file" "$guest${file#/tmp/k}"
  done
  cp "$kernel_dir/lib/modules/$release"/modules.{order,builtin,builtin.modinfo} "$modules/"
  rm -rf "$guest/tmp/k"
  chroot "$guest" /usr/sbin/depmod "$release" || return 1

  # The udev rule of the README (docs/70-sdsc.rules) for each emulated
  # adapter: QEMU's usb-serial is an FTDI converter, vendor 0403, product
  # 6001, with the serial number the checks give it; the UART has no USB
  # attributes and is matched by its kernel name.
  # The README's steps show the same rule (indented in its list).
  local rule uart
  rule=$(grep '^SUBSYSTEM==' "$source/docs/70-sdsc.rules") || return 1
  uart=$(sed -n 's/^#   \(SUBSYSTEM=="tty", KERNEL=="ttyS1".*\)/\1/p' "$source/docs/70-sdsc.rules")
  sed 's/^ *//' "$source/README.md" | grep -qxF "$rule" || { echo "the README's udev rule is not docs/70-sdsc.rules' one" >&2; return 1; }
  [ -n "$uart" ] || { echo "docs/70-sdsc.rules shows no rule for a UART" >&2; return 1; }
  {
    echo "# From docs/70-sdsc.rules, for the guest's emulated adapters."
    sed 's/VVVV/0403/; s/PPPP/6001/; s/SERIAL/SDSC0005/' <<<"$rule"
    sed 's/VVVV/0403/; s/PPPP/6001/; s/SERIAL/SDSC0007/; s|sdsc/COM5|sdsc/COM7|' <<<"$rule"
    echo "$uart"
  } >"$guest/etc/udev/rules.d/70-sdsc.rules"

  install -m 755 "$source/tests/vm/guest_init.sh" "$guest/init"
  mkdir -p "$guest/opt/sdsc-vm"
  install -m 755 "$work/pcsc_watch" "$work/native/tools/bench/sdsc-bench" "$guest/opt/sdsc-vm/"

  # What the guest never reads.
  rm -rf "$guest"/var/cache/apt/* "$guest"/var/lib/apt/lists/* "$guest"/usr/share/doc/* "$guest"/usr/share/man/* \
    "$guest"/usr/share/locale/* "$guest"/usr/share/info/*
  (cd "$guest" && find . -xdev -print0 | cpio --null -o -H newc --quiet) >"$work/guest.cpio.new" || return 1
  mv "$work/guest.cpio.new" "$work/guest.cpio"
  du -sh "$work/guest.cpio"
}

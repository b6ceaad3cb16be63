#!/bin/bash
# The guest's /init: the kernel's file systems, the modules of the USB serial
# adapter, of the USB gadget and of the control channel, systemd-udevd run
# directly (no full boot), the gadget made and bound, then a command agent on the virtio port named "control" that the
# host's checks drive. Everything the guest prints goes to the console
# (ttyS0), which the host keeps in the test's log.
#
# The agent reads one request a line, "ID BASE64", runs the decoded text
# with bash in the background (stdin /dev/null, stdout and stderr kept) and
# answers "ID STATUS BASE64" when it ends, one answer at a time.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts -o ptmxmode=0666,mode=0620,gid=5 devpts /dev/pts
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p /run/lock /run/udev
# The loopback interface up (SIOCSIFFLAGS: up, loopback, running), for the
# guest's own simulator's control port; minbase has perl, not ip.
perl -e 'use Socket; socket(my $s, PF_INET, SOCK_DGRAM, 0) or die "socket: $!";
  my $request = pack("a16 s x22", "lo", 0x1 | 0x8 | 0x40); ioctl($s, 0x8914, $request) or die "lo: $!"' ||
  echo "guest: the loopback interface is not up"
# The lock directory as the library's package makes it at boot.
systemd-tmpfiles --create brevoxa_sm.conf

echo "guest: kernel $(uname -r), $(nproc) CPU(s)"
for module in virtio_pci virtio_console xhci_pci usbserial ftdi_sio configfs dummy_hcd libcomposite usb_f_acm \
  cdc_acm; do
  modprobe "$module" || echo "guest: modprobe $module failed"
done
/lib/systemd/systemd-udevd --daemon
udevadm trigger --action=add --type=subsystems
udevadm trigger --action=add --type=devices

# A phone's USB serial function: a gadget with one ACM function on
# dummy_hcd's device controller, whose host side is cdc_acm's ttyACM0 and
# whose device side, /dev/ttyGS0, is the phone agent's end. Writing the
# controller's name to UDC binds it (plugs the phone in), an empty line
# unbinds it (unplugs it).
mount -t configfs configfs /sys/kernel/config 2>/dev/null
gadget=/sys/kernel/config/usb_gadget/sdsc
if mkdir "$gadget" && mkdir "$gadget/strings/0x409" "$gadget/configs/c.1" "$gadget/functions/acm.usb0"; then
  echo 0x1d6b >"$gadget/idVendor"
  echo 0x0104 >"$gadget/idProduct"
  echo SDSC0008 >"$gadget/strings/0x409/serialnumber"
  echo Brevoxa >"$gadget/strings/0x409/manufacturer"
  echo "phone (ACM)" >"$gadget/strings/0x409/product"
  ln -s "$gadget/functions/acm.usb0" "$gadget/configs/c.1/"
  ls /sys/class/udc >"$gadget/UDC" || echo "guest: the gadget could not be bound"
else
  echo "guest: no USB gadget (configfs)"
fi
udevadm settle --timeout=30

port=
for _ in $(seq 100); do
  for dir in /sys/class/virtio-ports/*; do
    [ "$(cat "$dir/name" 2>/dev/null)" = control ] && port=/dev/${dir##*/}
  done
  [ -n "$port" ] && [ -c "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "guest: no control port"
  echo o >/proc/sysrq-trigger
fi
echo "guest: agent on $port"

exec 3<>"$port"
answer() {
  local id=$1 command=$2 out=/tmp/agent/$1.out status
  # The command never sees the control port.
  bash -c "$command" </dev/null >"$out" 2>&1 3>&-
  status=$?
  {
    flock 4
    printf '%s %s %s\n' "$id" "$status" "$(base64 -w0 "$out")" >&3
  } 4>/tmp/agent/lock
  rm -f "$out"
}
mkdir -p /tmp/agent
while read -r id encoded <&3; do
  [ -n "$id" ] || continue
  answer "$id" "$(printf '%s' "$encoded" | base64 -d)" &
done

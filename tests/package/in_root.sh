#!/bin/bash
# Inside the clean Debian root (chroot_install_test.sh), as root: installs
# the packages with apt, tries them as the ordinary user sdsc-user (in
# dialout) the way the README and docs/packages.md say, then purges them and looks for anything
# of theirs left behind.
#
#   in_root.sh DIR     DIR: the packages in DIR/debs, the README (its C program)
#
# Where the installed pcscd.service sandboxes pcscd (Debian 13), the installed
# driver is also tried in a pcscd run with that unit's restrictions and the
# installed drop-in (DIR/tree/tests/pcsc/pcscd_sandbox_test.sh).
set -uo pipefail
dir=$1
user=sdsc-user
home=/home/$user
ports=$home/ports
packages=(libbrevoxa-sm1 libbrevoxa-sm-dev brevoxa-sm-tools libbrevoxa-sm-ifd)
atr=3b:9c:13:81:31:fe:45:80:5a:42:52:45:56:4f:58:41:20:53:4d:35
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "--- $*"; }
# as_user COMMAND...: as the ordinary user with its groups, in a login-like
# environment with the simulator's port directory, without LD_LIBRARY_PATH.
# setpriv execs COMMAND (no process of its own stays between), so that a
# command started in the background is stopped by its process id.
as_user=(setpriv --reuid="$user" --regid="$user" --init-groups
  env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 SDSC_PORT_DIR="$ports")
as_user() { "${as_user[@]}" "$@"; }

sim_pid=
pcscd_pid=
cleanup() {
  [ -n "$pcscd_pid" ] && kill -KILL "$pcscd_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill -TERM "$sim_pid" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT

step "apt-get install of the packages' files: ${packages[*]} (their dependencies from the archive)"
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$dir"/debs/*.deb >"$dir/apt-install.log" 2>&1; then
  tail -40 "$dir/apt-install.log" >&2
  echo "FAIL: apt-get install" >&2
  exit 1
fi
echo "set up: $(sed -n 's/^Setting up \([^ ]*\) .*/\1/p' "$dir/apt-install.log" | tr '\n' ' ')"

step "the tmpfiles.d entry was applied on install: /run/lock/sdsc, root's, 01777"
lockdir=$(stat -c '%a %U %G' /run/lock/sdsc 2>/dev/null)
echo "/run/lock/sdsc: ${lockdir:-missing}"
[ "$lockdir" = "1777 root root" ] || fail "the lock directory is \"$lockdir\""

step "the files where the system looks for them"
for file in /usr/include/brevoxa_sm.h /usr/lib/pcsc/drivers/serial/libbrevoxa_sm_ifd.so /etc/reader.conf.d/brevoxa_sm \
  /usr/lib/tmpfiles.d/brevoxa_sm.conf /usr/lib/systemd/system/pcscd.service.d/brevoxa-sm-ifd.conf \
  /usr/share/man/man1/sdsc.1.gz /usr/share/man/man1/sdsc-phonesim.1.gz /usr/share/doc/brevoxa-sm-tools/examples/70-sdsc.rules; do
  [ -e "$file" ] || fail "no $file"
done
grep -q '^KillSignal=SIGINT$' /usr/lib/systemd/system/pcscd.service.d/brevoxa-sm-ifd.conf || fail "the drop-in sets no KillSignal=SIGINT"
# The entry does nothing until edited: no directive outside comments.
if grep -v '^[[:space:]]*\(#\|$\)' /etc/reader.conf.d/brevoxa_sm; then fail "the reader.conf.d entry is active as installed"; fi

step "as $user (groups: $(id -nG "$user")): sdsc --version"
output=$(as_user sdsc --version 2>&1)
echo "$output"
grep -q '^library 1\.0\.0: /usr/lib/[a-z0-9_-]*/libbrevoxa_sm\.so\.1\.0\.0$' <<<"$output" ||
  fail "sdsc --version does not name the installed library"

step "sdsc-phonesim: one phone, NOKIA, on COM5 in $ports"
as_user mkdir -p "$ports"
"${as_user[@]}" sdsc-phonesim --port-dir "$ports" --phone COM5:E:NOKIA --ready-file "$home/ready" --trace 2>"$dir/phonesim.log" &
sim_pid=$!
for _ in $(seq 1 100); do
  [ -s "$home/ready" ] && break
  sleep 0.05
done
[ -s "$home/ready" ] || fail "the simulator did not become ready"

step "sdsc list; sdsc info COM5"
output=$(as_user sdsc list 2>&1)
echo "$output"
grep -q '^Symbian:E:-COM5 *NOKIA$' <<<"$output" || fail "sdsc list does not list the phone"
output=$(as_user sdsc info COM5 2>&1)
echo "$output"
grep -qi 'NOKIA' <<<"$output" || fail "sdsc info COM5 does not show the phone"

step "the README's C program, built with pkg-config, run without LD_LIBRARY_PATH"
awk '/^## Using the library from C/ { section = 1 } section && /^```c$/ { code = 1; next }
     code && /^```$/ { exit } code { print }' "$dir/README.md" >"$home/app.c"
chown "$user:" "$home/app.c"
if [ ! -s "$home/app.c" ]; then
  fail "no C program in the README's section \"Using the library from C\""
elif as_user sh -c 'cd ~ && cc app.c $(pkg-config --cflags --libs brevoxa_sm) -o app'; then
  output=$(as_user "$home/app" 2>&1)
  echo "$output"
  [ "$output" = "result 0x00000000, status word 9000" ] || fail "the README's program printed \"$output\""
  # Without a phone it says so, and fails.
  as_user mkdir -p "$home/no-phones"
  status=0
  output=$(as_user env SDSC_PORT_DIR="$home/no-phones" "$home/app" 2>&1) || status=$?
  echo "without a phone: $output (exit code $status)"
  [ "$output" = "no devices found" ] && [ "$status" -eq 1 ] ||
    fail "the README's program without a phone: \"$output\", exit code $status"
else
  fail "the README's program does not build with pkg-config"
fi

step "pcscd with the installed driver and an entry from sdsc reader-conf"
# As docs/pcsc.md says: sdsc reader-conf | sudo tee /etc/reader.conf.d/brevoxa_sm
as_user sdsc reader-conf >"$dir/reader.conf" 2>&1 || fail "sdsc reader-conf failed"
cat "$dir/reader.conf"
grep -q '^LIBPATH *\/usr\/lib\/pcsc\/drivers\/serial\/libbrevoxa_sm_ifd\.so$' "$dir/reader.conf" ||
  fail "the entry does not name the installed driver"
cp "$dir/reader.conf" /etc/reader.conf.d/brevoxa_sm
wire_start=$(wc -l <"$dir/phonesim.log")
# pcscd's environment, as /etc/default/pcscd gives it: the simulator's ports.
# No polkit daemon runs in the root, so a pcscd that checks its clients with
# polkit (pcsc-lite 2.3 and later) runs with --disable-polkit, as an
# administrator's polkit rule would let the user in.
polkit=
if pcscd --help 2>&1 | grep -q -e --disable-polkit; then polkit=--disable-polkit; fi
SDSC_PORT_DIR=$ports pcscd --foreground --debug $polkit >"$dir/pcscd.log" 2>&1 &
pcscd_pid=$!
for _ in $(seq 1 100); do
  [ -S /run/pcscd/pcscd.comm ] && break
  sleep 0.05
done
[ -S /run/pcscd/pcscd.comm ] || fail "pcscd did not open its socket"
step "as $user: opensc-tool -a"
for _ in $(seq 1 50); do
  output=$(as_user opensc-tool -a 2>&1)
  grep -qx "$atr" <<<"$output" && break
  sleep 0.1
done
echo "$output"
grep -qx "$atr" <<<"$output" || { fail "opensc-tool -a does not show the card's ATR"; tail -30 "$dir/pcscd.log" >&2; }
kill -INT "$pcscd_pid"
for _ in $(seq 1 100); do
  kill -0 "$pcscd_pid" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$pcscd_pid" 2>/dev/null; then fail "pcscd did not end on SIGINT"; else pcscd_pid=; fi
# On SIGINT pcscd closes its readers, and the driver the card on the phone,
# before pcscd ends.
tail -n +"$((wire_start + 1))" "$dir/phonesim.log" | tr -d '\000' | grep "CLOSE_CARD" ||
  fail "the driver did not close the card when pcscd ended"
kill -TERM "$sim_pid" 2>/dev/null
wait "$sim_pid" 2>/dev/null
sim_pid=

unit=/usr/lib/systemd/system/pcscd.service
if grep -q '^ProtectSystem=strict' "$unit" 2>/dev/null; then
  step "the installed driver in a pcscd sandboxed as $unit sandboxes it, with the installed drop-in"
  launcher=$dir/sdsc-with-syscall-filter
  if gcc -O2 -Wall -Wextra -Werror -o "$launcher" "$dir/tree/tests/pcsc/with_syscall_filter.c"; then
    bash "$dir/tree/tests/pcsc/pcscd_sandbox_test.sh" /usr/lib/pcsc/drivers/serial/libbrevoxa_sm_ifd.so \
      /usr/lib/systemd/system/pcscd.service.d/brevoxa-sm-ifd.conf "$(command -v sdsc-phonesim)" \
      "$dir/tree/tests/support/with-phonesim.sh" "$launcher" "$unit"
    case $? in
      0) ;;
      77) fail "the sandboxed pcscd's test could not run here" ;;
      *) fail "the installed driver gives no working reader in the sandboxed pcscd" ;;
    esac
  else
    fail "the system call filter's launcher does not build"
  fi
fi

step "apt-get purge ${packages[*]}"
if ! DEBIAN_FRONTEND=noninteractive apt-get purge -y "${packages[@]}" >"$dir/apt-purge.log" 2>&1; then
  tail -40 "$dir/apt-purge.log" >&2
  fail "apt-get purge"
fi
left=$(dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null | grep -v '^un ')
[ -z "$left" ] || fail "dpkg still knows: $left"
# Anything named after us outside the test's own folders.
left=$(find / -xdev \( -path /proc -o -path /home -o -path /tmp -o -path /dev \) -prune -o \
  \( -iname '*brevoxa*' -o -iname '*sdsc*' \) -print)
[ -z "$left" ] || fail "left behind after purge: $(echo $left)"
[ -n "$left" ] || echo "nothing of ours is left"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the packages install, work and purge cleanly"

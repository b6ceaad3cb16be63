#!/usr/bin/env bash
# The reader driver in a pcscd run the way Debian 13's pcscd.service runs it,
# with the package's drop-in: socket-activated (systemd-socket-activate
# hands it the listening socket) with --auto-exit, the whole file system
# read-only but /dev, /proc, /sys and what the drop-in grants
# (ProtectSystem=strict), a private /tmp and /var/tmp (PrivateTmp=yes),
# /home, /root and /run/user inaccessible (ProtectHome=yes), no capability
# (CapabilityBoundingSet=), no_new_privs, umask 0077, and the system call
# filter @system-service without @resources and @privileged
# (sdsc-with-syscall-filter, SIGSYS on any other call), in a clean
# environment. A client outside (opensc-tool) must see the card, and pcscd
# must still run afterwards. pcscd runs with --disable-polkit where it has
# it: the unit's polkit daemon does not run here.
#
#   pcscd_sandbox_test.sh DRIVER DROPIN PHONESIM WITH_PHONESIM LAUNCHER [UNIT]
#
# DROPIN: the pcscd.service.d file of the driver's package; UNIT: pcscd's
# own unit, whose restrictions must be the ones emulated here when it is
# Debian 13's (one with ProtectSystem=strict); a unit that restricts more
# fails the test until the emulation follows it. The drop-in may grant
# RuntimeDirectory= below pcscd/ (made as systemd makes it, with
# RuntimeDirectoryMode=) and ReadWritePaths=; any other sandbox setting in it
# fails the test, so that it grants nothing more than the driver needs.
#
# The simulator's ports are in a directory below /run, as /dev/sdsc would be:
# one below /tmp or /home would be invisible to pcscd. Needs root (mount
# namespaces); exits 77 with the reason where it cannot run.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
  if [ $# -lt 5 ] || [ $# -gt 6 ]; then
    echo "usage: $0 DRIVER DROPIN PHONESIM WITH_PHONESIM LAUNCHER [UNIT]" >&2
    exit 2
  fi
  skip() {
    echo "SKIP: $*"
    exit 77
  }
  [ "$(id -u)" -eq 0 ] || skip "pcscd's sandbox needs root (mount namespaces)"
  for tool in pcscd unshare setpriv systemd-socket-activate systemd-analyze opensc-tool; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] ||
      skip "$tool is not installed (pcscd, systemd, opensc: scripts/install-deps.sh pcsc; systemd)"
  done
  refused=$(unshare --mount --propagation private true 2>&1) ||
    skip "no mount namespace with private mounts here (${refused:-unshare failed})"
  base=$(mktemp -d /run/sdsc-sandbox-test.XXXXXX) || exit 1
  trap 'rm -rf "$base"' EXIT
  chmod 755 "$base"
  # The phone simulator's temporary directory (and so its ports) below /run.
  TMPDIR=$base "$4" native "$3" bash "$0" --inside "$base" "$@"
  exit $?
fi

shift
base=$1 driver=$2 dropin=$3 launcher=$6 unit=${7:-}
. "$here/../../scripts/phonesim-control.sh"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "--- $*"; }

step "the restrictions emulated are those of pcscd's unit"
if [ -n "$unit" ] && grep -q '^ProtectSystem=strict' "$unit"; then
  echo "$unit"
  for line in 'ProtectSystem=strict' 'PrivateTmp=yes' 'ProtectHome=yes' 'CapabilityBoundingSet=' 'NoNewPrivileges=yes' \
    'UMask=0077' 'SystemCallFilter=@system-service' 'SystemCallFilter=~@resources @privileged'; do
    grep -qxF "$line" "$unit" || fail "the unit has no \"$line\""
  done
  grep -q '^ExecStart=.* --auto-exit' "$unit" || fail "the unit's pcscd runs without --auto-exit"
  # What the emulation does not follow (or needs not: it restricts nothing
  # the driver uses, see docs/pcsc.md) must not grow unseen.
  known='ExecStart|ExecReload|EnvironmentFile|ProtectProc|CapabilityBoundingSet|NoNewPrivileges|UMask|ProtectSystem'
  known+='|ProtectHome|PrivateTmp|PrivateUsers|ProtectHostname|ProtectClock|ProtectKernelTunables|ProtectKernelModules'
  known+='|ProtectKernelLogs|ProtectControlGroups|RestrictNamespaces|LockPersonality|MemoryDenyWriteExecute'
  known+='|RestrictRealtime|RestrictSUIDSGID|SystemCallFilter|SystemCallArchitectures'
  others=$(sed -n '/^\[Service\]/,/^\[/p' "$unit" | grep -E '^[A-Za-z]+=' | grep -Ev "^($known)=")
  [ -z "$others" ] || fail "the unit sets what this test does not emulate: $others"
else
  echo "${unit:-no unit given}: not Debian 13's; its restrictions are emulated as Debian 13's unit sets them"
fi

step "the drop-in grants only what the driver needs: $dropin"
cat "$dropin"
runtime_dirs=() runtime_mode=0755 rw_paths=()
while IFS='=' read -r key value; do
  case $key in
    '' | '#'* | '['*) ;;
    KillSignal) ;;
    RuntimeDirectory) read -ra words <<<"$value" && runtime_dirs+=("${words[@]}") ;;
    RuntimeDirectoryMode) runtime_mode=$value ;;
    RuntimeDirectoryPreserve) ;;
    ReadWritePaths) read -ra words <<<"$value" && rw_paths+=("${words[@]}") ;;
    *) fail "the drop-in sets $key=$value" ;;
  esac
done <"$dropin"
for dir in "${runtime_dirs[@]}"; do
  case $dir in pcscd/?*) ;; *) fail "the drop-in's RuntimeDirectory=$dir is not below pcscd's /run/pcscd" ;; esac
done

sim_connect "${SDSC_SIM_CONTROL:?SDSC_SIM_CONTROL is not set: run under with-phonesim.sh}"
sim_do reset >/dev/null && sim_do "phone COM5 name=NOKIA drive=E:" >/dev/null || exit 1

# What pcscd reads, where the sandbox lets it: below /run (not /tmp, not
# /home, where the build tree may be).
mkdir -p "$base/run" "$base/conf" "$base/bin" && chmod 755 "$base/run" "$base/conf" "$base/bin" || exit 1
cp "$driver" "$base/bin/driver.so" && cp "$launcher" "$base/bin/with-syscall-filter" || exit 1
chmod 755 "$base/bin/driver.so" "$base/bin/with-syscall-filter"
# A driver of a build tree finds its library through its run path, which may
# be below /home: the library goes beside it, found there through
# LD_LIBRARY_PATH (an installed driver's is in the system's library path).
library=$(ldd "$driver" | awk '$1 ~ /^libbrevoxa_sm\.so/ { print $3 }')
library_path=
case $library in
  /usr/lib/* | /lib/* | '') ;;
  *) cp "$library" "$base/bin/" && chmod 755 "$base/bin/${library##*/}" && library_path=$base/bin || exit 1 ;;
esac
printf 'FRIENDLYNAME "Brevoxa SM COM5"\nDEVICENAME Symbian:E:-COM5\nLIBPATH %s\n' "$base/bin/driver.so" \
  >"$base/conf/brevoxa_sm"
calls=$("$here/service_syscalls.sh" @system-service -- @resources @privileged)
case $? in
  0) ;;
  77) echo "$calls" && exit 77 ;;
  *) fail "the filter's system calls: $calls" && exit 1 ;;
esac
polkit=
if pcscd --help 2>&1 | grep -q -e --disable-polkit; then polkit=--disable-polkit; fi

# The sandbox, made in pcscd's own mount namespace as systemd makes it for the
# unit: /run/pcscd the test's private one, read-only like the rest.
mkdir -p /run/pcscd || exit 1
# shellcheck disable=SC2016
sandbox='set -e
base=$1 new=$1/root
shift
mkdir -p "$new"
mount --rbind / "$new"
findmnt -rn -o TARGET | awk -v new="$new" '"'"'index($0, new) == 1 && $0 != new "/dev" && index($0, new "/dev/") != 1 &&
  $0 != new "/proc" && index($0, new "/proc/") != 1 && $0 != new "/sys" && index($0, new "/sys/") != 1'"'"' |
  while read -r target; do mount -o remount,bind,ro "$target" 2>/dev/null || true; done
mount -o remount,bind,ro "$new"
mount --bind "$base/run" "$new/run/pcscd" && mount -o remount,bind,ro "$new/run/pcscd"
for dir in $SANDBOX_RUNTIME_DIRS; do
  mkdir -p -m "$SANDBOX_RUNTIME_MODE" "$base/run/${dir#pcscd/}"
  mount --bind "$base/run/${dir#pcscd/}" "$new/run/$dir"
done
for path in $SANDBOX_RW_PATHS; do mount --bind "$path" "$new$path"; done
for dir in tmp var/tmp; do mount -t tmpfs -o mode=1777 tmpfs "$new/$dir"; done
for dir in home root run/user; do [ ! -d "$new/$dir" ] || mount -t tmpfs -o ro,mode=000 tmpfs "$new/$dir"; done
umask 0077
cd /
exec chroot "$new" setpriv --no-new-privs --bounding-set=-all --inh-caps=-all --ambient-caps=-all \
  "$base/bin/with-syscall-filter" "$@"'

step "pcscd socket-activated in the sandbox: pcscd --foreground --auto-exit $polkit"
log=$base/pcscd.log
export PCSCLITE_CSOCK_NAME=$base/run/pcscd.comm
systemd-socket-activate -l "$PCSCLITE_CSOCK_NAME" -E PATH=/usr/sbin:/usr/bin:/sbin:/bin -E "SDSC_PORT_DIR=$SDSC_PORT_DIR" \
  ${library_path:+-E "LD_LIBRARY_PATH=$library_path"} \
  -E "SANDBOX_RUNTIME_DIRS=${runtime_dirs[*]}" -E "SANDBOX_RUNTIME_MODE=$runtime_mode" -E "SANDBOX_RW_PATHS=${rw_paths[*]}" \
  unshare --mount --propagation private sh -c "$sandbox" sh "$base" "$calls" \
  /usr/sbin/pcscd --foreground --auto-exit --debug $polkit --config "$base/conf" >"$log" 2>&1 &
pcscd_pid=$!
stop_pcscd() {
  [ -n "$pcscd_pid" ] || return 0
  kill -INT "$pcscd_pid" 2>/dev/null
  for _ in $(seq 1 100); do
    kill -0 "$pcscd_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pcscd_pid" 2>/dev/null
  wait "$pcscd_pid" 2>/dev/null
  pcscd_pid=
}
trap stop_pcscd EXIT

atr=3b:9c:13:81:31:fe:45:80:5a:42:52:45:56:4f:58:41:20:53:4d:35
step "opensc-tool -a: the card's ATR"
output=
for _ in $(seq 1 50); do
  kill -0 "$pcscd_pid" 2>/dev/null || break
  output=$(timeout 10 opensc-tool -a 2>&1)
  grep -qx "$atr" <<<"$output" && break
  sleep 0.1
done
echo "$output"
grep -qx "$atr" <<<"$output" || fail "opensc-tool does not show the card's ATR"
if kill -0 "$pcscd_pid" 2>/dev/null; then
  echo "pcscd runs"
else
  wait "$pcscd_pid"
  status=$?
  pcscd_pid=
  if [ "$status" -eq $((128 + 31)) ]; then
    fail "pcscd was killed by SIGSYS: a system call outside the unit's filter"
  else
    fail "pcscd ended, exit code $status"
  fi
fi
if grep "the readers' lock directory" "$log" >&2; then fail "the driver could not use its lock directory"; fi
if [ "$failures" -ne 0 ]; then
  echo "pcscd's log (last lines):" >&2
  tail -30 "$log" >&2
fi
stop_pcscd
[ "$failures" -eq 0 ] && echo "the reader works in pcscd's sandbox"
[ "$failures" -eq 0 ]

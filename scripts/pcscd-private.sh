#!/usr/bin/env bash
# A private pcscd, for the PC/SC reader driver's tests and the demo: sourced,
# it offers
#
#   pcscd_require                   exits 77 (skipped) where pcscd cannot run
#   pcscd_start DRIVER ENTRY...     a reader.conf entry per ENTRY, a DEVICENAME
#                                   (Symbian:E:-COM5, optionally
#                                   @sharing=give-back), reader "Brevoxa SM
#                                   COMn", driver DRIVER
#   pcscd_start_with_conf FILE      the reader.conf file FILE instead
#   pcscd_stop                      SIGINT (pcscd closes its readers), then
#                                   waits for it to end
#   pcscd_cleanup                   pcscd_stop, and its folder removed
#
# pcscd runs as root with a reader.conf folder of its own, and its socket
# where its clients reach it through PCSCLITE_CSOCK_NAME, which pcscd_start
# exports. pcscd itself always uses /run/pcscd, so it runs one of two ways:
#
#   in a mount namespace of its own, where /run/pcscd is a private directory,
#   beside any pcscd of the machine's own;
#   without one, in the machine's /run/pcscd, where no mount namespace with
#   private mounts can be made (a chroot, whose / is not a mount point, or a
#   container that refuses namespaces) and the machine runs no pcscd of its
#   own (no /run/pcscd/pcscd.comm, the socket of a running pcscd or of
#   systemd's pcscd.socket).
#
# Where neither works, pcscd_require skips and pcscd_start fails, with the
# reason (PCSCD_UNAVAILABLE).
# pcscd inherits the environment (SDSC_PORT_DIR, SDSC_LOCK_DIR,
# SDSC_PCSC_SHARING). Its log (--debug) is $PCSCD_LOG. PCSCD_PRELOAD, when
# set, is pcscd's LD_PRELOAD: the sanitizer runtimes for a driver built with
# AddressSanitizer, whose leak check is then off in pcscd (pcscd and libudev
# leave allocations at exit; the driver's own are checked in process).
# pcscd_syscall_filter LAUNCHER SET... -- REMOVED_SET... runs every later
# pcscd under the system call filter of a unit's SystemCallFilter= lines
# (tests/pcsc/service_syscalls.sh; LAUNCHER: sdsc-with-syscall-filter), a
# call outside it killing pcscd with SIGSYS; where the filter's calls cannot
# be listed here it prints a note with the reason and returns 1, and pcscd
# runs without one.
PCSCD_SYSCALL_FILTER=()
pcscd_syscall_filter() {
  local launcher=$1 calls
  shift
  if ! calls=$("$(dirname "${BASH_SOURCE[0]}")/../tests/pcsc/service_syscalls.sh" "$@"); then
    echo "note: pcscd runs without a system call filter: ${calls:-the system calls of $* could not be listed}"
    return 1
  fi
  PCSCD_SYSCALL_FILTER=("$launcher" "$calls")
}

pcscd_require() {
  local tool
  # Root first: without it nothing else matters (and pcscd, in /usr/sbin, is
  # off an ordinary user's PATH).
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: a private pcscd needs root (a mount namespace of its own, or the machine's /run/pcscd)"
    exit 77
  fi
  for tool in pcscd unshare pcsc_scan opensc-tool; do
    if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
      echo "SKIP: $tool is not installed (scripts/install-deps.sh pcsc installs it)"
      exit 77
    fi
  done
  if ! pcscd_private_way; then
    echo "SKIP: $PCSCD_UNAVAILABLE"
    exit 77
  fi
}

# Sets PCSCD_WAY to namespace or shared-run, or returns 1 with the reason in
# PCSCD_UNAVAILABLE.
PCSCD_WAY=
PCSCD_UNAVAILABLE=
pcscd_private_way() {
  [ -n "$PCSCD_WAY" ] && return 0
  local refused
  if refused=$(unshare --mount --propagation private true 2>&1); then
    PCSCD_WAY=namespace
    return 0
  fi
  if [ -e /run/pcscd/pcscd.comm ]; then
    PCSCD_UNAVAILABLE="no private pcscd here: no mount namespace with private mounts (${refused:-unshare failed}), \
and the machine's own pcscd has /run/pcscd/pcscd.comm"
    return 1
  fi
  PCSCD_WAY=shared-run
}

PCSCD_PID=
PCSCD_DIR=
PCSCD_LOG=

pcscd_start() {
  local driver entry port
  driver=$(readlink -f "$1")
  shift
  local conf
  conf=$(mktemp "${TMPDIR:-/tmp}/sdsc-reader-conf.XXXXXX")
  for entry in "$@"; do
    port=${entry#*-}
    port=${port%%@*}
    printf 'FRIENDLYNAME "Brevoxa SM %s"\nDEVICENAME %s\nLIBPATH %s\n\n' "$port" "$entry" "$driver"
  done >"$conf"
  pcscd_start_with_conf "$conf"
  local rc=$?
  rm -f "$conf"
  return $rc
}

# pcscd's command: its socket folder DIR bound over /run/pcscd first, when
# given (in a namespace of its own), the sanitizer runtimes preloaded, then
# pcscd with the reader.conf folder CONF. A pcscd that checks its clients
# with polkit (pcsc-lite 2.3 and later) runs with --disable-polkit: it serves
# only the test's own clients, and without a polkit daemon (a chroot, a
# container, a machine without polkitd) it would refuse every client, root's
# included.
# With a LAUNCHER (sdsc-with-syscall-filter), pcscd runs under its system
# call filter of the calls CALLS.
#   sh -c "$pcscd_command" sh DIR CONF PRELOAD [LAUNCHER CALLS]
pcscd_command='if [ -n "$1" ]; then mkdir -p /run/pcscd && mount --bind "$1" /run/pcscd || exit; fi &&
  if [ -n "$3" ]; then export LD_PRELOAD="$3" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"; fi &&
  polkit= && if pcscd --help 2>&1 | grep -q -e --disable-polkit; then polkit=--disable-polkit; fi &&
  if [ -n "${4:-}" ]; then exec "$4" "$5" pcscd --foreground --debug $polkit --config "$2"; fi &&
  exec pcscd --foreground --debug $polkit --config "$2"'
PCSCD_MADE_RUN=

pcscd_start_with_conf() {
  if ! pcscd_private_way; then
    echo "$PCSCD_UNAVAILABLE" >&2
    return 1
  fi
  PCSCD_DIR=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-pcscd.XXXXXX")
  mkdir -p "$PCSCD_DIR/run" "$PCSCD_DIR/conf"
  PCSCD_LOG=$PCSCD_DIR/pcscd.log
  cp "$1" "$PCSCD_DIR/conf/brevoxa_sm"
  if [ "$PCSCD_WAY" = namespace ]; then
    unshare --mount --propagation private sh -c "$pcscd_command" \
      sh "$PCSCD_DIR/run" "$PCSCD_DIR/conf" "${PCSCD_PRELOAD:-}" "${PCSCD_SYSCALL_FILTER[@]}" >"$PCSCD_LOG" 2>&1 &
    PCSCD_PID=$!
    export PCSCLITE_CSOCK_NAME=$PCSCD_DIR/run/pcscd.comm
  else
    # The machine's /run/pcscd, which pcscd empties when it ends; removed
    # afterwards when it was not there before.
    [ -d /run/pcscd ] || PCSCD_MADE_RUN=1
    sh -c "$pcscd_command" sh "" "$PCSCD_DIR/conf" "${PCSCD_PRELOAD:-}" "${PCSCD_SYSCALL_FILTER[@]}" \
      >"$PCSCD_LOG" 2>&1 &
    PCSCD_PID=$!
    export PCSCLITE_CSOCK_NAME=/run/pcscd/pcscd.comm
  fi
  local i
  for i in $(seq 1 200); do
    [ -S "$PCSCLITE_CSOCK_NAME" ] && return 0
    if ! kill -0 "$PCSCD_PID" 2>/dev/null; then
      echo "pcscd did not start:" >&2
      cat "$PCSCD_LOG" >&2
      PCSCD_PID=
      return 1
    fi
    sleep 0.05
  done
  echo "pcscd did not open its socket" >&2
  return 1
}

# pcscd (1.9.9) sees SIGINT in its main loop only when the signal ends that
# loop's wait for clients after its signal thread has marked the stop, which
# it gives 1 ms; on a busy machine the mark can come later, and the loop then
# waits for the next client. A connection to its socket, once a second while
# it has not ended, lets it see the stop.
pcscd_wake() {
  /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(1)
try:
    s.connect(sys.argv[1])
except OSError:
    pass' "$PCSCLITE_CSOCK_NAME" 2>/dev/null
}

# Waits up to TENTHS tenths of a second for pcscd to end after SIGINT; true
# when it has.
pcscd_await_end() {
  local i
  for i in $(seq 1 "$1"); do
    kill -0 "$PCSCD_PID" 2>/dev/null || return 0
    [ $((i % 10)) = 0 ] && pcscd_wake
    sleep 0.1
  done
  ! kill -0 "$PCSCD_PID" 2>/dev/null
}

pcscd_stop() {
  [ -n "$PCSCD_PID" ] || return 0
  kill -INT "$PCSCD_PID" 2>/dev/null
  # 20 s: pcscd 2.3 (Debian 13) can sleep out a card's power-off grace period
  # before it closes its readers, and a reader whose phone is silent closes
  # after the library's time-out; on a loaded machine both took 12 s.
  pcscd_await_end 200
  if kill -0 "$PCSCD_PID" 2>/dev/null; then
    echo "pcscd did not end on SIGINT; its log's last lines:" >&2
    tail -30 "$PCSCD_LOG" >&2
    kill -KILL "$PCSCD_PID" 2>/dev/null
  fi
  wait "$PCSCD_PID" 2>/dev/null || true
  PCSCD_PID=
  # pcscd has ended; what it and the driver left in the folder made for it
  # (the driver's lock directory) goes with it.
  if [ -n "$PCSCD_MADE_RUN" ]; then
    rm -rf /run/pcscd
    PCSCD_MADE_RUN=
  fi
  return 0
}

# The whole folder, after pcscd has ended.
pcscd_cleanup() {
  pcscd_stop
  [ -z "$PCSCD_DIR" ] || rm -rf "$PCSCD_DIR"
  PCSCD_DIR=
}

#!/usr/bin/env bash
# The reader driver in a real, private pcscd with real clients: pcsc_scan,
# opensc-tool and pyscard (Debian's /usr/bin/python3), against the phone
# simulator's phones. Runs under with-phonesim.sh.
#
#   with-phonesim.sh native PHONESIM bash pcscd_test.sh DRIVER SDSC
#
# Readers: COM5 (held, NOKIA), COM6 (give-back, drive F:), COM7 (held, the
# phone that fails) and COM9 (no phone); then pcscds of their own with COM8,
# a phone that answers the probe but never the card's open, and with COM5
# whose port entry is re-pointed at COM10's phone.
#
# Another local user (a child switched to nobody) has planted a FIFO under
# the list mutex's name in the library's lock directory before pcscd starts,
# and later holds the list mutex's and the devices' lock files: pcscd's
# readers lock in a directory of their own and are not stalled.
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 DRIVER SDSC" >&2
  exit 2
fi
driver=$1
sdsc=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/pcscd-private.sh"
. "$here/../../scripts/phonesim-control.sh"
pcscd_require
if ! /usr/bin/python3 -c 'import smartcard' 2>/dev/null; then
  echo "SKIP: pyscard is not installed for /usr/bin/python3 (python3-pyscard)"
  exit 77
fi

# Where CTest gives the launcher (the builds without sanitizers, whose
# runtimes make calls of their own), pcscd runs under the system call filter
# of Debian 13's pcscd.service, so that a call of the driver's outside it
# kills pcscd here, not on a user's machine.
if [ -n "${SDSC_SYSCALL_FILTER:-}" ]; then
  pcscd_syscall_filter "$SDSC_SYSCALL_FILTER" @system-service -- @resources @privileged &&
    echo "pcscd runs under the system call filter @system-service without @resources and @privileged"

fi

sim_connect "${SDSC_SIM_CONTROL:?SDSC_SIM_CONTROL is not set: run under with-phonesim.sh}"
{
  sim_do reset
  sim_do "phone COM5 name=NOKIA drive=E:"
  sim_do "phone COM6 name=SIX drive=F:"
  sim_do "phone COM7 name=SEVEN drive=E:"
} >/dev/null || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-pcscd-test.XXXXXX")
session_pid=
holder_pid=
cleanup() {
  for pid in $session_pid $holder_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pcscd_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "--- $*"; }
show_pcscd_log() {
  echo "pcscd's log (last lines):" >&2
  tail -40 "$PCSCD_LOG" >&2
}
# SIGINT, and whether pcscd ended on it (pcscd_stop kills it otherwise).
stop_pcscd_checked() {
  local started=$SECONDS
  pcscd_stop 2>"$work/stop"
  echo "pcscd ended within $((SECONDS - started + 1)) s of SIGINT"
  if grep -q "did not end on SIGINT" "$work/stop"; then
    fail "$1: pcscd did not end on SIGINT"
    cat "$work/stop" >&2
  fi
}
# Until pcsc_scan shows N cards.
wait_for_cards() {
  local _
  for _ in $(seq 1 40); do
    timeout 10 pcsc_scan -n -c >"$work/scan" 2>&1
    [ "$(grep -c "ATR: " "$work/scan")" -ge "$1" ] && return 0
    sleep 0.1
  done
  cat "$work/scan"
  return 1
}

# The library's lock directory, open to every user as a shared one is.
list_mutex=$SDSC_LOCK_DIR/SDSC_LIST_MUTEX_AB6B823CA0BC97D7
cos_mutex() { echo "$SDSC_LOCK_DIR/SDSC_COS_MUTEX_AB6B823CA0BC97D7SYMBIAN%3A$1%3A-$2"; }
chmod 1777 "$SDSC_LOCK_DIR" && chmod o+x "$(dirname "$SDSC_LOCK_DIR")" || exit 1
# setpriv execs the command, so that a command started in the background is
# the process $! names (a shell function in the background would be a
# subshell of its own, and killing it would leave the command running).
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
as_nobody() { "${as_nobody[@]}" "$@"; }
# A process of nobody's that holds an flock on each FILE (made when missing).
hold_locks_as_nobody() {
  "${as_nobody[@]}" /usr/bin/python3 -c '
import fcntl, os, sys, time
fds = [os.open(path, os.O_RDONLY | os.O_CREAT, 0o666) for path in sys.argv[1:]]
for fd in fds:
    fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(3600)' "$@" >"$work/holder" 2>&1 &
  holder_pid=$!
  local _
  for _ in $(seq 1 100); do
    grep -q held "$work/holder" && return 0
    sleep 0.05
  done
  fail "nobody could not hold the locks: $(cat "$work/holder")"
}

step "the driver exports the IFD handler functions and nothing else"
exports=$(nm -D --defined-only "$driver" | awk '{print $3}' | sort | tr '\n' ' ')
echo "$exports"
[ "$exports" = "IFDHCloseChannel IFDHControl IFDHCreateChannel IFDHCreateChannelByName IFDHGetCapabilities \
IFDHICCPresence IFDHPowerICC IFDHSetCapabilities IFDHSetProtocolParameters IFDHTransmitToICC " ] ||
  fail "exports: $exports"

step "nobody plants a FIFO under the list mutex's name before pcscd starts"
as_nobody mkfifo "$list_mutex" || fail "nobody could not make a FIFO in the lock directory"
ls -l "$list_mutex"
pcscd_start "$driver" Symbian:E:-COM5 "Symbian:F:-COM6@sharing=give-back" Symbian:E:-COM7 Symbian:E:-COM9 || exit 1
atr="3B 9C 13 81 31 FE 45 80 5A 42 52 45 56 4F 58 41 20 53 4D 35"

step "pcsc_scan -n: every phone a reader, the card's ATR"
# Until pcscd has looked at every reader once.
for _ in $(seq 1 40); do
  timeout 10 pcsc_scan -n -c >"$work/scan" 2>&1
  [ "$(grep -c "ATR: $atr" "$work/scan")" -ge 3 ] && break
  sleep 0.1
done
cat "$work/scan"
for port in COM5 COM6 COM7 COM9; do
  grep -q "Brevoxa SM $port " "$work/scan" || fail "pcsc_scan does not show the reader of $port"
done
[ "$(grep -c "ATR: $atr" "$work/scan")" = 3 ] || fail "pcsc_scan does not show the ATR of the three cards"
grep -A2 "Brevoxa SM COM9 " "$work/scan" | grep -q "Card removed" || fail "COM9 (no phone) does not show as no card"

step "opensc-tool: the readers, the ATR, APDUs"
opensc-tool -l >"$work/list" 2>&1
cat "$work/list"
reader_index() { awk -v port="$1" '$0 ~ "Brevoxa SM " port " " {print $1}' "$work/list"; }
r5=$(reader_index COM5)
[ -n "$r5" ] || fail "opensc-tool -l does not list COM5"
grep -E "^$r5 +Yes +.*Brevoxa SM COM5 " "$work/list" >/dev/null || fail "opensc-tool -l: COM5 has no card"
out=$(opensc-tool -r "$r5" -a 2>&1)
echo "$out"
[ "$out" = "3b:9c:13:81:31:fe:45:80:5a:42:52:45:56:4f:58:41:20:53:4d:35" ] || fail "opensc-tool -a: \"$out\""
# The file application: SELECT and READ BINARY of the file's first 16 bytes.
out=$(opensc-tool -r "$r5" -s 00A4040006F00102030402 -s 00B0000010 2>&1)
echo "$out"
echo "$out" | grep -q "42 52 45 56 4F 58 41 20 53 4D 20 44 45 4D 4F 20 BREVOXA SM DEMO" ||
  fail "READ BINARY through opensc-tool"
[ "$(echo "$out" | grep -c "SW1=0x90, SW2=0x00")" = 2 ] || fail "opensc-tool: not two 90 00 answers"
# The echo application.
out=$(opensc-tool -r "$r5" -s 00A4040006F00102030401 -s 801000000548656C6C6F 2>&1)
echo "$out"
echo "$out" | grep -q "48 65 6C 6C 6F" || fail "echo through opensc-tool"

step "pyscard: large APDUs, two phones from two threads, transactions"
/usr/bin/python3 "$here/pcsc_clients.py" large threads transaction || {
  fail "pyscard cases"
  show_pcscd_log
}

# The FIFO stops the library's callers outside pcscd (they share the
# directory), as it should: it goes now.
rm -f "$list_mutex"

step "give-back sharing: sdsc in another process sees COM6 while no session is on"
# The driver looks at an idle give-back phone now and then; a scan that
# meets such a look does not see it, so a few scans are allowed.
seen=0
for _ in 1 2 3 4 5; do
  "$sdsc" list >"$work/sdsc-list" 2>&1
  if grep -q "Symbian:F:-COM6" "$work/sdsc-list"; then seen=1; break; fi
  sleep 0.3
done
cat "$work/sdsc-list"
[ "$seen" = 1 ] || fail "sdsc list does not see the give-back phone COM6"
grep -q "COM5" "$work/sdsc-list" && fail "sdsc list sees COM5, which pcscd holds"
mkfifo "$work/session-in"
/usr/bin/python3 "$here/pcsc_clients.py" session <"$work/session-in" >"$work/session-out" 2>&1 &
session_pid=$!
exec {session_fd}>"$work/session-in"
for _ in $(seq 1 100); do
  grep -q "session on" "$work/session-out" && break
  sleep 0.05
done
grep -q "session on" "$work/session-out" || fail "no session on COM6: $(cat "$work/session-out")"
"$sdsc" list >"$work/sdsc-list" 2>&1
cat "$work/sdsc-list"
grep -q "COM6" "$work/sdsc-list" && fail "sdsc list sees COM6 during a PC/SC session on it"
exec {session_fd}>&-
wait "$session_pid" || fail "the session on COM6: $(cat "$work/session-out")"
session_pid=
cat "$work/session-out"

step "pyscard: a card whose answer to reset is malformed"
timeout 120 /usr/bin/python3 "$here/pcsc_clients.py" bad_atr || {
  fail "pyscard cases"
  show_pcscd_log
}

step "nobody holds the list mutex's and the devices' lock files"
hold_locks_as_nobody "$list_mutex" "$(cos_mutex E COM5)" "$(cos_mutex F COM6)" "$(cos_mutex E COM7)"
ls -l "$SDSC_LOCK_DIR"

step "pyscard: unplug and replug, a phone that errors or is silent, a give-back session"
timeout 120 /usr/bin/python3 "$here/pcsc_clients.py" replug faults session </dev/null || {
  fail "pyscard cases"
  show_pcscd_log
}

step "SIGINT: pcscd ends and the cards are closed on the phones"
sim_do "clear-log COM5" >/dev/null
stop_pcscd_checked "with nobody's locks held"
sim_do "decode COM5" >"$work/decode"
cat "$work/decode"
grep -q "<- CLOSE_CARD" "$work/decode" || fail "no CLOSE_CARD to COM5 when pcscd stopped"
# A driver built with a sanitizer runs in pcscd with its runtime preloaded
# (PCSCD_PRELOAD); whatever it reports fails the test.
if grep -E "ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer" "$PCSCD_LOG" \
  >/dev/null; then
  fail "a sanitizer reported in pcscd:"
  grep -E -A30 "ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer" "$PCSCD_LOG" |
    head -80 >&2
fi
state=$(sim_do "state COM5")
echo "$state" | grep -q "^open=[0-9-]" && fail "COM5's card still open: $state"
kill "$holder_pid" 2>/dev/null
wait "$holder_pid" 2>/dev/null
holder_pid=
pcscd_cleanup

step "pcscd starts, serves its clients and stops while a held reader's phone never opens its card"
{
  sim_do "phone COM8 name=EIGHT drive=E:"
  sim_do "fault COM8 open silent"
} >/dev/null || exit 1
if pcscd_start "$driver" Symbian:E:-COM8 Symbian:E:-COM5 "Symbian:F:-COM6@sharing=give-back"; then
  timeout 10 opensc-tool -l >"$work/list" 2>&1
  cat "$work/list"
  for port in COM8 COM5 COM6; do
    grep -q "Brevoxa SM $port " "$work/list" || fail "opensc-tool -l does not list the reader of $port"
  done
  grep -E "^[0-9]+ +No +.*Brevoxa SM COM8 " "$work/list" >/dev/null || fail "COM8 shows a card"
  stop_pcscd_checked "a silent phone at the start"
else
  fail "pcscd did not start while COM8's phone does not open its card"
fi
pcscd_cleanup

for sharing in hold give-back; do
  step "COM8 ($sharing) goes silent on the card's open: COM5 goes on, and pcscd stops"
  {
    sim_do "clear COM8"
    sim_do "phone COM5 name=NOKIA drive=E:"
    sim_do "phone COM8 name=EIGHT drive=E:"
  } >/dev/null || exit 1
  if ! pcscd_start "$driver" Symbian:E:-COM5 "Symbian:E:-COM8@sharing=$sharing"; then
    fail "$sharing: pcscd did not start"
    pcscd_cleanup
    continue
  fi
  wait_for_cards 2 || fail "$sharing: COM5 and COM8 do not both show their cards"
  timeout 60 /usr/bin/python3 "$here/pcsc_clients.py" silent_neighbour || {
    fail "$sharing: pyscard cases"
    show_pcscd_log
  }
  stop_pcscd_checked "$sharing: a silent phone"
  pcscd_cleanup
done

for count in 2 8; do
  step "COM5 and a give-back COM6 next to $count ports where nothing answers"
  silent=()
  {
    sim_do "phone COM5 name=NOKIA drive=E:"
    sim_do "phone COM6 name=SIX drive=F:"
    for i in $(seq 1 "$count"); do
      sim_do "silent COM$((20 + i))"
    done
  } >/dev/null || exit 1
  for i in $(seq 1 "$count"); do silent+=("Symbian:E:-COM$((20 + i))"); done
  if ! pcscd_start "$driver" Symbian:E:-COM5 "Symbian:F:-COM6@sharing=give-back" "${silent[@]}"; then
    fail "$count silent ports: pcscd did not start"
    pcscd_cleanup
    continue
  fi
  timeout 120 /usr/bin/python3 "$here/pcsc_clients.py" silent_ports || {
    fail "$count silent ports: pyscard cases"
    show_pcscd_log
  }
  stop_pcscd_checked "$count silent ports"
  pcscd_cleanup
  for i in $(seq 1 "$count"); do sim_do "remove COM$((20 + i))" >/dev/null; done
done

step "the readers' lock directory opened to all, and removed, while pcscd runs: nobody cannot take the readers' locks"
sim_do "phone COM5 name=NOKIA drive=E:" >/dev/null && sim_do "phone COM6 name=SIX drive=F:" >/dev/null || exit 1
if pcscd_start "$driver" Symbian:E:-COM5 "Symbian:F:-COM6@sharing=give-back"; then
  wait_for_cards 2 || fail "COM5 and COM6 do not both show their cards"
  # Commands in pcscd's mount namespace, where its /run/pcscd is, and in its
  # root: entering a mount namespace sets the root to the namespace's own,
  # which in a chroot is not the chroot.
  in_pcscd() {
    if [ "$PCSCD_WAY" = namespace ]; then nsenter -t "$PCSCD_PID" -m -r "$@"; else "$@"; fi
  }
  # Whether nobody can make and lock the readers' list or queue mutex file
  # (in the lock files' directory inside /run/pcscd/sdsc).
  nobody_takes_readers_lock() {
    in_pcscd setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import fcntl, os, sys
for name in ("SDSC_LIST_MUTEX_AB6B823CA0BC97D7", "SDSC_LIST_QUEUE_AB6B823CA0BC97D7"):
    try:
        fd = os.open("/run/pcscd/sdsc/readers/" + name, os.O_RDONLY | os.O_CREAT, 0o666)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as error:
        print("nobody is refused the readers", name + ":", error.strerror)
        continue
    print("nobody holds the readers", name)
    sys.exit(0)
sys.exit(1)'
  }
  # Opened to every user with the sticky bit, as a tmpfiles line copied from
  # the shared lock directory would: nobody still cannot take a lock of the
  # readers, and the next use closes it again.
  in_pcscd chmod 1777 /run/pcscd/sdsc || fail "the readers' lock directory could not be opened"
  nobody_takes_readers_lock && fail "nobody took a readers' lock while their directory was open"
  timeout 60 /usr/bin/python3 "$here/pcsc_clients.py" replug </dev/null || fail "COM5 while the lock directory was open"
  mode=$(in_pcscd stat -c %a /run/pcscd/sdsc 2>/dev/null)
  [ "$mode" = 700 ] || fail "the readers' lock directory is not closed again after a use: \"$mode\""
  # As the driver package's purge does, and a reboot's tmpfiles would.
  in_pcscd rm -rf /run/pcscd/sdsc || fail "the readers' lock directory could not be removed"
  nobody_takes_readers_lock && fail "nobody took the readers' list mutex after the directory was removed"
  # Both readers use the library: COM5's session, COM6's give-back sessions
  # (a connect under the list mutex each).
  timeout 60 /usr/bin/python3 "$here/pcsc_clients.py" replug </dev/null || fail "COM5 after the lock directory went"
  echo | timeout 60 /usr/bin/python3 "$here/pcsc_clients.py" session session || fail "COM6 after the lock directory went"
  in_pcscd ls -ld /run/pcscd/sdsc
  mode=$(in_pcscd stat -c %a /run/pcscd/sdsc 2>/dev/null)
  [ "$mode" = 700 ] || fail "the readers' lock directory is not made again with mode 0700: \"$mode\""
  nobody_takes_readers_lock && fail "nobody took the readers' list mutex after the readers used the library"
  grep "lock directory" "$PCSCD_LOG" | sed 's/^.*ifd_handler[^:]*: *//' | head -3
  grep -q "was removed while pcscd ran: made again, private" "$PCSCD_LOG" || {
    fail "pcscd's log does not say that the readers' lock directory was made again"
    show_pcscd_log
  }
  stop_pcscd_checked "the readers' lock directory removed"
else
  fail "pcscd did not start for the lock directory's case"
fi
pcscd_cleanup

step "a reader's port entry re-pointed at another phone's tty (COM numbers swapped): new sessions get the new phone's card"
{
  sim_do "phone COM5 name=NOKIA drive=E:"
  sim_do "phone COM10 name=TEN drive=E: atr=3B024F54"
} >/dev/null || exit 1
if pcscd_start "$driver" Symbian:E:-COM5; then
  wait_for_cards 1 || fail "COM5 does not show its card"
  opensc-tool -l >"$work/list" 2>&1
  r5=$(reader_index COM5)
  out=$(opensc-tool -r "$r5" -a 2>&1)
  [ "$out" = "3b:9c:13:81:31:fe:45:80:5a:42:52:45:56:4f:58:41:20:53:4d:35" ] || fail "COM5's first ATR: \"$out\""
  # As udev puts a link in place: made aside, renamed over the old one.
  ln -s "$(readlink "$SDSC_PORT_DIR/COM10")" "$SDSC_PORT_DIR/COM5.new" &&
    mv -T "$SDSC_PORT_DIR/COM5.new" "$SDSC_PORT_DIR/COM5" || fail "COM5's entry could not be re-pointed"
  # Followed at once: within a few of pcscd's looks, not after the 16 s of a
  # phone that stays away.
  followed=0
  for _ in $(seq 1 50); do
    out=$(timeout 10 opensc-tool -r "$r5" -a 2>&1)
    if [ "$out" = "3b:02:4f:54" ]; then followed=1; break; fi
    sleep 0.1
  done
  [ "$followed" = 1 ] || { fail "COM5's reader stays on the old phone: \"$out\""; show_pcscd_log; }
  state=$(sim_do "state COM5")
  echo "$state" | grep -q "^open=[0-9-]" && fail "the old phone's card is still open: $state"
  stop_pcscd_checked "a re-pointed port entry"
else
  fail "pcscd did not start for the re-pointed entry's case"
fi
pcscd_cleanup
# COM5's own link again, for the cases after.
sim_do "remove COM10" >/dev/null && sim_do "phone COM5 name=NOKIA drive=E:" >/dev/null || exit 1

step "card events: the driver's polling thread, and its fallback to pcscd's polling where inotify is refused"
bash "$here/pcscd_events_test.sh" "$driver" events || fail "card events with the driver's polling thread"
"${SDSC_WITHOUT_INOTIFY:?SDSC_WITHOUT_INOTIFY is not set: run through CTest}" bash "$here/pcscd_events_test.sh" \
  "$driver" fallback
case $? in
  0) ;;
  77) echo "skipped: no seccomp filter to refuse inotify here" ;;
  *) fail "card events where the kernel refuses inotify" ;;
esac
PCSCD_PRELOAD="${PCSCD_PRELOAD:+$PCSCD_PRELOAD }${SDSC_INOTIFY_ONCE:?SDSC_INOTIFY_ONCE is not set: run through CTest}" \
  bash "$here/pcscd_events_test.sh" "$driver" rearm || fail "card events where the watch cannot be set up again"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"

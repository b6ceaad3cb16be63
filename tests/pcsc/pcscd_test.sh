#!/usr/bin/env bash
# The reader driver in a real, private pcscd with real clients: pcsc_scan,
# opensc-tool and pyscard (Debian's /usr/bin/python3), against the phone
# simulator's phones. Runs under with-phonesim.sh.
#
#   with-phonesim.sh native PHONESIM bash pcscd_test.sh DRIVER SDSC
#
# Readers: COM5 (held, NOKIA), COM6 (give-back, drive F:), COM7 (held, the
# phone that fails) and COM9 (no phone).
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

sim_connect "${SDSC_SIM_CONTROL:?SDSC_SIM_CONTROL is not set: run under with-phonesim.sh}"
{
  sim_do reset
  sim_do "phone COM5 name=NOKIA drive=E:"
  sim_do "phone COM6 name=SIX drive=F:"
  sim_do "phone COM7 name=SEVEN drive=E:"
} >/dev/null || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-pcscd-test.XXXXXX")
session_pid=
cleanup() {
  if [ -n "$session_pid" ]; then
    kill "$session_pid" 2>/dev/null
    wait "$session_pid" 2>/dev/null
  fi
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

step "the driver exports the IFD handler functions and nothing else"
exports=$(nm -D --defined-only "$driver" | awk '{print $3}' | sort | tr '\n' ' ')
echo "$exports"
[ "$exports" = "IFDHCloseChannel IFDHControl IFDHCreateChannel IFDHCreateChannelByName IFDHGetCapabilities \
IFDHICCPresence IFDHPowerICC IFDHSetCapabilities IFDHSetProtocolParameters IFDHTransmitToICC " ] ||
  fail "exports: $exports"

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

step "pyscard: unplug and replug, a phone that errors or is silent"
/usr/bin/python3 "$here/pcsc_clients.py" replug faults || {
  fail "pyscard cases"
  show_pcscd_log
}

step "SIGINT: pcscd ends and the cards are closed on the phones"
sim_do "clear-log COM5" >/dev/null
pcscd_stop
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

step "card events: the driver's polling thread, and its fallback to pcscd's polling where inotify is refused"
bash "$here/pcscd_events_test.sh" "$driver" events || fail "card events with the driver's polling thread"
"${SDSC_WITHOUT_INOTIFY:?SDSC_WITHOUT_INOTIFY is not set: run through CTest}" bash "$here/pcscd_events_test.sh" \
  "$driver" fallback
case $? in
  0) ;;
  77) echo "skipped: no seccomp filter to refuse inotify here" ;;
  *) fail "card events where the kernel refuses inotify" ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"

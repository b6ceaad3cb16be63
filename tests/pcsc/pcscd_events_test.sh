#!/usr/bin/env bash
# Card events in a real, private pcscd: the reader driver's own polling
# thread (pcscd asks the card's presence when it wakes), run by
# pcscd_test.sh under with-phonesim.sh, on a phone of its own (COM12).
#
#   pcscd_events_test.sh DRIVER events
#       pcscd uses the driver's thread; removal and insertion reach
#       SCardGetStatusChange, also while a client holds the card idle; SIGINT
#       stops pcscd while the thread waits
#   sdsc-without-inotify pcscd_events_test.sh DRIVER fallback
#       the kernel refuses inotify: the thread falls back to pcscd's polling
#       and says why in pcscd's log; removal and insertion are seen as before
#   PCSCD_PRELOAD=.../sdsc_inotify_once.so pcscd_events_test.sh DRIVER rearm
#       pcscd gets one inotify instance: the unplug during an idle session,
#       the first change the watch reads, is shown although the watch cannot
#       be set up again after it; pcscd polls from then on and sees the
#       replug
set -uo pipefail

if [ $# -ne 2 ] || { [ "$2" != events ] && [ "$2" != fallback ] && [ "$2" != rearm ]; }; then
  echo "usage: $0 DRIVER events|fallback|rearm" >&2
  exit 2
fi
driver=$1
mode=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/pcscd-private.sh"
. "$here/../../scripts/phonesim-control.sh"

sim_connect "${SDSC_SIM_CONTROL:?SDSC_SIM_CONTROL is not set: run under with-phonesim.sh}"
sim_do "phone COM12 name=TWELV drive=E:" >/dev/null && sim_do "clear COM12" >/dev/null || exit 1
trap 'pcscd_cleanup; sim_do "remove COM12" >/dev/null 2>&1' EXIT

failures=0
fail() {
  echo "FAIL ($mode): $*" >&2
  failures=$((failures + 1))
}
show_pcscd_log() {
  echo "pcscd's log (last lines):" >&2
  tail -40 "$PCSCD_LOG" >&2
}

pcscd_start "$driver" Symbian:E:-COM12 || exit 1
grep -q "Using the reader polling thread" "$PCSCD_LOG" ||
  fail "pcscd does not use the driver's polling thread: $(grep -m1 "polling thread" "$PCSCD_LOG")"

cases=(removal_insertion)
[ "$mode" = events ] && cases+=(idle_session)
[ "$mode" = rearm ] && cases=(idle_session removal_insertion)
# -B: it imports pcsc_clients.py, and no __pycache__ is to be left in the
# source tree (of another user's, under sudo).
/usr/bin/python3 -B "$here/pcsc_events.py" "${cases[@]}" || {
  fail "pyscard cases"
  show_pcscd_log
}

fallback_line=$(grep "COM12: cannot watch the port directory" "$PCSCD_LOG" | head -1)
if [ "$mode" = fallback ] || [ "$mode" = rearm ]; then
  echo "pcscd's log: ${fallback_line#*ifd_handler}"
  echo "$fallback_line" | grep -q "Too many open files" || fail "no fallback to polling, with its reason, in pcscd's log"
else
  [ -z "$fallback_line" ] || fail "the event thread fell back to polling: $fallback_line"
fi

# SIGINT while the thread waits (an idle card, nothing due for a while):
# pcscd asks the driver to stop it and ends at once. Where pcscd polls
# itself (fallback), it ends when its own reader thread next wakes: pcscd 2.3
# (Debian 13) can first sleep out the card's power-off grace period, so that
# run has a bound of 15 s, not 5.
limit=5
[ "$mode" = events ] || limit=15
kill -INT "$PCSCD_PID"
pcscd_await_end $((limit * 10)) || fail "pcscd did not end within $limit s of SIGINT"
pcscd_stop
if [ "$mode" = events ]; then
  grep -q "Request stopping of polling thread" "$PCSCD_LOG" || fail "pcscd did not ask the driver to stop its thread"
fi
grep -q "Thread stomped" "$PCSCD_LOG" || fail "pcscd did not end the reader's thread"
if grep -E "ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:" "$PCSCD_LOG" >/dev/null; then
  fail "a sanitizer reported in pcscd"
  show_pcscd_log
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s) ($mode)"
  exit 1
fi
echo "card events ($mode): all passed"

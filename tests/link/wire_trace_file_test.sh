#!/usr/bin/env bash
# The wire trace file where another user can plant things, with sdsc and
# the phone simulator's COM5: a FIFO at the path (the call finishes, and
# another process's listing is not held up meanwhile), a FIFO with a reader
# that never reads, and, as root, a symbolic link and a 0666 file that
# nobody plants in a sticky world-writable directory (as /tmp is). None of
# them is written; a trace file of the caller's own still is.
#
#   with-phonesim.sh native PHONESIM bash wire_trace_file_test.sh SDSC
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 SDSC" >&2
  exit 2
fi
sdsc=$1
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/phonesim-control.sh
. "$here/../../scripts/phonesim-control.sh"
sim_connect "${SDSC_SIM_CONTROL:?SDSC_SIM_CONTROL is not set: run under with-phonesim.sh}"
{
  sim_do reset
  sim_do "phone COM5 name=NOKIA drive=E:"
  sim_do "phone COM6 name=SIX drive=F:"
} >/dev/null || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-trace-file-test.XXXXXX")
reader_pid=
cleanup() {
  [ -n "$reader_pid" ] && kill "$reader_pid" 2>/dev/null && wait "$reader_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "--- $*"; }

# A call with the trace at $1 finishes (an answer within 20 s, where it
# takes well under a second), with SDSC_TRACE_DATA=1.
traced_info() {
  SDSC_TRACE_DATA=1 timeout 20 "$sdsc" --trace "$1" info COM5 >"$work/info" 2>&1
  local rc=$?
  [ "$rc" = 124 ] && fail "sdsc info with the trace at $1 did not finish"
  [ "$rc" = 0 ] || fail "sdsc info with the trace at $1: exit $rc: $(cat "$work/info")"
}

step "a trace file of the caller's own is written, mode 0600"
traced_info "$work/own"
grep -q " COM5 <- probe-link" "$work/own" || fail "no trace in the caller's own file"
[ "$(stat -c %a "$work/own")" = 600 ] || fail "the trace file's mode is $(stat -c %a "$work/own")"

step "a FIFO at the path: the call finishes, another process's listing meanwhile too"
mkfifo "$work/fifo"
traced_info "$work/fifo" &
traced=$!
# COM5 may be the traced call's at that moment; COM6 is free.
timeout 20 "$sdsc" list >"$work/list" 2>&1
[ $? = 124 ] && fail "another process's sdsc list was held up"
wait "$traced"
grep -q "Symbian:F:-COM6" "$work/list" || fail "another process's listing misses COM6: $(cat "$work/list")"

step "a FIFO with a reader that never reads: not written"
sleep 60 <"$work/fifo" &
reader_pid=$!
traced_info "$work/fifo"
kill "$reader_pid" 2>/dev/null
wait "$reader_pid" 2>/dev/null
reader_pid=
timeout 5 cat "$work/fifo" >"$work/from-fifo" 2>/dev/null &
exec {fifo_writer}>"$work/fifo"
exec {fifo_writer}>&-
wait
[ -s "$work/from-fifo" ] && fail "the trace was written into a FIFO"

if [ "$(id -u)" = 0 ]; then
  step "nobody plants a link and a 0666 file in a sticky world-writable directory"
  as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  chmod 711 "$work"
  mkdir -m 1777 "$work/tmp"
  echo "root's own" >"$work/rootonly"
  chmod 600 "$work/rootonly"
  "${as_nobody[@]}" ln -s "$work/rootonly" "$work/tmp/link" || fail "nobody could not plant a link"
  "${as_nobody[@]}" sh -c "umask 0; : >'$work/tmp/open'" || fail "nobody could not plant a file"
  ls -l "$work/tmp"
  traced_info "$work/tmp/link"
  traced_info "$work/tmp/open"
  [ "$(cat "$work/rootonly")" = "root's own" ] || fail "the trace followed nobody's link into root's file"
  [ -s "$work/tmp/open" ] && fail "the trace was written into nobody's 0666 file"
else
  echo "not root: the planted link and file need nobody (skipped)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"

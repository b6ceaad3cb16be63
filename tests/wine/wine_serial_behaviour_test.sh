#!/usr/bin/env bash
# Windows' serial-port behaviour under Wine with the shim, end to end:
#   wine_serial_behaviour_test.sh PTY_PEER PROBE UNTAKEN_OUTPUT_PROBE EMULATOR...
# pty_peer links COM200 of $WINEPREFIX to a pty; the Windows probe opens it
# twice (5), opens a missing COM201 (2) and writes 84,000 bytes with a
# transmit purge after every 42; the peer must receive all of them. A Wine
# version that opens devices or flushes output some other way than the shim
# expects fails here. Then COM200 is a port that takes nothing (pty_peer
# fill), and the library's channel must end its probe word's write, read
# and close within their times there (untaken_output_probe).
set -euo pipefail
peer=$1
probe=$2
untaken=$3
shift 3
: "${WINEPREFIX:?WINEPREFIX is not set}"
"$@" --start 2>/dev/null || true  # the prefix exists when run outside CTest too

out=$(mktemp)
trap 'rm -f "$out"; [ -n "${peer_pid:-}" ] && kill "$peer_pid" 2>/dev/null; true' EXIT
# start_peer EXPECTED_BYTES|fill SECONDS: pty_peer on COM200, once ready.
start_peer() {
  : >"$out"
  "$peer" "$WINEPREFIX/dosdevices/com200" "$@" >"$out" &
  peer_pid=$!
  for _ in $(seq 1 100); do
    grep -q ready "$out" && return 0
    sleep 0.05
  done
  echo "FAIL: pty_peer $* did not start" >&2
  exit 1
}

start_peer 84000 20

status=0
"$@" "$probe" COM200 COM201 || status=$?
wait "$peer_pid"
peer_pid=
received=$(awk '/^received/ {print $2}' "$out")
echo "probe exit code $status, peer received ${received:-nothing} of 84000 bytes"
[ "$status" = 0 ] && [ "$received" = 84000 ] || exit 1

start_peer fill 15
status=0
"$@" "$untaken" COM200 || status=$?
kill "$peer_pid" 2>/dev/null
wait "$peer_pid" 2>/dev/null || true
peer_pid=
echo "untaken_output_probe exit code $status"
[ "$status" = 0 ]

#!/usr/bin/env bash
# with-phonesim.sh MODE PHONESIM [EMULATOR...] PROGRAM [ARGS...]
#
# Runs a test program beside a phone simulator of its own: a private
# temporary directory, the simulator started on it (native: its port
# directory, exported as SDSC_PORT_DIR with SDSC_LOCK_DIR beside it; wine:
# the links go to $WINEPREFIX/dosdevices), its control address exported as
# SDSC_SIM_CONTROL. The simulator is stopped and the directory removed
# however the program ends; the exit code is the program's.
# SDSC_SIM_TRACE=1 makes the simulator print the decoded wire traffic to
# stderr.
set -u

if [ $# -lt 3 ]; then
  echo "usage: $0 native|wine PHONESIM [EMULATOR...] PROGRAM [ARGS...]" >&2
  exit 2
fi
mode=$1
phonesim=$2
shift 2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-phonesim.XXXXXX") || exit 2
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
    sim_pid=
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

args=(--control 127.0.0.1:0 --ready-file "$tmp/ready")
case "$mode" in
  native)
    # Whatever the umask: a lock directory its group may write to is refused.
    mkdir -m 0755 "$tmp/ports" && mkdir -m 0700 "$tmp/locks" || exit 2
    args+=(--port-dir "$tmp/ports")
    export SDSC_PORT_DIR="$tmp/ports"
    export SDSC_LOCK_DIR="$tmp/locks"
    ;;
  wine)
    if [ -z "${WINEPREFIX:-}" ]; then
      echo "$0: wine mode needs WINEPREFIX" >&2
      exit 2
    fi
    if [ ! -d "$WINEPREFIX/dosdevices" ]; then
      echo "$0: $WINEPREFIX is not a Wine prefix (no dosdevices)" >&2
      exit 2
    fi
    args+=(--dosdevices "$WINEPREFIX/dosdevices")
    ;;
  *)
    echo "$0: unknown mode $mode (native or wine)" >&2
    exit 2
    ;;
esac
if [ "${SDSC_SIM_TRACE:-0}" = 1 ]; then
  args+=(--trace)
fi

"$phonesim" "${args[@]}" &
sim_pid=$!

# The simulator writes its control address once it is ready.
for _ in $(seq 1 400); do
  [ -s "$tmp/ready" ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "$0: the phone simulator did not start" >&2
    sim_pid=
    exit 2
  fi
  sleep 0.05
done
if [ ! -s "$tmp/ready" ]; then
  echo "$0: the phone simulator did not become ready" >&2
  exit 2
fi
SDSC_SIM_CONTROL=$(cat "$tmp/ready")
export SDSC_SIM_CONTROL

"$@"
rc=$?
exit $rc

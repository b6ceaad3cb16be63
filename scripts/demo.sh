#!/usr/bin/env bash
# A short session with a simulated phone: installs what is missing, builds,
# starts the phone simulator with one phone on COM5, looks at its card with
# sdsc (list, info, reset, APDUs to the card's file and echo applications),
# shows the simulator's decoded wire log of the session and stops the
# simulator.
#
#   scripts/demo.sh             the native build (libbrevoxa_sm.so, sdsc)
#   scripts/demo.sh --windows   the same session with Brevoxa_SM.dll and
#                               sdsc.exe under Wine
#   scripts/demo.sh --pcsc      the session through PC/SC: the phone as a
#                               reader of a private pcscd (as root) with the
#                               driver libbrevoxa_sm_ifd.so, used by
#                               pcsc_scan and opensc-tool
#
# Builds go to $SDSC_BUILD_DIR (default build/ in the repository), the same
# directories as scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SDSC_BUILD_DIR:-$root/build}
jobs=$(nproc)
windows=0
pcsc=0
for argument in "$@"; do
  case $argument in
    --windows) windows=1 ;;
    --pcsc) pcsc=1 ;;
    -h | --help)
      sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "demo.sh: unknown argument $argument (--windows, --pcsc or --help)" >&2
      exit 2
      ;;
  esac
done

bold= plain=
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
say() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }

if [ "$windows" = 1 ] && [ "$pcsc" = 1 ]; then
  echo "demo.sh: --pcsc runs natively (the Windows build has no pcscd); not with --windows" >&2
  exit 2
fi
if [ "$pcsc" = 1 ] && [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh: --pcsc starts a private pcscd, which needs root" >&2
  exit 2
fi
# shellcheck source=pcscd-private.sh
[ "$pcsc" = 1 ] && . "$root/scripts/pcscd-private.sh"

say "Installing what is missing"
"$root/scripts/install-deps.sh"

say "Building (native)"
cmake -S "$root" -B "$build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(sdsc sdsc-phonesim)
[ "$pcsc" = 1 ] && targets+=(brevoxa_sm_ifd)
cmake --build "$build/native" -j "$jobs" --target "${targets[@]}"
phonesim=$build/native/tools/phonesim/sdsc-phonesim

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-demo.XXXXXX")
sim_pid=
wine_run=()
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ ${#wine_run[@]} -gt 0 ]; then "${wine_run[@]}" --stop || true; fi
  if [ "$pcsc" = 1 ]; then pcscd_cleanup; fi
  rm -rf "$work"
}
trap cleanup EXIT

sim_args=(--phone COM5:E:NOKIA --control 127.0.0.1:0 --ready-file "$work/ready" --trace)
if [ "$windows" = 1 ]; then
  say "Building (Windows, mingw-w64)"
  cmake -S "$root" -B "$build/windows" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DSDSC_PHONESIM="$phonesim" >/dev/null
  cmake --build "$build/windows" -j "$jobs" --target sdsc wine_serial_shim
  export WINEPREFIX=$build/windows/wineprefix
  wine_run=("$root/scripts/wine-run.sh" --prefix "$WINEPREFIX" --shim "$build/windows/tests/wine/wine_serial_shim.so")
  say "Starting Wine (the first start prepares the prefix)"
  "${wine_run[@]}" --start
  sdsc=("${wine_run[@]}" "$build/windows/tools/sdsc/sdsc.exe")
  sim_args+=(--dosdevices "$WINEPREFIX/dosdevices")
else
  mkdir -p "$work/ports" "$work/locks"
  export SDSC_PORT_DIR=$work/ports SDSC_LOCK_DIR=$work/locks
  sdsc=("$build/native/tools/sdsc/sdsc")
  sim_args+=(--port-dir "$work/ports")
fi

say "Starting the phone simulator: one phone, NOKIA, its card as drive E: on COM5"
"$phonesim" "${sim_args[@]}" 2>"$work/wire.log" &
sim_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/ready" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/wire.log" >&2; echo "demo.sh: the simulator did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/ready" ] || { echo "demo.sh: the simulator did not become ready" >&2; exit 1; }
: >"$work/wire.log"

# Stops the simulator and ends the demo: 0, or the exit code of the first
# command (WHAT) that failed.
finish() {
  say "Stopping the simulator"
  kill -TERM "$sim_pid" && wait "$sim_pid" 2>/dev/null || true
  sim_pid=
  if [ "$status" -ne 0 ]; then
    echo "demo.sh: $1 failed (exit code $status)" >&2
    exit "$status"
  fi
  echo "done"
  exit 0
}

if [ "$pcsc" = 1 ]; then
  driver=$build/native/pcsc/libbrevoxa_sm_ifd.so
  status=0
  shown() {
    printf '\n%s$ %s%s\n' "$bold" "$*" "$plain"
    "$@" || status=$?
  }
  say "The phone's reader.conf entry, as sdsc reader-conf prints it"
  printf '%s$ sdsc reader-conf %s%s\n' "$bold" "$driver" "$plain"
  "${sdsc[@]}" reader-conf "$driver" | tee "$work/reader.conf"
  say "Starting a private pcscd with that entry (its socket in $work, SIGINT stops it)"
  wire_start=$(wc -l <"$work/wire.log")
  pcscd_start_with_conf "$work/reader.conf"
  # Until pcscd has seen the card.
  for _ in $(seq 1 50); do
    pcsc_scan -n -c 2>/dev/null | grep -q "ATR:" && break
    sleep 0.1
  done
  say "PC/SC clients: pcsc_scan and opensc-tool"
  shown pcsc_scan -n -c
  shown opensc-tool -l
  shown opensc-tool -r 0 -a
  # The file application: SELECT by its AID, READ BINARY of the first 16 bytes.
  shown opensc-tool -r 0 -s 00A4040006F00102030402 -s 00B0000010
  # The echo application: SELECT, then its echo instruction with "Hello".
  shown opensc-tool -r 0 -s 00A4040006F00102030401 -s 801000000548656C6C6F
  say "Stopping pcscd with SIGINT: the driver closes the card on the phone"
  pcscd_stop
  say "The simulator's decoded wire log of this session, in short"
  echo "(<- from the library in pcscd's driver, -> from the phone agent. The driver connects when pcscd opens"
  echo "the reader (probe, OPEN_CARD); pcscd powers the card up when it sees it, RESET_CARD, and again for a"
  echo "client after it has powered an idle card down; the driver looks at the idle phone now and then,"
  echo "GET_SCIO_TYPE; at SIGINT it closes the card, CLOSE_CARD.)"
  sleep 0.2
  tail -n +"$((wire_start + 1))" "$work/wire.log" | tr -d '\000' >"$work/session.log"
  grep -v "TRANSMIT" "$work/session.log" || true
  echo "... and $(grep -c "<- TRANSMIT body" "$work/session.log") APDUs, most of them opensc-tool's card recognition" \
    "(SELECTs answered 6A 82); the ones given on its command lines:"
  grep -E "<- TRANSMIT body .*apdu=(00A4040006F00102030402|00B0000010|00A4040006F00102030401|801000000548656C6C6F)$" \
    -A3 "$work/session.log" | grep -E "<- TRANSMIT body|-> TRANSMIT fetch" || true
  finish "a PC/SC client"
fi

status=0
run() {
  printf '\n%s$ sdsc %s%s\n' "$bold" "$*" "$plain"
  "${sdsc[@]}" "$@" || status=$?
}

say "A session with sdsc"
run list
run info COM5
run reset COM5
# The file application: SELECT by its AID, READ BINARY of the first 16 bytes.
run apdu COM5 00A4040006F00102030402 00B0000010
# The echo application: SELECT, then its echo instruction with "Hello".
run apdu COM5 00A4040006F00102030401 801000000548656C6C6F
# A script: each APDU with the status word it must answer.
printf '%s\n' "00A4040006F00102030402 9000  # file application" "00B0000004 9000" "00B0040001 6B00  # beyond the file" \
  >"$work/session.apdu"
run script COM5 "$work/session.apdu"

say "The simulator's decoded wire log of this session"
echo "(<- from the library, -> from the phone agent. Every sdsc command first lists the devices, a probe and a"
echo "QUERY_CARD on each phone, then connects, a probe and OPEN_CARD, and ends with CLOSE_CARD.)"
sleep 0.2
cat "$work/wire.log"

finish "an sdsc command"

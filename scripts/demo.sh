#!/usr/bin/env bash
# A short session with a simulated phone: installs the packages the build
# needs when they are missing, builds, starts the phone simulator with one
# phone on COM5, looks at its card with sdsc (list, info, reset, APDUs to the
# card's file and echo applications), shows the simulator's decoded wire log
# of the session and stops the simulator.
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
# directories as scripts/test.sh; the build's output to build.log there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SDSC_BUILD_DIR:-$root/build}
jobs=$(nproc)
windows=0
pcsc=0
# The package groups of scripts/install-deps.sh that this session needs.
package_groups=(native)
for argument in "$@"; do
  case $argument in
    --windows)
      windows=1
      package_groups+=(windows)
      ;;
    --pcsc)
      pcsc=1
      package_groups+=(pcsc)
      ;;
    -h | --help)
      awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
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
# shellcheck source=run-logged.sh
. "$root/scripts/run-logged.sh"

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

# Run as root in a tree of another user's (sudo scripts/demo.sh --pcsc), the
# builds and the install log are made as that user, so that the tree holds
# nothing of root's and the user's next build can write there; only the
# install and pcscd run as root.
as_owner=()
owner=$(stat -c %u "$root")
if [ "$(id -u)" -eq 0 ] && [ "$owner" -ne 0 ]; then
  as_owner=(setpriv --reuid="$owner" --regid="$(stat -c %g "$root")" --init-groups)
  getent passwd "$owner" >/dev/null || as_owner=(setpriv --reuid="$owner" --regid="$(stat -c %g "$root")" --clear-groups)
  echo "demo.sh: as root in the tree of $(id -nu "$owner" 2>/dev/null || echo "user $owner"): building as its owner"
  "${as_owner[@]}" mkdir -p "$build" || exit 1
  job=$(IFS=-; echo "${package_groups[*]}")
  [ -n "${SDSC_INSTALL_LOG:-}" ] || "${as_owner[@]}" touch "$build/install-deps-$job.log" || exit 1
fi

# build_quietly DIR WHAT CMAKE-ARGUMENTS... -- TARGETS...: configures and builds
# quietly, the output in DIR/build.log.
build_quietly() {
  local dir=$1 what=$2 started=$SECONDS configure=()
  shift 2
  while [ "$1" != -- ]; do configure+=("$1"); shift; done
  shift
  echo "$what, in $dir (log: $dir/build.log)"
  "${as_owner[@]}" mkdir -p "$dir"
  "${as_owner[@]}" truncate -s 0 "$dir/build.log"
  run_logged "$dir/build.log" "${as_owner[@]}" cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" &&
    run_logged "$dir/build.log" "${as_owner[@]}" cmake --build "$dir" -j "$jobs" --target "$@" ||
    { echo "demo.sh: the build failed" >&2; exit 1; }
  echo "built in $((SECONDS - started)) s"
}

"$root/scripts/install-deps.sh" "${package_groups[@]}"
if [ "$pcsc" = 1 ] && ! pcscd_private_way; then
  echo "demo.sh: --pcsc: $PCSCD_UNAVAILABLE" >&2
  exit 1
fi

say "Building (native)"
if [ "$pcsc" = 1 ]; then
  build_quietly "$build/native" "libbrevoxa_sm.so, sdsc, the phone simulator sdsc-phonesim and the reader driver libbrevoxa_sm_ifd.so" -- sdsc sdsc-phonesim brevoxa_sm_ifd
else
  build_quietly "$build/native" "libbrevoxa_sm.so, sdsc and the phone simulator sdsc-phonesim" -- sdsc sdsc-phonesim
fi
phonesim=$build/native/tools/phonesim/sdsc-phonesim

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-demo.XXXXXX")
# As root in another user's tree with --windows, the simulator and Wine run
# as the tree's owner too: Wine refuses a prefix of another user's, and a
# prefix made as root in the user's build directory would stay root's.
session_as=()
if [ ${#as_owner[@]} -gt 0 ] && [ "$windows" = 1 ]; then
  owner_home=$(getent passwd "$owner" | cut -d: -f6)
  session_as=("${as_owner[@]}" env HOME="${owner_home:-$work}")
  chown "$owner:$(stat -c %g "$root")" "$work"
fi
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
  build_quietly "$build/windows" "Brevoxa_SM.dll, sdsc.exe and Wine's serial shim" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DSDSC_PHONESIM="$phonesim" -- sdsc wine_serial_shim
  export WINEPREFIX=$build/windows/wineprefix
  wine_run=("${session_as[@]}" "$root/scripts/wine-run.sh" --prefix "$WINEPREFIX" --shim "$build/windows/tests/wine/wine_serial_shim.so")
  say "Starting Wine (the first start prepares the prefix)"
  "${wine_run[@]}" --start
  # Wine's console, given a terminal, draws a program's output with cursor
  # escapes around every character and breaks its lines at 80 columns; given
  # pipes, it passes the text on as the program wrote it. So sdsc.exe writes
  # to a pipe (its errors in the same one, in order), and the session reads
  # the same as the native one on a terminal and in a log.
  sdsc_exe() { "${wine_run[@]}" "$build/windows/tools/sdsc/sdsc.exe" "$@" </dev/null 2>&1 | cat; }
  sdsc=(sdsc_exe) sdsc_name=sdsc.exe
  sim_args+=(--dosdevices "$WINEPREFIX/dosdevices")
else
  # Modes whatever the umask: a lock directory its group may write to is
  # refused.
  mkdir -m 0755 "$work/ports" && mkdir -m 0700 "$work/locks"
  export SDSC_PORT_DIR=$work/ports SDSC_LOCK_DIR=$work/locks
  sdsc=("$build/native/tools/sdsc/sdsc") sdsc_name=sdsc
  sim_args+=(--port-dir "$work/ports")
fi

say "Starting the phone simulator: one phone, NOKIA, its card as drive E: on COM5"
"${session_as[@]}" "$phonesim" "${sim_args[@]}" 2>"$work/wire.log" &
sim_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/ready" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/wire.log" >&2; echo "demo.sh: the simulator did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/ready" ] || { echo "demo.sh: the simulator did not become ready" >&2; exit 1; }
: >"$work/wire.log"

# Stops the simulator and ends the demo: 0, or the exit code of the first
# command that failed, named ($failed, else WHAT).
status=0
failed=
finish() {
  say "Stopping the simulator"
  kill -TERM "$sim_pid" && wait "$sim_pid" 2>/dev/null || true
  sim_pid=
  if [ "$status" -ne 0 ]; then
    echo "demo.sh: ${failed:-$1} failed (exit code $status)" >&2
    exit "$status"
  fi
  echo "done"
  exit 0
}
# failed_with STATUS WHAT: the first failure is the one the demo ends with.
failed_with() {
  [ "$status" -ne 0 ] && return
  status=$1
  failed=$2
}

if [ "$pcsc" = 1 ]; then
  driver=$build/native/pcsc/libbrevoxa_sm_ifd.so
  shown() {
    local rc=0
    printf '\n%s$ %s%s\n' "$bold" "$*" "$plain"
    "$@" || rc=$?
    [ "$rc" -eq 0 ] || failed_with "$rc" "$*"
  }
  say "The phone's reader.conf entry, as sdsc reader-conf prints it"
  printf '%s$ sdsc reader-conf %s%s\n' "$bold" "$driver" "$plain"
  rc=0
  "${sdsc[@]}" reader-conf "$driver" >"$work/reader.conf" || rc=$?
  cat "$work/reader.conf"
  if [ "$rc" -ne 0 ]; then
    failed_with "$rc" "sdsc reader-conf"
    finish
  fi
  if [ "$PCSCD_WAY" = namespace ]; then
    say "Starting a private pcscd with that entry (in a mount namespace of its own, with a private /run/pcscd; SIGINT stops it)"
  else
    say "Starting a private pcscd with that entry (no mount namespace here; the machine runs no pcscd, so it uses /run/pcscd; SIGINT stops it)"
  fi
  wire_start=$(wc -l <"$work/wire.log")
  if ! pcscd_start_with_conf "$work/reader.conf"; then
    failed_with 1 "starting pcscd (its log above)"
    finish
  fi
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

# run DESCRIPTION ARGUMENTS...: what the command does (one line a comment),
# then the command and its output.
run() {
  local line rc=0
  printf '\n'
  while IFS= read -r line; do printf '# %s\n' "$line"; done <<<"$1"
  shift
  printf '%s$ %s %s%s\n' "$bold" "$sdsc_name" "$*" "$plain"
  "${sdsc[@]}" "$@" || rc=$?
  [ "$rc" -eq 0 ] || failed_with "$rc" "sdsc $*"
}

say "A session with sdsc"
echo "Every command but list first lists the devices, to find the one its argument names, then connects to"
echo "that card (a probe, OPEN_CARD), runs its card commands and disconnects (CLOSE_CARD)."
run "Lists the devices: probes each port from COM1 to COM255 that is there for a phone agent (it
echoes two probe words, the second with the phone's name), asks each phone about its card
(QUERY_CARD); no connection. The phone names come from the probes." list
run "Identity values, a card command each: the controller's firmware version, the flash ID, the phone
agent's SDK version, the card's I/O type; the phone name from the device list." info COM5
run "Resets the card (RESET_CARD) and decodes its answer to reset." reset COM5
run "The card's file application: SELECT by its AID, READ BINARY of its first 16 bytes. Each APDU goes
to the card in three frames (TRANSMIT announce, body, fetch)." apdu COM5 00A4040006F00102030402 00B0000010
run "The card's echo application: SELECT, then its echo instruction with \"Hello\"." \
  apdu COM5 00A4040006F00102030401 801000000548656C6C6F
printf '%s\n' "00A4040006F00102030402 9000  # file application" "00B0000004 9000" "00B0040001 6B00  # beyond the file" \
  >"$work/session.apdu"
run "A script: each APDU with the status word it must answer, on one connection; it stops at the
first other status word. The file:
$(sed 's/^/  /' "$work/session.apdu")" script COM5 "$work/session.apdu"

say "The simulator's decoded wire log of this session"
echo "(seconds since the simulator started; <- from the library, -> from the phone agent. list: a probe"
echo "(probe-link, probe-name) and, once the scan of every port has ended, QUERY_CARD. Every other"
echo "command: the same, then the probe of connect, OPEN_CARD, its card commands and CLOSE_CARD."
echo "GET_SDK_VERSION, RESET_CARD and TRANSMIT fetch their data with a second request.)"
sleep 0.2
cat "$work/wire.log"

finish "an sdsc command"

#!/usr/bin/env bash
# sdsc end to end against the phone simulator: every subcommand's output for
# known simulated phones, the exit codes, failures with their result codes,
# and bad input that must be refused before anything reaches a card (checked
# in the simulator's wire log).
#
#   with-phonesim.sh MODE PHONESIM bash sdsc_cli_test.sh [EMULATOR...] SDSC
#
# SDSC (with the emulator in front, for sdsc.exe under Wine) is the tool to
# run; SDSC_SIM_CONTROL names the simulator's control channel.
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 [EMULATOR...] SDSC" >&2
  exit 2
fi
sdsc=("$@")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/phonesim-control.sh
. "$here/../../scripts/phonesim-control.sh"
sim_connect "${SDSC_SIM_CONTROL:?SDSC_SIM_CONTROL is not set: run under with-phonesim.sh}"

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-cli-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
current=""
out=""
err=""
rc=0

fail() {
  echo "FAIL [$current]: $*" >&2
  failures=$((failures + 1))
}

# run NAME EXIT ARGS...: runs sdsc, keeps stdout, stderr and the exit code,
# and checks the exit code. Standard input comes from $stdin_file if set.
run() {
  current=$1
  local want=$2
  shift 2
  echo "--- $current: sdsc $*"
  "${sdsc[@]}" "$@" <"${stdin_file:-/dev/null}" >"$work/out" 2>"$work/err"
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  if [ "$rc" != "$want" ]; then
    fail "exit code $rc, expected $want"
    echo "stdout:"; echo "$out"; echo "stderr:"; echo "$err"
  fi
}

# The whole of stdout, line for line.
expect_out_exactly() {
  if [ "$out" != "$1" ]; then
    fail "stdout differs"
    diff <(echo "$1") <(echo "$out") >&2
  fi
}
expect_out_line() { grep -qxF -- "$1" <<<"$out" || fail "no stdout line \"$1\" in:"$'\n'"$out"; }
expect_err() { grep -qF -- "$1" <<<"$err" || fail "stderr lacks \"$1\":"$'\n'"$err"; }
expect_no_out() { [ -z "$out" ] || fail "unexpected stdout:"$'\n'"$out"; }

log() { sim_do "log $1"; }
# Frames the library sent to a port, payload hex, in order.
sent_frames() { log "$1" | awk '$2 == "rx" && $3 == "frame" { print $4 }'; }
expect_nothing_sent() {
  local port
  for port in COM5 COM17; do
    [ -z "$(log $port)" ] || fail "the library talked to $port:"$'\n'"$(log $port)"
  done
}
# Only enumeration traffic: probes and card queries, no card command.
expect_no_card_command() {
  local port others
  for port in COM5 COM17; do
    others=$(sent_frames $port | grep -v '^03000100$' || true)
    [ -z "$others" ] || fail "card commands reached $port:"$'\n'"$others"
  done
}
clear_logs() { sim_do "clear-log COM5" && sim_do "clear-log COM17"; }

{
  sim_do reset
  sim_do "phone COM5 name=NOKIA drive=E: firmware=0A0B0C0D flash=F0E0D0C0B0A090807060504030201000 sdk=02000100 scio=3"
  sim_do "phone COM17 name=SONY drive=F:"
} >/dev/null || exit 1

# --- the tool's own text ---------------------------------------------------
# Help is short: at most 30 lines of at most 100 characters.
expect_short() {
  [ "$(wc -l <<<"$out")" -le 30 ] || fail "more than 30 lines"
  local long
  long=$(awk 'length > 100' <<<"$out")
  [ -z "$long" ] || fail "lines over 100 characters:"$'\n'"$long"
}
clear_logs
run "help" 0 --help
expect_out_line "exit codes: 0 success, 1 the library or the device failed, 2 bad command line or input"
expect_short
overview=$out
# Each command: its line in the overview, and its own help from both forms,
# naming its operands.
while read -r name synopsis; do
  grep -q "^  $name " <<<"$overview" || fail "the overview does not list $name"
  run "$name --help" 0 "$name" --help
  expect_short
  [ "$(head -n 1 <<<"$out")" = "usage: sdsc $synopsis" ] || fail "usage line: $(head -n 1 <<<"$out")"
  [ -z "$err" ] || fail "stderr: $err"
  own=$out
  run "help $name" 0 help "$name"
  [ "$out" = "$own" ] || fail "'sdsc help $name' differs from 'sdsc $name --help'"
done <<'COMMANDS'
list list
info info DEVICE
apdu [--param N] apdu DEVICE HEX...
reset reset DEVICE
reset-controller reset-controller DEVICE VALUE
script [--param N] script DEVICE FILE
shell [--param N] shell DEVICE
doctor doctor [--json] [PORT...]
COMMANDS
run "help before the operands" 0 --help apdu COM5 00A4040000
expect_out_line "usage: sdsc [--param N] apdu DEVICE HEX..."
run "help after the operands" 0 info COM5 --help
expect_out_line "usage: sdsc info DEVICE"
run "help for an unknown command" 2 help frobnicate
expect_err "unknown command \"frobnicate\""

# The library's line: its version and the file it was loaded from, the
# library of this build (natively its version comes from that file's name).
run "version" 0 --version
expect_out_line "sdsc $SDSC_EXPECTED_VERSION"
[ "$(wc -l <<<"$out")" = 2 ] || fail "not two lines"
grep -qx "library $SDSC_EXPECTED_VERSION: .*[/\\]$SDSC_EXPECTED_LIBRARY" <<<"$out" ||
  fail "no line \"library $SDSC_EXPECTED_VERSION: .../$SDSC_EXPECTED_LIBRARY\""
# Help and version reach no device.
expect_nothing_sent

run "no command" 2
expect_err "sdsc: no command given"
run "unknown command" 2 frobnicate
expect_err "unknown command \"frobnicate\""
run "missing operand" 2 info
expect_err "sdsc: info: takes one DEVICE"
expect_err "usage: sdsc info DEVICE"
run "an operand too many" 2 reset COM5 COM17
expect_err "usage: sdsc reset DEVICE"

# --- list, info ------------------------------------------------------------
run "list" 0 list
# COM17 is scanned in the first group of ports, COM5 in the fifth.
expect_out_exactly "Symbian:F:-COM17  SONY
Symbian:E:-COM5   NOKIA
2 devices, card count 2"

run "info by port name" 0 info COM5
expect_out_exactly 'Device:           Symbian:E:-COM5
Phone:            NOKIA
Firmware version: 0A 0B 0C 0D
Flash ID:         F0 E0 D0 C0 B0 A0 90 80 70 60 50 40 30 20 10 00
SDK version:      02 00 01 00
I/O type:         3 (0x00000003)'

run "info by device name, other letter case" 0 info symbian:f:-com17
expect_out_line "Device:           Symbian:F:-COM17"
expect_out_line "Phone:            SONY"
expect_out_line "Firmware version: 01 02 03 04"

# --- reset, reset-controller ---------------------------------------------
run "reset" 0 reset Symbian:E:-COM5
expect_out_line "ATR: 3B 9C 13 81 31 FE 45 80 5A 42 52 45 56 4F 58 41 20 53 4D 35"
expect_out_line "  TS   3B  direct convention"
expect_out_line "  T0   9C  12 historical bytes"
expect_out_line "  TA1  13  Fi=372 (fmax 5 MHz), Di=4, 93 clock cycles per etu"
expect_out_line "  TA3  FE  IFSC=254 bytes (T=1)"
expect_out_line "  TCK  35  check byte, correct"
expect_out_line "  protocols: T=1"
expect_out_line "    tag 5 (card issuer's data), 10 bytes: 42 52 45 56 4F 58 41 20 53 4D  \"BREVOXA SM\""

clear_logs
run "reset-controller" 0 reset-controller COM5 0x10
expect_out_exactly "controller reset (value 16, 0x00000010)"
# RESET_CONTROLLER, card index 0, the value.
sent_frames COM5 | grep -qx '0B0001000000000010000000' || fail "no reset-controller request with the value 16:"$'\n'"$(log COM5)"
clear_logs
run "reset-controller bad value" 2 reset-controller COM5 ten
expect_err "\"ten\" is not a reset value"
expect_nothing_sent

# --- apdu ------------------------------------------------------------------
run "apdu: file application" 0 apdu COM5 00A4040006F00102030402 00:B0:00:00:10
expect_out_exactly "> 00 A4 04 00 06 F0 01 02 03 04 02
< SW 9000: normal processing
> 00 B0 00 00 10
< 0000  42 52 45 56 4F 58 41 20 53 4D 20 44 45 4D 4F 20  BREVOXA SM DEMO 
< SW 9000: normal processing"

run "apdu: echo application, an unknown instruction" 0 apdu COM5 00A4040006F00102030401 8010000003AABBCC 00FF0000
expect_out_line "< 0000  AA BB CC                                         ..."
expect_out_line "< SW 6D00: instruction code not supported or invalid"

run "apdu: unknown application" 0 apdu COM5 00A4040006F00102030409
expect_out_line "< SW 6A82: file or application not found"

# The longest command APDU: extended Lc 0FF5 and 4085 data bytes, echoed.
long_data=$(printf '55%.0s' $(seq 4085))
run "apdu: 4092 bytes" 0 apdu COM5 00A4040006F00102030401 "80100000000FF5$long_data"
[ "$(grep -c '^< [0-9A-F]\{4\}  55 55' <<<"$out")" = 256 ] || fail "the 4085 echoed bytes are not 256 dump lines"
expect_out_line "< 0FF0  55 55 55 55 55                                   UUUUU"

run "apdu: transmit parameter" 0 --param 7 apdu COM5 00A4040006F00102030401
sent_frames COM5 | grep -qx '0C00010000000000070000000B000000' || fail "no announcement with parameter 7"

# --- failures: the result code's name and meaning -------------------------
sim_do "fault COM5 transmit status=0x80000001 phase=1 times=1"
run "apdu: agent status" 1 apdu COM5 00A4040006F00102030401 00B0000010
expect_err "transmit failed: phone agent status word 0x80000001"
expect_out_exactly "> 00 A4 04 00 06 F0 01 02 03 04 01"

sim_do "fault COM5 firmware length=19 times=1"
run "info: a malformed answer" 1 info COM5
expect_err "cannot read the firmware version: SDSC_ERR_COMMUNICATION (0x0F000010)"
expect_out_line "Flash ID:         F0 E0 D0 C0 B0 A0 90 80 70 60 50 40 30 20 10 00"
sim_do "clear COM5"
sim_do "fault COM5 open status=0x00FD0199 times=1"
run "connect: agent status" 1 reset COM5
expect_err "cannot connect to Symbian:E:-COM5: phone agent status word 0x00FD0199"
expect_no_out
sim_do "clear COM5"

# --- bad input: refused, nothing sent --------------------------------------
clear_logs
run "odd hex digits" 2 apdu COM5 00A4040006F001020304010
expect_err "odd number of hex digits"
expect_err "nothing was sent"
expect_no_out
expect_nothing_sent
run "not hex" 2 apdu COM5 00A4040006F00102030401 00G0000000
expect_err "APDU 2: 'G' at position 3 is not a hex digit; nothing was sent"
expect_nothing_sent
run "APDU over 4092 bytes" 2 apdu COM5 "80100000000FF6${long_data}55"
expect_err "APDU of 4093 bytes, longer than 4092"
expect_nothing_sent
run "empty APDU" 2 apdu COM5 ""
expect_err "empty APDU"
expect_nothing_sent
run "not a device name" 2 apdu NOKIA 00A4040000
expect_err "\"NOKIA\" is not a device name"
expect_nothing_sent
run "port beyond COM255" 2 info COM256
expect_nothing_sent

run "unknown drive" 2 apdu Symbian:G:-COM5 00A4040006F00102030401
expect_err "no device Symbian:G:-COM5 (the devices: Symbian:F:-COM17, Symbian:E:-COM5)"
expect_no_card_command
run "no phone on the port" 2 info COM9
expect_err "no device COM9"
expect_no_card_command

# --- script ----------------------------------------------------------------
cat >"$work/good.apdu" <<'EOF'
# select the file application and read its first bytes
00A4040006F00102030402  9000
00B0000004              9000   # BREV
00B0040004              6Bxx   # beyond the file
00B0000001
EOF
run "script: every word as expected" 0 script COM5 "$work/good.apdu"
expect_out_line "< 0000  42 52 45 56                                      BREV"
expect_out_line "< SW 6B00: wrong parameters P1-P2"
expect_out_line "4 APDUs sent, every status word as expected"

stdin_file=$work/good.apdu run "script from standard input" 0 script COM5 -
expect_out_line "4 APDUs sent, every status word as expected"

cat >"$work/mismatch.apdu" <<'EOF'
00A4040006F00102030401 9000

00A4040006F00102030409 9000
8010000002CAFE         9000
EOF
clear_logs
run "script: stops at the first mismatch" 3 script COM5 "$work/mismatch.apdu"
expect_err "mismatch.apdu:3: status word 6A82 (file or application not found), expected 9000"
[ "$(sent_frames COM5 | grep -c '^0C000100.\{24\}$')" = 2 ] ||
  fail "not exactly two APDUs announced:"$'\n'"$(log COM5)"
sent_frames COM5 | grep -q 'CAFE' && fail "the APDU after the mismatch was sent"

cat >"$work/bad.apdu" <<'EOF'
00A4040006F00102030401 9000
00B000001 9000
EOF
clear_logs
run "script: malformed line" 2 script COM5 "$work/bad.apdu"
expect_err "bad.apdu:2: bad APDU: odd number of hex digits in \"00B000001\"; nothing was sent"
expect_nothing_sent
printf '00A4040006F00102030401 90000\n' >"$work/badsw.apdu"
run "script: malformed status word" 2 script COM5 "$work/badsw.apdu"
expect_err "bad status word \"90000\""
run "script: no such file" 2 script COM5 "$work/none.apdu"
expect_err "cannot read"

# --- shell -----------------------------------------------------------------
printf '%s\n' "00A4040006F00102030401" "80 10 00 00 02 CA FE  # echo" "help" "" "info" "quit" "00B0000010" \
  >"$work/shell.in"
stdin_file=$work/shell.in run "shell" 0 shell COM5
expect_out_line "< 0000  CA FE                                            .."
expect_out_line "  quit                     leave (also exit, or end of input)"
expect_out_line "Firmware version: 0A 0B 0C 0D"
grep -q "00 B0" <<<"$out" && fail "a line after quit ran"
printf '%s\n' "zz" "00A4040006F00102030401" >"$work/shell-bad.in"
stdin_file=$work/shell-bad.in run "shell: a bad line and a good one" 2 shell COM5
expect_err "'z' at position 1 is not a hex digit; nothing was sent"
expect_out_line "< SW 9000: normal processing"

# --- a phone's control bytes never reach the terminal raw ------------------
# COM7: the name ESC [2J (clear the screen); COM8: ESC c (reset the
# terminal), CR LF and A (a forged line).
{
  sim_do "phone COM7 name-hex=1B5B324A drive=G:"
  sim_do "phone COM8 name-hex=1B630D0A41 drive=E:"
} >/dev/null || exit 1
# No ESC and no CR in the output, and one line per device.
expect_no_raw_control() {
  LC_ALL=C grep -q $'[\x1b\r]' "$work/out" "$work/err" && fail "raw ESC or CR in the output:"$'\n'"$(od -c "$work/out")"
  return 0
}
run "list: control bytes escaped" 0 list
expect_out_line 'Symbian:G:-COM7   \x1b[2J'
expect_out_line 'Symbian:E:-COM8   \x1bc\x0d\x0aA'
expect_out_line "4 devices, card count 4"
[ "$(wc -l <<<"$out")" = 5 ] || fail "not one line per device and the count"
expect_no_raw_control
run "info: control bytes escaped" 0 info COM7
expect_out_line 'Phone:            \x1b[2J'
expect_no_raw_control
run "info: line ends escaped" 0 info COM8
expect_out_line 'Phone:            \x1bc\x0d\x0aA'
[ "$(wc -l <<<"$out")" = 6 ] || fail "not six lines"
expect_no_raw_control
{ sim_do "remove COM7" && sim_do "remove COM8"; } >/dev/null

# --- a port held by another program, no phones ----------------------------
sim_do "hold COM5" >/dev/null
run "held port" 2 info COM5
expect_err "no device COM5 (the devices: Symbian:F:-COM17); a phone whose port another program holds open is not listed"
sim_do "release COM5" >/dev/null
{ sim_do "remove COM5" && sim_do "remove COM17"; } >/dev/null
run "list without phones" 0 list
# Where the library looked: the port directory, or Windows' COM ports.
if [ ${#sdsc[@]} -gt 1 ]; then
  expect_out_exactly "no devices found (no phone answered on the COM ports); sdsc doctor tells why"
else
  expect_out_exactly "no devices found (no phone answered on the ports in $SDSC_PORT_DIR, SDSC_PORT_DIR); sdsc doctor tells why"
  # No port directory at all: that is what is missing, not a phone's answer.
  SDSC_PORT_DIR=$SDSC_PORT_DIR/none run "list without a port directory" 0 list
  expect_out_exactly "no devices found: the port directory $SDSC_PORT_DIR/none (SDSC_PORT_DIR) does not exist, so no port was probed (no udev rule links a phone there); sdsc doctor tells what is missing"
fi
run "info without phones" 2 info COM5
expect_err "no device COM5 (no devices found)"

sim_close
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all sdsc checks passed"

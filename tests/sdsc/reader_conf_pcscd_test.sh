#!/usr/bin/env bash
# sdsc reader-conf's file read by a real, private pcscd: phones whose drive
# bytes the file cannot carry get a comment, not an entry, so pcscd starts
# and serves the other phone's reader. Runs under with-phonesim.sh.
#
#   with-phonesim.sh native PHONESIM bash reader_conf_pcscd_test.sh DRIVER SDSC
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 DRIVER SDSC" >&2
  exit 2
fi
driver=$(readlink -f "$1")
sdsc=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/pcscd-private.sh
. "$here/../../scripts/pcscd-private.sh"
# shellcheck source=../../scripts/phonesim-control.sh
. "$here/../../scripts/phonesim-control.sh"
pcscd_require

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-reader-conf-test.XXXXXX")
trap 'pcscd_cleanup; rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# COM5 a plain phone; COM6 to COM12 drives that pcscd reads as a space, a
# quote, an apostrophe, a ';', a '$(' (syntax errors or a word split), a
# comment ('#'), and one in which the driver finds options ('@').
hostile="COM6:2045 COM7:2245 COM8:4527 COM9:453B COM10:2428 COM11:4523 COM12:4540"
sim_connect "${SDSC_SIM_CONTROL:?SDSC_SIM_CONTROL is not set: run under with-phonesim.sh}"
{
  sim_do reset
  sim_do "phone COM5 name=NOKIA drive=E:"
  for phone in $hostile; do sim_do "phone ${phone%:*} name=EVIL drive-hex=${phone#*:}"; done
} >/dev/null || exit 1

"$sdsc" reader-conf "$driver" >"$work/reader.conf" 2>"$work/err" || fail "sdsc reader-conf failed: $(cat "$work/err")"
cat "$work/reader.conf"
# Every phone listed; one entry, a comment for each of the others.
[ "$(grep -c '^DEVICENAME' "$work/reader.conf")" = 1 ] || fail "not exactly one DEVICENAME"
grep -qx 'DEVICENAME   Symbian:E:-COM5' "$work/reader.conf" || fail "no entry for COM5"
for phone in $hostile; do
  grep -q "^# no entry for Symbian:..-${phone%:*} (phone EVIL): " "$work/reader.conf" ||
    fail "no comment for ${phone%:*}"
done

# pcscd reads the file without a complaint, stays up and serves COM5.
pcscd_start_with_conf "$work/reader.conf" || exit 1
for _ in $(seq 1 40); do
  opensc-tool -l >"$work/list" 2>&1
  grep -q "Yes .*Brevoxa SM NOKIA COM5" "$work/list" && break
  sleep 0.1
done
cat "$work/list"
grep -q "Yes .*Brevoxa SM NOKIA COM5" "$work/list" || fail "opensc-tool -l: no card in COM5's reader"
[ "$(grep -c 'Brevoxa SM' "$work/list")" = 1 ] || fail "not exactly one reader"
kill -0 "$PCSCD_PID" 2>/dev/null || fail "pcscd ended"
if grep -qi "tok_error\|invalid value\|error with device" "$PCSCD_LOG"; then
  fail "pcscd complained about the file:"$'\n'"$(grep -i "tok_error\|invalid value\|error with device" "$PCSCD_LOG")"
fi

sim_close
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  echo "pcscd's log (last lines):" >&2
  tail -30 "$PCSCD_LOG" >&2
  exit 1
fi
echo "all reader-conf checks passed"

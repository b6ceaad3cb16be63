#!/usr/bin/env bash
# scripts/wine-run.sh itself:   wine_run_test.sh HELPER EMULATOR...
# HELPER is child_process_helper.exe ("exit N" ends with N). The exit code of
# the Windows program comes back, parallel callers share the prefix and its
# server, and a comN link to anything but a pty is gone before a program
# runs, as is the mount manager that would make such links. The prefix has
# the architecture that EMULATOR's --arch names (win32 when it names none).
set -uo pipefail
helper=$1
shift
: "${WINEPREFIX:?WINEPREFIX is not set}"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for code in 3 42; do
  "$@" "$helper" exit "$code" >/dev/null
  status=$?
  [ "$status" = "$code" ] || fail "exit code $code came back as $status"
done

pids=()
for code in 5 6 7; do
  "$@" "$helper" exit "$code" >/dev/null &
  pids+=($!)
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}"
  status=$?
  [ "$status" = $((i + 5)) ] || fail "parallel caller $i: exit code $status, not $((i + 5))"
done

ln -sfn /dev/ttyS0 "$WINEPREFIX/dosdevices/com9"
"$@" "$helper" exit 0 >/dev/null || fail "the helper did not run"
[ -L "$WINEPREFIX/dosdevices/com9" ] && fail "com9 -> /dev/ttyS0 was left in the prefix"
rm -f "$WINEPREFIX/dosdevices/com9"

# Older Wine writes the key under CurrentControlSet; Wine 10 under
# ControlSet001, which CurrentControlSet links to.
grep -A12 -E '^\[System\\\\(CurrentControlSet|ControlSet001)\\\\Services\\\\MountMgr\]' "$WINEPREFIX/system.reg" |
  grep -q '"Start"=dword:00000004' || fail "the mount manager is not disabled"

# With wine64 installed beside wine32, a prefix made without WINEARCH would
# be a 64-bit one, which the 32-bit wineserver refuses.
arch=win32
arguments=("$@")
for i in "${!arguments[@]}"; do
  [ "${arguments[$i]}" = --arch ] && arch=${arguments[$((i + 1))]}
done
grep -qx "#arch=$arch" "$WINEPREFIX/system.reg" || fail "the prefix is not a $arch prefix"

[ "$failures" = 0 ] && echo "wine-run.sh checks passed"
[ "$failures" = 0 ]

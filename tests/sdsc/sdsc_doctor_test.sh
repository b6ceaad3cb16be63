#!/usr/bin/env bash
# sdsc doctor against real failures, and the library's wire trace against
# the simulator's wire log of the same session. Runs under with-phonesim.sh.
#
#   with-phonesim.sh MODE PHONESIM bash sdsc_doctor_test.sh [EMULATOR...] SDSC [DRIVER]
#
# Natively (SDSC is sdsc) every failure of the port chain is made real: a
# dangling link, a tty of mode 0600 looked at as nobody, a port another
# program holds, a TIOCEXCL left behind, a lock directory of another user, a
# silent port, a port that answers with modem text, and (as root, with
# DRIVER, where a private pcscd runs) a pcscd that holds the phone as its
# reader. Under Wine (SDSC is sdsc.exe) the COM ports' open errors and the
# probe. Both: the trace matches the simulator's log, with and without the
# APDU bytes.
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 [EMULATOR...] SDSC [DRIVER]" >&2
  exit 2
fi
driver=
args=("$@")
last=${args[$((${#args[@]} - 1))]}
case $last in
  *.so) driver=$(readlink -f "$last"); unset 'args[${#args[@]}-1]' ;;
esac
sdsc=("${args[@]}")
wine=0
case ${sdsc[$((${#sdsc[@]} - 1))]} in *.exe) wine=1 ;; esac
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/phonesim-control.sh
. "$here/../../scripts/phonesim-control.sh"
sim_connect "${SDSC_SIM_CONTROL:?SDSC_SIM_CONTROL is not set: run under with-phonesim.sh}"

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-doctor-test.XXXXXX")
chmod 0755 "$work"
holder_pid=
remote_pids=()
cleanup() {
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null
  for pid in "${remote_pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  if declare -F pcscd_cleanup >/dev/null; then pcscd_cleanup; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
current=""
out=""
rc=0
fail() {
  echo "FAIL [$current]: $*" >&2
  failures=$((failures + 1))
}

# doctor NAME EXIT [ENV=VALUE...] -- ARGS...: runs sdsc doctor, keeps its output.
doctor() {
  current=$1
  local want=$2
  shift 2
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  echo "--- $current: sdsc doctor $*"
  env "${envs[@]}" "${sdsc[@]}" doctor "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  out=$(cat "$work/out")
  echo "$out"
  [ -s "$work/err" ] && cat "$work/err"
  [ "$rc" = "$want" ] || fail "exit code $rc, expected $want"
  # Fits a terminal (JSON is for programs), and no byte outside printable ASCII.
  # A line may be longer only where one piece of a path (between its '/')
  # is longer than a line and stands alone.
  local long
  [ "${1:-}" = --json ] || long=$(awk 'length > 100 && substr($0, 28) !~ /^[^ \/]*\/?$/' <<<"$out")
  [ -z "${long:-}" ] || fail "lines over 100 characters:"$'\n'"$long"
  LC_ALL=C grep -q '[^[:print:]]' <<<"$out" && fail "a control byte in the output"
}
# The output with each wrapped text on one line again.
# (a line that ends in '/' goes on without a space: a long path broken there).
unwrapped() { awk '/^                           [^ ]/ { sub(/^ +/, ""); line = line (line ~ /\/$/ ? "" : " ") $0; next } { if (NR > 1) print line; line = $0 } END { print line }' <<<"$out"; }
# expect_line REGEX: a line of the output matches (extended regex).
expect_line() { unwrapped | grep -qE -- "$1" || fail "no line matching /$1/"; }
expect_no_line() { unwrapped | grep -qE -- "$1" && fail "a line matching /$1/"; }

pty_of() { sim_do "state $1" | sed -n 's/.* pts=\([^ ]*\).*/\1/p'; }
# hold_tty FD TTY COMMAND...: COMMAND in the background (holder_pid), once
# its descriptor FD is open on TTY; stop_holder ends it.
hold_tty() {
  local fd=$1 tty=$2
  shift 2
  "$@" &
  holder_pid=$!
  for _ in $(seq 1 100); do [ "$(readlink "/proc/$holder_pid/fd/$fd")" = "$tty" ] && break; sleep 0.05; done
}
stop_holder() { kill "$holder_pid"; wait "$holder_pid" 2>/dev/null; holder_pid=; }

sim_do reset >/dev/null || exit 1
sim_do "phone COM5 name=NOKIA drive=E:" >/dev/null || exit 1

# --- the trace against the simulator's log ---------------------------------
# The same session, traced by the library, logged by the simulator: the
# lines after their times are the same, APDU bytes left out unless asked for.
trace_session() {
  local trace=$1
  shift
  sim_do "clear-log COM5" >/dev/null
  "$@" "${sdsc[@]}" --trace "$trace_arg" apdu COM5 00A4040006F00102030401 0010000004CAFE0102 >/dev/null ||
    fail "apdu failed"
  "$@" "${sdsc[@]}" --trace "$trace_arg" reset COM5 >/dev/null || fail "reset failed"
  "$@" "${sdsc[@]}" --trace "$trace_arg" info COM5 >/dev/null || fail "info failed"
}
# Only COM5's lines: the listing probes the other ports too.
trace_lines() { awk '$2 == "COM5"' "$1" | cut -d' ' -f2-; }
sim_lines() { sim_do "decode COM5" | cut -d' ' -f2-; }
hide_data() { sed -E 's/ (apdu|data)=[^ ]*//'; }
for data in 0 1; do
  current="trace data=$data"
  echo "--- $current"
  trace=$work/trace-$data
  trace_arg=$trace
  [ "$wine" = 1 ] && trace_arg="Z:${trace//\//\\}"
  trace_session "$trace" env SDSC_TRACE_DATA=$data
  [ -s "$trace" ] || { fail "no trace written"; continue; }
  if [ "$wine" = 0 ]; then
    [ "$(stat -c %a "$trace")" = 600 ] || fail "the trace's mode is $(stat -c %a "$trace"), not 600"
  fi
  if [ "$data" = 1 ]; then expected=$(sim_lines); else expected=$(sim_lines | hide_data); fi
  got=$(trace_lines "$trace")
  if [ "$got" != "$expected" ]; then
    fail "the trace differs from the simulator's log"
    diff <(echo "$expected") <(echo "$got") >&2
  fi
  [ "$(wc -l <<<"$got")" -ge 30 ] || fail "only $(wc -l <<<"$got") lines traced"
  if [ "$data" = 0 ] && grep -qi 'CAFE0102\|apdu=\|A4040006' "$trace"; then
    fail "APDU bytes in a trace without SDSC_TRACE_DATA=1"
  fi
  if [ "$data" = 1 ]; then
    grep -q 'apdu=0010000004CAFE0102' "$trace" || fail "no APDU bytes with SDSC_TRACE_DATA=1"
  fi
  # Every line: an ISO time, the port, an arrow.
  bad=$(grep -vE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{15}Z (COM[0-9]+|-) (<-|->|--) ' "$trace" || true)
  [ -z "$bad" ] || fail "malformed trace lines:"$'\n'"$bad"
done

# --- a healthy phone -----------------------------------------------------------
doctor "healthy" 0 -- COM5
expect_line '^ok   COM5   probe +phone agent answers, phone NOKIA, 1 device: Symbian:E:-COM5 \(1 card\)$'
expect_no_line '^FAIL'
doctor "healthy, json" 0 -- --json COM5
python3 -c 'import json, sys; d = json.load(sys.stdin); assert d["ok"] is True, d; assert any(c["check"] == "probe" and c["ok"] for c in d["checks"]), d' <<<"$out" ||
  fail "the JSON is not the report"

# A phone's name with control bytes is shown escaped (doctor() checks that no
# raw control byte reaches the output).
sim_do "phone COM14 name-hex=1B5B324A0D" >/dev/null
doctor "escaped phone name" 0 -- COM14
expect_line '^ok   COM14  probe +phone agent answers, phone \\x1b\[2J\\x0d, 1 device'
sim_do "remove COM14" >/dev/null

# --- a silent port ---------------------------------------------------------------
sim_do "silent COM6" >/dev/null
doctor "silent" 1 -- COM6
expect_line '^FAIL COM6   probe +nothing answers the probe'
expect_line 'fix: start the phone agent on the phone'
doctor "silent, json" 1 -- --json COM6
python3 -c 'import json, sys; d = json.load(sys.stdin); assert d["ok"] is False; p = [c for c in d["checks"] if c["check"] == "probe"][0]; assert not p["ok"] and "fix" in p, p' <<<"$out" ||
  fail "the JSON does not say the probe failed"

# --- a port that answers with modem text ------------------------------------------
sim_do "raw COM7" >/dev/null
"${sdsc[@]}" doctor COM7 >"$work/modem" 2>&1 </dev/null &
doctor_pid=$!
probe=$(sim_do "read COM7 19 20000")
[ "$probe" = "$(printf 'SDSC-PROBE-LINK-V01' | od -An -tx1 | tr -d ' \n' | tr a-f A-F)" ] || echo "probe read: $probe"
sim_do "write COM7 0D0A4552524F520D0A" >/dev/null  # "\r\nERROR\r\n", a modem's answer to a line it cannot parse
wait "$doctor_pid"
rc=$?
current="modem"
out=$(cat "$work/modem")
echo "--- $current"; echo "$out"
[ "$rc" = 1 ] || fail "exit code $rc, expected 1"
expect_line "^FAIL COM7   probe +answers with a modem's talk, not the phone agent's: 0D0A4552524F520D0A"
expect_line '\("\\x0d\\x0aERROR\\x0d\\x0a"\)'
LC_ALL=C grep -q $'\r' <<<"$out" && fail "a CR reached the output"

# A modem with its echo on: each probe word comes back, then its talk.
sim_do "raw COM15" >/dev/null
"${sdsc[@]}" doctor COM15 >"$work/echo-modem" 2>&1 </dev/null &
doctor_pid=$!
word=$(sim_do "read COM15 19 20000")
sim_do "write COM15 ${word}0D0A4F4B0D0A" >/dev/null
word=$(sim_do "read COM15 19 20000")
sim_do "write COM15 ${word}0D0A4552524F520D0A" >/dev/null
# The listing then asks the "phone" about its card; the modem goes away
# instead of leaving it to wait for an answer.
sim_do "read COM15 30 20000" >/dev/null
sim_do "remove COM15" >/dev/null
wait "$doctor_pid"
rc=$?
current="echoing modem"
out=$(cat "$work/echo-modem")
echo "--- $current"; echo "$out"
[ "$rc" = 1 ] || fail "exit code $rc, expected 1"
expect_line "^FAIL COM15  probe +answers with a modem's talk, not the phone agent's: an echo of the probe words, then \"\.\.ERR\""

# --- a missing port ---------------------------------------------------------------
if [ "$wine" = 1 ]; then
  doctor "not found" 1 -- COM30
  expect_line '^FAIL COM30  open +COM30 is not there \(error 2, not found\)'
  sim_do "phone COM9" >/dev/null
  sim_do "hold COM9" >/dev/null
  doctor "held" 1 -- COM9
  expect_line '^FAIL COM9   open +COM9 is held by another program \(error 5, access denied\)'
  expect_line 'fix: close the program that has the port open'
  doctor "all ports" 1 --
  expect_line '^ok   ports  system +COM ports: .*COM5'
  expect_line '^ok   COM5   probe +phone agent answers'
  sim_close
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all doctor checks passed"
  exit 0
fi

ports=$SDSC_PORT_DIR
doctor "missing entry" 1 -- COM30
expect_line "^FAIL COM30  link +$ports/COM30 does not exist"
expect_line "fix: link the phone's tty there with a udev rule .*; a phone on another machine: its client makes the link while it is connected \(systemctl status sdsc-remote@COM30\)"
expect_no_line "COM30  remote"

# --- a dangling link ----------------------------------------------------------------
ln -s /dev/pts/9999 "$ports/COM20"
doctor "dangling" 1 -- COM20
expect_line "^FAIL COM20  link +$ports/COM20 -> /dev/pts/9999: dangling"
expect_line "sudo rm $ports/COM20"
rm -f "$ports/COM20"

# --- no port directory (no udev rule) ----------------------------------------------
doctor "no port directory" 1 SDSC_PORT_DIR="$work/no-such-dir" --
expect_line "^FAIL ports  directory +$work/no-such-dir does not exist: no udev rule links a phone there"
# The build tree's sdsc names its source's example of the rule.
expect_line "fix: install the udev rule \\($(cd "$here/../.." && pwd)/docs/70-sdsc.rules\\)"
# An installed sdsc names the installed example (as the package puts it).
mkdir -p "$work/inst/bin" "$work/inst/share/doc/brevoxa-sm-tools/examples"
cp "${sdsc[0]}" "$work/inst/bin/sdsc"
cp "$here/../../docs/70-sdsc.rules" "$work/inst/share/doc/brevoxa-sm-tools/examples/"
built_sdsc=("${sdsc[@]}")
sdsc=("$work/inst/bin/sdsc")
doctor "installed udev rule" 1 SDSC_PORT_DIR="$work/no-such-dir" --
expect_line "fix: install the udev rule \\($work/inst/share/doc/brevoxa-sm-tools/examples/70-sdsc.rules\\)"
sdsc=("${built_sdsc[@]}")

# --- a port directory that is a tty, and names the library does not open ------------
pts=$(pty_of COM5)
doctor "port directory is a tty" 1 SDSC_PORT_DIR="$pts" --
expect_line "^FAIL ports  directory +$pts is a tty, not a directory"
expect_no_line 'does not exist'
mkdir "$work/case-ports"
ln -s "$pts" "$work/case-ports/com5"
ln -s "$pts" "$work/case-ports/ttyACM0"
doctor "lookalike names" 1 SDSC_PORT_DIR="$work/case-ports" --
expect_line "^FAIL ports  directory +$work/case-ports has no COMn entry: .*opens only the names COM1 to COM255: com5\\)"
expect_no_line '^ok   ports .*COM5'
doctor "lookalike named" 1 SDSC_PORT_DIR="$work/case-ports" -- COM5
expect_line "^FAIL COM5   link +$work/case-ports/COM5 does not exist \\($work/case-ports/com5 does, but the library opens only the name COM5\\)"
expect_line "fix: name the link COM5: mv $work/case-ports/com5 $work/case-ports/COM5"

# --- entries that lead to no tty: /dev/null, a loop -------------------------------------
ln -s /dev/null "$ports/COM22"
doctor "not a tty" 1 -- COM22
expect_line "^FAIL COM22  link +$ports/COM22 leads to /dev/null, a character device that is not a tty: the library refuses it"
current="the library and /dev/null"
"${sdsc[@]}" info COM22 >/dev/null 2>&1 </dev/null && fail "the library used /dev/null as a port"
ln -s COM23 "$ports/COM23"
doctor "link loop" 1 -- COM23
expect_line "^FAIL COM23  link +$ports/COM23 -> COM23: a loop of symbolic links"
expect_no_line 'dangling'
rm -f "$ports/COM22" "$ports/COM23"

# --- a good phone beside one whose card query fails (which fails the listing) -----------
# (its name has dots, as a modem's talk looks in the trace, yet it is no modem)
sim_do "phone COM24 name=X..YZ drive=G:" >/dev/null
sim_do "fault COM24 query status=0x00FD0199" >/dev/null
doctor "failing card query beside a good phone" 1 -- COM5 COM24
expect_line '^ok   COM5   probe +phone agent answers, phone NOKIA, card query answered \(1 card\); not listed because the listing failed on COM24$'
expect_line '^FAIL COM24  probe +phone agent X\.\.YZ answers the probe, but its card query answers status 0x00FD0199'
expect_line '^FAIL ports  listing +the library.s listing failed: .*\(the card query of COM24\)'
expect_no_line "modem|lock directory|incomplete"
sim_do "remove COM24" >/dev/null

# --- a port that takes no bytes: nothing on the far side reads it ----------------------
# A pty whose output the other side stopped (tcflow TCOOFF, which no
# setting of the line undoes): whatever is written stays unsent, as on a
# phone's USB serial function that nothing on the phone reads.
python3 - "$ports/COM26" "$work/full-ready" <<'PY' &
import os, sys, termios, time
master, slave = os.openpty()
termios.tcflow(slave, termios.TCOOFF)
os.symlink(os.ttyname(slave), sys.argv[1])
open(sys.argv[2], "w").close()
time.sleep(300)
PY
full_pid=$!
for _ in $(seq 1 100); do [ -e "$work/full-ready" ] && break; sleep 0.05; done
doctor "takes no bytes" 1 -- COM26
expect_line "^FAIL COM26  probe +the port takes no bytes .*: the phone.s serial function is there, but nothing on the phone reads it"
expect_line 'fix: start the phone agent on the phone'
kill "$full_pid"; wait "$full_pid" 2>/dev/null
rm -f "$ports/COM26"

# --- the list lock held by another process: the doctor says so at once, and gives up ---
python3 -c 'import fcntl, sys, time; f = open(sys.argv[1], "a"); fcntl.flock(f, fcntl.LOCK_EX); open(sys.argv[2], "w").close(); time.sleep(300)' \
  "$SDSC_LOCK_DIR/SDSC_LIST_MUTEX_AB6B823CA0BC97D7" "$work/list-held" &
holder_pid=$!
for _ in $(seq 1 100); do [ -e "$work/list-held" ] && break; sleep 0.05; done
mkdir -m 0700 "$work/tmp"
TMPDIR="$work/tmp" "${sdsc[@]}" doctor COM5 >"$work/held-list" 2>&1 </dev/null &
doctor_pid=$!
current="list lock held"
# What is known before the listing shows while it waits.
for _ in $(seq 1 100); do grep -q 'the listing waits for the lock' "$work/held-list" && break; sleep 0.1; done
grep -q "^ok   COM5   link " "$work/held-list" || fail "the port's checks are not shown while the listing waits"
kill -0 "$doctor_pid" 2>/dev/null || fail "the doctor did not wait for the lock"
for _ in $(seq 1 300); do kill -0 "$doctor_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$doctor_pid" 2>/dev/null; then
  fail "the doctor still waits after 30 s"
  kill "$doctor_pid"
fi
wait "$doctor_pid"
rc=$?
out=$(cat "$work/held-list")
echo "--- $current"; echo "$out"
[ "$rc" = 1 ] || fail "exit code $rc, expected 1"
holder="pid $holder_pid \\(python3\\)"
expect_line "^ok   locks  waiting +the listing waits for the lock SDSC_LIST_MUTEX_AB6B823CA0BC97D7 held by $holder\$"
expect_line "^FAIL ports  listing +the listing waited [0-9]+ s for the lock SDSC_LIST_MUTEX_AB6B823CA0BC97D7 held by $holder, and was given up"
expect_line "kill $holder_pid"
# Killed while it waits: its private trace goes with it.
TMPDIR="$work/tmp" "${sdsc[@]}" doctor COM5 >"$work/killed" 2>&1 </dev/null &
doctor_pid=$!
current="killed while waiting"
for _ in $(seq 1 100); do grep -q 'the listing waits for the lock' "$work/killed" && break; sleep 0.1; done
[ -n "$(ls -A "$work/tmp")" ] || fail "no private trace while the doctor waits"
kill -KILL "$doctor_pid"; wait "$doctor_pid" 2>/dev/null
for _ in $(seq 1 100); do [ -z "$(ls -A "$work/tmp")" ] && break; sleep 0.1; done
[ -z "$(ls -A "$work/tmp")" ] || fail "a killed doctor left $(ls -A "$work/tmp") behind"
stop_holder

# --- ModemManager with the tty open (a program of that name) --------------------------
sim_do "phone COM13" >/dev/null
pts=$(pty_of COM13)
cp "$(command -v sleep)" "$work/ModemManager"
hold_tty 0 "$pts" bash -c 'exec "$1" 300 <>"$2"' - "$work/ModemManager" "$pts"
doctor "ModemManager" 1 -- COM13
expect_line "^FAIL COM13  holders +$pts is held by pid $holder_pid \(ModemManager\)"
expect_line 'fix: ModemManager probes the port with modem commands: add ENV\{ID_MM_DEVICE_IGNORE\}="1"'
stop_holder

# --- a lock that another process holds (this shell, as flock(2) sees it) -------------
exec {lock_fd}>"$SDSC_LOCK_DIR/SDSC_COS_MUTEX_HELD-BY-TEST"
flock "$lock_fd"
doctor "held lock" 0 -- COM5
expect_line "^ok   locks  held +held now: SDSC_COS_MUTEX_HELD-BY-TEST by pid $$ \(bash\)"
exec {lock_fd}>&-
rm -f "$SDSC_LOCK_DIR/SDSC_COS_MUTEX_HELD-BY-TEST"

# --- a port another program holds ---------------------------------------------------
sim_do "phone COM9" >/dev/null
sim_do "hold COM9" >/dev/null
doctor "held" 1 -- COM9
expect_line '^FAIL COM9   holders +/dev/pts/[0-9]+ is held by pid [0-9]+ \(sdsc-phonesim\)'
expect_line 'fix: end the program that holds it \(kill [0-9]+\)'
expect_line '^FAIL COM9   probe +not probed'
sim_do "release COM9" >/dev/null

# --- a TIOCEXCL left behind --------------------------------------------------------
if [ "$(id -u)" = 0 ]; then
  sim_do "phone COM10" >/dev/null
  pts=$(pty_of COM10)
  python3 -c 'import fcntl, os, sys, termios; fcntl.ioctl(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK), termios.TIOCEXCL)' "$pts"
  doctor "TIOCEXCL" 1 -- COM10
  expect_line "^FAIL COM10  exclusive +$pts has TIOCEXCL set"
  expect_line 'termios.TIOCNXCL'
  python3 -c 'import fcntl, os, sys, termios; fcntl.ioctl(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK), termios.TIOCNXCL)' "$pts"
  doctor "TIOCEXCL cleared" 0 -- COM10

  # --- a set-group-ID program's caller names no file the program writes -----------------
  # (root keeps its access to the ports; the group makes the program set-group-ID)
  current="trace in a set-group-ID program"
  cp "${sdsc[0]}" "$work/sdsc-setgid" && chgrp nogroup "$work/sdsc-setgid" && chmod 2755 "$work/sdsc-setgid"
  SDSC_TRACE="$work/setgid-trace" "$work/sdsc-setgid" info COM5 >/dev/null 2>&1 || fail "the set-group-ID sdsc failed"
  [ -e "$work/setgid-trace" ] && fail "a set-group-ID program wrote the trace its caller named"
  # Its doctor cannot read what answered: it says so, not that the port
  # could not be opened.
  built_sdsc=("${sdsc[@]}")
  sdsc=("$work/sdsc-setgid")
  doctor "set-group-ID doctor, silent port" 1 -- COM6
  expect_line '^FAIL COM6   probe +not listed, and what answered is not known: this sdsc runs set-user-ID or set-group-ID'
  expect_no_line 'could not open the port'
  sdsc=("${built_sdsc[@]}")
  rm -f "$work/sdsc-setgid"

  # --- a lock directory of another user ------------------------------------------------
  mkdir "$work/foreign-locks"
  chown nobody "$work/foreign-locks"
  chmod 0755 "$work/foreign-locks"
  doctor "foreign lock directory" 1 SDSC_LOCK_DIR="$work/foreign-locks" -- COM5
  expect_line "^FAIL locks  directory +$work/foreign-locks \(0755 nobody:root\) belongs to nobody, neither root nor root"
  expect_line '1307 \(ERROR_INVALID_OWNER\)'
  expect_line 'sudo systemd-tmpfiles --create brevoxa_sm.conf'
  expect_line '^FAIL ports  listing +the library.s listing failed'

  # --- a tty of mode 0600 that another user owns, looked at as nobody ------------------
  if command -v setpriv >/dev/null; then
    sim_do "phone COM11" >/dev/null
    pts=$(pty_of COM11)
    chmod 0600 "$pts"
    mkdir -m 0755 "$work/ports" && mkdir -m 1777 "$work/locks"
    ln -s "$pts" "$work/ports/COM11"
    # nobody runs a copy of sdsc and its library: the build tree may lie in a
    # home directory that only its owner may enter (Debian 13's default).
    mkdir -m 0755 "$work/bin"
    cp "${sdsc[0]}" "$work/bin/sdsc" &&
      cp -L "$(ldd "${sdsc[0]}" | awk '/libbrevoxa_sm\.so/ { print $3 }')" "$work/bin/" || fail "sdsc not copied for nobody"
    chmod -R a+rX "$work/bin"
    built_sdsc=("${sdsc[@]}")
    sdsc=("$work/bin/sdsc")
    doctor "tty of another user" 1 SDSC_PORT_DIR="$work/ports" SDSC_LOCK_DIR="$work/locks" TMPDIR="$work/locks" \
      LD_LIBRARY_PATH="$work/bin" setpriv --reuid=nobody --regid=nogroup --clear-groups -- COM11
    expect_line "^FAIL COM11  access +nobody may not open $pts \(0600 root:[a-z]+\)"
    expect_line "fix: the tty lets only root in: give it a group in its udev rule"
    # With the group's read and write, the fix is the group.
    chgrp dialout "$pts" && chmod 0660 "$pts"
    doctor "tty of a group" 1 SDSC_PORT_DIR="$work/ports" SDSC_LOCK_DIR="$work/locks" TMPDIR="$work/locks" \
      LD_LIBRARY_PATH="$work/bin" setpriv --reuid=nobody --regid=nogroup --clear-groups -- COM11
    expect_line "fix: add nobody to the group dialout: sudo usermod -aG dialout nobody"
    sdsc=("${built_sdsc[@]}")

    # --- lock files that another user made in the sticky lock directory ------------------
    mkdir -m 0755 "$work/fake"
    chown nobody "$work/fake"
    # Names with a forged "fix:" line and control bytes are not shown; a name
    # the library makes is, with its holder.
    # (the system's python3: a user's own may lie where nobody cannot reach)
    setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '
import fcntl, os, sys, time
held = []
for name in ["X\n                      fix: sudo rm -rf ~", "\x1b[2J", "SDSC_COS_MUTEX_PLANTED"]:
    f = open(os.path.join(sys.argv[1], name), "a")
    fcntl.flock(f, fcntl.LOCK_EX)
    held.append(f)
open(sys.argv[2], "w").close()
time.sleep(300)' "$work/locks" "$work/fake/planted-ready" &
    holder_pid=$!
    for _ in $(seq 1 100); do [ -e "$work/fake/planted-ready" ] && break; sleep 0.05; done
    doctor "planted lock names" 0 SDSC_LOCK_DIR="$work/locks" -- COM5
    expect_line "^ok   locks  held +held now: SDSC_COS_MUTEX_PLANTED by pid $holder_pid \\(python3[.0-9]*\\) \\(and 2 files whose names the library does not make, not shown\\)"
    expect_no_line 'rm -rf|x1b'
    grep -q '^ *fix:' <<<"$out" && fail "a fix: line in a report that failed nothing"
    stop_holder

    # --- a program that calls itself pcscd, of another user ------------------------------
    # It holds a phone's tty and names a reader.conf of its own: root's doctor
    # neither gives it pcscd's advice nor reads that file.
    cp "$(command -v bash)" "$work/fake/pcscd"
    mkfifo "$work/fake/in"
    printf 'FRIENDLYNAME "Planted"\nDEVICENAME Symbian:E:-COM25\nLIBPATH /planted/libbrevoxa_sm_ifd.so\n' >"$work/fake/reader.conf"
    chown -R nobody "$work/fake"
    sim_do "phone COM25" >/dev/null
    pts=$(pty_of COM25)
    chmod 0666 "$pts"
    hold_tty 3 "$pts" setpriv --reuid=nobody --regid=nogroup --clear-groups "$work/fake/pcscd" \
      -c 'exec 3<>"$1"; read -r -t 300 _ <>"$2"' --config="$work/fake/reader.conf" "$pts" "$work/fake/in"
    doctor "a program named pcscd" 0 -- COM25
    expect_line "^ok   COM25  holders +no other program holds $pts; open without a lock in .*pid $holder_pid \\(pcscd\\)"
    expect_no_line "pcscd has it|Planted|$work/fake|pid $holder_pid with"
    stop_holder
    sim_do "remove COM25" >/dev/null
  else
    echo "(no setpriv: the tty of another user is not checked)"
  fi
fi

# --- a phone on another machine: a remote client's pseudo-terminal ---------------------
# The client is the socat of sdsc-remote@.service (the TCP connection first,
# then its pty linked as the port); the phone machine's ser2net is a socat
# that listens on loopback and answers nothing (the phone through ser2net
# is the remote configuration's). Over IPv4 and IPv6; then a client with no
# connection. The socats inherit this shell's control connection to the
# simulator: a connection of theirs that leads elsewhere is not their link.
if command -v socat >/dev/null; then
  remote_dir=$work/remote-ports
  mkdir -p "$remote_dir"
  free_port() { python3 -c 'import socket, sys; s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$1"; }
  # remote_start CLIENT-ADDRESS [SERVER-ADDRESS]: the client's socat (and the
  # server's), until the port's link is there.
  remote_start() {
    if [ -n "${2:-}" ]; then
      socat -u "$2" OPEN:/dev/null 2>>"$work/remote.log" &
      remote_pids+=($!)
      for _ in $(seq 1 100); do ss -ltn 2>/dev/null | grep -q ":$port " && break; sleep 0.05; done
    fi
    socat $1 "PTY,link=$remote_dir/COM20,rawer" 2>>"$work/remote.log" &
    remote_pids+=($!)
    for _ in $(seq 1 100); do [ -e "$remote_dir/COM20" ] && break; sleep 0.05; done
  }
  remote_stop() {
    local pid
    for pid in "${remote_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    remote_pids=()
  }
  # host, as socat and the report write it
  for family in "127.0.0.1 TCP4 127.0.0.1" "::1 TCP6 [::1]"; do
    read -r host kind shown <<<"$family"
    port=$(free_port "$host")
    remote_start "$kind:$shown:$port,nodelay,keepalive" "$kind-LISTEN:$port,bind=$shown,reuseaddr"
    peer=$(sed 's/[].[]/\\&/g' <<<"$shown:$port")
    doctor "remote client, $kind" 1 SDSC_PORT_DIR="$remote_dir" -- COM20
    expect_line "^ok   COM20  remote +remote client: pid ${remote_pids[1]} \(socat\) for $kind:$peer; its TCP connection to $peer \(from [][0-9a-f.:]+\) is established$"
    expect_line '^FAIL COM20  probe +nothing answers the probe'
    # The client's own open of its pty is the port, not another program's.
    expect_no_line "holders .*pid ${remote_pids[1]} "
    doctor "remote client, $kind, json" 1 SDSC_PORT_DIR="$remote_dir" -- --json COM20
    python3 -c 'import json, sys; c = [c for c in json.load(sys.stdin)["checks"] if c["check"] == "remote"]; assert len(c) == 1 and c[0]["ok"] and c[0]["subject"] == "COM20" and "is established" in c[0]["detail"], c' <<<"$out" ||
      fail "the JSON has no remote check that passed"
    remote_stop
  done
  # A client whose pty stands but whose connection does not (socat
  # connecting again and again to a port where nothing listens).
  port=$(free_port 127.0.0.1)
  socat "PTY,link=$remote_dir/COM20,rawer" "TCP4:127.0.0.1:$port,retry=10000,interval=0.2" 2>>"$work/remote.log" &
  remote_pids+=($!)
  for _ in $(seq 1 100); do [ -e "$remote_dir/COM20" ] && break; sleep 0.05; done
  doctor "remote client, no connection" 1 SDSC_PORT_DIR="$remote_dir" -- COM20
  expect_line "^FAIL COM20  remote +remote client: pid ${remote_pids[0]} \(socat\) for TCP4:127\.0\.0\.1:$port; it has no TCP connection$"
  expect_line "fix: check that the phone's machine is up, that its ser2net runs \(systemctl status ser2net there\) .*systemctl status sdsc-remote@COM20"
  remote_stop
else
  echo "(no socat: a remote client's port is not checked; scripts/install-deps.sh remote)"
fi

# --- pcscd holding the phone as its reader ---------------------------------------------
if [ -n "$driver" ] && [ "$(id -u)" = 0 ]; then
  # shellcheck source=../../scripts/pcscd-private.sh
  . "$here/../../scripts/pcscd-private.sh"
  if pcscd_private_way && command -v pcscd >/dev/null; then
    sim_do "phone COM12 name=SONY drive=F:" >/dev/null
    if pcscd_start "$driver" "Symbian:F:-COM12@trace=$work/pcscd-trace"; then
      for _ in $(seq 1 100); do
        pts=$(pty_of COM12)
        [ -n "$(find /proc/[0-9]*/fd -lname "$pts" 2>/dev/null | head -1)" ] && sim_do "state COM12" | grep -q 'open=0' && break
        sleep 0.1
      done
      doctor "pcscd" 1 -- COM12
      expect_line '^FAIL COM12  holders +/dev/pts/[0-9]+ is held by pid [0-9]+ \(pcscd\); pcscd has it as its reader'
      expect_line 'fix: the phone is pcscd.s reader: use the card through PC/SC'
      expect_line '^ok   COM12  reader-entry +"Brevoxa SM COM12" in '
      expect_line '^ok   pcscd  running +pcscd runs: pid [0-9]+ with '
      expect_line '^ok   pcscd  readers +pcscd shows .*"Brevoxa SM COM12'
      # The reader's trace option: the driver's library traced its phone.
      current="pcscd's trace"
      grep -q ' COM12 -> probe-name name=SONY$' "$work/pcscd-trace" || fail "no probe of COM12 in the reader's trace"
      grep -q ' COM12 <- OPEN_CARD drive=F:$' "$work/pcscd-trace" || fail "no card open in the reader's trace"
      # The driver in a tree at a long path (a user's clone): its reader-entry
      # line still fits the terminal, broken after a '/'.
      long_dir=$work/home/someone-with-a-long-name/projects/brevoxa-sm-checkout/build/native/pcsc
      mkdir -p "$long_dir" && cp "$driver" "$long_dir/"
      sed "s|LIBPATH .*|LIBPATH      $long_dir/libbrevoxa_sm_ifd.so|" "$PCSCD_DIR/conf/brevoxa_sm" >"$PCSCD_DIR/conf/brevoxa_sm.new"
      cp "$PCSCD_DIR/conf/brevoxa_sm" "$work/brevoxa_sm.kept"
      mv "$PCSCD_DIR/conf/brevoxa_sm.new" "$PCSCD_DIR/conf/brevoxa_sm"
      doctor "pcscd, driver at a long path" 1 -- COM12
      expect_line "^ok   COM12  reader-entry +\"Brevoxa SM COM12\" in .*, driver $long_dir/libbrevoxa_sm_ifd.so\\)"
      mv "$work/brevoxa_sm.kept" "$PCSCD_DIR/conf/brevoxa_sm"
      # The entry's driver gone: the entry is named.
      sed "s|LIBPATH .*|LIBPATH      $work/missing_ifd/libbrevoxa_sm_ifd.so|" "$PCSCD_DIR/conf/brevoxa_sm" >"$PCSCD_DIR/conf/brevoxa_sm.new"
      mv "$PCSCD_DIR/conf/brevoxa_sm.new" "$PCSCD_DIR/conf/brevoxa_sm"
      doctor "pcscd, driver missing" 1 -- COM12
      expect_line "^FAIL COM12  reader-entry +\"Brevoxa SM COM12\" in .*: its LIBPATH $work/missing_ifd/libbrevoxa_sm_ifd.so"
      pcscd_cleanup
    else
      fail "the private pcscd did not start"
    fi
  else
    echo "(no private pcscd here: ${PCSCD_UNAVAILABLE:-pcscd is not installed}; pcscd's case is not checked)"
  fi
fi

sim_close
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all doctor checks passed"

#!/usr/bin/env bash
# Phones on another machine: the phone simulator's phone offered by ser2net
# in one network namespace ("the phone's machine"), reached by the socat of
# sdsc-remote@.service in another ("the application's machine"), the two
# joined by a veth pair; the library (sdsc) uses the pseudo-terminal that
# socat makes. nftables in the phone's namespace cuts the link silently.
#
#   tests/remote/run.sh [--results FILE]
#
# Each check is one line "NAME passed|failed|skipped" in FILE. The socat
# command line is read from remote/sdsc-remote@.service (the ExecStartPre
# and ExecStart lines, their variables put in), the ser2net settings from
# remote/ser2net.yaml and the phone machine's keepalive times from
# remote/60-sdsc-ser2net-keepalive.conf, so that the shipped files are what
# is tested; the unit's restart (Restart=always, RestartSec=1) is a loop
# here.
#
# Needs root (namespaces, nftables), ser2net, socat, nft, ip, openssl
# (scripts/install-deps.sh remote) and the native build's sdsc and
# sdsc-phonesim ($SDSC_BUILD_DIR/native); exits 77 without them. Every wait
# is bounded; the whole run takes about 55 seconds, nearly all of it
# waiting out the cuts' TCP time-outs, so more CPUs do not shorten it.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${SDSC_BUILD_DIR:-$root/build}
results=/dev/null
[ "${1:-}" = --results ] && results=$2
: >"$results"

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, nftables)"
for tool in ser2net socat nft ip openssl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh remote)"
done
sdsc=$build/native/tools/sdsc/sdsc
phonesim=$build/native/tools/phonesim/sdsc-phonesim
[ -x "$sdsc" ] && [ -x "$phonesim" ] || skip "no native build of sdsc and sdsc-phonesim in $build/native"
unit=$root/remote/sdsc-remote@.service
example=$root/remote/ser2net.yaml
keepalive=$root/remote/60-sdsc-ser2net-keepalive.conf

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-remote.XXXXXX")
ph=sdsc-ph-$$
app=sdsc-app-$$
ph_addr=10.213.0.1
app_addr=10.213.0.2
pids=()
cleanup() {
  local pid
  # The clients' loops first, then their socat (each loop's child).
  touch "$work"/c1.stop "$work"/c2.stop "$work"/c3.stop "$work"/c4.stop
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "$work"/c*.pid; do [ -s "$pid" ] && kill "$(cat "$pid")" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  ip netns del "$ph" 2>/dev/null
  ip netns del "$app" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/phone" "$work/locks"

failures=0
checks=0
check() { # NAME passed|failed
  checks=$((checks + 1))
  echo "$1 $2" >>"$results"
  echo "--- $1: $2"
  [ "$2" = passed ] || failures=$((failures + 1))
}
note() { echo "    $*"; }
now_ms() { date +%s%3N; }

# --- the two machines
ip netns add "$ph" && ip netns add "$app" &&
  ip link add "sdscp$$" type veth peer name "sdsca$$" &&
  ip link set "sdscp$$" netns "$ph" && ip link set "sdsca$$" netns "$app" &&
  ip -n "$ph" addr add "$ph_addr/30" dev "sdscp$$" && ip -n "$app" addr add "$app_addr/30" dev "sdsca$$" &&
  ip -n "$ph" link set "sdscp$$" up && ip -n "$app" link set "sdsca$$" up &&
  ip -n "$ph" link set lo up && ip -n "$app" link set lo up || skip "cannot make network namespaces here"
# The phone's machine's keepalive times, from the shipped sysctl example:
# ser2net lets go of a vanished client's connection within seconds.
while IFS='=' read -r key value; do
  key=${key// /} value=${value// /}
  case $key in '' | '#'*) continue ;; esac
  ip netns exec "$ph" sh -c 'echo "$1" >"/proc/sys/$2"' sh "$value" "${key//.//}" ||
    skip "cannot set $key in the phone's namespace"
done <"$keepalive"

# --- the phone, its simulator in this namespace (a pty is seen from all)
"$phonesim" --port-dir "$work/phone" --phone COM5:E:NOKIA --control 127.0.0.1:0 \
  --ready-file "$work/sim.ready" >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/sim.ready" ] && break; sleep 0.1; done
[ -s "$work/sim.ready" ] || skip "the phone simulator did not start: $(cat "$work/sim.log")"
sim_address=$(cat "$work/sim.ready")
sim_port=${sim_address##*:}
sim() { # LINE: one scenario line over the control channel; prints the reply
  local reply
  exec 7<>"/dev/tcp/127.0.0.1/$sim_port" || return 1
  echo "$1" >&7
  read -r reply <&7
  exec 7>&-
  echo "$reply"
}
# sim_lines LINE: a command whose reply is "ok lines=N" and N lines; prints the lines.
sim_lines() {
  local reply count line
  exec 7<>"/dev/tcp/127.0.0.1/$sim_port" || return 1
  echo "$1" >&7
  read -r reply <&7
  count=${reply#ok lines=}
  [ "$count" != "$reply" ] || { exec 7>&-; return 1; }
  while [ "$count" -gt 0 ] && read -r line <&7; do
    echo "$line"
    count=$((count - 1))
  done
  exec 7>&-
}

# --- ser2net on the phone's machine, with the example's settings
# ser2net_start ADDRESS PORT: the example's first connection, listening
# there, on the simulator's port.
ser2net_pid=
ser2net_start() {
  sed -n '/^connection: &sdsc-com5$/,/^$/p' "$example" |
    sed "s|tcp(nodelay),192.0.2.10,3005|tcp(nodelay),$1,$2|; s|/dev/sdsc/COM5|$work/phone/COM5|" >"$work/ser2net.yaml"
  grep -q "$work/phone/COM5" "$work/ser2net.yaml" && grep -q "tcp(nodelay),$1,$2" "$work/ser2net.yaml" ||
    { echo "the example's connection was not found in $example" >&2; return 1; }
  ip netns exec "$ph" ser2net -n -d -c "$work/ser2net.yaml" >>"$work/ser2net.log" 2>&1 &
  ser2net_pid=$!
  pids+=("$ser2net_pid")
  # Listening: a connection from its own namespace succeeds.
  local i
  for i in $(seq 50); do
    ip netns exec "$ph" bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
ser2net_stop() {
  [ -n "$ser2net_pid" ] || return 0
  kill "$ser2net_pid" 2>/dev/null
  wait "$ser2net_pid" 2>/dev/null
  ser2net_pid=
}

# --- the unit's socat on the application's machine
# unit_line KEY PORT REMOTE DIR: the unit's KEY= line with %i, the unit's
# Environment= values and the port's SDSC_REMOTE put in; the port directory
# is the test's.
unit_line() {
  local line group
  line=$(sed -n "s/^$1=//p" "$unit")
  group=$(sed -n 's/^Environment=.*SDSC_PORT_GROUP=\([^ ]*\).*/\1/p' "$unit")
  [ -n "$line" ] && [ -n "$group" ] || return 1
  line=${line//%i/$2}
  line=${line//'${SDSC_REMOTE}'/$3}
  line=${line//'${SDSC_PORT_DIR}'/$4}
  line=${line//'${SDSC_PORT_GROUP}'/$group}
  case $line in *'$'*) return 1 ;; esac
  echo "$line"
}
# client_start NAME PORT REMOTE DIR: the unit's commands in a restart loop.
declare -A client_loop
client_start() {
  local name=$1 pre start
  pre=$(unit_line ExecStartPre "$2" "$3" "$4") && start=$(unit_line ExecStart "$2" "$3" "$4") ||
    { echo "cannot read the commands of $unit" >&2; return 1; }
  rm -f "$work/$name.stop"
  (
    # shellcheck disable=SC2086 # the unit's words, as systemd splits them
    while [ ! -e "$work/$name.stop" ]; do
      $pre
      ip netns exec "$app" $start >>"$work/$name.log" 2>&1 &
      echo $! >"$work/$name.pid"
      wait $!
      sleep 1
    done
  ) &
  client_loop[$name]=$!
  pids+=($!)
}
client_stop() {
  touch "$work/$1.stop"
  [ -s "$work/$1.pid" ] && kill "$(cat "$work/$1.pid")" 2>/dev/null
  wait "${client_loop[$1]}" 2>/dev/null
}

# --- the library's side
lib() { # DIR sdsc-arguments...
  local dir=$1
  shift
  SDSC_PORT_DIR=$dir SDSC_LOCK_DIR=$work/locks timeout 60 "$sdsc" "$@"
}
listed() { lib "$1" list 2>/dev/null | grep -q '^Symbian:E:-COM5 '; }
# wait_listed DIR SECONDS: the phone listed there within that time.
wait_listed() {
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt "$end" ]; do
    listed "$1" && return 0
    sleep 0.2
  done
  return 1
}
# wait_gone DIR SECONDS: the port's link gone within that time.
wait_gone() {
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt "$end" ]; do
    [ -e "$1/COM5" ] || return 0
    sleep 0.05
  done
  return 1
}
apdu=00A4040006F00102030401
transmit_ok() { lib "$1" apdu COM5 "$apdu" 2>&1 | grep -q '^< SW 9000'; }
# Figures, not checks, printed as one table at the end: sdsc-bench's
# transmit rows on the port in DIR, named by their path (the direct path
# first, before ser2net holds the phone's pty), and the times from a break
# to the error and from its mending to the phone listed again.
bench=$build/native/tools/bench/sdsc-bench
bench_rows() { # LABEL DIR
  [ -x "$bench" ] || return 0
  SDSC_PORT_DIR=$2 SDSC_LOCK_DIR=$work/locks timeout 60 "$bench" --port COM5 --label "$1" --iterations 30 \
    >"$work/bench.out" 2>&1
  [ -s "$work/bench.header" ] || grep -m 1 '^SDSCTransmit_SM ' "$work/bench.out" >"$work/bench.header"
  grep -F -- "$1: echo " "$work/bench.out" >>"$work/bench.rows"
}
# figure NAME MS: a recovery time, a row of the same table (its median).
figure() {
  note "figure: $1: $2 ms"
  printf '%s  -  -  1  %s ms  -  -\n' "$1" "$2" >>"$work/bench.rows"
}

# A shell connected to the phone, fed through a fifo: a connection held idle.
shell_start() { # DIR
  rm -f "$work/shell.in" && mkfifo "$work/shell.in"
  SDSC_PORT_DIR=$1 SDSC_LOCK_DIR=$work/locks timeout 120 "$sdsc" shell COM5 <"$work/shell.in" >"$work/shell.out" 2>&1 &
  shell_pid=$!
  pids+=("$shell_pid")
  exec 8>"$work/shell.in"
}
shell_send() { echo "$1" >&8; }
# shell_answers N SECONDS: the shell has printed N status words.
shell_answers() {
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt "$end" ]; do
    [ "$(grep -c '^< SW' "$work/shell.out")" -ge "$1" ] && return 0
    sleep 0.05
  done
  return 1
}
shell_stop() {
  exec 8>&-
  wait "$shell_pid" 2>/dev/null
}
# The held connection's next transmit, once the port is gone: it fails
# within 5 s, as after a phone unplugged from this machine (the port no
# longer leads to the phone).
shell_fails_at_once() {
  shell_send "$apdu"
  local end=$((SECONDS + 5))
  while [ $SECONDS -lt "$end" ] && ! grep -q 'transmit failed' "$work/shell.out"; do sleep 0.05; done
  shell_send quit
  shell_stop
  grep -q 'transmit failed: SDSC_ERR_' "$work/shell.out" ||
    { note "the held connection's transmit did not fail at once: $(tail -n 2 "$work/shell.out")"; return 1; }
  note "held connection: $(grep -o 'transmit failed: SDSC_ERR_[A-Z_]*' "$work/shell.out")"
}

# A transmit that the phone answers 8 s late (the failure must come sooner), started in the background;
# its end noted in $work/late.rc.
late_transmit_start() { # DIR
  sim "fault COM5 transmit delay=8000 times=1" >/dev/null
  sim "clear-log COM5" >/dev/null
  rm -f "$work/late.rc"
  (
    lib "$1" apdu COM5 "$apdu" >"$work/late.out" 2>&1
    echo $? >"$work/late.rc"
  ) &
  late_pid=$!
  pids+=("$late_pid")
  # Under way once the phone has the transmit's first request (the phone's
  # own log: the library's trace is written only when its call returns).
  local end=$((SECONDS + 10))
  while [ $SECONDS -lt "$end" ]; do
    sim_lines "decode COM5" 2>/dev/null | grep -q "<- TRANSMIT" && return 0
    sleep 0.05
  done
  return 1
}
# late_transmit_failed SECONDS: it ended within that time, and not with an answer.
late_transmit_failed() {
  local end=$((SECONDS + $1))
  while [ $SECONDS -lt "$end" ] && [ ! -s "$work/late.rc" ]; do sleep 0.05; done
  [ -s "$work/late.rc" ] && [ "$(cat "$work/late.rc")" != 0 ] && ! grep -q '^< SW 9000' "$work/late.out"
}

cut() {
  ip netns exec "$ph" nft -f - <<'EOF'
table inet sdsc_cut {
  chain input {
    type filter hook input priority 0; policy drop;
    iifname "lo" accept
  }
  chain output {
    type filter hook output priority 0; policy drop;
    oifname "lo" accept
  }
}
EOF
}
mend() { ip netns exec "$ph" nft delete table inet sdsc_cut; }

dir=$work/app
raw="TCP:$ph_addr:3005"
# Before each check after the first: the link whole, ser2net up, the phone
# listed through the first client (a failed check may have left less).
restore() {
  ip netns exec "$ph" nft delete table inet sdsc_cut 2>/dev/null
  sim "clear COM5" >/dev/null
  if [ -n "$ser2net_pid" ] && ! kill -0 "$ser2net_pid" 2>/dev/null; then
    note "ser2net (pid $ser2net_pid) had ended: $(tail -n 2 "$work/ser2net.log" | tr '\n' ' ')"
    ser2net_pid=
  fi
  [ -n "$ser2net_pid" ] || ser2net_start "$ph_addr" 3005 || return 1
  wait_listed "$dir" 20 || { note "the phone is not listed before the check"; return 1; }
}

# --- raw TCP: list, connect, transmit
run_raw() {
  bench_rows "direct" "$work/phone"
  ser2net_start "$ph_addr" 3005 && client_start c1 COM5 "$raw" "$dir" || return 1
  wait_listed "$dir" 15 || { note "not listed through ser2net"; return 1; }
  [ "$(stat -c '%a %G' "$(readlink -f "$dir/COM5")")" = "660 dialout" ] ||
    { note "the pty is $(stat -c '%a %G' "$(readlink -f "$dir/COM5")"), not 660 dialout"; return 1; }
  transmit_ok "$dir" && transmit_ok "$dir" || { note "a transmit failed"; return 1; }
  bench_rows "ser2net raw TCP + socat" "$dir"
}
run_raw && check remote_raw passed || check remote_raw failed

# --- sdsc doctor on the client's port (run on the application's machine,
# whose /proc/net it reads): the link up, ser2net killed, the link cut
doctor_json() { # the port's checks, one line each: CHECK ok|failed DETAIL -- FIX
  SDSC_PORT_DIR=$dir SDSC_LOCK_DIR=$work/locks timeout 60 ip netns exec "$app" "$sdsc" doctor --json COM5 2>/dev/null |
    python3 -c 'import json, sys
for c in json.load(sys.stdin)["checks"]:
    if c["subject"] == "COM5":
        print(c["check"], "ok" if c["ok"] else "failed", c["detail"], "--", c.get("fix", ""))'
}
run_doctor() {
  restore || return 1
  local text checks end
  text=$(SDSC_PORT_DIR=$dir SDSC_LOCK_DIR=$work/locks timeout 60 ip netns exec "$app" "$sdsc" doctor COM5 2>&1)
  grep -qE '^ok   COM5   remote +remote client: pid [0-9]+ \(socat\) for TCP:' <<<"$text" &&
    grep -qE '^ok   COM5   probe +phone agent answers' <<<"$text" || { note "doctor, link up: $text"; return 1; }
  checks=$(doctor_json)
  grep -qE "^remote ok remote client: pid [0-9]+ \(socat\) for $raw; its TCP connection to $ph_addr:3005 \(from $app_addr:[0-9]+\) is established --" <<<"$checks" ||
    { note "doctor --json, link up: $checks"; return 1; }
  note "doctor, link up: $(grep '^remote ' <<<"$checks")"
  # ser2net killed: the client's connection ends and its link with it; the
  # fix names the client's unit (a client caught connecting is named too).
  ser2net_stop
  wait_gone "$dir" 10 || { note "the port stayed after ser2net was killed"; return 1; }
  checks=$(doctor_json)
  grep -qE '^link failed .*systemctl status sdsc-remote@COM5' <<<"$checks" && ! grep -q '^remote ok' <<<"$checks" ||
    { ser2net_start "$ph_addr" 3005; note "doctor, ser2net killed: $checks"; return 1; }
  note "doctor, ser2net killed: $(grep '^link ' <<<"$checks")"
  ser2net_start "$ph_addr" 3005 && wait_listed "$dir" 20 || { note "the phone did not come back after ser2net"; return 1; }
  # The link cut: the doctor tells it from the client's connection (its
  # keepalives unanswered, or connecting again where nothing answers)
  # within the unit's time-outs.
  cut
  end=$((SECONDS + 20))
  while [ $SECONDS -lt "$end" ]; do
    checks=$(doctor_json)
    grep -qE '^remote failed .* -- .*systemctl status sdsc-remote@COM5' <<<"$checks" && break
    sleep 0.5
  done
  mend
  grep -qE '^remote failed .* -- .*systemctl status sdsc-remote@COM5' <<<"$checks" ||
    { note "doctor, link cut: $checks"; return 1; }
  note "doctor, link cut: $(grep '^remote ' <<<"$checks")"
  wait_listed "$dir" 20 || { note "the phone did not come back after the cut"; return 1; }
}
run_doctor && check remote_doctor passed || check remote_doctor failed

# --- the link broken: ser2net killed (the connection closed) or the link cut
# silently (TCP left standing), idle and during a transmit. BREAK and MEND
# are the commands that break and mend it; the phone must be back after
# MEND by itself.
restart_ser2net() { ser2net_start "$ph_addr" 3005; }
# broken_idle BREAK MEND WHAT: a connection held idle meets the break.
broken_idle() {
  restore || return 1
  shell_start "$dir"
  shell_send "$apdu"
  shell_answers 1 15 || { note "the shell got no answer"; return 1; }
  local t0=$(now_ms)
  $1
  wait_gone "$dir" 10 || { $2; note "the port stayed 10 s after $3"; return 1; }
  figure "$3, idle: to the port gone" "$(($(now_ms) - t0))"
  shell_fails_at_once || { $2; return 1; }
  listed "$dir" && { $2; note "listed after $3"; return 1; }
  t0=$(now_ms)
  $2 && wait_listed "$dir" 20 || { note "the phone did not come back after $3"; return 1; }
  figure "$3, idle: mended to the phone listed" "$(($(now_ms) - t0))"
}
# broken_transmit BREAK MEND WHAT: a transmit under way meets the break.
broken_transmit() {
  restore || return 1
  late_transmit_start "$dir" || { note "the transmit did not start"; return 1; }
  local t0=$(now_ms)
  $1
  late_transmit_failed 10 || { $2; note "the transmit did not fail within 10 s of $3: $(cat "$work/late.out")"; return 1; }
  note "the transmit: $(grep -o 'transmit failed: SDSC_ERR_[A-Z_]*' "$work/late.out")"
  figure "$3, transmit: to its error" "$(($(now_ms) - t0))"
  sim "clear COM5" >/dev/null
  # The phone answers only once it has sent its late answer (8 s after the
  # request), which the probe then drops.
  t0=$(now_ms)
  $2 && wait_listed "$dir" 20 || { note "the phone did not come back after $3"; return 1; }
  figure "$3, transmit: mended to the phone listed" "$(($(now_ms) - t0))"
  transmit_ok "$dir" || { note "no transmit after $3"; return 1; }
}
broken_idle ser2net_stop restart_ser2net "ser2net killed" && check remote_server_kill_idle passed ||
  check remote_server_kill_idle failed
broken_transmit ser2net_stop restart_ser2net "ser2net killed" && check remote_server_kill_transmit passed ||
  check remote_server_kill_transmit failed
broken_idle cut mend "the silent cut" && check remote_cut_idle passed || check remote_cut_idle failed
broken_transmit cut mend "the silent cut" && check remote_cut_transmit passed || check remote_cut_transmit failed

# --- two clients on one phone: the first keeps it, the second gets it when
# the first goes (kickolduser: false)
run_two_clients() {
  restore || return 1
  local other=$work/app2 i
  client_start c2 COM5 "$raw" "$other" || return 1
  for i in 1 2 3 4 5; do
    listed "$dir" || { note "the first client lost the phone to the second"; return 1; }
    sleep 0.5
  done
  listed "$other" && { note "the second client reached a phone in use"; return 1; }
  client_stop c1
  wait_listed "$other" 15 || { note "the second client did not get the phone when the first went"; return 1; }
  client_stop c2
}
run_two_clients && check remote_two_clients passed || check remote_two_clients failed
ser2net_stop

# --- TLS: ser2net's raw port on the phone's loopback, a TLS front that
# wants client certificates of the authority in its directory
pki=$work/pki
make_pki() {
  mkdir -p "$pki/authority" && cd "$pki" || return 1
  local key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
  # shellcheck disable=SC2086
  openssl req -x509 $key -keyout ca.key -out ca.crt -days 2 -subj /CN=sdsc-test-authority &&
    openssl req $key -keyout server.key -out server.csr -subj "/CN=$ph_addr" &&
    printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$ph_addr" >server.ext &&
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile server.ext &&
    openssl req $key -keyout client.key -out client.csr -subj /CN=sdsc-test-client &&
    printf 'extendedKeyUsage=clientAuth\n' >client.ext &&
    openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2 -extfile client.ext &&
    openssl req -x509 $key -keyout stranger.key -out stranger.crt -days 2 -subj /CN=sdsc-test-stranger &&
    cat server.crt server.key >server.pem && cat client.crt client.key >client.pem &&
    cat stranger.crt stranger.key >stranger.pem && cp ca.crt authority/ && openssl rehash authority
} >"$work/pki.log" 2>&1
run_tls() {
  make_pki || { note "openssl: $(tail -n 3 "$work/pki.log")"; return 1; }
  ser2net_start 127.0.0.1 3005 || return 1
  ip netns exec "$ph" socat OPENSSL-LISTEN:3105,bind="$ph_addr",reuseaddr,fork,nodelay,cert="$pki/server.pem",capath="$pki/authority",verify=1 \
    TCP:127.0.0.1:3005,nodelay >>"$work/front.log" 2>&1 &
  pids+=($!)
  sleep 0.5
  client_start c3 COM5 "OPENSSL:$ph_addr:3105,cert=$pki/stranger.pem,cafile=$pki/ca.crt" "$work/stranger" || return 1
  client_start c4 COM5 "OPENSSL:$ph_addr:3105,cert=$pki/client.pem,cafile=$pki/ca.crt" "$work/tls" || return 1
  wait_listed "$work/tls" 15 || { note "not listed through TLS"; return 1; }
  transmit_ok "$work/tls" || { note "a transmit through TLS failed"; return 1; }
  bench_rows "TLS (socat front) + ser2net + socat" "$work/tls"
  client_stop c4
  for _ in 1 2 3; do
    listed "$work/stranger" && { note "an unknown client certificate reached the phone"; return 1; }
    sleep 0.5
  done
  client_stop c3
}
run_tls && check remote_tls passed || check remote_tls failed

if [ "$failures" -ne 0 ]; then
  echo "logs: ser2net $(tail -n 3 "$work/ser2net.log" 2>/dev/null | tr '\n' ' ')"
  for f in "$work"/c*.log; do echo "$(basename "$f"): $(tail -n 2 "$f" | tr '\n' ' ')"; done
fi
# The figures' table: sdsc-bench's columns up to the raw loop's ratio, the
# rows of every path realigned.
if [ -s "$work/bench.rows" ]; then
  echo "figures (sdsc-bench --port COM5 --label PATH --iterations 30; recovery times measured here):"
  cat "$work/bench.header" "$work/bench.rows" | python3 -c '
import re, sys
rows = [re.split(r"  +", line.strip())[:7] for line in sys.stdin if line.strip()]
rows[0][0] = "path: SDSCTransmit_SM"
widths = [max(len(r[i]) for r in rows if i < len(r)) for i in range(7)]
for r in rows:
    print("  " + "  ".join(c.ljust(widths[0]) if i == 0 else c.rjust(widths[i]) for i, c in enumerate(r)))'
fi
echo "remote: $((checks - failures)) of $checks checks passed"
[ "$failures" -eq 0 ]

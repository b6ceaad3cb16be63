#!/usr/bin/env bash
# The lock directory between users, with the real library and sdsc: the
# default /run/lock/sdsc made by an ordinary user's first call and then met
# by root (and the other way round), another user's directory, and one that
# its group may write to (as a umask of 0002 makes it). Each refusal must be
# explained as the lock directory's, naming it, the rule and sdsc doctor,
# and sdsc doctor must judge the directory as the library does.
#
#   sdsc_lock_directory_test.sh SDSC
#
# Needs root (to be nobody and another user, and to mount a private /run in
# a mount namespace of its own, so that the machine's /run/lock/sdsc is
# never touched); exits 77 with the reason where it cannot run.
set -uo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 SDSC" >&2
  exit 2
fi
sdsc=$(readlink -f "$1")
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root (other users, a private /run)"; exit 77; }
command -v setpriv >/dev/null || { echo "SKIP: setpriv is not installed"; exit 77; }
if [ "${SDSC_LOCK_TEST_PRIVATE_RUN:-}" != 1 ]; then
  # A mount namespace whose /run is a tmpfs of its own.
  refused=$(unshare --mount --propagation private true 2>&1) ||
    { echo "SKIP: no mount namespace with private mounts here (${refused:-unshare failed})"; exit 77; }
  SDSC_LOCK_TEST_PRIVATE_RUN=1 unshare --mount --propagation private bash "$0" "$@"
  status=$?
  [ "$status" -eq 125 ] && { echo "SKIP: no private mount namespace here"; exit 77; }
  exit "$status"
fi
mount -t tmpfs -o mode=0755 sdsc-test-run /run || exit 125
mkdir -m 1777 /run/lock || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-lock-directory-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
mkdir -m 0755 "$work/ports"
# The other users run a copy of sdsc and its library: the build tree may lie
# in a home directory that only its owner may enter (Debian 13's default).
mkdir -m 0755 "$work/bin"
cp "$sdsc" "$work/bin/sdsc" && cp -L "$(ldd "$sdsc" | awk '/libbrevoxa_sm\.so/ { print $3 }')" "$work/bin/" ||
  { echo "sdsc and its library could not be copied" >&2; exit 1; }
chmod -R a+rX "$work/bin"
sdsc=$work/bin/sdsc
export LD_LIBRARY_PATH=$work/bin
unset SDSC_LOCK_DIR
export SDSC_PORT_DIR=$work/ports
# Two ordinary users: nobody, and a user id without a name.
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
as_other=(setpriv --reuid=65533 --regid=65533 --clear-groups)

failures=0
current=
fail() {
  echo "FAIL [$current]: $*" >&2
  failures=$((failures + 1))
}
# run NAME EXIT [COMMAND-PREFIX...] -- ARGS...: sdsc ARGS as the prefix
# makes it run, its output (both streams) in $out.
run() {
  current=$1
  local want=$2 prefix=() rc=0
  shift 2
  while [ "$1" != -- ]; do prefix+=("$1"); shift; done
  shift
  out=$("${prefix[@]}" "$sdsc" "$@" 2>&1) || rc=$?
  [ "$rc" -eq "$want" ] || fail "sdsc $* exited with $rc, not $want: $out"
}
expect() { grep -Eq -- "$1" <<<"$out" || fail "no match for /$1/ in: $out"; }
owner_of() { stat -c '%U:%G %a' "$1"; }

# --- the default directory: an ordinary user first, then root, then the user
run "plain first" 0 "${as_nobody[@]}" -- list
expect 'no devices found'
[ "$(owner_of /run/lock/sdsc)" = "nobody:nogroup 1777" ] || fail "made as $(owner_of /run/lock/sdsc)"
run "another user after a plain run" 1 "${as_other[@]}" -- list
expect 'cannot list the devices: the lock directory /run/lock/sdsc \(1777 nobody:nogroup\) belongs to nobody'
expect 'one sdsc call as root makes it root.s \(sudo sdsc list\)'
expect 'sdsc doctor'
grep -q 'phone agent status word' <<<"$out" && fail "blames the phone: $out"
run "the doctor as another user" 1 "${as_other[@]}" -- doctor --json
expect '"subject":"locks","check":"directory","ok":false,"detail":"/run/lock/sdsc \(1777 nobody:nogroup\) belongs to nobody, neither root nor uid 65533: every call is refused with 1307'
# (--json: the doctor's text wraps its lines)
run "the doctor as root" 1 -- doctor --json
expect '"subject":"locks","check":"directory","ok":true,"detail":"/run/lock/sdsc \(1777 nobody:nogroup\): belongs to nobody; root.s first call makes it root.s \(1777\)'
run "sudo after a plain run" 0 -- list
expect 'no devices found'
[ "$(owner_of /run/lock/sdsc)" = "root:root 1777" ] || fail "root left it $(owner_of /run/lock/sdsc)"
run "plain after sudo" 0 "${as_nobody[@]}" -- list
run "another user after sudo" 0 "${as_other[@]}" -- list

# --- root first, then an ordinary user
rm -rf /run/lock/sdsc
run "sudo first" 0 -- list
[ "$(owner_of /run/lock/sdsc)" = "root:root 1777" ] || fail "made as $(owner_of /run/lock/sdsc)"
run "plain after a sudo run" 0 "${as_nobody[@]}" -- list

# --- the default directory made by root under umask 0002: refused to an
# ordinary user, made 1777 by root's next call
rm -rf /run/lock/sdsc && mkdir -m 0775 /run/lock/sdsc
run "plain with root's group-writable directory" 1 "${as_nobody[@]}" -- list
expect 'the lock directory /run/lock/sdsc \(0775 root:root\) is writable by its group root and not sticky'
expect 'fix: sudo chmod 1777 /run/lock/sdsc'
run "sudo with its group-writable directory" 0 -- list
[ "$(owner_of /run/lock/sdsc)" = "root:root 1777" ] || fail "root left it $(owner_of /run/lock/sdsc)"
run "plain after root mended it" 0 "${as_nobody[@]}" -- list

# --- a directory another user owns, named by SDSC_LOCK_DIR: root does not
# take it over
mkdir -m 0755 "$work/nobodys" && chown nobody:nogroup "$work/nobodys"
run "root and nobody's directory" 1 env SDSC_LOCK_DIR="$work/nobodys" -- list
expect "the lock directory $work/nobodys \(0755 nobody:nogroup\) belongs to nobody, neither root nor root"
expect '1307 \(ERROR_INVALID_OWNER\)'
expect 'sdsc doctor'
[ "$(owner_of "$work/nobodys")" = "nobody:nogroup 755" ] || fail "root changed it: $(owner_of "$work/nobodys")"

# --- a directory its group may write to (umask 0002), refused alike by the
# library and the doctor
mkdir "$work/group-writable" && chmod 0775 "$work/group-writable" && chown nobody:nogroup "$work/group-writable"
run "a group-writable directory" 1 "${as_nobody[@]}" env SDSC_LOCK_DIR="$work/group-writable" -- list
expect "the lock directory $work/group-writable \(0775 nobody:nogroup\) is writable by its group nogroup and not sticky"
expect "chmod 1777 $work/group-writable"
run "the doctor on a group-writable directory" 1 "${as_nobody[@]}" env SDSC_LOCK_DIR="$work/group-writable" -- doctor --json
expect "\"subject\":\"locks\",\"check\":\"directory\",\"ok\":false,\"detail\":\"$work/group-writable \\(0775 nobody:nogroup\\) is writable by its group nogroup and not sticky: every call is refused with 1307"
for mode in 1775 0755 0700; do
  chmod "$mode" "$work/group-writable"
  run "a directory of mode $mode" 0 "${as_nobody[@]}" env SDSC_LOCK_DIR="$work/group-writable" -- list
done

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "lock directory checks passed"

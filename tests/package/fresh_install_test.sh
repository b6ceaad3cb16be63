#!/usr/bin/env bash
# scripts/install-deps.sh GROUP on a fresh Debian 12 machine: a fresh copy of
# a clean root (clean_root.sh) with nothing added but git, sudo and
# ca-certificates and an ordinary user with sudo rights in dialout, the tree
# copied into that user's home, install-deps.sh GROUP run there, then
# group_tools.sh checks that the tools the group's jobs call are there. A
# missing install step fails here, not on a user's machine.
#
#   fresh_install_test.sh SOURCE_DIR OUT_DIR GROUP
#
# native and pcsc (the demo's groups) are installed as the user, through
# sudo, and the user's tree must hold no file of root's afterwards; the other
# groups as root. The tree lies at a long path, as a user's clone may.
#
# native then goes on as a new user's first run on today's Debian, where
# pam_umask with user private groups gives umask 0002: as that user with
# that umask, scripts/demo.sh, scripts/test.sh --only native, the same
# through sudo, and the plain run once more. Each must pass, the tree must
# then hold nothing of root's, no process of the runs may be left in the
# root and nothing of theirs in its /tmp. That adds one native build and
# three native test runs (some 5 minutes on 4 CPUs; SDSC_JOBS as for
# test.sh), the other groups nothing. Logs: OUT/fresh-GROUP.log; the root is OUT/fresh-GROUP,
# removed at the end. apt's downloads are kept in the machine's cache, so
# each package is downloaded once per machine. Needs root; exits 77 with the
# reason where the root cannot be made or entered.
set -uo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 SOURCE_DIR OUT_DIR GROUP" >&2
  exit 2
fi
source=$(cd "$1" && pwd) || exit 2
out=$(mkdir -p "$2" && cd "$2" && pwd) || exit 2
group=$3
clean_root=$source/tests/package/clean_root.sh
user=sdsc-user
root=$out/fresh-$group
log=$out/fresh-$group.log
tree=/home/$user/projects/a-checkout-of-brevoxa-sm-at-a-long-path
jobs=${SDSC_JOBS:-$(nproc)}
cleanup() { "$clean_root" remove "$root"; }
trap cleanup EXIT
: >"$log"

status=0
"$clean_root" fresh bookworm "$root" --name fresh --include git,sudo,ca-certificates --user "$user" \
  --log "$out/fresh-debootstrap.log" || status=$?
case $status in
  0) ;;
  77) exit 77 ;;
  *) echo "FAIL: the clean root could not be made" >&2; exit 1 ;;
esac

# What git tracks and does not ignore, as a clone has it.
mkdir -p "$root$tree"
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z -co --exclude-standard | tar --null -cf - -T -) | tar -xf - -C "$root$tree"
else
  tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$root$tree"
fi || exit 1
"$clean_root" enter "$root" chown -R "$user:$user" "$tree" || exit 1

as=() who=root
case $group in native | pcsc) as=(--user "$user") who="$user (sudo)" ;; esac
echo "--- scripts/install-deps.sh $group as $who in $root (log: $log)"
started=$SECONDS
if ! "$clean_root" enter "$root" "${as[@]}" "$tree/scripts/install-deps.sh" "$group" >>"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "FAIL: install-deps.sh $group" >&2
  exit 1
fi
echo "installed in $((SECONDS - started)) s: $(grep -m 1 '^installing' "$log" | cut -c 1-200)"
failures=0
"$clean_root" enter "$root" /bin/bash "$tree/tests/package/group_tools.sh" "$group" "$tree" || failures=$((failures + 1))
if [ ${#as[@]} -gt 0 ]; then
  others=$(find "$root$tree" ! -user "$(stat -c %u "$root/home/$user")" | head -n 5)
  [ -z "$others" ] || { echo "FAIL: files not of $user's in the tree: $others" >&2; failures=$((failures + 1)); }
fi

# first_run_step WHAT COMMAND...: COMMAND in the tree as the user, umask
# 0002; its output in OUT/fresh-native-first-run.log, its closing line here.
first_log=$out/fresh-$group-first-run.log
first_run_step() {
  local what=$1 started=$SECONDS status=0
  shift
  echo "--- $what as $user, umask 0002, in $tree"
  echo "--- $what" >>"$first_log"
  "$clean_root" enter "$root" --user "$user" --env SDSC_JOBS="$jobs" /bin/bash -c 'umask 0002 && cd "$0" && "$@"' \
    "$tree" "$@" >>"$first_log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    # What the failing tests said (ctest shows their output inline), then
    # the run's end.
    grep -E -A 12 ': Failure$|\*\*\*(Failed|Exception|Timeout)|^ERROR: |runtime error' "$first_log" | head -n 80 >&2
    tail -n 40 "$first_log" >&2
    echo "FAIL: $what (exit code $status; log: $first_log)" >&2
    failures=$((failures + 1))
    return 1
  fi
  echo "passed in $((SECONDS - started)) s$(tail -n 1 "$first_log" | sed -n 's/^all_1_configurations: /: /p')"
}
# nothing_of_root WHEN: the tree holds no file of root's.
nothing_of_root() {
  local found
  found=$(find "$root$tree" -user 0 | head -n 5)
  [ -z "$found" ] || { echo "FAIL: files of root's in the tree $1: $found" >&2; failures=$((failures + 1)); }
}
if [ "$group" = native ] && [ "$failures" -eq 0 ]; then
  : >"$first_log"
  first_run_step "scripts/demo.sh" scripts/demo.sh
  first_run_step "scripts/test.sh --only native" scripts/test.sh --only native
  first_run_step "sudo scripts/test.sh --only native" sudo env SDSC_JOBS="$jobs" scripts/test.sh --only native
  nothing_of_root "after the sudo run"
  first_run_step "scripts/test.sh --only native, again after sudo" scripts/test.sh --only native
  nothing_of_root "at the end"
  # A process whose root is this root outlived its run.
  left=
  for process in /proc/[0-9]*; do
    [ "$(readlink "$process/root" 2>/dev/null)" = "$root" ] && left+=" ${process#/proc/} ($(cat "$process/comm" 2>/dev/null))"
  done
  [ -z "$left" ] || { echo "FAIL: processes left in the root:$left" >&2; failures=$((failures + 1)); }
  leftovers=$(find "$root/tmp" -mindepth 1 -maxdepth 1 -name 'sdsc-*' | head -n 5)
  [ -z "$leftovers" ] || { echo "FAIL: left in the root's /tmp: $leftovers" >&2; failures=$((failures + 1)); }
fi
[ "$failures" -eq 0 ]

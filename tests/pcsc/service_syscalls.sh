#!/usr/bin/env bash
# The system calls a systemd unit's allow-list SystemCallFilter= lets through,
# as numbers of the native architecture for sdsc-with-syscall-filter:
#
#   service_syscalls.sh ALLOWED_SET... -- REMOVED_SET...
#
# for example "@system-service -- @resources @privileged" for
# "SystemCallFilter=@system-service" and "SystemCallFilter=~@resources
# @privileged". The sets are expanded by systemd-analyze syscall-filter (the
# machine's systemd: its sets are the ones its units get), the names turned
# into numbers through the C library's <sys/syscall.h>; the calls systemd
# always allows in an allow-list (execve, exit, exit_group, getrlimit,
# rt_sigreturn, sigreturn, and those that read the time or sleep) are added.
# Prints one comma-separated line. Exits 77 with "SKIP: REASON" where
# systemd-analyze or a C compiler is missing.
set -uo pipefail
command -v systemd-analyze >/dev/null 2>&1 || { echo "SKIP: systemd-analyze is not installed (package systemd)"; exit 77; }
cc=$(command -v cc || command -v gcc) || { echo "SKIP: no C compiler for the system call numbers"; exit 77; }

# The names of a set, nested sets expanded.
expand() {
  local name
  systemd-analyze syscall-filter "$1" | awk 'NR > 1 && NF && $1 !~ /^#/ { print $1 }' | while read -r name; do
    case $name in
      @*) expand "$name" ;;
      *) echo "$name" ;;
    esac
  done
}

allowed=() removed=()
target=allowed
for set in "$@"; do
  if [ "$set" = -- ]; then target=removed; continue; fi
  eval "$target+=(\"\$set\")"
done
[ ${#allowed[@]} -gt 0 ] || { echo "usage: $0 ALLOWED_SET... -- REMOVED_SET..." >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-syscalls.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
for set in "${allowed[@]}"; do expand "$set"; done >"$work/allowed" || exit 1
printf '%s\n' execve exit exit_group getrlimit rt_sigreturn sigreturn clock_gettime clock_getres gettimeofday \
  time nanosleep clock_nanosleep >>"$work/allowed"
: >"$work/removed"
for set in "${removed[@]}"; do expand "$set"; done >"$work/removed" || exit 1
[ -s "$work/allowed" ] || { echo "systemd-analyze knows no calls in ${allowed[*]}" >&2; exit 1; }
printf '#include <sys/syscall.h>\n' | "$cc" -E -dM - |
  awk '$1 == "#define" && $2 ~ /^__NR_/ && $3 ~ /^[0-9]+$/ { sub(/^__NR_/, "", $2); print $2, $3 }' >"$work/numbers"
[ -s "$work/numbers" ] || { echo "no system call numbers from <sys/syscall.h>" >&2; exit 1; }
# Allowed and not removed, by number (names of other architectures drop out).
awk 'FILENAME == ARGV[1] { removed[$1] = 1; next }
     FILENAME == ARGV[2] { if (!($1 in removed)) allowed[$1] = 1; next }
     ($1 in allowed) { print $2 }' "$work/removed" "$work/allowed" "$work/numbers" | sort -n -u | paste -s -d,

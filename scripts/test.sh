#!/usr/bin/env bash
# Builds everything and runs every test, one configuration after another:
# the native build, the native build under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, the 32-bit and the
# 64-bit Windows DLL under Wine (the 64-bit one with the release archive of
# both), a short run of the fuzz target over the phone's answers (clang,
# libFuzzer), each group of install-deps.sh in a fresh Debian 12 root with
# only git, sudo and ca-certificates (the tools of the group's jobs must then
# be there; in native's root, demo.sh and the native tests then run as a new
# user with umask 0002 whose clone lies at a long path, plainly, through
# sudo and plainly again), the Debian packages (built, checked by lintian, installed with
# apt in a clean root of the machine's release, purged), and the project on
# Debian 13 in a fresh root (debian13: install-deps.sh, the native build and
# tests with its pcscd, the Wine-facing Windows tests, the packages).
#
#   scripts/test.sh                installs the packages the tests need, runs it all
#   scripts/test.sh --only NAME... only the configurations named (their
#                                  prerequisites built, not tested: the
#                                  native simulator for windows and win64,
#                                  the 32-bit DLL for win64), installing
#                                  only their package groups (native: the
#                                  native group, whose run skips the PC/SC
#                                  tests unless the pcsc group is there)
#   scripts/test.sh --list         the configurations' names and headings
#   scripts/test.sh --help         this text
#
# What the whole run costs on a fresh Debian 12 (measured as root in a
# debootstrap root with git, sudo and ca-certificates): the packages of
# install-deps.sh all, about 490 (a 710 MB download, 3.6 GB on disk); build/
# grows to about 5.5 GB; the clean Debian 12 and 13 roots of the package,
# debian13 and vm tests are cached in /var/cache/brevoxa-sm-tests (about
# 5 GB with apt's downloads and the guest's kernel, made once per machine
# and kept for fresh clones), and their fresh copies in build/ take up to
# 4 GB while they run (removed after). It takes about 26 minutes on 15 CPUs
# (debian13 8 of them, vm 2), the first run a few minutes more (downloads,
# Wine's prefixes, the cached roots); without those two, 12 minutes on 15
# CPUs, 15 on 6 and 23 on 4.
#
# Skips to expect (each printed with its reason, never counted as passed):
# as root on a machine, 3: pcscd_test in the tsan build (no pcscd for a
# ThreadSanitizer driver) and the pcscd tests of the windows and win64 builds
# (no pcscd for a Windows DLL). In a chroot or a container that refuses
# mount namespaces, 3 more: bench_pcsc_smoke, bench_pcsc_paced_smoke and
# pcscd_sandbox_test (no private mount namespace for their pcscd).
# Not as root, also every test that needs root: the pcscd tests and the
# PC/SC benchmarks (a private pcscd), package_install, the fresh-root
# checks and debian13 (debootstrap roots).
#
# Each configuration gets a heading; the end is a summary of the test
# programs of every configuration (passed, failed, skipped), whose last line
# counts them all: "all_N_configurations: P passed, F failed, S skipped"
# (the configurations that failed, with their failing test programs, above
# it). A test program that cannot run here (pcscd without root, say) is
# skipped with its reason in its output. The exit code is 0 only when no
# test program of any configuration failed.
#
# Builds go to $SDSC_BUILD_DIR/NAME (default build/NAME in the repository),
# each configuration's configure and build output to build.log there.
#
# A configuration is one line at the end of this file:
#   ctest_configuration NAME HEADING [CMAKE ARGUMENTS...]
#       builds in $build/NAME and runs its CTest entries, one test program
#       each (an entry CTest marks as skipped counts as skipped)
#   configuration NAME HEADING COMMAND...
#       runs COMMAND, which reports each of its test programs with
#       program_result PROGRAM passed|failed|skipped; a COMMAND that fails
#       without reporting a failed program, or reports none, fails the
#       configuration
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SDSC_BUILD_DIR:-$root/build}
jobs=${SDSC_JOBS:-$(nproc)}
# shellcheck source=run-logged.sh
. "$root/scripts/run-logged.sh"

bold= plain=
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
heading() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }

# The configurations' names, from their lines at the end of this file.
declared=$(sed -n 's/^\(CC=[^ ]* CXX=[^ ]* \)\{0,1\}\(ctest_\)\{0,1\}configuration \([a-z0-9_-]*\) .*/\3/p' "$0")
only=()
listing=0
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help)
      awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
      exit 0
      ;;
    --list) listing=1 ;;
    --only)
      [ $# -ge 2 ] || { echo "test.sh: --only needs the names of configurations (${declared//$'\n'/ })" >&2; exit 2; }
      while [ $# -ge 2 ] && [ "${2#-}" = "$2" ]; do
        if ! grep -qx -- "$2" <<<"$declared"; then
          echo "test.sh: unknown configuration $2 (one of: ${declared//$'\n'/ })" >&2
          exit 2
        fi
        only+=("$2")
        shift
      done
      ;;
    *)
      echo "test.sh: unknown argument $1 (--help)" >&2
      exit 2
      ;;
  esac
  shift
done
# selected NAME: whether NAME is to run.
selected() { [ ${#only[@]} -eq 0 ] || [[ " ${only[*]} " == *" $1 "* ]]; }

# The package groups of scripts/install-deps.sh that a configuration needs
# on this machine (what it installs in its own roots is its own business).
groups_of() {
  case $1 in
    native | asan | tsan) echo native ;;
    windows | win64) echo native windows ;;
    fuzz) echo native fuzz ;;
    fresh | packages | debian13) echo packaging ;;
    vm) echo native pcsc packaging vm ;;
    *) echo all ;;
  esac
}
# Every group for the whole run; with --only, those of the configurations
# named.
install_groups=(all)
if [ ${#only[@]} -gt 0 ]; then
  install_groups=()
  for name in "${only[@]}"; do
    for group in $(groups_of "$name"); do
      [[ " ${install_groups[*]} " == *" $group "* ]] || install_groups+=("$group")
    done
  done
fi
[ "$listing" = 1 ] || "$root/scripts/install-deps.sh" "${install_groups[@]}" || exit 1

# The results: one summary line per configuration, the running totals, and
# the counts and failed test programs of the configuration that runs now.
summary=()
names=()
total_passed=0
total_failed=0
total_skipped=0
current_passed=0
current_skipped=()
current_failed=()

program_result() {
  case $2 in
    passed) current_passed=$((current_passed + 1)) ;;
    skipped) current_skipped+=("$1") ;;
    *) current_failed+=("$1") ;;
  esac
}

configuration() {
  local name=$1 title=$2 started=$SECONDS line
  shift 2
  if [ "$listing" = 1 ]; then
    printf '%-10s %s\n' "$name" "$title"
    return 0
  fi
  selected "$name" || return 0
  names+=("$name")
  current_passed=0
  current_skipped=()
  current_failed=()
  heading "$name: $title"
  local status=0
  "$@" || status=$?
  # A command that failed without naming a failed program, or ran none,
  # fails all the same.
  if [ "$status" -ne 0 ] && [ ${#current_failed[@]} -eq 0 ]; then
    program_result "($1 exited with $status)" failed
  elif [ $((current_passed + ${#current_skipped[@]} + ${#current_failed[@]})) -eq 0 ]; then
    program_result "(no test program ran)" failed
  fi
  total_passed=$((total_passed + current_passed))
  total_failed=$((total_failed + ${#current_failed[@]}))
  total_skipped=$((total_skipped + ${#current_skipped[@]}))
  line=$(printf '%-10s %3d of %3d test programs passed, %d failed, %d skipped (%d s)' "$name" "$current_passed" \
    $((current_passed + ${#current_skipped[@]} + ${#current_failed[@]})) ${#current_failed[@]} \
    ${#current_skipped[@]} $((SECONDS - started)))
  [ ${#current_skipped[@]} -eq 0 ] || line+="; skipped: ${current_skipped[*]}"
  if [ ${#current_failed[@]} -gt 0 ]; then
    line+="; FAILED: ${current_failed[*]}"
    echo "$name: FAILED: ${current_failed[*]}" >&2
  fi
  summary+=("$line")
}

# Configures and builds $build/NAME with the CMake arguments, then runs its
# CTest entries and reports each. A configure or build failure reports the
# step as the failed program.
build_and_ctest() {
  local name=$1 dir=$build/$1 log output status warnings counts total failed skipped i test_name
  shift
  log=$dir/build.log
  mkdir -p "$dir"
  : >"$log"
  echo "building in $dir (log: $log)"
  if ! run_logged "$log" cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"; then
    program_result "(configure)" failed
    return 1
  fi
  if ! run_logged "$log" cmake --build "$dir" -j "$jobs"; then
    program_result "(build)" failed
    return 1
  fi
  warnings=$(grep -c 'warning:' "$log" || true)
  case $warnings in
    0) ;;
    1) echo "the build gave a compiler warning: see $log" ;;
    *) echo "the build gave $warnings compiler warnings: see $log" ;;
  esac

  output=$dir/ctest.out
  status=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs") 2>&1 | tee "$output" || status=$?
  # CTest's closing line: "N% tests passed, F tests failed out of T".
  counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$output" |
    tail -n 1)
  if [ -z "$counts" ]; then
    program_result "(ctest ended without its summary, exit code $status)" failed
    return 1
  fi
  read -r failed total <<<"$counts"
  # CTest counts a skipped entry (SKIP_RETURN_CODE, SKIP_REGULAR_EXPRESSION)
  # among the passed ones and lists it under "The following tests did not
  # run:" as "N - NAME (Skipped)"; its reason is the "SKIP:" line of its
  # output in CTest's log.
  skipped=0
  while read -r test_name; do
    program_result "$test_name" skipped
    skipped=$((skipped + 1))
    awk -v name="$test_name" '$0 ~ "^[0-9]+/[0-9]+ Test: " && $3 == name { found = 1; next }
      found && /^SKIP:/ { print; exit } found && /^<end of output>$/ { exit }' "$dir/Testing/Temporary/LastTest.log" |
      sed "s/^SKIP: */$test_name skipped: /"
  done < <(sed -n '/^The following tests did not run:/,/^$/ s/^[[:space:]]*[0-9]* - \([^ ]*\) (Skipped)$/\1/p' "$output")
  for ((i = 0; i < total - failed - skipped; i++)); do program_result "" passed; done
  # Each failed entry: "<tab>  N - NAME (Failed)" after "The following tests FAILED:".
  while read -r test_name; do
    program_result "$test_name" failed
  done < <(sed -n '/^The following tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \([^ ]*\) (.*)$/\1/p' "$output")
  # A failure CTest counted but did not name still counts.
  for ((i = ${#current_failed[@]}; i < failed; i++)); do program_result "(unnamed)" failed; done
  [ "$failed" -eq 0 ]
}

ctest_configuration() {
  local name=$1 title=$2
  shift 2
  configuration "$name" "$title" build_and_ctest "$name" "$@"
}

# prerequisite NAME TARGET [CMAKE ARGUMENTS...]: builds TARGET (all: every
# target) of configuration NAME in $build/NAME without testing it, for a
# configuration run by --only without NAME. Reports a failure as "(NAME
# build)".
prerequisite() {
  local name=$1 target=$2 dir=$build/$1
  shift 2
  selected "$name" && return 0
  echo "building $target of $name in $dir, which this configuration uses (log: $dir/build.log)"
  mkdir -p "$dir"
  : >"$dir/build.log"
  run_logged "$dir/build.log" cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
    run_logged "$dir/build.log" cmake --build "$dir" -j "$jobs" --target "$target" ||
    { program_result "($name build)" failed; return 1; }
}
# The configurations that the Windows ones use: the native simulator, and
# the 32-bit build for the 64-bit one's release archive.
phonesim=$build/native/tools/phonesim/sdsc-phonesim
windows_args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DSDSC_PHONESIM="$phonesim")
windows_ctest() {
  prerequisite native sdsc-phonesim && build_and_ctest windows "${windows_args[@]}"
}
win64_ctest() {
  prerequisite native sdsc-phonesim && prerequisite windows all "${windows_args[@]}" &&
    build_and_ctest win64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" -DSDSC_PHONESIM="$phonesim" \
      -DSDSC_WINDOWS_X86_BUILD="$build/windows"
}

# Run as root in a tree of another user's (sudo scripts/test.sh), what the
# run made in the build directory is given to the tree's owner at the end,
# so that the user's own next build can write there. Only this file system
# (-xdev), and never into a clean Debian root that a test may still hold.
give_back_build() {
  local owner group
  owner=$(stat -c %u "$root")
  group=$(stat -c %g "$root")
  [ "$(id -u)" -eq 0 ] && [ "$owner" -ne 0 ] && [ -d "$build" ] || return 0
  [ "$(stat -c %u "$(dirname "$build")")" = "$owner" ] || return 0
  find "$build" -xdev \( -path "$build/packages/root" -o -path "$build/fresh/fresh-*" \) -prune -o -uid 0 -print0 |
    xargs -0 -r chown -h "$owner:$group"
}

# The summary, once every configuration has run (the configurations are the
# lines at the end of this file).
summarize() {
  [ "$listing" = 1 ] && exit 0
  give_back_build
  heading "Summary: test programs in ${#names[@]} configurations"
  printf '%s\n' "${summary[@]}"
  # The closing line, in the form CI reads: one word, then the counts.
  echo "all_${#names[@]}_configurations: $total_passed passed, $total_failed failed, $total_skipped skipped"
  [ "$total_failed" -eq 0 ] || exit 1
  exit 0
}

ctest_configuration native "the native library, tools and tests"
ctest_configuration asan "native, under AddressSanitizer + UndefinedBehaviorSanitizer" \
  -DSDSC_SANITIZE=address,undefined -DSDSC_BUILD_TOOLS=ON
ctest_configuration tsan "native, under ThreadSanitizer" -DSDSC_SANITIZE=thread
configuration windows "Brevoxa_SM.dll and the Windows tools (mingw-w64), tests under Wine" windows_ctest
configuration win64 "the 64-bit Brevoxa_SM.dll and tools (mingw-w64), tests under 64-bit Wine, the release archive" \
  win64_ctest
# The fuzz target, built with clang in a tree of its own; its one test runs
# it for SDSC_FUZZ_SECONDS (20) on the seed corpus.
CC=clang CXX=clang++ ctest_configuration fuzz "the fuzz target over the phone's answers (clang, libFuzzer), a short run" \
  -DSDSC_FUZZ=ON -DSDSC_BUILD_TESTS=OFF -DSDSC_BUILD_TOOLS=OFF

# The Debian packages, built by dpkg-buildpackage from a copy of the tree and
# checked by lintian, then installed with apt in a clean root of the
# machine's Debian release made
# by debootstrap (kept in $build/packages for the next run) and purged. Each
# script exits 77 where it cannot run here (no root, no debootstrap).
# package_program NAME COMMAND...: runs and reports one; its result in
# package_status.
package_program() {
  local name=$1 output
  shift
  output=$(mktemp)
  SDSC_JOBS=$jobs "$@" 2>&1 | tee "$output"
  package_status=${PIPESTATUS[0]}
  script_result "$name" "$package_status" "$output"
  rm -f "$output"
}
# script_result NAME STATUS OUTPUT: reports a test script by its exit code
# (77: skipped, its reason from the "SKIP:" line of the file OUTPUT printed
# as CTest's skips are).
script_result() {
  case $2 in
    0) program_result "$1" passed ;;
    77)
      program_result "$1" skipped
      sed -n "s/^SKIP: */$1 skipped: /p" "$3" | head -n 1
      ;;
    *) program_result "$1" failed ;;
  esac
}
package_tests() {
  mkdir -p "$build/packages"
  package_program package_build "$root/tests/package/build_packages.sh" "$root" "$build/packages"
  case $package_status in
    0) package_program package_install "$root/tests/package/chroot_install_test.sh" "$root" "$build/packages" ;;
    # Nothing to install: counted, with the reason.
    *)
      echo "package_install skipped: package_build did not make the packages"
      program_result package_install skipped
      ;;
  esac
}

# scripts/install-deps.sh GROUP in a fresh copy of a clean Debian 12 root
# for each group, then the tools of the group's jobs looked for there
# (fresh_install_test.sh). The groups run side by side, each in a root of
# its own; apt's downloads are cached once per machine.
fresh_groups=(native windows pcsc fuzz packaging vm)
fresh_root_tests() {
  local group out=$build/fresh pids=() i status
  mkdir -p "$out"
  for group in "${fresh_groups[@]}"; do
    SDSC_JOBS=$jobs "$root/tests/package/fresh_install_test.sh" "$root" "$out" "$group" >"$out/$group.out" 2>&1 &
    pids+=($!)
  done
  for i in "${!fresh_groups[@]}"; do
    group=${fresh_groups[$i]}
    status=0
    wait "${pids[$i]}" || status=$?
    echo "- fresh_$group:"
    sed 's/^/  /' "$out/$group.out"
    script_result "fresh_$group" "$status" "$out/$group.out"
  done
}

trap summarize EXIT
configuration fresh "scripts/install-deps.sh GROUP in fresh Debian 12 roots: the tools of each group's jobs there, a new user's first run" \
  fresh_root_tests
configuration packages "the Debian packages: dpkg-buildpackage, lintian, apt install in a clean root of this release" \
  package_tests
configuration vm "the phones on the kernel's serial drivers (ftdi_sio, 8250) in a QEMU guest, real udev, QMP unplugs" . "$root/tests/vm/report.sh"
configuration debian13 "Debian 13 in a fresh root: install-deps.sh, the native build and tests (pcscd), Wine 10, the packages" \
  . "$root/tests/debian13/report.sh" "$root" "$build/debian13"

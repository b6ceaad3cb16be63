#!/usr/bin/env bash
# Builds everything and runs every test, one configuration after another:
# the native build, the native build under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, the 32-bit and the
# 64-bit Windows DLL under Wine (the 64-bit one with the release archive of
# both), and a short run of the fuzz target over the phone's answers
# (clang, libFuzzer). Each configuration gets a heading; the end is a summary of the
# test programs of every configuration, whose last line counts them all
# (the configurations that failed, with their failing test programs, above
# it). The exit code is 0 only when every test program of every
# configuration passed.
#
# Builds go to $SDSC_BUILD_DIR/NAME (default build/NAME in the repository),
# each configuration's configure and build output to build.log there.
#
# A configuration is one line at the end of this file:
#   ctest_configuration NAME HEADING [CMAKE ARGUMENTS...]
#       builds in $build/NAME and runs its CTest entries, one test program each
#   configuration NAME HEADING COMMAND...
#       runs COMMAND, which reports each of its test programs with
#       program_result PROGRAM passed|failed; a COMMAND that fails without
#       reporting a failed program, or reports none, fails the configuration
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SDSC_BUILD_DIR:-$root/build}
jobs=$(nproc)
# shellcheck source=run-logged.sh
. "$root/scripts/run-logged.sh"

bold= plain=
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
heading() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }

"$root/scripts/install-deps.sh" all || exit 1

# The results: one summary line per configuration, the running totals, and
# the failed test programs of the configuration that runs now.
summary=()
names=()
total_passed=0
total_failed=0
current_passed=0
current_failed=()

program_result() {
  case $2 in
    passed) current_passed=$((current_passed + 1)) ;;
    *) current_failed+=("$1") ;;
  esac
}

configuration() {
  local name=$1 title=$2 started=$SECONDS line
  shift 2
  names+=("$name")
  current_passed=0
  current_failed=()
  heading "$name: $title"
  local status=0
  "$@" || status=$?
  # A command that failed without naming a failed program, or ran none,
  # fails all the same.
  if [ "$status" -ne 0 ] && [ ${#current_failed[@]} -eq 0 ]; then
    program_result "($1 exited with $status)" failed
  elif [ $((current_passed + ${#current_failed[@]})) -eq 0 ]; then
    program_result "(no test program ran)" failed
  fi
  total_passed=$((total_passed + current_passed))
  total_failed=$((total_failed + ${#current_failed[@]}))
  line=$(printf '%-10s %3d of %3d test programs passed (%d s)' "$name" "$current_passed" \
    $((current_passed + ${#current_failed[@]})) $((SECONDS - started)))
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
  local name=$1 dir=$build/$1 log output status warnings counts total failed i test_name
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
  [ "$warnings" -eq 0 ] || echo "the build gave $warnings compiler warnings: see $log"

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
  for ((i = 0; i < total - failed; i++)); do program_result "" passed; done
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

ctest_configuration native "the native library, tools and tests"
ctest_configuration asan "native, under AddressSanitizer + UndefinedBehaviorSanitizer" \
  -DSDSC_SANITIZE=address,undefined -DSDSC_BUILD_TOOLS=ON
ctest_configuration tsan "native, under ThreadSanitizer" -DSDSC_SANITIZE=thread
ctest_configuration windows "Brevoxa_SM.dll and the Windows tools (mingw-w64), tests under Wine" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DSDSC_PHONESIM="$build/native/tools/phonesim/sdsc-phonesim"
ctest_configuration win64 "the 64-bit Brevoxa_SM.dll and tools (mingw-w64), tests under 64-bit Wine, the release archive" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" -DSDSC_PHONESIM="$build/native/tools/phonesim/sdsc-phonesim" \
  -DSDSC_WINDOWS_X86_BUILD="$build/windows"
# The fuzz target, built with clang in a tree of its own; its one test runs
# it for SDSC_FUZZ_SECONDS (20) on the seed corpus.
CC=clang CXX=clang++ ctest_configuration fuzz "the fuzz target over the phone's answers (clang, libFuzzer), a short run" \
  -DSDSC_FUZZ=ON -DSDSC_BUILD_TESTS=OFF -DSDSC_BUILD_TOOLS=OFF

heading "Summary: test programs in ${#names[@]} configurations"
printf '%s\n' "${summary[@]}"
# The closing line, in the form CI reads: one word, then the counts.
echo "all_${#names[@]}_configurations: $total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]

#!/usr/bin/env bash
# Builds everything and runs every test: the native build, the native build
# under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, the Windows DLL under Wine, and a short run of the fuzz
# target over the phone's answers (clang, libFuzzer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SDSC_BUILD_DIR:-$root/build}
jobs=$(nproc)

"$root/scripts/install-deps.sh"

configure_and_test() {
  local dir=$1
  shift
  cmake -S "$root" -B "$build/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$build/$dir" -j "$jobs"
  (cd "$build/$dir" && ctest --output-on-failure --no-tests=error -j "$jobs")
}

configure_and_test native
configure_and_test asan -DSDSC_SANITIZE=address,undefined -DSDSC_BUILD_TOOLS=ON
configure_and_test tsan -DSDSC_SANITIZE=thread
configure_and_test windows -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DSDSC_PHONESIM="$build/native/tools/phonesim/sdsc-phonesim"
# The fuzz target, built with clang in a tree of its own; its test runs it
# for SDSC_FUZZ_SECONDS (20) on the seed corpus.
CC=clang CXX=clang++ configure_and_test fuzz -DSDSC_FUZZ=ON -DSDSC_BUILD_TESTS=OFF -DSDSC_BUILD_TOOLS=OFF
echo "all builds passed"

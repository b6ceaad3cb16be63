#!/usr/bin/env bash
# The installed tree: `cmake --install` of a build into a temporary prefix,
# then a small C program (tests/install/consumer) built against that tree
# alone, once with pkg-config and once with find_package(brevoxa_sm), and
# run, with the installed sdsc, against the phone simulator.
#
#   with-phonesim.sh MODE PHONESIM bash install_test.sh MODE BUILD_DIR SOURCE_DIR "C_FLAGS" [EMULATOR...]
#
# MODE native or wine (the Windows build: mingw-w64 compilers, programs run
# through EMULATOR; SDSC_WINDOWS_ARCH x86, the default, or x64 names its
# architecture). C_FLAGS go to the consumer's compiler (the sanitizer
# builds' flags, so that their library can be loaded).
set -uo pipefail

if [ $# -lt 4 ]; then
  echo "usage: $0 native|wine BUILD_DIR SOURCE_DIR C_FLAGS [EMULATOR...]" >&2
  exit 2
fi
mode=$1
build=$2
source=$3
cflags=$4
shift 4
emulator=("$@")

. "$source/scripts/phonesim-control.sh"
sim_connect "${SDSC_SIM_CONTROL:?SDSC_SIM_CONTROL is not set: run under with-phonesim.sh}"
{
  sim_do reset
  sim_do "phone COM5 name=NOKIA drive=E: firmware=0A0B0C0D"
} >/dev/null || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "--- $*"; }

step "cmake --install $build --prefix $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"
  exit 1
}

pcfile=$(find "$prefix" -name brevoxa_sm.pc)
[ -n "$pcfile" ] || { fail "no brevoxa_sm.pc installed"; exit 1; }
libdir=$(dirname "$(dirname "$pcfile")")
[ -f "$prefix/include/brevoxa_sm.h" ] || fail "no include/brevoxa_sm.h"
[ -f "$libdir/cmake/brevoxa_sm/brevoxa_smConfig.cmake" ] || fail "no CMake package"
if [ "$mode" = native ]; then
  [ -L "$libdir/libbrevoxa_sm.so" ] || fail "no libbrevoxa_sm.so link"
  [ -L "$libdir/libbrevoxa_sm.so.1" ] || fail "no libbrevoxa_sm.so.1 link"
  [ "$(readlink -f "$libdir/libbrevoxa_sm.so")" = "$(readlink -f "$libdir/libbrevoxa_sm.so.1")" ] ||
    fail "the soname links lead to different files"
  tmpfiles=$prefix/lib/tmpfiles.d/brevoxa_sm.conf
  if [ ! -f "$tmpfiles" ]; then
    fail "no lib/tmpfiles.d/brevoxa_sm.conf"
  elif command -v systemd-tmpfiles >/dev/null && [ "$(id -u)" -eq 0 ]; then
    # The entry applied to a root of its own makes the lock directory root's, 01777.
    systemd-tmpfiles --create --root="$work/root" "$tmpfiles" >/dev/null 2>&1 ||
      fail "systemd-tmpfiles refused $tmpfiles"
    [ "$(stat -c '%a %U %G' "$work/root/run/lock/sdsc" 2>/dev/null)" = "1777 root root" ] ||
      fail "the tmpfiles.d entry makes no root-owned 01777 /run/lock/sdsc"
  fi
  soname=$(readelf -d "$libdir/libbrevoxa_sm.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = libbrevoxa_sm.so.1 ] || fail "soname \"$soname\""
  sdsc=("$prefix/bin/sdsc")
  cc=${CC:-cc}
  exe=
  cmake_toolchain=()
else
  [ -f "$prefix/bin/Brevoxa_SM.dll" ] || fail "no bin/Brevoxa_SM.dll"
  [ -f "$libdir/libBrevoxa_SM.dll.a" ] || fail "no import library"
  [ -f "$libdir/Brevoxa_SM.lib" ] || fail "no Brevoxa_SM.lib"
  [ -f "$libdir/Brevoxa_SM.def" ] || fail "no Brevoxa_SM.def"
  sdsc=("${emulator[@]}" "$prefix/bin/sdsc.exe")
  case ${SDSC_WINDOWS_ARCH:-x86} in
    x86) triplet=i686 ;;
    x64) triplet=x86_64 ;;
    *)
      fail "unknown SDSC_WINDOWS_ARCH $SDSC_WINDOWS_ARCH"
      exit 1
      ;;
  esac
  cc=$triplet-w64-mingw32-gcc-posix
  exe=.exe
  cmake_toolchain=(-DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-$triplet.cmake")
fi
[ -f "${sdsc[-1]}" ] || fail "no installed sdsc"

# run_consumer NAME PROGRAM: runs it against the simulator's phone.
run_consumer() {
  local name=$1 program=$2 output
  if [ "$mode" = wine ]; then
    # Windows finds the DLL beside the program.
    cp "$prefix/bin/Brevoxa_SM.dll" "$(dirname "$program")/"
    # A C program's text output has CR LF line ends on Windows.
    output=$("${emulator[@]}" "$program" 2>&1 | tr -d '\r')
  else
    output=$("$program" 2>&1)
  fi
  local rc=$?
  echo "$output"
  [ "$rc" = 0 ] || fail "$name: exit code $rc"
  grep -qx "device Symbian:E:-COM5" <<<"$output" || fail "$name: no device line"
  grep -qx "firmware 0A 0B 0C 0D" <<<"$output" || fail "$name: no firmware line"
}

step "built with pkg-config"
mkdir -p "$work/pc"
# Only the installed tree: no other .pc files.
flags=$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_PATH= pkg-config --cflags --libs brevoxa_sm) ||
  fail "pkg-config does not find brevoxa_sm"
rpath=()
[ "$mode" = native ] && rpath=("-Wl,-rpath,$(PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config --variable=libdir brevoxa_sm)")
# shellcheck disable=SC2086
if $cc $cflags "$source/tests/install/consumer/list_firmware.c" -o "$work/pc/list_firmware$exe" $flags "${rpath[@]}"; then
  run_consumer pkg-config "$work/pc/list_firmware$exe"
else
  fail "the pkg-config build failed"
fi

step "built with find_package(brevoxa_sm)"
if cmake -S "$source/tests/install/consumer" -B "$work/cmake" "${cmake_toolchain[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$cflags" >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1; then
  run_consumer find_package "$work/cmake/list_firmware$exe"
else
  cat "$work/cmake.log"
  fail "the CMake build failed"
fi

step "the installed sdsc"
output=$("${sdsc[@]}" list 2>&1)
echo "$output"
grep -q "^Symbian:E:-COM5 *NOKIA$" <<<"$output" || fail "the installed sdsc does not list the phone"

# The PC/SC reader driver, where this build made it (native, libpcsclite).
if [ "$mode" = native ] && [ -f "$build/pcsc/libbrevoxa_sm_ifd.so" ]; then
  step "the PC/SC reader driver and sdsc reader-conf"
  driver=$prefix/lib/pcsc/drivers/serial/libbrevoxa_sm_ifd.so
  [ -f "$driver" ] || fail "no lib/pcsc/drivers/serial/libbrevoxa_sm_ifd.so"
  # ldd's output goes with a failure: where the driver found the library.
  resolved=$(ldd "$driver" 2>&1)
  grep -q "libbrevoxa_sm.so.1 => $libdir/" <<<"$resolved" ||
    fail "the driver does not find the installed library: $resolved"
  example=$prefix/share/brevoxa_sm/reader.conf.example
  grep -q "^LIBPATH *$driver$" "$example" || fail "the example reader.conf does not name the installed driver"
  output=$("${sdsc[@]}" reader-conf 2>&1)
  echo "$output"
  expected="# NOKIA on COM5
FRIENDLYNAME \"Brevoxa SM NOKIA COM5\"
DEVICENAME   Symbian:E:-COM5
LIBPATH      $driver"
  [ "$output" = "$expected" ] || fail "sdsc reader-conf printed another entry"
fi

sim_close
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the installed tree works"

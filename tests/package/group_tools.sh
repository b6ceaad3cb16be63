#!/usr/bin/env bash
# Inside a fresh Debian root, after scripts/install-deps.sh GROUP: are the
# tools that the group's jobs call there? Each missing one is named; the exit
# code is the number of them (0: all there).
#
#   group_tools.sh GROUP TREE     TREE: the copy of the source tree
#
# What a group promises (see install-deps.sh): native, the native build and
# its tests configured (CMake finds GoogleTest) and readline linked; windows,
# both mingw-w64 toolchains, Wine of both architectures, a 32-bit host
# compiler for the serial shim and the tools of the import libraries and of
# the Visual Studio-style consumers and the release archive (groff for its
# manual pages); pcsc, pcscd and its clients, pyscard, the driver's headers;
# fuzz, clang linking a
# libFuzzer target; packaging, dpkg-checkbuilddeps content with the tree's
# build dependencies, and the tools of the package build and install test;
# vm, QEMU with its firmware and the guest's devices, cpio, debootstrap;
# remote, ser2net, socat, nft, ip and openssl.
set -uo pipefail
group=$1
tree=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
missing=0
lack() {
  echo "MISSING after install-deps.sh $group: $*" >&2
  missing=$((missing + 1))
}
# have COMMAND...: each on PATH (root's PATH, /usr/sbin included).
have() {
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null 2>&1 || lack "$tool"; done
}
# compiles CC ARGUMENTS... < SOURCE: the program links.
compiles() {
  local cc=$1
  shift
  "$cc" -o "$work/a.out" "$@" >"$work/cc.log" 2>&1 || { lack "$cc $* ($(head -n 3 "$work/cc.log" | tr '\n' ' '))"; }
}

case $group in
  native)
    have cmake make g++ gcc pkg-config python3
    cmake -S "$tree" -B "$work/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/cmake.log" 2>&1 ||
      lack "a configured native build: $(grep -m 3 -A 3 'CMake Error' "$work/cmake.log" | tr '\n' ' ')"
    printf '#include <readline/readline.h>\nint main() { return rl_initialize(); }\n' >"$work/r.cpp"
    compiles g++ "$work/r.cpp" -lreadline
    printf '#include <gmock/gmock.h>\n#include <gtest/gtest.h>\nTEST(A, B) {}\n' >"$work/t.cpp"
    compiles g++ "$work/t.cpp" -lgmock -lgtest_main -lgtest -pthread
    ;;
  windows)
    have i686-w64-mingw32-g++-posix i686-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix \
      x86_64-w64-mingw32-gcc-posix i686-w64-mingw32-objdump x86_64-w64-mingw32-objdump wine wineserver \
      clang zip unzip groff
    command -v llvm-dlltool >/dev/null 2>&1 || command -v llvm-dlltool-14 >/dev/null 2>&1 || lack llvm-dlltool
    command -v llvm-readobj >/dev/null 2>&1 || command -v llvm-readobj-14 >/dev/null 2>&1 || lack llvm-readobj
    command -v lld-link >/dev/null 2>&1 || command -v lld-link-14 >/dev/null 2>&1 || lack lld-link
    [ -x /usr/lib/wine/wine ] || lack "32-bit Wine (/usr/lib/wine/wine, wine32:i386)"
    [ -x /usr/lib/wine/wine64 ] || lack "64-bit Wine (/usr/lib/wine/wine64, wine64)"
    [ -d /usr/src/googletest ] || lack "GoogleTest's sources (/usr/src/googletest) for the cross-compiled tests"
    printf 'int main(void) { return 0; }\n' >"$work/m.c"
    compiles gcc -m32 "$work/m.c"
    ;;
  pcsc)
    have pcscd pcsc_scan opensc-tool unshare setpriv
    /usr/bin/python3 -c 'import smartcard' 2>/dev/null || lack "pyscard for /usr/bin/python3"
    [ -f /usr/include/PCSC/ifdhandler.h ] || lack "pcsc-lite's driver header (PCSC/ifdhandler.h)"
    ls /usr/lib/*/pkgconfig/libpcsclite.pc >/dev/null 2>&1 || lack "libpcsclite.pc"
    ;;
  fuzz)
    have clang clang++
    printf '#include <stddef.h>\n#include <stdint.h>\nint LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) { return 0; }\n' \
      >"$work/f.c"
    compiles clang -fsanitize=fuzzer,address,undefined "$work/f.c"
    ;;
  packaging)
    have dpkg-buildpackage dh lintian debootstrap git findmnt flock
    (cd "$tree" && dpkg-checkbuilddeps) >"$work/deps.log" 2>&1 || lack "$(cat "$work/deps.log")"
    ;;
  vm)
    have qemu-system-x86_64 cpio debootstrap python3
    [ -f /usr/share/seabios/bios-256k.bin ] || lack "QEMU's PC firmware (/usr/share/seabios/bios-256k.bin)"
    # The guest's machine and devices exist in this QEMU.
    for device in qemu-xhci usb-serial isa-serial virtserialport; do
      qemu-system-x86_64 -device help 2>/dev/null | grep -q "name \"$device\"" || lack "QEMU's $device device"
    done
    ;;
  remote)
    have ser2net socat nft ip openssl usbip usbipd
    ;;
  *)
    echo "group_tools.sh: unknown group $group" >&2
    exit 2
    ;;
esac
[ "$missing" -eq 0 ] && echo "install-deps.sh $group: every tool of its jobs is there"
exit "$missing"

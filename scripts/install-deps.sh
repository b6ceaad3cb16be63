#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, when it is missing:
# the native toolchain and GoogleTest, mingw-w64 for the 32-bit Windows DLL,
# Wine (with its 32-bit part) to run the Windows build, gcc-multilib for the
# Wine test shim, clang for the fuzz target.
set -euo pipefail

packages=(cmake g++ make pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev libreadline-dev
  mingw-w64 g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix gcc-multilib wine wine32:i386 python3)
# The fuzz target: clang with its libFuzzer and sanitizer runtimes.
packages+=(clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Builds tests/sdk/every_export.c the way a Visual Studio user builds against
# the DLL: clang in MSVC mode, lld-link, Brevoxa_SM.lib and a system import
# library (kernel32.lib), no C runtime and nothing of mingw. The public
# header is compiled first on its own, as C and as C++, with every warning
# on and warnings as errors.
#
#   build_vs_consumer.sh x86|x64 INCLUDE_DIR LIB_DIR OUTPUT.exe
#
# INCLUDE_DIR holds brevoxa_sm.h, LIB_DIR Brevoxa_SM.lib. Checks that the
# program imports from Brevoxa_SM.dll and KERNEL32.dll only, each export by
# its undecorated name.
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 x86|x64 INCLUDE_DIR LIB_DIR OUTPUT.exe" >&2
  exit 2
fi
arch=$1 include=$2 libdir=$3 output=$4
here=$(cd "$(dirname "$0")" && pwd)
case $arch in
  x86) target=i686-pc-windows-msvc machine=i386 lld_machine=x86 ;;
  x64) target=x86_64-pc-windows-msvc machine=i386:x86-64 lld_machine=x64 ;;
  *)
    echo "$0: unknown architecture $arch" >&2
    exit 2
    ;;
esac
clang=${SDSC_CLANG:-clang}
lld_link=${SDSC_LLD_LINK:-lld-link}
dlltool=${SDSC_LLVM_DLLTOOL:-llvm-dlltool}
readobj=${SDSC_LLVM_READOBJ:-llvm-readobj}

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-vs-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
# There are no Windows SDK headers here: -ffreestanding gives clang's own
# <stdint.h>, the only header brevoxa_sm.h includes.
flags=(--target="$target" -ffreestanding -I"$include")

"$clang" "${flags[@]}" -x c -std=c99 -Weverything -Werror -c "$here/header_check.c" -o "$work/header_c.obj"
"$clang" "${flags[@]}" -x c++ -std=c++17 -Weverything -Werror -c "$here/header_check.c" -o "$work/header_cpp.obj"

# kernel32.lib for the three functions the program uses, made as any
# import library is (on x86 the __stdcall names with their stack bytes).
{
  echo "LIBRARY KERNEL32.dll"
  echo "EXPORTS"
  if [ "$arch" = x86 ]; then
    printf '    %s\n' ExitProcess@4 GetStdHandle@4 WriteFile@20
  else
    printf '    %s\n' ExitProcess GetStdHandle WriteFile
  fi
} >"$work/kernel32.def"
kill_at=()
[ "$arch" = x86 ] && kill_at=(-k)
"$dlltool" -m "$machine" "${kill_at[@]}" -d "$work/kernel32.def" -l "$work/kernel32.lib"

"$clang" "${flags[@]}" -std=c99 -O2 -Wall -Wextra -Wpedantic -Werror -c "$here/every_export.c" -o "$work/every_export.obj"
"$lld_link" /nologo /machine:"$lld_machine" /subsystem:console /entry:ConsumerEntry /nodefaultlib \
  "$work/every_export.obj" "$libdir/Brevoxa_SM.lib" "$work/kernel32.lib" /out:"$output"

imports=$("$readobj" --coff-imports "$output" | awk '/^  Name: / {dll = $2} /^  Symbol: / {print dll, $2}' | LC_ALL=C sort)
dlls=$(awk '{print $1}' <<<"$imports" | LC_ALL=C sort -u | tr '\n' ' ')
if [ "$dlls" != "Brevoxa_SM.dll KERNEL32.dll " ]; then
  echo "$0: $output imports from $dlls, not from Brevoxa_SM.dll and KERNEL32.dll alone" >&2
  exit 1
fi
names=$(awk '$1 == "Brevoxa_SM.dll" {print $2}' <<<"$imports" | tr '\n' ' ')
expected="SDSCConnectDev_SM SDSCDisconnectDev_SM SDSCGetFirmwareVer_SM SDSCGetFlashID_SM SDSCGetPhoneInfo_SM \
SDSCGetSCIOType_SM SDSCGetSDKVersion_SM SDSCListDevs_SM SDSCResetCard_SM SDSCResetController_SM SDSCTransmitEx_SM \
SDSCTransmit_SM "
if [ "$names" != "$expected" ]; then
  echo "$0: $output imports \"$names\" from Brevoxa_SM.dll, not the twelve undecorated names" >&2
  exit 1
fi
echo "built $output ($arch, clang in MSVC mode, lld-link, Brevoxa_SM.lib)"

#!/usr/bin/env bash
# Makes the Windows release archive, brevoxa_sm-VERSION-windows.zip: the
# header, and for x86 and x64 the DLL, sdsc.exe, both import libraries
# (Microsoft's Brevoxa_SM.lib, mingw's libBrevoxa_SM.dll.a), the .def and the
# pkg-config file, a CMake package for both, README-windows.txt, and the
# library's manual pages as text (doc/).
#
#   scripts/windows-archive.sh [--x86 BUILD_DIR] [--x64 BUILD_DIR] [--output DIR]
#
# A BUILD_DIR is a Windows build of that architecture that has been built
# (cmake/mingw-i686.cmake, cmake/mingw-x86_64.cmake). Without one, the
# architecture is configured and built here, in $SDSC_BUILD_DIR/release-x86
# or release-x64 (default build/ in the repository), as a Release build
# without tests. The archive goes to DIR (default $SDSC_BUILD_DIR); its
# path is the last line of the output.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/run-logged.sh
. "$root/scripts/run-logged.sh"
build=${SDSC_BUILD_DIR:-$root/build}
declare -A builds=()
output=$build
while [ $# -gt 0 ]; do
  case $1 in
    --x86) builds[x86]=$2; shift 2 ;;
    --x64) builds[x64]=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    -h | --help)
      awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
      exit 0
      ;;
    *)
      echo "windows-archive.sh: unknown argument $1" >&2
      exit 2
      ;;
  esac
done

declare -A toolchains=([x86]=mingw-i686 [x64]=mingw-x86_64)
for arch in x86 x64; do
  [ -n "${builds[$arch]:-}" ] && continue
  dir=$build/release-$arch
  echo "building $arch in $dir (log: $dir/build.log)"
  rm -f "$dir/build.log"
  run_logged "$dir/build.log" cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/${toolchains[$arch]}.cmake" -DSDSC_BUILD_TESTS=OFF || exit 1
  run_logged "$dir/build.log" cmake --build "$dir" -j "$(nproc)" || exit 1
  builds[$arch]=$dir
done

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-windows-archive.XXXXXX")
trap 'rm -rf "$work"' EXIT
version=
for arch in x86 x64; do
  dir=${builds[$arch]}
  if [ ! -f "$dir/windows-sdk/brevoxa_sm.pc" ]; then
    echo "windows-archive.sh: $dir is not a Windows build" >&2
    exit 1
  fi
  if ! grep -qxF "libdir=\${prefix}/$arch/lib" "$dir/windows-sdk/brevoxa_sm.pc"; then
    echo "windows-archive.sh: $dir is not the $arch build" >&2
    exit 1
  fi
  cmake --install "$dir" --prefix "$work/install-$arch" --strip >"$work/install-$arch.log" || {
    cat "$work/install-$arch.log" >&2
    exit 1
  }
  arch_version=$(sed -n 's/^Version: //p' "$dir/windows-sdk/brevoxa_sm.pc")
  if [ -n "$version" ] && [ "$arch_version" != "$version" ]; then
    echo "windows-archive.sh: the x86 build is version $version, the x64 build $arch_version" >&2
    exit 1
  fi
  version=$arch_version
done

name=brevoxa_sm-$version-windows
stage=$work/$name
mkdir -p "$stage/include" "$stage/share/cmake/brevoxa_sm"
for arch in x86 x64; do
  installed=$work/install-$arch
  mkdir -p "$stage/$arch/bin" "$stage/$arch/lib/pkgconfig"
  cp "$installed/bin/Brevoxa_SM.dll" "$installed/bin/sdsc.exe" "$stage/$arch/bin/"
  cp "$installed/lib/Brevoxa_SM.lib" "$installed/lib/libBrevoxa_SM.dll.a" "$installed/lib/Brevoxa_SM.def" \
    "$stage/$arch/lib/"
  cp "${builds[$arch]}/windows-sdk/brevoxa_sm.pc" "$stage/$arch/lib/pkgconfig/"
  if [ -f "$stage/include/brevoxa_sm.h" ]; then
    cmp -s "$installed/include/brevoxa_sm.h" "$stage/include/brevoxa_sm.h" || {
      echo "windows-archive.sh: the two builds install different headers" >&2
      exit 1
    }
  else
    cp "$installed/include/brevoxa_sm.h" "$stage/include/"
  fi
done
cp "$root/cmake/windows-sdk/brevoxa_smConfig.cmake" "${builds[x86]}/windows-sdk/brevoxa_smConfigVersion.cmake" \
  "$stage/share/cmake/brevoxa_sm/"
# Windows' line ends, for Notepad.
sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' "$root/cmake/windows-sdk/README-windows.txt" >"$stage/README-windows.txt"
# The library's manual pages as plain text with Windows' line ends: one per
# function and the overview (brevoxa_sm.txt), as man shows them on Linux.
command -v groff >/dev/null || {
  echo "windows-archive.sh: groff is missing (scripts/install-deps.sh windows installs groff-base)" >&2
  exit 1
}
mkdir -p "$stage/doc"
for page in "$root"/docs/man/SDSC*.3 "$root/docs/man/brevoxa_sm.7"; do
  text=$stage/doc/$(basename "${page%.*}").txt
  groff -man -Tascii -P-cbou "$page" | sed -e '/./,$!d' -e 's/$/\r/' | cat -s >"$text"
  [ -s "$text" ] || { echo "windows-archive.sh: $page gives no text" >&2; exit 1; }
done

mkdir -p "$output"
archive=$(cd "$output" && pwd)/$name.zip
rm -f "$archive"
(cd "$work" && zip -X -q -r "$archive" "$name")
echo "$archive"

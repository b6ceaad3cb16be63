#!/usr/bin/env bash
# The Windows release archive as a developer meets it: made by
# scripts/windows-archive.sh from the two builds, unpacked into an empty
# folder, its contents listed, and for x86 and x64 the consumer of
# tests/sdk built against the unpacked files alone, three ways (Visual
# Studio style with Brevoxa_SM.lib; mingw-w64 with pkg-config; mingw-w64
# with find_package), each run under Wine with the DLL of the archive beside
# it; the version resources of the archive's binaries read back, and its
# sdsc.exe run.
#
#   windows_archive_test.sh SOURCE_DIR X86_BUILD X64_BUILD VERSION_PROBE.exe
#
# Runs in the 64-bit prefix $WINEPREFIX, where 32-bit programs run too.
set -uo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 SOURCE_DIR X86_BUILD X64_BUILD VERSION_PROBE.exe" >&2
  exit 2
fi
source=$1 x86_build=$2 x64_build=$3 probe=$4
: "${WINEPREFIX:?WINEPREFIX is not set}"
# No serial shim: nothing here opens a port, and the 64-bit shim would only
# be refused, with a message, by the 32-bit processes.
wine_run=("$source/scripts/wine-run.sh" --arch win64 --prefix "$WINEPREFIX")

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "--- $*"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-archive-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

step "scripts/windows-archive.sh"
archive=$("$source/scripts/windows-archive.sh" --x86 "$x86_build" --x64 "$x64_build" --output "$work" | tail -n 1) ||
  { echo "FAIL: the archive was not made" >&2; exit 1; }
version=$(sed -n 's/^Version: //p' "$x64_build/windows-sdk/brevoxa_sm.pc")
name=brevoxa_sm-$version-windows
[ "$(basename "$archive")" = "$name.zip" ] || fail "the archive is $(basename "$archive"), not $name.zip"

step "unpacked into an empty folder"
mkdir "$work/unpacked"
unzip -q "$archive" -d "$work/unpacked" || { echo "FAIL: unzip" >&2; exit 1; }
sdk=$work/unpacked/$name
expected="README-windows.txt
doc/brevoxa_sm.txt
include/brevoxa_sm.h
share/cmake/brevoxa_sm/brevoxa_smConfig.cmake
share/cmake/brevoxa_sm/brevoxa_smConfigVersion.cmake"
for page in SDSCConnectDev_SM SDSCDisconnectDev_SM SDSCGetFirmwareVer_SM SDSCGetFlashID_SM SDSCGetPhoneInfo_SM \
  SDSCGetSCIOType_SM SDSCGetSDKVersion_SM SDSCListDevs_SM SDSCResetCard_SM SDSCResetController_SM \
  SDSCTransmitEx_SM SDSCTransmit_SM; do
  expected+="
doc/$page.txt"
done
for arch in x64 x86; do
  expected+="
$arch/bin/Brevoxa_SM.dll
$arch/bin/sdsc.exe
$arch/lib/Brevoxa_SM.def
$arch/lib/Brevoxa_SM.lib
$arch/lib/libBrevoxa_SM.dll.a
$arch/lib/pkgconfig/brevoxa_sm.pc"
done
contents=$(cd "$work/unpacked" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
want=$(sed "s|^|$name/|" <<<"$expected" | LC_ALL=C sort)
if [ "$contents" != "$want" ]; then
  fail "the archive holds other files"
  diff <(echo "$want") <(echo "$contents") >&2
fi
grep -q $'\r$' "$sdk/README-windows.txt" || fail "README-windows.txt does not have Windows line ends"
# The manual pages as text Notepad shows: Windows' line ends, no roff left,
# no overstrike.
for text in "$sdk"/doc/*.txt; do
  page=$(basename "$text" .txt)
  grep -q $'\r$' "$text" || fail "doc/$page.txt does not have Windows line ends"
  grep -q '^SYNOPSIS'$'\r''$' "$text" || fail "doc/$page.txt has no SYNOPSIS"
  if grep -q $'\b' "$text" || grep -q '^\.[A-Z][A-Z]* ' "$text"; then fail "doc/$page.txt holds overstrike or roff"; fi
done
grep -q 'ERROR_INVALID_OWNER (1307)' "$sdk/doc/brevoxa_sm.txt" || fail "doc/brevoxa_sm.txt does not list the result codes"

# run_consumer LABEL DIR: runs DIR/every_export.exe beside the archive's DLL.
run_consumer() {
  local label=$1 dir=$2 arch=$3 output
  cp "$sdk/$arch/bin/Brevoxa_SM.dll" "$dir/"
  output=$("${wine_run[@]}" "$dir/every_export.exe" 2>&1 | tr -d '\r')
  local rc=$?
  echo "$output" | tail -n 1
  [ "$rc" = 0 ] || { echo "$output"; fail "$label: exit code $rc"; }
  grep -qx "every export answered as expected" <<<"$output" || fail "$label: not every export answered"
}

declare -A triplets=([x86]=i686 [x64]=x86_64)
for arch in x86 x64; do
  triplet=${triplets[$arch]}
  out=$work/$arch
  mkdir -p "$out/vs" "$out/pkg-config"

  step "$arch: Visual Studio style (clang in MSVC mode, lld-link, Brevoxa_SM.lib)"
  if "$source/tests/sdk/build_vs_consumer.sh" "$arch" "$sdk/include" "$sdk/$arch/lib" "$out/vs/every_export.exe"; then
    run_consumer "$arch Visual Studio style" "$out/vs" "$arch"
  else
    fail "$arch: the Visual Studio-style build failed"
  fi

  step "$arch: mingw-w64 with pkg-config"
  # Only the archive's .pc file: no other.
  flags=()
  if read -r -a flags < <(PKG_CONFIG_LIBDIR="$sdk/$arch/lib/pkgconfig" PKG_CONFIG_PATH='' \
    pkg-config --cflags --libs brevoxa_sm) && [ ${#flags[@]} -gt 0 ] &&
    "$triplet-w64-mingw32-gcc-posix" -O2 -Wall -Wextra -Werror "$source/tests/sdk/every_export.c" \
      -o "$out/pkg-config/every_export.exe" "${flags[@]}"; then
    run_consumer "$arch mingw-w64, pkg-config" "$out/pkg-config" "$arch"
  else
    fail "$arch: the pkg-config build failed"
  fi

  step "$arch: mingw-w64 with find_package(brevoxa_sm)"
  if cmake -S "$source/tests/sdk/consumer" -B "$out/cmake" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-$triplet.cmake" \
    -DCMAKE_PREFIX_PATH="$sdk" >"$out/cmake.log" 2>&1 &&
    cmake --build "$out/cmake" >>"$out/cmake.log" 2>&1; then
    run_consumer "$arch mingw-w64, find_package" "$out/cmake" "$arch"
  else
    cat "$out/cmake.log"
    fail "$arch: the find_package build failed"
  fi

  step "$arch: the version resources and sdsc.exe"
  # Wine's Z: drive is the Linux root.
  "${wine_run[@]}" "$probe" "$version" "Z:$sdk/$arch/bin/Brevoxa_SM.dll" Brevoxa_SM.dll "Z:$sdk/$arch/bin/sdsc.exe" \
    sdsc.exe | tr -d '\r' | tail -n 1
  [ "${PIPESTATUS[0]}" = 0 ] || fail "$arch: the version resources"
  output=$("${wine_run[@]}" "$sdk/$arch/bin/sdsc.exe" --version 2>&1 | tr -d '\r')
  echo "$output"
  grep -qF "$version" <<<"$output" || fail "$arch: sdsc.exe --version does not name $version"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the release archive works"

#!/usr/bin/env bash
# Checks the built library from the outside:
#   check_binary.sh windows OBJDUMP Brevoxa_SM.dll
#     a PE32 i386 DLL; its export table holds exactly the twelve names,
#     undecorated, as ordinals 1 to 12 in alphabetical order; it imports
#     from Windows' own DLLs only (no libgcc, libstdc++ or winpthread DLL).
#   check_binary.sh native NM READELF libbrevoxa_sm.so
#     exactly the twelve names are exported, and the soname is set.
set -euo pipefail

expected=(SDSCConnectDev_SM SDSCDisconnectDev_SM SDSCGetFirmwareVer_SM SDSCGetFlashID_SM SDSCGetPhoneInfo_SM
  SDSCGetSCIOType_SM SDSCGetSDKVersion_SM SDSCListDevs_SM SDSCResetCard_SM SDSCResetController_SM
  SDSCTransmitEx_SM SDSCTransmit_SM)
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

same_list() {  # label, expected text, actual text
  if [ "$2" != "$3" ]; then
    fail "$1"
    diff <(echo "$2") <(echo "$3") >&2 || true
  fi
}

check_windows() {
  local objdump=$1 dll=$2 headers
  headers=$("$objdump" -p "$dll")
  grep -q 'file format pei-i386' <<<"$headers" || fail "not a pei-i386 image"
  grep -Eq '^Magic[[:space:]]+010b' <<<"$headers" || fail "not PE32 (optional header magic 010b)"
  grep -Eq '^Ordinal Base[[:space:]]+1$' <<<"$headers" || fail "ordinal base is not 1"

  # "[Ordinal/Name Pointer] Table" lists "[ index] name", the index being the
  # ordinal less the base.
  local names
  names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^$/ {exit}
               on { gsub(/[][]/, " "); print $1 + 1, $2 }' <<<"$headers")
  local want="" i
  for i in "${!expected[@]}"; do want+="$((i + 1)) ${expected[$i]}"$'\n'; done
  same_list "export names and ordinals" "${want%$'\n'}" "$names"
  local functions
  functions=$(awk '/^Export Address Table -- Ordinal Base/ {on = 1; next} on && /^$/ {exit} on {n++} END {print n + 0}' \
    <<<"$headers")
  [ "$functions" = 12 ] || fail "export address table has $functions entries, not 12"

  local dll_name
  while read -r dll_name; do
    case ${dll_name,,} in
      kernel32.dll | advapi32.dll | msvcrt.dll | user32.dll | ws2_32.dll | ntdll.dll) ;;
      *) fail "imports from $dll_name" ;;
    esac
  done < <(awk '/DLL Name:/ {print $3}' <<<"$headers")
}

check_native() {
  local nm=$1 readelf=$2 so=$3 names want
  names=$("$nm" -D --defined-only "$so" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | LC_ALL=C sort)
  want=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
  same_list "exported symbols" "$want" "$names"
  "$readelf" -d "$so" | grep -q 'SONAME.*\[libbrevoxa_sm\.so\.1\]' || fail "soname is not libbrevoxa_sm.so.1"
}

case ${1:-} in
  windows) check_windows "$2" "$3" ;;
  native) check_native "$2" "$3" "$4" ;;
  *)
    echo "usage: $0 windows OBJDUMP DLL | native NM READELF SO" >&2
    exit 2
    ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "binary checks passed"

#!/usr/bin/env bash
# Checks the built library from the outside:
#   check_binary.sh windows x86|x64 OBJDUMP Brevoxa_SM.dll READOBJ Brevoxa_SM.lib Brevoxa_SM.def
#     a PE32 i386 DLL (x86) or a PE32+ AMD64 DLL (x64); its export table
#     holds exactly the twelve names, undecorated, as ordinals 1 to 12 in
#     alphabetical order; it imports from Windows' own DLLs only (no libgcc,
#     libstdc++ or winpthread DLL); it has a resource directory (the version
#     resource). The Microsoft-format import library holds one short import
#     member per export: on x86 its symbol is the decorated name of the .def
#     with the leading underscore (_SDSCConnectDev_SM@8) and it imports the
#     undecorated name (name type "undecorate"); on x64 symbol and import
#     name are the plain name (name type "name").
#   check_binary.sh native NM READELF libbrevoxa_sm.so
#     exactly the twelve names are exported, and the soname is set.
# Both: the library holds none of the test builds' scheduling hooks and lock
# order checks (their texts are absent).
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
  local arch=$1 objdump=$2 dll=$3 readobj=$4 lib=$5 def=$6 headers format magic
  case $arch in
    x86) format=pei-i386 magic=010b ;;
    x64) format=pei-x86-64 magic=020b ;;
    *) fail "unknown architecture $arch" && return ;;
  esac
  headers=$("$objdump" -p "$dll")
  grep -q "file format $format" <<<"$headers" || fail "not a $format image"
  grep -Eq "^Magic[[:space:]]+$magic" <<<"$headers" || fail "not the optional header magic $magic"
  grep -Eq '^Entry 2 [0-9a-f]+ [0-9a-f]*[1-9a-f][0-9a-f]* Resource Directory' <<<"$headers" ||
    fail "no resource directory"
  grep -Eq '^Ordinal Base[[:space:]]+1$' <<<"$headers" || fail "ordinal base is not 1"

  # "[Ordinal/Name Pointer] Table" lists a row per name: "[ index] name", the
  # index being the ordinal less the base (binutils before 2.44), or
  # "[ index] +base[ ordinal]  hint name" under a line of column names
  # (2.44 and later).
  local names
  names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^$/ {exit}
               on && /^[[:space:]]*\[/ {
                 if (match($0, /\+base\[ *[0-9]+\]/)) {
                   ordinal = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", ordinal); print ordinal + 0, $NF
                 } else { gsub(/[][]/, " "); print $1 + 1, $2 }
               }' <<<"$headers")
  local want="" i
  for i in "${!expected[@]}"; do want+="$((i + 1)) ${expected[$i]}"$'\n'; done
  same_list "export names and ordinals" "${want%$'\n'}" "$names"
  local functions
  # One row per function, each starting with "[" (binutils 2.44 puts a line
  # of column names above them).
  functions=$(awk '/^Export Address Table -- Ordinal Base/ {on = 1; next} on && /^$/ {exit}
                   on && /^[[:space:]]*\[/ {n++} END {print n + 0}' \
    <<<"$headers")
  [ "$functions" = 12 ] || fail "export address table has $functions entries, not 12"

  local dll_name
  while read -r dll_name; do
    case ${dll_name,,} in
      kernel32.dll | advapi32.dll | msvcrt.dll | user32.dll | ws2_32.dll | ntdll.dll) ;;
      *) fail "imports from $dll_name" ;;
    esac
  done < <(awk '/DLL Name:/ {print $3}' <<<"$headers")

  # "Name type: T" comes before the member's symbols (__imp_ first, then the
  # thunk's); the thunk symbol and its name type, one line per export.
  local members decorated want
  members=$("$readobj" --coff-imports "$lib" |
    awk '/^Name type:/ {type = $3} /^Symbol: / && $2 !~ /^__imp_/ {print $2, type}' | LC_ALL=C sort)
  want=""
  while read -r decorated; do
    if [ "$arch" = x86 ]; then
      want+="_$decorated undecorate"$'\n'
    else
      want+="${decorated%@*} name"$'\n'
    fi
  done < <(awk '/^EXPORTS/ {on = 1; next} on && NF {print $1}' "$def")
  same_list "import library members (symbol, name type)" "$(LC_ALL=C sort <<<"${want%$'\n'}")" "$members"
}

check_native() {
  local nm=$1 readelf=$2 so=$3 names want
  names=$("$nm" -D --defined-only "$so" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | LC_ALL=C sort)
  want=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
  same_list "exported symbols" "$want" "$names"
  "$readelf" -d "$so" | grep -q 'SONAME.*\[libbrevoxa_sm\.so\.1\]' || fail "soname is not libbrevoxa_sm.so.1"
}

# The texts that only the test builds' scheduler, its names of locks and
# threads, and the lock order's check give.
check_no_test_hooks() {
  local library=$1 text
  for text in "deadlock at " "no point reached within " "%s@%p" "lock order: "; do
    if LC_ALL=C grep -aqF -- "$text" "$library"; then fail "holds the test builds' text \"$text\""; fi
  done
}

case ${1:-} in
  windows) check_windows "$2" "$3" "$4" "$5" "$6" "$7"; check_no_test_hooks "$4" ;;
  native) check_native "$2" "$3" "$4"; check_no_test_hooks "$4" ;;
  *)
    echo "usage: $0 windows x86|x64 OBJDUMP DLL READOBJ LIB DEF | native NM READELF SO" >&2
    exit 2
    ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "binary checks passed"

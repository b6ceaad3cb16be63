#!/usr/bin/env bash
# Checks that the library's layers stack: every #include "..." of a header
# of the library (src/) names a header of the same layer or of a layer
# below it, and that pcsc/ uses only the public header. Prints each include
# that climbs, and exits 1 if there is any.
#
# The layers, lowest first:
#   core  platform  link  locks  devices  card  exports
# platform/posix and platform/win32 count as platform.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
layers=(core platform link locks devices card exports)

rank_of() {
  local i
  for i in "${!layers[@]}"; do
    if [ "${layers[$i]}" = "$1" ]; then
      echo "$i"
      return 0
    fi
  done
  return 1
}

faults=0
checked=0
while IFS= read -r file; do
  relative=${file#"$root"/src/}
  own=${relative%%/*}
  own_rank=$(rank_of "$own") || {
    echo "$file: not in a layer folder (${layers[*]})"
    faults=$((faults + 1))
    continue
  }
  while IFS=: read -r line target; do
    checked=$((checked + 1))
    [ "$target" = brevoxa_sm.h ] && continue
    layer=${target%%/*}
    if ! rank=$(rank_of "$layer") || [ ! -f "$root/src/$target" ]; then
      echo "src/$relative:$line: includes \"$target\", which is no header of the library"
      faults=$((faults + 1))
    elif [ "$rank" -gt "$own_rank" ]; then
      echo "src/$relative:$line: $own includes \"$target\" of the higher layer $layer"
      faults=$((faults + 1))
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed 's/^\([0-9]*\):.*"\([^"]*\)".*/\1:\2/')
done < <(find "$root/src" -name '*.h' -o -name '*.cpp' | sort)

# The reader driver is a client of the library like any other.
while IFS=: read -r file line target; do
  checked=$((checked + 1))
  case $target in
    brevoxa_sm.h | */*) ;;
    *) [ -f "$root/pcsc/$target" ] && continue ;;
  esac
  [ "$target" = brevoxa_sm.h ] && continue
  echo "${file#"$root"/}:$line: the reader driver includes \"$target\", not the public header or its own"
  faults=$((faults + 1))
done < <(grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$root"/pcsc/*.cpp "$root"/pcsc/*.h |
  sed 's/^\([^:]*\):\([0-9]*\):.*"\([^"]*\)".*/\1:\2:\3/')

if [ "$faults" -gt 0 ]; then
  echo "check-layers: $faults includes break the layering (of $checked)"
  exit 1
fi
echo "check-layers: $checked includes, each to the same or a lower layer"

#!/usr/bin/env bash
# Every EXAMPLE of the library's manual pages (docs/man/*.3) and the README's
# C program, as a reader copies them: taken out of the page's source (its
# escapes undone), compiled with every warning an error, and run against the
# phone simulator's COM5 (drive E:, phone NOKIA), the device they use:
# natively, and in the Windows build with mingw-w64, under Wine beside the
# DLL.
#
#   with-phonesim.sh MODE PHONESIM bash examples_test.sh MODE CC INCLUDE_DIR LIBRARY RUNTIME SOURCE_DIR [EMULATOR...]
#
# LIBRARY: the file to link (libbrevoxa_sm.so, or the DLL's import
# library); RUNTIME: the library the programs load (libbrevoxa_sm.so, or
# Brevoxa_SM.dll); EMULATOR runs a Windows program.
set -uo pipefail
if [ $# -lt 6 ]; then
  echo "usage: $0 native|wine CC INCLUDE_DIR LIBRARY RUNTIME SOURCE_DIR [EMULATOR...]" >&2
  exit 2
fi
mode=$1 cc=$2 include=$3 library=$4 runtime=$5 source=$6
shift 6
emulator=("$@")
libdir=$(dirname "$runtime")

# shellcheck source=tests/docs/simulated_phone.sh
. "$(dirname "$0")/simulated_phone.sh" "$source"

# The program between .EX and .EE of a page's EXAMPLE section, as man shows
# it: \e is a backslash, \- a minus, \(aq an apostrophe, \& nothing.
example_of() {
  awk '/^\.SH / { example = ($0 == ".SH EXAMPLE") } example && /^\.EE$/ { code = 0 }
       example && code { print } example && /^\.EX$/ { code = 1 }' "$1" |
    sed -e 's/\\(aq/'"'"'/g' -e 's/\\-/-/g' -e 's/\\&//g' -e 's/\\e/\\/g'
}

# build_and_run NAME SOURCE [EXPECTED_OUTPUT]: compiled, then run; its exit
# code must be 0 (and its output the one given).
build_and_run() {
  local name=$1 program=$2 expected=${3:-} output
  echo "--- $name"
  local link=("$library" "-Wl,-rpath,$libdir") run=("$work/$name")
  if [ "$mode" = wine ]; then
    link=("$library")
    run=("${emulator[@]}" "$work/$name.exe")
  fi
  if ! "$cc" -std=c11 -Wall -Wextra -Werror -I "$include" "$program" "${link[@]}" -o "${run[-1]}" \
    2>"$work/$name.log"; then
    cat "$work/$name.log"
    fail "$name does not compile without warnings"
    return
  fi
  # A Windows program's text output has CR LF line ends.
  if ! output=$("${run[@]}" 2>&1 | tr -d '\r'; exit "${PIPESTATUS[0]}"); then
    echo "$output"
    fail "$name failed"
    return
  fi
  echo "$output"
  [ -z "$expected" ] || [ "$output" = "$expected" ] || fail "$name printed \"$output\", not \"$expected\""
}

# Windows finds the DLL beside the program.
[ "$mode" = native ] || cp "$runtime" "$work/" || exit 1
pages=0
for page in "$source"/docs/man/*.3; do
  name=$(basename "$page" .3)
  example_of "$page" >"$work/$name.c"
  if [ ! -s "$work/$name.c" ]; then
    fail "$name(3) has no EXAMPLE program"
    continue
  fi
  build_and_run "$name" "$work/$name.c"
  pages=$((pages + 1))
done
[ "$pages" -eq 12 ] || fail "$pages pages with examples, not the twelve functions'"

awk '/^## Using the library from C/ { section = 1 } section && /^```c$/ { code = 1; next }
     code && /^```$/ { exit } code { print }' "$source/README.md" >"$work/readme.c"
if [ -s "$work/readme.c" ]; then
  build_and_run readme "$work/readme.c" "result 0x00000000, status word 9000"
else
  fail "no C program in the README's section \"Using the library from C\""
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "every example compiles without warnings and runs"

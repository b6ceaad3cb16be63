#!/usr/bin/env bash
# Every EXAMPLE of the library's manual pages (docs/man/*.3) and the README's
# C program, as a reader copies them: taken out of the page's source (its
# escapes undone), compiled with every warning an error, and run against the
# phone simulator's COM5 (drive E:, phone NOKIA), the device they use.
#
#   with-phonesim.sh native PHONESIM bash examples_test.sh CC INCLUDE_DIR LIBRARY_DIR SOURCE_DIR
set -uo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 CC INCLUDE_DIR LIBRARY_DIR SOURCE_DIR" >&2
  exit 2
fi
cc=$1 include=$2 libdir=$3 source=$4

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
  if ! "$cc" -std=c11 -Wall -Wextra -Werror -I "$include" "$program" -L "$libdir" -lbrevoxa_sm \
    -Wl,-rpath,"$libdir" -o "$work/$name" 2>"$work/$name.log"; then
    cat "$work/$name.log"
    fail "$name does not compile without warnings"
    return
  fi
  if ! output=$("$work/$name" 2>&1); then
    echo "$output"
    fail "$name failed"
    return
  fi
  echo "$output"
  [ -z "$expected" ] || [ "$output" = "$expected" ] || fail "$name printed \"$output\", not \"$expected\""
}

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

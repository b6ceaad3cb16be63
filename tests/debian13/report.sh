# shellcheck shell=bash
# Sourced by scripts/test.sh for its debian13 configuration:
#
#   . tests/debian13/report.sh SOURCE_DIR OUT_DIR
#
# runs run.sh SOURCE_DIR OUT_DIR and hands each of its results to the test
# command's program_result (as debian13's test programs); returns run.sh's
# status. A run that skipped as a whole (no root, no debootstrap) is one
# skipped program.
debian13_report() {
  local status=0 name verdict
  "$1/tests/debian13/run.sh" "$1" "$2" || status=$?
  while read -r name verdict; do
    program_result "$name" "$verdict"
  done <"$2/results"
  [ "$status" -eq 77 ] && return 0
  return "$status"
}
debian13_report "$@"

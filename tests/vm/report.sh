# shellcheck shell=bash
# Sourced by scripts/test.sh for its vm configuration: runs tests/vm/run.sh
# and reports each of its checks with program_result (the reason of a skip
# is run.sh's "SKIP:" line, in its output).
# shellcheck disable=SC2154 # build, root and jobs are test.sh's
vm_report() {
  local results status=0 name result
  results=$(mktemp) || return 1
  SDSC_BUILD_DIR=$build SDSC_JOBS=${jobs:-4} "$root/tests/vm/run.sh" --results "$results" || status=$?
  while read -r name result; do
    program_result "$name" "$result"
  done <"$results"
  rm -f "$results"
  # Skipped checks are reported as such, not as a failure of the command.
  [ "$status" -eq 77 ] && status=0
  return "$status"
}
vm_report

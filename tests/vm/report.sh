# shellcheck shell=bash
# Sourced by scripts/test.sh for its vm configuration: runs tests/vm/run.sh
# and reports each of its checks with program_result; a skipped check is
# printed as CTest's skips are, NAME skipped: REASON (run.sh's "SKIP:" line).
# shellcheck disable=SC2154 # build, root and jobs are test.sh's
vm_report() {
  local results output status name result reason
  results=$(mktemp) || return 1
  output=$(mktemp) || { rm -f "$results"; return 1; }
  SDSC_BUILD_DIR=$build SDSC_JOBS=${jobs:-4} "$root/tests/vm/run.sh" --results "$results" 2>&1 | tee "$output"
  status=${PIPESTATUS[0]}
  reason=$(sed -n 's/^SKIP: *//p' "$output" | head -n 1)
  while read -r name result; do
    program_result "$name" "$result"
    [ "$result" != skipped ] || echo "$name skipped: ${reason:-see the output above}"
  done <"$results"
  rm -f "$results" "$output"
  # Skipped checks are reported as such, not as a failure of the command.
  [ "$status" -eq 77 ] && status=0
  return "$status"
}
vm_report

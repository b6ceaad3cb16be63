# shellcheck shell=bash
# Sourced by scripts/test.sh for its remote configuration: runs
# tests/remote/run.sh and reports each of its checks with program_result; a
# skipped run is printed as CTest's skips are, NAME skipped: REASON.
# shellcheck disable=SC2154 # build and root are test.sh's
remote_report() {
  local results output status name result reason
  results=$(mktemp) || return 1
  output=$(mktemp) || { rm -f "$results"; return 1; }
  SDSC_BUILD_DIR=$build "$root/tests/remote/run.sh" --results "$results" 2>&1 | tee "$output"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 77 ]; then
    reason=$(sed -n 's/^SKIP: *//p' "$output" | head -n 1)
    program_result remote skipped
    echo "remote skipped: ${reason:-see the output above}"
    status=0
  fi
  while read -r name result; do program_result "$name" "$result"; done <"$results"
  rm -f "$results" "$output"
  return "$status"
}
remote_report

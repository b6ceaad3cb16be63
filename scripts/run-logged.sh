# Sourced by the scripts that build: long, noisy steps (configure, build)
# write to a log file, and their output is shown only when they fail.
#
#   run_logged LOG COMMAND...   runs COMMAND with its output appended to LOG;
#                               on failure prints LOG's last lines to
#                               standard error and returns COMMAND's status

run_logged() {
  local log=$1 status=0 lines
  shift
  mkdir -p "$(dirname "$log")"
  "$@" </dev/null >>"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    lines=$(wc -l <"$log")
    if [ "$lines" -gt 80 ]; then
      echo "failed (exit code $status); the last 80 of the $lines lines of $log:" >&2
    else
      echo "failed (exit code $status); $log:" >&2
    fi
    tail -n 80 "$log" >&2
  fi
  return "$status"
}

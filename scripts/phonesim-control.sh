#!/usr/bin/env bash
# Talks to a running sdsc-phonesim over its control channel (the scenario
# language of tools/phonesim/SCENARIO.md), with bash's /dev/tcp.
#
# Run:    scripts/phonesim-control.sh HOST:PORT LINE...
#         sends each LINE, prints each reply's text (the lines of a
#         multi-line reply one by one); exits 1 at the first "error" reply.
# Source: . scripts/phonesim-control.sh
#         sim_connect HOST:PORT   (default $SDSC_SIM_CONTROL)
#         sim_do LINE             prints the reply; returns 1 on "error"
#         sim_close

sim_connect() {
  local address=${1:-${SDSC_SIM_CONTROL:?SDSC_SIM_CONTROL is not set}}
  exec {SIM_FD}<>"/dev/tcp/${address%:*}/${address##*:}"
}

sim_do() {
  local reply line count i
  printf '%s\n' "$1" >&"$SIM_FD"
  if ! IFS= read -r -t 30 reply <&"$SIM_FD"; then
    echo "phonesim-control: no reply to \"$1\"" >&2
    return 1
  fi
  reply=${reply%$'\r'}
  case $reply in
    "ok lines="*)
      count=${reply#ok lines=}
      for ((i = 0; i < count; i++)); do
        IFS= read -r -t 30 line <&"$SIM_FD" || return 1
        printf '%s\n' "${line%$'\r'}"
      done
      ;;
    ok) ;;
    "ok "*) printf '%s\n' "${reply#ok }" ;;
    *)
      echo "phonesim-control: \"$1\": $reply" >&2
      return 1
      ;;
  esac
}

sim_close() {
  [ -n "${SIM_FD:-}" ] && exec {SIM_FD}>&-
  SIM_FD=
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  if [ $# -lt 2 ]; then
    echo "usage: $0 HOST:PORT LINE..." >&2
    exit 2
  fi
  sim_connect "$1"
  shift
  for command in "$@"; do sim_do "$command" || exit 1; done
  sim_close
fi

#!/usr/bin/env bash
# Builds the benchmarks (native, Release) and prints their figures, each
# beside its floor: APDU round trips against a simulated phone beside a raw
# loop of the same frames without the library and beside their line time;
# connect and disconnect; the full device scan with none, one, sixteen and
# 64 phones; a connect's worst wait beside another process's listing of slow
# or silent phones; 1 to 16 phones at once; with --paced also the pacing error of the
# run (sdsc-bench, which starts its own phone simulator); and the frame
# codec and SHA-1 in process (sdsc-bench-codec). With --pcsc, the reader
# driver in a private pcscd instead (sdsc-bench-pcsc, as root): SCardTransmit
# beside the library's own call and the line, unplug and replug as a client
# sees them beside the port entry's change, pcscd's start to the card with 1
# and 16 phones, and an idle held phone's traffic a minute.
#
#   scripts/bench.sh                 the simulator answers as fast as the ptys go
#   scripts/bench.sh --paced         the simulator keeps to a 115200-baud line
#   scripts/bench.sh --min-time S    measure every figure for at least S seconds
#   scripts/bench.sh --iterations N  exactly N runs of every figure
#   scripts/bench.sh --pcsc          the PC/SC figures (with --paced: paced)
#
# The build goes to $SDSC_BUILD_DIR/bench (default build/bench in the
# repository).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SDSC_BUILD_DIR:-$root/build}
jobs=4
bench_args=()
codec_args=()
pcsc=0
while [ $# -gt 0 ]; do
  case $1 in
    --paced) bench_args+=(--pace) ;;
    --pcsc) pcsc=1 ;;
    --min-time | --iterations)
      if [ $# -lt 2 ]; then
        echo "bench.sh: $1 needs a value" >&2
        exit 2
      fi
      bench_args+=("$1" "$2")
      codec_args+=("$1" "$2")
      shift
      ;;
    -h | --help)
      awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
      exit 0
      ;;
    *)
      echo "bench.sh: unknown argument $1 (--paced, --pcsc, --min-time S, --iterations N or --help)" >&2
      exit 2
      ;;
  esac
  shift
done

if [ "$pcsc" = 1 ]; then
  "$root/scripts/install-deps.sh" native pcsc
else
  "$root/scripts/install-deps.sh" native
fi
echo "bench.sh: building (native, Release) in $build/bench" >&2
cmake -S "$root" -B "$build/bench" -DCMAKE_BUILD_TYPE=Release -DSDSC_BUILD_TESTS=OFF >/dev/null
if [ "$pcsc" = 1 ]; then
  cmake --build "$build/bench" -j "$jobs" --target sdsc-bench-pcsc >/dev/null
  exec "$build/bench/tools/bench/sdsc-bench-pcsc" "${bench_args[@]}"
fi
cmake --build "$build/bench" -j "$jobs" --target sdsc-bench sdsc-bench-codec >/dev/null

"$build/bench/tools/bench/sdsc-bench" "${bench_args[@]}"
echo
"$build/bench/tools/bench/sdsc-bench-codec" "${codec_args[@]}"

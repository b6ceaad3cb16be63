# Sourced by the documentation's tests that run beside with-phonesim.sh:
# the simulator's one phone set up as the documents show it (COM5, drive E:,
# phone NOKIA), a private work directory removed at exit ($work), and
# fail MESSAGE counting failures ($failures).
#   . simulated_phone.sh SOURCE_DIR
. "$1/scripts/phonesim-control.sh"
sim_connect "${SDSC_SIM_CONTROL:?SDSC_SIM_CONTROL is not set: run under with-phonesim.sh}"
{
  sim_do reset
  sim_do "phone COM5 name=NOKIA drive=E:"
} >/dev/null || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/sdsc-docs.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

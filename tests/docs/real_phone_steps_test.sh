#!/usr/bin/env bash
# The README's steps for a real phone, against a simulated phone linked the
# way the README's udev rule links one: the port directory's COM5 a relative
# link to the phone's tty, as udev's SYMLINK+="sdsc/COM5" makes it
# (dev/sdsc/COM5 -> ../ttyACM0, here a link to the simulator's pty). The
# rule the README shows must be docs/70-sdsc.rules' one, and the sdsc
# commands of its steps must do what the steps say: sdsc list shows the
# card as Symbian:E:-COM5, sdsc info COM5 its phone, and sdsc doctor passes the checks of
# the port, its link, its access and the probe.
#
#   with-phonesim.sh native PHONESIM bash real_phone_steps_test.sh SDSC SOURCE_DIR
set -uo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 SDSC SOURCE_DIR" >&2
  exit 2
fi
sdsc=$1 source=$2

# shellcheck source=tests/docs/simulated_phone.sh
. "$(dirname "$0")/simulated_phone.sh" "$source"

# The README's section, and the sdsc commands of its steps.
steps=$(awk '/^## / { section = ($0 == "## A real phone on Linux") } section' "$source/README.md")
[ -n "$steps" ] || { echo "FAIL: the README has no section \"A real phone on Linux\""; exit 1; }
rule=$(grep '^SUBSYSTEM==' "$source/docs/70-sdsc.rules")
sed 's/^ *//' <<<"$steps" | grep -qxF "$rule" || fail "the README's udev rule is not docs/70-sdsc.rules' one"
grep -q 'SYMLINK+="sdsc/COM5"' <<<"$rule" || fail "the rule does not link the phone as sdsc/COM5"
grep -q 'usermod -aG dialout' <<<"$steps" || fail "the steps do not add the user to dialout"
commands=$(grep -o '`sdsc [^`]*`' <<<"$steps" | tr -d '`' | awk '!seen[$0]++')
for wanted in "sdsc list" "sdsc info COM5" "sdsc doctor"; do
  grep -qxF "$wanted" <<<"$commands" || fail "the steps do not run \"$wanted\""
done

# udev's links: /dev/sdsc/COM5 -> ../ttyACM0, the phone's tty.
tty=$(readlink -f "$SDSC_PORT_DIR/COM5")
[ -c "$tty" ] || { echo "FAIL: the simulator's COM5 is no tty ($tty)"; exit 1; }
mkdir -p "$work/dev/sdsc"
ln -s "$tty" "$work/dev/ttyACM0"
ln -s ../ttyACM0 "$work/dev/sdsc/COM5"
export SDSC_PORT_DIR=$work/dev/sdsc

while read -r command; do
  echo "--- $command"
  read -ra words <<<"$command"
  status=0
  output=$("$sdsc" "${words[@]:1}" 2>&1) || status=$?
  echo "$output"
  case $command in
    "sdsc list")
      [ "$status" -eq 0 ] && grep -q '^Symbian:E:-COM5 ' <<<"$output" || fail "sdsc list does not show Symbian:E:-COM5"
      ;;
    "sdsc info COM5")
      [ "$status" -eq 0 ] && grep -q 'NOKIA' <<<"$output" || fail "sdsc info COM5 does not show the phone"
      ;;
    "sdsc doctor")
      # The checks of the steps' own setting: the port directory, the lock
      # directory, the link, the tty's access and the probe. (Others look at
      # the whole machine, as pcscd's readers, and need not pass here.)
      for check in "ports +directory" "locks +directory" "COM5 +link" "COM5 +access" "COM5 +probe"; do
        grep -Eq "^ok +$check " <<<"$output" || fail "sdsc doctor: the check \"$check\" does not pass"
      done
      ;;
  esac
done <<<"$commands"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "the README's steps work for a phone behind a udev-style link"

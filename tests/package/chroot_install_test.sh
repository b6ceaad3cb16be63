#!/usr/bin/env bash
# The Debian packages installed the way a user installs them: with apt, on a
# clean Debian root that this test makes itself with debootstrap, and tried
# there by an ordinary user in the dialout group (in_root.sh), then purged.
#
#   chroot_install_test.sh SOURCE_DIR OUT_DIR [SUITE]
#
# SUITE: the release of the root (bookworm, trixie), by default this
# machine's own (its /etc/os-release), the one the packages were built on.
# OUT_DIR holds the packages (build_packages.sh, the list in OUT/debs). The
# clean root (clean_root.sh) is made once per machine and recipe
# (debootstrap, about half a minute, with the test's own tools: opensc, a C
# compiler, pkg-config, systemd for systemd-tmpfiles; the packages that ours
# depend on are downloaded into its apt cache, so that apt installs offline)
# and kept in the machine's cache of clean roots; each run works on a fresh
# copy, OUT/root, with /proc and a devpts of its own mounted, removed at the
# end. The mirror is the Debian one of apt's sources on this machine (or
# $SDSC_DEBIAN_MIRROR).
# Needs root; exits 77 (skipped) with the reason where the root cannot be
# made or entered.
set -uo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 SOURCE_DIR OUT_DIR [SUITE]" >&2
  exit 2
fi
suite=${3:-$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null)}
[ -n "$suite" ] || { echo "FAIL: this machine's release has no codename in /etc/os-release: give SUITE" >&2; exit 1; }
source=$(cd "$1" && pwd) || exit 2
out=$(cd "$2" && pwd) || exit 2
[ -s "$out/debs" ] || { echo "FAIL: no packages listed in $out/debs (build_packages.sh)" >&2; exit 1; }

clean_root=$source/tests/package/clean_root.sh
# What the test brings into the root beside the packages, and what apt
# installs for our packages (downloaded into the base, so that apt installs
# them offline).
tools=systemd,opensc,gcc,libc6-dev,pkg-config
dependencies="pcscd libccid libpcsclite1 libreadline8"
root=$out/root
cleanup() { "$clean_root" remove "$root"; }
trap cleanup EXIT
status=0
"$clean_root" fresh "$suite" "$root" --name package-install --include "$tools" --user sdsc-user \
  --setup "apt-get install -y --download-only --no-install-recommends $dependencies" \
  --log "$out/debootstrap.log" || status=$?
case $status in
  0) ;;
  77) exit 77 ;;
  *) echo "FAIL: the clean root could not be made" >&2; exit 1 ;;
esac

test_dir=$root/tmp/sdsc-package-test
mkdir -p "$test_dir/debs"
while read -r deb; do cp "$deb" "$test_dir/debs/"; done <"$out/debs"
cp "$source/README.md" "$source/tests/package/in_root.sh" "$test_dir/"
# The sandboxed pcscd's test, for the unit of a release that sandboxes pcscd
# (run by in_root.sh with the installed driver, drop-in and simulator).
for file in tests/pcsc/pcscd_sandbox_test.sh tests/pcsc/service_syscalls.sh tests/pcsc/with_syscall_filter.c \
  tests/support/with-phonesim.sh scripts/phonesim-control.sh; do
  mkdir -p "$test_dir/tree/${file%/*}" && cp "$source/$file" "$test_dir/tree/$file" || exit 1
done
"$clean_root" enter "$root" /bin/bash /tmp/sdsc-package-test/in_root.sh /tmp/sdsc-package-test

#!/usr/bin/env bash
# The Debian packages installed the way a user installs them: with apt, on a
# clean Debian 12 root that this test makes itself with debootstrap, and
# tried there by an ordinary user in the dialout group (in_root.sh), then
# purged.
#
#   chroot_install_test.sh SOURCE_DIR OUT_DIR
#
# OUT_DIR holds the packages (build_packages.sh, the list in OUT/debs). The
# clean root is made once (debootstrap, about half a minute, with the test's
# own tools: opensc, a C compiler, pkg-config, systemd for systemd-tmpfiles;
# the packages that ours depend on are downloaded into its apt cache, so that
# apt installs offline) and kept in OUT/root-base; each run works on a fresh
# copy, OUT/root, with /proc and a devpts of its own mounted. The mirror is
# the Debian one of apt's sources on this machine (or $SDSC_DEBIAN_MIRROR).
# Needs root; exits 77 (skipped) with the reason where the root cannot be
# made or entered.
set -uo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 SOURCE_DIR OUT_DIR" >&2
  exit 2
fi
source=$(cd "$1" && pwd) || exit 2
out=$(cd "$2" && pwd) || exit 2
skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "a debootstrap root needs root"
command -v debootstrap >/dev/null 2>&1 || skip "debootstrap is not installed (scripts/install-deps.sh packaging)"
[ -s "$out/debs" ] || { echo "FAIL: no packages listed in $out/debs (build_packages.sh)" >&2; exit 1; }

suite=bookworm
# The first Debian archive that apt's sources name for the suite (one-line
# or deb822 form).
debian_mirror() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '$1 == "deb" && $0 !~ /security/ {
        for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i ~ /:\/\//) { if ($(i + 1) == suite) { print $i; exit } break } }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" 'BEGIN { RS = ""; FS = "\n" } {
        uris = ""; ok = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
          if ($i ~ /^Suites:/ && (" " $i " ") ~ (" " suite " ")) ok = 1
        }
        if (ok && uris != "" && uris !~ /security/) { split(uris, u, /[ \t]+/); print u[1]; exit }
      }' "$file"
  done
}
mirror=${SDSC_DEBIAN_MIRROR:-$(debian_mirror | head -n 1)}
[ -n "$mirror" ] || skip "apt's sources name no Debian archive for $suite (set SDSC_DEBIAN_MIRROR)"

# What the test brings into the root beside the packages, and what apt
# installs for our packages (downloaded only).
tools=systemd,opensc,gcc,libc6-dev,pkg-config
dependencies="pcscd libccid libpcsclite1 libreadline8"
recipe="$suite $mirror minbase $tools | $dependencies | user sdsc-user in dialout"
base=$out/root-base
root=$out/root

# Everything mounted below DIR, innermost first.
unmount_below() {
  local target
  findmnt -rn -o TARGET | awk -v dir="$1" 'index($0, dir "/") == 1' | sort -r | while read -r target; do
    umount -l "$target" 2>/dev/null
  done
}
remove_root() {
  unmount_below "$1"
  rm -rf --one-file-system "$1"
}

make_base() {
  local log=$out/debootstrap.log
  remove_root "$base.new"
  echo "--- debootstrap $suite from $mirror into $base (once; log: $log)"
  : >"$log"
  run_logged "$log" debootstrap --variant=minbase --include="$tools" "$suite" "$base.new" "$mirror" || return 1
  # Services are not started in the root; apt's cache is kept.
  printf '#!/bin/sh\nexit 101\n' >"$base.new/usr/sbin/policy-rc.d"
  chmod 755 "$base.new/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$base.new/etc/resolv.conf" 2>/dev/null
  run_logged "$log" chroot "$base.new" sh -c "apt-get update &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y --download-only --no-install-recommends $dependencies &&
    useradd --create-home --groups dialout --shell /bin/bash sdsc-user" || return 1
  remove_root "$base"
  mv "$base.new" "$base" && echo "$recipe" >"$base.recipe"
}

. "$source/scripts/run-logged.sh"
if [ ! -d "$base" ] || [ "$(cat "$base.recipe" 2>/dev/null)" != "$recipe" ]; then
  make_base || { echo "FAIL: the clean root could not be made" >&2; exit 1; }
fi

remove_root "$root"
echo "--- a fresh copy of the clean root in $root"
cp -a "$base" "$root" || exit 1
cleanup() { remove_root "$root"; }
trap cleanup EXIT
mount -t proc proc "$root/proc" 2>/dev/null || skip "cannot mount /proc in the root (a container that refuses mounts)"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts" 2>/dev/null ||
  skip "cannot mount a devpts in the root for the simulator's ptys"

test_dir=$root/tmp/sdsc-package-test
mkdir -p "$test_dir/debs"
while read -r deb; do cp "$deb" "$test_dir/debs/"; done <"$out/debs"
cp "$source/README.md" "$source/tests/package/in_root.sh" "$test_dir/"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root \
  /bin/bash /tmp/sdsc-package-test/in_root.sh /tmp/sdsc-package-test

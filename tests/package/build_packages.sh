#!/usr/bin/env bash
# The Debian packages, built the way docs/packages.md says (dpkg-buildpackage -b
# -us -uc) from a copy of the source tree in OUT/source, so that the tree
# itself stays clean and the .deb files land in OUT/source, then checked by
# lintian: no error and no warning (its overrides are in debian/).
#
#   build_packages.sh SOURCE_DIR OUT_DIR
#
# Logs: OUT/dpkg-buildpackage.log, OUT/lintian.log; the .deb files of the
# four packages are listed in OUT/debs.
set -uo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 SOURCE_DIR OUT_DIR" >&2
  exit 2
fi
source=$(cd "$1" && pwd) || exit 2
out=$(mkdir -p "$2" && cd "$2" && pwd) || exit 2
for tool in dpkg-buildpackage dh lintian; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh packaging installs it)"
    exit 77
  fi
done

copy=$out/source/brevoxa-sm
rm -rf "$out/source"
mkdir -p "$copy"
echo "--- a copy of the source tree in $copy"
# What git tracks and what it does not ignore (the build directories are
# ignored), or everything but the build directories outside a git tree.
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z -co --exclude-standard | tar --null -cf - -T -) | tar -xf - -C "$copy"
else
  tar -C "$source" --exclude=./build --exclude='./build-*' --exclude='./obj-*' --exclude=./.git -cf - . |
    tar -xf - -C "$copy"
fi || exit 1

. "$source/scripts/run-logged.sh"
echo "--- dpkg-buildpackage -b -us -uc (log: $out/dpkg-buildpackage.log)"
: >"$out/dpkg-buildpackage.log"
(cd "$copy" && run_logged "$out/dpkg-buildpackage.log" env DEB_BUILD_OPTIONS="parallel=${SDSC_JOBS:-8}" \
  dpkg-buildpackage -b -us -uc) || exit 1

changes=$(ls "$out"/source/brevoxa-sm_*.changes 2>/dev/null | head -n 1)
[ -n "$changes" ] || { echo "FAIL: dpkg-buildpackage wrote no .changes file" >&2; exit 1; }
ls "$out"/source/*.deb | grep -v -- '-dbgsym_' >"$out/debs"
echo "packages:"
sed 's|.*/|  |' "$out/debs"
[ "$(wc -l <"$out/debs")" -eq 4 ] || { echo "FAIL: four packages expected" >&2; exit 1; }

echo "--- lintian (log: $out/lintian.log)"
# Errors and warnings fail; pedantic and informational tags are shown.
lintian_status=0
lintian --pedantic --info --display-level '>=pedantic' --fail-on error,warning "$changes" >"$out/lintian.log" 2>&1 ||
  lintian_status=$?
grep -v '^running with root privileges' "$out/lintian.log"
if [ "$lintian_status" -ne 0 ] || grep -q '^[EW]: ' "$out/lintian.log"; then
  echo "FAIL: lintian reports errors or warnings, or did not run (exit code $lintian_status)" >&2
  exit 1
fi
echo "lintian: no error, no warning"

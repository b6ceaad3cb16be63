#!/usr/bin/env bash
# The project on Debian 13 (trixie), the way a user there meets it: a fresh
# copy of a clean Debian 13 root (clean_root.sh) with git, sudo,
# ca-certificates and systemd and an ordinary user with sudo rights, the
# tree copied into that user's home, then there:
#
#   install_deps       scripts/install-deps.sh native pcsc packaging windows,
#                      as the user through sudo
#   first_run_demo     scripts/demo.sh as the user with Debian 13's umask for
#                      a new user (0002, pam_umask with user private
#                      groups); its build of the native tree is the one the
#                      native build below reuses
#   native/NAME        the native build (trixie's gcc) and each of its CTest
#                      entries, as root: the pcscd tests with trixie's pcscd,
#                      the sandboxed pcscd's test with trixie's pcscd.service
#   windows/NAME       the 32-bit and the 64-bit DLL (trixie's mingw-w64) and
#   win64/NAME         the tests of theirs that exercise Wine (trixie's Wine
#                      10) and binutils: the serial shim and ports, the probe,
#                      the link, APDU exchanges, the Wine runner, the binary checks
#   package_build      the Debian packages built and checked by trixie's
#                      lintian (build_packages.sh)
#   package_install    installed with apt in a clean Debian 13 root of their
#                      own, used, purged (chroot_install_test.sh trixie),
#                      the installed driver in a pcscd sandboxed as trixie's
#                      pcscd.service sandboxes it included
#
#   run.sh SOURCE_DIR OUT_DIR
#
# Each result is a line "NAME passed|failed|skipped" in OUT/results (what
# report.sh hands to the test command), the logs are kept in OUT. The roots
# are OUT/root and OUT/packages/root, removed at the end; the clean bases and
# every .deb downloaded are kept in the machine's cache (clean_root.sh), so
# each package is downloaded once per machine and every install really runs
# in a fresh copy. Builds use $SDSC_JOBS jobs (default: every CPU). Needs
# root; exits 77 with the reason where the root cannot
# be made or entered, 1 when a result failed.
set -uo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 SOURCE_DIR OUT_DIR" >&2
  exit 2
fi
source=$(cd "$1" && pwd) || exit 2
out=$(mkdir -p "$2" && cd "$2" && pwd) || exit 2
clean_root=$source/tests/package/clean_root.sh
suite=trixie
user=sdsc-user
root=$out/root
tree=/home/$user/brevoxa-sm
jobs=${SDSC_JOBS:-$(nproc)}
results=$out/results
: >"$results"
failed=0
result() {
  echo "$1 $2" >>"$results"
  [ "$2" != failed ] || failed=1
}
cleanup() {
  # The logs out of the root before it goes.
  [ ! -d "$root$tree/build" ] ||
    find "$root$tree/build" -maxdepth 2 \( -name '*.log' -o -name 'ctest.out' \) -printf '%P\0' |
    while IFS= read -r -d '' file; do
      mkdir -p "$out/logs/$(dirname "$file")" && cp "$root$tree/build/$file" "$out/logs/$file"
    done
  "$clean_root" remove "$root"
}
trap cleanup EXIT
in_root() { "$clean_root" enter "$root" "$@"; }

status=0
"$clean_root" fresh "$suite" "$root" --name debian13 --include git,sudo,ca-certificates,systemd --user "$user" \
  --log "$out/debootstrap.log" || status=$?
case $status in
  0) ;;
  77)
    result root skipped
    exit 77
    ;;
  *)
    echo "FAIL: the clean Debian 13 root could not be made (log: $out/debootstrap.log)" >&2
    result root failed
    exit 1
    ;;
esac
echo "$(in_root cat /etc/debian_version): $(in_root sh -c '. /etc/os-release && echo "$PRETTY_NAME"')"

# What git tracks and does not ignore, as a clone has it.
mkdir -p "$root$tree"
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z -co --exclude-standard | tar --null -cf - -T -) | tar -xf - -C "$root$tree"
else
  tar -C "$source" --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$root$tree"
fi || exit 1
in_root chown -R "$user:$user" "$tree" || exit 1
mkdir -p "$root$tree/build" && in_root chown "$user:$user" "$tree/build"

echo "--- scripts/install-deps.sh native pcsc packaging windows, as $user (sudo)"
if in_root --user "$user" "$tree/scripts/install-deps.sh" native pcsc packaging windows; then
  result install_deps passed
else
  tail -n 40 "$root$tree/build/install-deps-native-pcsc-packaging-windows.log" >&2
  result install_deps failed
  exit 1
fi

echo "--- scripts/demo.sh as $user, umask 0002, in $tree (log: $out/logs/first-run-demo.log)"
mkdir -p "$out/logs"
if in_root --user "$user" /bin/bash -c 'umask 0002 && cd "$0" && scripts/demo.sh' "$tree" >"$out/logs/first-run-demo.log" 2>&1; then
  result first_run_demo passed
else
  tail -n 40 "$out/logs/first-run-demo.log" >&2
  result first_run_demo failed
fi

# build_and_test NAME CTEST_REGEX [CMAKE ARGUMENTS...]: builds $tree/build/NAME
# as root and reports each of its CTest entries (those CTEST_REGEX matches;
# empty: all) as NAME/ENTRY.
build_and_test() {
  local name=$1 regex=$2 dir=$tree/build/$1 line entry verdict
  shift 2
  echo "--- $name: cmake${*:+ $*}, cmake --build, ctest${regex:+ -R '$regex'} (log: $out/logs/$name/build.log)"
  if ! in_root /bin/bash -c 'log=$1/build.log; shift; mkdir -p "${log%/*}" && : >"$log" &&
        cmake -S "'"$tree"'" -B "${log%/*}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >>"$log" 2>&1 &&
        cmake --build "${log%/*}" -j '"$jobs"' >>"$log" 2>&1' sh "$dir" "$@"; then
    tail -n 40 "$root$dir/build.log" >&2
    result "$name/(build)" failed
    return 1
  fi
  local warnings
  warnings=$(grep -c 'warning:' "$root$dir/build.log")
  [ "$warnings" -eq 0 ] || { grep 'warning:' "$root$dir/build.log" | head -n 10 >&2; result "$name/(build warnings)" failed; }
  in_root /bin/bash -c 'cd "$1" && ctest --output-on-failure -j '"$jobs"' ${2:+-R "$2"} >ctest.out 2>&1' sh "$dir" "$regex"
  cat "$root$dir/ctest.out"
  # "N/M Test #K: ENTRY ....   Passed" (or ***Failed, ***Skipped, ...).
  while read -r line; do
    entry=$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*/\1/p' <<<"$line")
    [ -n "$entry" ] || continue
    case $line in
      *' Passed '*) verdict=passed ;;
      *'***Skipped '* | *' Skipped '*) verdict=skipped ;;
      *) verdict=failed ;;
    esac
    result "$name/$entry" "$verdict"
  done <"$root$dir/ctest.out"
  grep -q '^[0-9]*% tests passed' "$root$dir/ctest.out" || result "$name/(ctest)" failed
}

build_and_test native ''
# The Windows builds' tests of what Wine and binutils do: bounded, the others
# run on Debian 12 (the windows and win64 configurations).
phonesim=$tree/build/native/tools/phonesim/sdsc-phonesim
wine_tests='wine_|serial_channel|link_test|port_probe|binary_check|card_exchange'
build_and_test windows "$wine_tests" -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-i686.cmake" -DSDSC_PHONESIM="$phonesim"
build_and_test win64 "$wine_tests" -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-x86_64.cmake" -DSDSC_PHONESIM="$phonesim" \
  -DSDSC_WINDOWS_X86_BUILD="$tree/build/windows"

echo "--- the Debian packages: dpkg-buildpackage and lintian on Debian 13"
status=0
in_root env SDSC_JOBS="$jobs" /bin/bash "$tree/tests/package/build_packages.sh" "$tree" "$tree/build/packages" || status=$?
case $status in
  0) result package_build passed ;;
  77) result package_build skipped ;;
  *) result package_build failed ;;
esac
if [ "$status" -eq 0 ]; then
  # The packages as this machine sees them, for a clean root of their own.
  mkdir -p "$out/packages"
  sed "s|^|$root|" "$root$tree/build/packages/debs" >"$out/packages/debs"
  status=0
  "$source/tests/package/chroot_install_test.sh" "$source" "$out/packages" "$suite" || status=$?
  case $status in
    0) result package_install passed ;;
    77) result package_install skipped ;;
    *) result package_install failed ;;
  esac
else
  echo "SKIP: package_install: package_build did not make the packages"
  result package_install skipped
fi
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# Installs the Debian packages that a job needs (Debian 12 or 13), when they
# are missing:
#
#   scripts/install-deps.sh GROUP...     (no GROUP: all)
#
#   native    the native toolchain, GoogleTest and readline: the native
#             library, sdsc, the phone simulator, the tests (python3 reads
#             sdsc doctor's JSON), the benchmarks
#   windows   mingw-w64 for the 32-bit and the 64-bit Windows DLL, Wine
#             (wine32 and wine64) to run them, gcc-multilib for the 32-bit
#             Wine serial shim, llvm (llvm-dlltool) for the import libraries
#             in Microsoft's format, clang and lld (lld-link) for the
#             consumers built the way Visual Studio builds, zip and unzip for
#             the release archive, groff-base for its manual pages as text
#   pcsc      pcscd and its clients and headers, for the reader driver
#   fuzz      clang and its runtime libraries (libFuzzer, sanitizers)
#   packaging Debian's packaging tools (debhelper, lintian), what the
#             packages' build needs (build-essential, which dpkg-buildpackage
#             asks for, and debian/control's Build-Depends) and
#             debootstrap: the Debian packages and their install test in a
#             chroot
#   vm        QEMU (qemu-system-x86), cpio, debootstrap and python3: the vm
#             configuration's guest, the project's packages on Debian 12's
#             own kernel with real serial drivers (the kernel is downloaded
#             with apt-get download, not installed)
#   remote    ser2net and socat (a phone on another machine), nftables and
#             iproute2 (the network namespaces and the link cuts), openssl
#             (the TLS certificates) and usbip: the remote configuration
#   all       every group
#
# With nothing missing it prints nothing. Otherwise it prints one line naming
# what it installs and where apt's output goes, and one line when done; apt's
# output is shown only when the install fails. Runs as root, or through sudo
# for any other user. The log goes to $SDSC_INSTALL_LOG, by default one per
# job, named after the groups asked for: install-deps-GROUP-GROUP.log in
# $SDSC_BUILD_DIR, or build/ in the repository (install-deps-all.log for
# scripts/test.sh, install-deps-native-pcsc.log for demo.sh --pcsc), so
# that one job's install does not overwrite the log of another's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

group_packages() {
  case $1 in
    native) echo cmake g++ make pkg-config googletest libgtest-dev libgmock-dev libreadline-dev python3 ;;
    windows)
      echo mingw-w64 g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix \
        gcc-mingw-w64-x86-64-posix gcc-multilib wine wine32:i386 wine64 googletest llvm clang lld zip unzip groff-base
      ;;
    pcsc) echo pcscd pcsc-tools opensc python3-pyscard libpcsclite-dev ;;
    fuzz) echo clang libclang-rt-dev ;;
    packaging) echo build-essential debhelper dpkg-dev lintian debootstrap cmake g++ pkg-config libpcsclite-dev libreadline-dev ;;
    vm) echo qemu-system-x86 cpio debootstrap python3 ;;
    remote) echo ser2net socat nftables iproute2 openssl usbip ;;
    *) return 1 ;;
  esac
}
all_groups=(native windows pcsc fuzz packaging vm remote)

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; }

# Without a group: every group, as before there were groups.
[ $# -eq 0 ] && set -- all
groups=()
for argument in "$@"; do
  case $argument in
    -h | --help)
      usage
      exit 0
      ;;
    all) groups+=("${all_groups[@]}") ;;
    *)
      if ! group_packages "$argument" >/dev/null; then
        echo "install-deps.sh: unknown package group \"$argument\" (${all_groups[*]} or all)" >&2
        exit 2
      fi
      groups+=("$argument")
      ;;
  esac
done

missing=()
for group in "${groups[@]}"; do
  for p in $(group_packages "$group"); do
    case " ${missing[*]} " in *" $p "*) continue ;; esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
done
[ ${#missing[@]} -eq 0 ] && exit 0

# sudo resets the environment, so the variable that keeps apt from asking
# questions goes through env, behind sudo.
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: missing packages (${missing[*]}); installing them needs root or sudo" >&2
    exit 1
  fi
  as_root=(sudo "${as_root[@]}")
fi

build=${SDSC_BUILD_DIR:-$root/build}
job=$(IFS=-; echo "$*")
log=${SDSC_INSTALL_LOG:-$build/install-deps-$job.log}
mkdir -p "$(dirname "$log")"
: >"$log"
echo "installing ${missing[*]} (and what they depend on); apt's output in $log"
started=$SECONDS

# Each step stops the install at its failure (set -e is off in the caller's
# condition).
install_missing() {
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
    "${as_root[@]}" dpkg --add-architecture i386 || return
  fi
  "${as_root[@]}" apt-get update || return
  "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# shellcheck source=run-logged.sh
. "$root/scripts/run-logged.sh"
if ! run_logged "$log" install_missing; then
  echo "install-deps.sh: the install failed" >&2
  exit 1
fi
echo "installed in $((SECONDS - started)) s"

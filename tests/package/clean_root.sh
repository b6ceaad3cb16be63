#!/usr/bin/env bash
# Clean Debian roots for the tests that install something the way a user
# does: a debootstrap base made once per machine and recipe, and a fresh copy
# of it for each run, so that every install step really runs on a clean root.
#
#   clean_root.sh fresh SUITE ROOT [OPTION...]
#       makes (or reuses) the cached base of SUITE (bookworm, trixie) for the
#       recipe the options give, removes any old ROOT, copies the base to
#       ROOT, bind-mounts ROOT on itself (a mount point, as / is on a
#       machine, where mount namespaces with private mounts can be made),
#       mounts a /proc and a devpts (a new instance) in it, and puts
#       the machine's cached .deb files of SUITE into ROOT's apt cache
#   clean_root.sh base SUITE [OPTION...]
#       makes (or reuses) the cached base only, and prints its directory
#   clean_root.sh enter ROOT [--user USER] [--env NAME=VALUE]... COMMAND...
#       runs COMMAND in ROOT (chroot) with a clean environment (PATH,
#       LANG=C.UTF-8, HOME, and each --env), as root or as USER with USER's
#       groups and an ordinary user's PATH (setpriv: no process stays between, so a command started in
#       the background is stopped by its process id); exits with COMMAND's
#       status
#   clean_root.sh remove ROOT
#       adds the .deb files that apt downloaded in ROOT to the machine's
#       cache, unmounts everything below ROOT and removes it (nothing when
#       ROOT does not exist); callers remove ROOT on every exit, a skipped
#       fresh included
#   clean_root.sh mirror SUITE
#       prints the Debian archive the roots of SUITE come from
#
# For example, a test's own root, removed on every exit:
#   trap 'clean_root.sh remove "$out/root"' EXIT
#   clean_root.sh fresh trixie "$out/root" --name my-test --include gcc --user sdsc-user
#   clean_root.sh enter "$out/root" apt-get install -y /tmp/some.deb
#   clean_root.sh enter "$out/root" --user sdsc-user sdsc --version
#
# The options of a recipe (fresh, base):
#   --name NAME        the base's name, one per kind of root (default: plain);
#                      a base whose recipe changed is made again
#   --include PKG,...  packages debootstrap installs beside the minbase ones
#   --setup COMMANDS   shell commands run in the new base as root, after
#                      apt-get update (apt's lists stay in the base)
#   --user USER        an ordinary user made in the base, in the dialout
#                      group (in sudo's too when sudo is installed, with
#                      sudo's password prompt off)
#   --log FILE         debootstrap's and the setup's output (default: the
#                      base's .log beside it)
#
# The cache is machine-wide and survives fresh clones of the tree:
# ${SDSC_CACHE_DIR:-/var/cache/brevoxa-sm-tests}, root only. It holds the
# bases (roots/NAME-SUITE, their recipe in roots/NAME-SUITE.recipe; the
# recipe is the suite, the mirror and the options), debootstrap's downloads
# (debootstrap/SUITE) and apt's (apt/SUITE). A base is only what debootstrap
# and the setup made; everything a test installs is installed again in each
# fresh copy, from the cached .deb files where they are still current, so
# each package is downloaded once per machine. Each root has apt's cache of
# its own (apt locks it for a whole install, so roots that share one could
# not install at the same time); remove brings back what it downloaded.
#
# The mirror is the Debian archive of apt's sources on this machine for the
# suite, or for any suite when none names it (or $SDSC_DEBIAN_MIRROR).
#
# Needs root. Where a root cannot be made or entered here (not root, no
# debootstrap, no mirror, mounts refused), fresh and base print a line
# "SKIP: REASON" and exit 77; other failures exit 1 with the reason on
# standard error.
set -uo pipefail
self_dir=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/run-logged.sh
. "$self_dir/../../scripts/run-logged.sh"
cache=${SDSC_CACHE_DIR:-/var/cache/brevoxa-sm-tests}

usage() { awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" >&2; }
skip() {
  echo "SKIP: $*"
  exit 77
}
die() {
  echo "clean_root.sh: $*" >&2
  exit 1
}

# The first Debian archive that apt's sources name for SUITE (one-line or
# deb822 form); with SUITE empty, for any suite.
sources_mirror() {
  local suite=$1 file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '$1 == "deb" && $0 !~ /security/ {
        for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i ~ /:\/\//) {
          if (suite == "" || $(i + 1) == suite) { print $i; exit } break } }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" 'BEGIN { RS = ""; FS = "\n" } {
        uris = ""; ok = 0
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
          if ($i ~ /^Suites:/ && (suite == "" || (" " $i " ") ~ (" " suite " "))) ok = 1
        }
        if (ok && uris != "" && uris !~ /security/) { split(uris, u, /[ \t]+/); print u[1]; exit }
      }' "$file"
  done
}
mirror_of() {
  local mirror=${SDSC_DEBIAN_MIRROR:-}
  [ -n "$mirror" ] || mirror=$(sources_mirror "$1" | head -n 1)
  [ -n "$mirror" ] || mirror=$(sources_mirror "" | grep -v -e debian-security -e '/security' | head -n 1)
  echo "$mirror"
}

# Everything mounted below DIR, innermost first.
unmount_below() {
  local target
  findmnt -rn -o TARGET | awk -v dir="$1" 'index($0, dir "/") == 1' | sort -r | while read -r target; do
    umount -l "$target" 2>/dev/null
  done
}
# The .deb files of apt's cache in DIR (a root) that the machine's cache of
# SUITE lacks, added to it (a hard link where both are on one file system).
# apt downloaded one because the cached version, if any, is no longer the
# archive's: the other versions of that package go, so that the cache keeps
# one version of each package.
harvest() {
  local dir=$1 suite=$2 deb name old shared=$cache/apt/$2
  [ -d "$dir/var/cache/apt/archives" ] || return 0
  mkdir -p "$shared" || return 0
  for deb in "$dir"/var/cache/apt/archives/*.deb; do
    [ -f "$deb" ] || continue
    name=${deb##*/}
    [ -e "$shared/$name" ] && continue
    ln "$deb" "$shared/$name" 2>/dev/null ||
      { cp "$deb" "$shared/.$name.$$" && mv -f "$shared/.$name.$$" "$shared/$name"; } || rm -f "$shared/.$name.$$"
    # PACKAGE_VERSION_ARCH.deb: the same package and architecture.
    for old in "$shared/${name%%_*}_"*"_${name##*_}"; do
      [ "$old" = "$shared/$name" ] || rm -f "$old"
    done
  done
}
# The machine's cached .deb files of SUITE put into apt's cache in DIR.
seed() {
  local dir=$1 shared=$cache/apt/$2 archives=$1/var/cache/apt/archives
  [ -d "$shared" ] || return 0
  mkdir -p "$archives/partial"
  find "$shared" -maxdepth 1 -name '*.deb' -print0 | xargs -0 -r cp -l -n -t "$archives" 2>/dev/null ||
    find "$shared" -maxdepth 1 -name '*.deb' -print0 | xargs -0 -r cp -n -t "$archives"
}
remove_root() {
  [ -e "$1" ] || return 0
  unmount_below "$1"
  # The root's own bind mount (fresh).
  while findmnt -rn -o TARGET | grep -qxF "$1"; do umount -l "$1" 2>/dev/null || break; done
  rm -rf --one-file-system "$1"
}

# Option parsing of fresh and base: sets name, include, setup, user, log.
parse_recipe_options() {
  name=plain include='' setup='' user='' log=''
  while [ $# -gt 0 ]; do
    case $1 in
      --name | --include | --setup | --user | --log)
        [ $# -ge 2 ] || { usage; exit 2; }
        case $1 in
          --name) name=$2 ;;
          --include) include=$2 ;;
          --setup) setup=$2 ;;
          --user) user=$2 ;;
          --log) log=$2 ;;
        esac
        shift 2
        ;;
      *)
        echo "clean_root.sh: unknown option $1" >&2
        usage
        exit 2
        ;;
    esac
  done
  case $name in *[!A-Za-z0-9_.-]* | '') die "a base's name is letters, digits, '.', '_' and '-'" ;; esac
}

# The environment checks of fresh and base; sets mirror.
check_host() {
  local suite=$1
  [ "$(id -u)" -eq 0 ] || skip "a debootstrap root needs root"
  command -v debootstrap >/dev/null 2>&1 || skip "debootstrap is not installed (scripts/install-deps.sh packaging)"
  case $suite in *[!a-z0-9-]* | '') die "unknown suite \"$suite\"" ;; esac
  mirror=$(mirror_of "$suite")
  [ -n "$mirror" ] || skip "apt's sources name no Debian archive (set SDSC_DEBIAN_MIRROR)"
  install -d -m 0755 "$cache" "$cache/roots" "$cache/apt" "$cache/debootstrap" || die "cannot make the cache $cache"
}

make_base() {
  local suite=$1 base=$2 new=$2.new
  remove_root "$new"
  echo "--- debootstrap $suite from $mirror into $base (once per recipe; log: $log)"
  mkdir -p "$cache/debootstrap/$suite"
  run_logged "$log" debootstrap --variant=minbase ${include:+--include="$include"} \
    --cache-dir="$cache/debootstrap/$suite" "$suite" "$new" "$mirror" || return 1
  # Services are not started in the root.
  printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d" && chmod 755 "$new/usr/sbin/policy-rc.d" || return 1
  # The machine's name service, so that apt reaches the mirror and sudo
  # finds its own host name.
  cp /etc/resolv.conf "$new/etc/resolv.conf" 2>/dev/null
  cp /etc/hosts "$new/etc/hosts" 2>/dev/null
  seed "$new" "$suite"
  local script="set -e; apt-get update"
  if [ -n "$user" ]; then
    script+="; useradd --create-home --groups dialout --shell /bin/bash $user"
    script+="; if [ -d /etc/sudoers.d ]; then usermod -a -G sudo $user;"
    script+=" echo '$user ALL=(ALL:ALL) NOPASSWD: ALL' >/etc/sudoers.d/$user; chmod 440 /etc/sudoers.d/$user; fi"
  fi
  [ -z "$setup" ] || script+="; $setup"
  run_logged "$log" chroot "$new" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root \
    DEBIAN_FRONTEND=noninteractive /bin/sh -c "$script"
  local status=$?
  harvest "$new" "$suite"
  [ "$status" -eq 0 ] || return 1
  remove_root "$base"
  mv "$new" "$base" && echo "$recipe" >"$base.recipe"
}

# make_or_reuse SUITE, under the base's lock (held by the caller): sets base.
make_or_reuse() {
  local suite=$1
  base=$cache/roots/$name-$suite
  recipe="suite=$suite mirror=$mirror variant=minbase include=$include user=$user setup=$setup"
  [ -n "$log" ] || log=$base.log
  if [ ! -d "$base" ] || [ "$(cat "$base.recipe" 2>/dev/null)" != "$recipe" ]; then
    mkdir -p "$(dirname "$log")"
    : >"$log"
    make_base "$suite" "$base" || die "the clean $suite root could not be made (log: $log)"
  fi
}

command=${1:-}
[ $# -gt 0 ] && shift
case $command in
  base | fresh)
    if [ "$command" = fresh ]; then
      [ $# -ge 2 ] || { usage; exit 2; }
      suite=$1 target=$2
      shift 2
      case $target in /*) ;; *) target=$PWD/$target ;; esac
    else
      [ $# -ge 1 ] || { usage; exit 2; }
      suite=$1
      shift
    fi
    parse_recipe_options "$@"
    check_host "$suite"
    # One maker of a base at a time; copies wait for it.
    exec 9>"$cache/roots/$name-$suite.lock" || die "cannot lock $cache/roots/$name-$suite.lock"
    flock 9 || die "cannot lock $cache/roots/$name-$suite.lock"
    make_or_reuse "$suite"
    if [ "$command" = base ]; then
      echo "$base"
      exit 0
    fi
    remove_root "$target"
    mkdir -p "$(dirname "$target")" || exit 1
    echo "--- a fresh copy of the clean $suite root in $target"
    cp -a "$base" "$target" || die "cannot copy $base to $target"
    exec 9>&-
    seed "$target" "$suite"
    # The root a mount point of its own, so that in it, as on a machine, a
    # program can make a mount namespace with private mounts (a private
    # pcscd, a sandboxed one).
    mount --bind "$target" "$target" 2>/dev/null && mount --make-private "$target" 2>/dev/null ||
      skip "cannot bind-mount the root on itself (a container that refuses mounts)"
    mount -t proc proc "$target/proc" 2>/dev/null || skip "cannot mount /proc in the root (a container that refuses mounts)"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$target/dev/pts" 2>/dev/null ||
      skip "cannot mount a devpts in the root for the simulator's ptys"
    exit 0
    ;;
  enter)
    [ $# -ge 2 ] || { usage; exit 2; }
    target=$1
    shift
    as=() home=/root envs=() path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    while [ $# -gt 0 ]; do
      case $1 in
        --user)
          [ $# -ge 2 ] || { usage; exit 2; }
          home=$(chroot "$target" getent passwd "$2" | cut -d: -f6)
          [ -n "$home" ] || die "no user $2 in $target"
          as=(setpriv --reuid="$2" --regid="$2" --init-groups)
          # An ordinary user's PATH, as a login gives it.
          path=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games
          shift 2
          ;;
        --env)
          [ $# -ge 2 ] || { usage; exit 2; }
          envs+=("$2")
          shift 2
          ;;
        --)
          shift
          break
          ;;
        *) break ;;
      esac
    done
    [ $# -ge 1 ] || { usage; exit 2; }
    exec chroot "$target" "${as[@]}" /usr/bin/env -i PATH="$path" LANG=C.UTF-8 HOME="$home" "${envs[@]}" "$@"
    ;;
  remove)
    [ $# -eq 1 ] || { usage; exit 2; }
    [ -e "$1" ] || exit 0
    # The mounts below it are found by its absolute path.
    absolute=$(realpath -e "$1") || exit 1
    set -- "$absolute"
    suite=$(sed -n 's/^VERSION_CODENAME=//p' "$1/etc/os-release" 2>/dev/null)
    [ -z "$suite" ] || harvest "$1" "$suite"
    remove_root "$1"
    ;;
  mirror)
    [ $# -eq 1 ] || { usage; exit 2; }
    mirror_of "$1"
    ;;
  -h | --help)
    usage
    exit 0
    ;;
  *)
    usage
    exit 2
    ;;
esac

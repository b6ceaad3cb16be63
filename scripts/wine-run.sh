#!/usr/bin/env bash
# Runs a Windows program of the Windows build under Wine, in a private prefix
# with Windows' serial-port behaviour:
#
#   wine-run.sh [--arch ARCH] [--prefix DIR] [--shim SO] PROGRAM [ARGS...]
#   wine-run.sh [--arch ARCH] [--prefix DIR] [--shim SO] --start    prepare prefix and wineserver only
#   wine-run.sh [--arch ARCH] [--prefix DIR] --stop                 end the prefix's wineserver
#
# ARCH is win32 (the default: a 32-bit prefix, Debian's wine32) or win64 (a
# 64-bit prefix, Debian's wine64, which runs 64-bit programs and, through
# wine32, 32-bit ones). DIR defaults to $WINEPREFIX, SO to $SDSC_WINE_SHIM
# (tests/wine/wine_serial_shim.c built for the architecture's Linux side:
# i386 for win32, x86-64 for win64). The program's exit code is the wrapper's.
#
# The prefix is created once (under a lock, so that parallel callers do not
# race): no display and no mono/gecko installers; the mount manager service
# is disabled, because it links com1 (and more) to the machine's real serial
# ports at every session start. COM ports exist only as the comN links in the
# prefix's dosdevices that the phone simulator makes to its ptys.
#
# The wineserver is started here with the shim preloaded (the wineserver
# opens devices for CreateFile) and kept running; every Wine process gets the
# shim too (PurgeComm runs in the process).
set -euo pipefail

prefix=${WINEPREFIX:-}
shim=${SDSC_WINE_SHIM:-}
action=run
arch=win32
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --shim) shim=$2; shift 2 ;;
    --start) action=start; shift ;;
    --stop) action=stop; shift ;;
    -h | --help)
      awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
      exit 0
      ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ -z "$prefix" ]; then
  echo "wine-run.sh: no prefix (--prefix or WINEPREFIX)" >&2
  exit 2
fi
if [ "$action" = run ] && [ $# -eq 0 ]; then
  echo "wine-run.sh: no program to run" >&2
  exit 2
fi
case $prefix in /*) ;; *) prefix=$PWD/$prefix ;; esac

# Debian's wine32: the loader and the server are i386 programs; wine64's are
# x86-64 programs. Running them directly keeps the shim out of the shell
# scripts in /usr/bin. WINEARCH matters when the prefix is made: once wine64
# is installed beside wine32, the 32-bit loader would make a 64-bit prefix,
# which a 32-bit wineserver refuses.
case $arch in
  win32) loader_default=/usr/lib/wine/wine server_default=/usr/lib/wine/wineserver32 ;;
  win64) loader_default=/usr/lib/wine/wine64 server_default=/usr/lib/wine/wineserver64 ;;
  *)
    echo "wine-run.sh: unknown architecture $arch (win32 or win64)" >&2
    exit 2
    ;;
esac
loader=${SDSC_WINE_LOADER:-$loader_default}
server=${SDSC_WINESERVER:-$server_default}
[ -x "$loader" ] || loader=$(command -v wine)
[ -x "$server" ] || server=$(command -v wineserver)

export WINEPREFIX=$prefix
export WINEARCH=$arch
# Wine's own messages stay off unless SDSC_WINEDEBUG asks for some
# (for example SDSC_WINEDEBUG=+comm,+file).
export WINEDEBUG=${SDSC_WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export DISPLAY=
unset WAYLAND_DISPLAY

if [ "$action" = stop ]; then
  [ -d "$prefix" ] && "$server" -k >/dev/null 2>&1 || true
  exit 0
fi

preload=()
if [ -n "$shim" ]; then
  if [ ! -f "$shim" ]; then
    echo "wine-run.sh: shim $shim not built" >&2
    exit 2
  fi
  preload=(env "LD_PRELOAD=$shim${LD_PRELOAD:+:$LD_PRELOAD}")
fi

# Removes comN links that lead anywhere but to a pty: nothing may reach the
# machine's serial hardware. With all=1, every comN link goes.
remove_port_links() {
  local all=$1 link target
  for link in "$prefix"/dosdevices/com*; do
    [ -L "$link" ] || continue
    target=$(readlink "$link")
    if [ "$all" = 1 ] || [[ $target != /dev/pts/* ]]; then
      rm -f "$link"
    fi
  done
}

create_prefix() {
  mkdir -p "$prefix"
  # A session of its own, without the shim; it ends before the real one.
  "$loader" wineboot.exe -i </dev/null >"$prefix.log" 2>&1
  "$loader" reg.exe add 'HKLM\System\CurrentControlSet\Services\MountMgr' /v Start /t REG_DWORD /d 4 /f \
    </dev/null >>"$prefix.log" 2>&1
  # Let that session end, so the registry is written out.
  "$server" -w </dev/null >>"$prefix.log" 2>&1 || true
  remove_port_links 0
  touch "$prefix/.sdsc-prefix-ready"
}

# The pid of the wineserver that serves this prefix (its working directory is
# server-<device>-<inode> of the prefix), or nothing.
running_server() {
  [ -d "$prefix" ] || return 0
  local want dir pid
  want=$(printf 'server-%x-%x' $(stat -L -c '%d %i' "$prefix"))
  for dir in /proc/[0-9]*; do
    case $(cat "$dir/comm" 2>/dev/null) in wineserver*) ;; *) continue ;; esac
    [ "$(basename "$(readlink "$dir/cwd" 2>/dev/null)")" = "$want" ] || continue
    pid=${dir#/proc/}
    echo "$pid"
    return 0
  done
}

mkdir -p "$(dirname "$prefix")"
exec {lock}>"$prefix.lock"
flock "$lock"
if [ ! -f "$prefix/.sdsc-prefix-ready" ]; then
  create_prefix {lock}>&-
fi
# Exits with 2 when the server runs already; otherwise it returns once the
# new server accepts clients. Its output goes to a log, not to the caller's
# pipes.
pid=$(running_server)
if [ -n "$pid" ] && [ -n "$shim" ] && ! grep -qF "$(readlink -f "$shim")" "/proc/$pid/maps" 2>/dev/null; then
  # A server that some other command started for this prefix, without the
  # shim: replace it.
  "$server" -k </dev/null >>"$prefix.log" 2>&1 || true
  "$server" -w </dev/null >>"$prefix.log" 2>&1 || true
fi
server_status=0
"${preload[@]}" "$server" -p </dev/null >>"$prefix.log" 2>&1 {lock}>&- || server_status=$?
if [ "$server_status" = 0 ]; then
  # The session's first process starts its system processes (services,
  # device drivers), which live as long as the server and keep the standard
  # handles of that process: give them the log, not the caller's pipes.
  "${preload[@]}" "$loader" cmd.exe /c exit 0 </dev/null >>"$prefix.log" 2>&1 {lock}>&-
fi
if [ "$action" = start ]; then
  remove_port_links 1
  exit 0
fi
remove_port_links 0
exec {lock}>&-

exec "${preload[@]}" "$loader" "$@"

#!/usr/bin/env bash
# Runs a Windows program under Wine with a Wine prefix and a Wine server of its own, both
# thrown away afterwards. Wine's sockets are opened by its server, in the network namespace
# the server runs in, so this refuses to run anywhere but inside a named network namespace
# (`ip netns exec NS wine_run.sh ...`), and starts the server there itself.
#
# Usage: wine_run.sh [PROGRAM.exe [ARGS...]]
#   Runs PROGRAM (by default the one VELLORAN_WINE_EXE names, so that the path of this script
#   can stand for the program) and passes its standard output through byte for byte, and its
#   exit status. A prefix that VELLORAN_WINE_TEMPLATE names is copied rather than a new one
#   made, which saves the seconds that making one takes.
# Usage: wine_run.sh --make-template DIR
#   Makes a new prefix in DIR, for VELLORAN_WINE_TEMPLATE.
# VELLORAN_WINE_LOADER names Wine's loader for the program's machine (by default `wine`).
# Debian's `wine` always starts the 32-bit loader, even for a 64-bit program, so a machine
# that runs no 32-bit code runs a 64-bit program only through the 64-bit loader itself, which
# then also starts Wine's further programs (WINELOADER).
set -u

if [ -z "$(ip netns identify "$$" 2>/dev/null)" ]; then
  echo "wine_run.sh: not inside a named network namespace; refusing to start a Wine server" >&2
  exit 2
fi

export WINEDEBUG=-all
wine=${VELLORAN_WINE_LOADER:-wine}
# The loader Wine starts further programs with (wineboot's own among them).
[ -n "${VELLORAN_WINE_LOADER-}" ] && export WINELOADER=$VELLORAN_WINE_LOADER
# No window, no installer of Wine's Mono or Gecko, no menu entries while a prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME

# Wine keeps its server's socket under TMPDIR, and whatever else it writes under HOME: both
# are our own, thrown away with the rest.
work=$(mktemp -d "${TMPDIR:-/tmp}/velloran-wine.XXXXXX") || exit 1
export TMPDIR=$work HOME=$work
# A copy of a template lies beside it, where its files can be linked rather than copied.
prefix_home=$work
if [ "${1-}" != "--make-template" ] && [ -n "${VELLORAN_WINE_TEMPLATE-}" ]; then
  prefix_home=$(mktemp -d "$VELLORAN_WINE_TEMPLATE.XXXXXX") || exit 1
fi
export WINEPREFIX=$prefix_home/prefix
server=
stop_server() {
  if [ -n "$server" ]; then
    wineserver -k 2>/dev/null
    wait "$server" 2>/dev/null
    server=
  fi
}
trap 'stop_server; rm -rf "$work" "$prefix_home"' EXIT
trap 'exit 130' INT TERM

# The server in this namespace, holding none of the streams of whoever started this script:
# a reader waiting on our standard output must not wait for the server too. It is stopped
# below; should this script be killed first, it ends by itself once its last client has.
# Returns once the server listens: a client that started sooner could find the server's
# folder named in the prefix before the server has made it, and give up.
start_server() {
  wineserver -f -p5 </dev/null >/dev/null 2>&1 &
  server=$!
  local folder
  for _ in $(seq 500); do
    folder=$(cat "$WINEPREFIX/wineserver" 2>/dev/null)
    [ -n "$folder" ] && compgen -G "$TMPDIR/$folder/server-*/socket" >/dev/null && return 0
    kill -0 "$server" 2>/dev/null || break
    sleep 0.02
  done
  echo "wine_run.sh: the Wine server did not come up" >&2
  return 1
}

# The file that names the server's folder under TMPDIR: a copy of a prefix needs its own.
forget_server_folder() { rm -f "$WINEPREFIX/wineserver"; }

# A prefix's program files, nearly all of its size, are only ever read, so a copy links them;
# every other file (the registry, settings) gets one of its own, as Wine may rewrite it.
copy_template() {
  cp -a --link "$1" "$2" || return 1
  find "$2" -type f ! \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.nls' -o -iname '*.sys' \
    -o -iname '*.drv' \) -exec sh -c 'for f; do cp -p "$f" "$f.own" && mv -f "$f.own" "$f"; done' \
    sh {} +
}

if [ "${1-}" == "--make-template" ]; then
  target=${2:?"usage: wine_run.sh --make-template DIR"}
  mkdir -p "$WINEPREFIX" && start_server || exit 1
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 || exit 1
  stop_server
  forget_server_folder
  rm -rf "$target" && mv "$WINEPREFIX" "$target"
  exit
fi

program=${1:-${VELLORAN_WINE_EXE:?"set VELLORAN_WINE_EXE, or name the program"}}
[ $# -gt 0 ] && shift
if [ -n "${VELLORAN_WINE_TEMPLATE-}" ]; then
  copy_template "$VELLORAN_WINE_TEMPLATE" "$WINEPREFIX" || exit 1
  forget_server_folder
fi
mkdir -p "$WINEPREFIX" && start_server || exit 1
if [ -z "${VELLORAN_WINE_TEMPLATE-}" ]; then
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 || exit 1
fi
# The version of Windows that Wine reports to the program (winxp, win7, win10, ...), when
# VELLORAN_WINE_VERSION asks for one.
if [ -n "${VELLORAN_WINE_VERSION-}" ]; then
  "$wine" reg add 'HKCU\Software\Wine' /v Version /d "$VELLORAN_WINE_VERSION" /f \
    </dev/null >/dev/null 2>&1 || exit 1
fi
"$wine" "$program" "$@" </dev/null
status=$?
stop_server
exit "$status"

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
#
# Wine's own messages (its server's, wineboot's, and its errors while the program runs) go to
# a log of their own; whenever a step fails, this names the step and shows that log.
set -eEuo pipefail
trap 'printf "wine_run.sh: line %s: %s: exit status %s\n" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR

if [ -z "$(ip netns identify "$$" 2>/dev/null)" ]; then
  echo "wine_run.sh: not inside a named network namespace; refusing to start a Wine server" >&2
  exit 2
fi

# Only Wine's errors, and those only into the log.
export WINEDEBUG=-all,err+all
wine=${VELLORAN_WINE_LOADER:-wine}
# The loader Wine starts further programs with (wineboot's own among them).
[ -n "${VELLORAN_WINE_LOADER-}" ] && export WINELOADER=$VELLORAN_WINE_LOADER
# No window, no installer of Wine's Mono or Gecko, no menu entries while a prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME

# Wine keeps its server's socket under TMPDIR, and whatever else it writes under HOME: both
# are our own, thrown away with the rest.
work=$(mktemp -d "${TMPDIR:-/tmp}/velloran-wine.XXXXXX")
log=$work/wine.log
: >"$log"
export TMPDIR=$work HOME=$work
# A copy of a template lies beside it, where its files can be linked rather than copied.
prefix_home=$work
if [ "${1-}" != "--make-template" ] && [ -n "${VELLORAN_WINE_TEMPLATE-}" ]; then
  prefix_home=$(mktemp -d "$VELLORAN_WINE_TEMPLATE.XXXXXX")
fi
export WINEPREFIX=$prefix_home/prefix
server=''
stop_server() {
  if [ -n "$server" ]; then
    wineserver -k >>"$log" 2>&1 || true # gone already, when it outlived no client
    wait "$server" 2>/dev/null || true  # its status says nothing about the program's run
    server=''
  fi
}
# fail WHAT: names the step that failed, shows Wine's messages, and ends with status 1.
fail() {
  echo "wine_run.sh: $1" >&2
  if [ -s "$log" ]; then
    echo "wine_run.sh: Wine's messages ($log):" >&2
    sed 's/^/  /' "$log" >&2
  fi
  exit 1
}
trap 'stop_server; rm -rf "$work" "$prefix_home"' EXIT
trap 'exit 130' INT TERM

# The server in this namespace, holding none of the streams of whoever started this script:
# a reader waiting on our standard output must not wait for the server too. It is stopped
# below; should this script be killed first, it ends by itself once its last client has.
# Returns once the server listens: a client that started sooner could find the server's
# folder named in the prefix before the server has made it, and give up.
start_server() {
  wineserver -f -p5 </dev/null >>"$log" 2>&1 &
  server=$!
  local folder server_status=0 deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    # Not there until the server has written it.
    folder=$(cat "$WINEPREFIX/wineserver" 2>/dev/null) || folder=''
    if [ -n "$folder" ] && compgen -G "$TMPDIR/$folder/server-*/socket" >/dev/null; then
      return 0
    fi
    if ! kill -0 "$server" 2>/dev/null; then
      wait "$server" || server_status=$?
      server=''
      fail "the Wine server ended before it listened (exit status $server_status)"
    fi
    sleep 0.02
  done
  fail "the Wine server did not listen within 60 s"
}

# The file that names the server's folder under TMPDIR: a copy of a prefix needs its own.
forget_server_folder() { rm -f "$WINEPREFIX/wineserver"; }

# A prefix's program files, nearly all of its size, are only ever read, so a copy links them;
# every other file (the registry, settings) gets one of its own, as Wine may rewrite it.
copy_template() {
  cp -a --link "$1" "$2"
  find "$2" -type f ! \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.nls' -o -iname '*.sys' \
    -o -iname '*.drv' \) -exec sh -c 'for f; do cp -p "$f" "$f.own" && mv -f "$f.own" "$f"; done' \
    sh {} +
}

if [ "${1-}" == "--make-template" ]; then
  target=${2:?"usage: wine_run.sh --make-template DIR"}
  mkdir -p "$WINEPREFIX"
  start_server
  "$wine" wineboot --init </dev/null >>"$log" 2>&1 || fail "wineboot --init failed (exit status $?)"
  stop_server
  forget_server_folder
  rm -rf "$target" && mv "$WINEPREFIX" "$target"
  exit
fi

program=${1:-${VELLORAN_WINE_EXE:?"set VELLORAN_WINE_EXE, or name the program"}}
[ $# -gt 0 ] && shift
if [ -n "${VELLORAN_WINE_TEMPLATE-}" ]; then
  copy_template "$VELLORAN_WINE_TEMPLATE" "$WINEPREFIX"
  forget_server_folder
fi
mkdir -p "$WINEPREFIX"
start_server
if [ -z "${VELLORAN_WINE_TEMPLATE-}" ]; then
  "$wine" wineboot --init </dev/null >>"$log" 2>&1 || fail "wineboot --init failed (exit status $?)"
fi
# The version of Windows that Wine reports to the program (winxp, win7, win10, ...), when
# VELLORAN_WINE_VERSION asks for one.
if [ -n "${VELLORAN_WINE_VERSION-}" ]; then
  "$wine" reg add 'HKCU\Software\Wine' /v Version /d "$VELLORAN_WINE_VERSION" /f \
    </dev/null >>"$log" 2>&1 || fail "setting the Windows version failed (exit status $?)"
fi
# The program's standard error, Wine's errors among it, is held back and passed on afterwards,
# after Wine's other messages when the run fails.
status=0
"$wine" "$program" "$@" </dev/null 2>"$work/program.err" || status=$?
stop_server
if [ "$status" -ne 0 ]; then
  echo "wine_run.sh: $program ended with exit status $status" >&2
  sed 's/^/  /' "$log" >&2
fi
cat "$work/program.err" >&2
exit "$status"

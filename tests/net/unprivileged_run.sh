#!/usr/bin/env bash
# Stands for the program in the end-to-end tests of the unprivileged path: opens the echo
# datagram socket to every group of the network namespace it runs in (a named one only), as
# systemd's settings and container runtimes do, then runs the program as user and group
# 65534 with no capability at all and an empty bounding set, as a container that drops every
# capability would. The program's process takes this one's place, so that signals sent to
# this one reach it.
#
# Usage: unprivileged_run.sh [PROGRAM [ARGS...]]
#   PROGRAM is by default the one VELLORAN_UNPRIVILEGED_EXE names, so that the path of this
#   script can stand for the program; user 65534 must be able to reach it. VELLORAN_PING_GROUPS
#   sets net.ipv4.ping_group_range ("0 2147483647", every group, by default).
set -eEuo pipefail
trap 'printf "unprivileged_run.sh: line %s: %s: exit status %s\n" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR

if [ -z "$(ip netns identify 2>/dev/null)" ]; then
  echo "unprivileged_run.sh: not inside a named network namespace; refusing to change its settings" >&2
  exit 2
fi
program=${1:-${VELLORAN_UNPRIVILEGED_EXE:?"set VELLORAN_UNPRIVILEGED_EXE, or name the program"}}
if [ $# -gt 0 ]; then
  shift
fi
sysctl -qw net.ipv4.ping_group_range="${VELLORAN_PING_GROUPS:-0 2147483647}"
exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all \
  "$program" "$@"

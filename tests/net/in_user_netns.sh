#!/usr/bin/env bash
# Runs a command as root of a user namespace of its own, in a network namespace of its own
# with nothing but loopback (up): no privilege is needed, and whatever the command sends stays
# in there. With --resolver, also in a mount namespace where the hosts file knows only
# localhost, the resolver asks 127.0.0.1 (where nothing answers), the name service reads
# those two files alone and no name service cache can be reached: no lookup leaves by any road.
# Usage: in_user_netns.sh [--resolver] COMMAND [ARGS...]
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
# The same trap for the shells started inside the namespaces, as their first argument: a shell
# started with -c has no source file, and its $0 names it.
# shellcheck disable=SC2016 # the trap expands them when it runs
on_error='printf "%s: line %s: %s: exit status %s\n" "${0##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2'
resolver=no
if [ "${1-}" = --resolver ]; then
  resolver=yes
  shift
fi
# ip is in /usr/sbin, which a plain user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin
if [ "$resolver" = no ]; then
  # shellcheck disable=SC2016 # the inner shell expands them, inside the namespaces
  exec unshare --user --map-root-user --net -- \
    bash -c 'set -eEuo pipefail; trap "$1" ERR; shift; ip link set lo up; exec "$@"' \
    in_user_netns.sh "$on_error" "$@"
fi

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
printf '127.0.0.1 localhost\n' >"$files/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$files/resolv.conf"
printf 'hosts: files dns\n' >"$files/nsswitch.conf"
# shellcheck disable=SC2016 # the inner shell expands them, inside the namespaces
inside='
  set -eEuo pipefail
  trap "$1" ERR
  files=$2
  shift 2
  ip link set lo up
  for file in hosts resolv.conf nsswitch.conf; do
    mount --bind "$files/$file" "/etc/$file"
  done
  for cache in /run/nscd /var/run/nscd; do
    if [ -d "$cache" ]; then mount -t tmpfs none "$cache"; fi
  done
  exec "$@"'
unshare --user --map-root-user --net --mount -- bash -c "$inside" in_user_netns.sh "$on_error" \
  "$files" "$@"

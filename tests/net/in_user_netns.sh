#!/usr/bin/env bash
# Runs a command as root of a user namespace of its own, in a network namespace of its own
# with nothing but loopback (up): no privilege is needed, and whatever the command sends stays
# in there. With --resolver, also in a mount namespace where the hosts file knows only
# localhost, the resolver asks 127.0.0.1 (where nothing answers), the name service reads
# those two files alone and no name service cache can be reached: no lookup leaves by any road.
# With --link, also a link on which no neighbour ever answers: vel0, 198.51.100.1/24, one end
# of a veth pair whose other end is up without an address. What is sent to another address
# of 198.51.100.0/24 waits for its neighbour's link-layer address, counted against the
# sender's buffer, for 30 s (three queries 10 s apart), then is dropped.
# Usage: in_user_netns.sh [--resolver] [--link] COMMAND [ARGS...]
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
# The same trap for the shells started inside the namespaces, as their first argument: a shell
# started with -c has no source file, and its $0 names it.
# shellcheck disable=SC2016 # the trap expands them when it runs
on_error='printf "%s: line %s: %s: exit status %s\n" "${0##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2'
resolver=no link=no
while [ $# -gt 0 ]; do
  case $1 in
    --resolver) resolver=yes ;;
    --link) link=yes ;;
    *) break ;;
  esac
  shift
done
# ip and sysctl are in /usr/sbin and /sbin, which a plain user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin
namespaces=(--user --map-root-user --net)
files=''
if [ "$resolver" = yes ]; then
  namespaces+=(--mount)
  files=$(mktemp -d)
  trap 'rm -rf "$files"' EXIT
  printf '127.0.0.1 localhost\n' >"$files/hosts"
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$files/resolv.conf"
  printf 'hosts: files dns\n' >"$files/nsswitch.conf"
fi
# shellcheck disable=SC2016 # the inner shell expands them, inside the namespaces
inside='
  set -eEuo pipefail
  trap "$1" ERR
  files=$2 link=$3
  shift 3
  ip link set lo up
  if [ "$link" = yes ]; then
    ip link add vel0 type veth peer name vel1
    ip address add 198.51.100.1/24 dev vel0
    ip link set vel1 up
    ip link set vel0 up
    sysctl -qw net.ipv4.neigh.vel0.retrans_time_ms=10000
  fi
  if [ -n "$files" ]; then
    for file in hosts resolv.conf nsswitch.conf; do
      mount --bind "$files/$file" "/etc/$file"
    done
    for cache in /run/nscd /var/run/nscd; do
      if [ -d "$cache" ]; then mount -t tmpfs none "$cache"; fi
    done
  fi
  exec "$@"'
if [ "$resolver" = no ]; then
  exec unshare "${namespaces[@]}" -- bash -c "$inside" in_user_netns.sh "$on_error" "" "$link" "$@"
fi
unshare "${namespaces[@]}" -- bash -c "$inside" in_user_netns.sh "$on_error" "$files" "$link" "$@"

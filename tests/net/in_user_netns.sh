#!/usr/bin/env bash
# Runs a command as root of a user namespace of its own, in a network namespace of its own
# with nothing but loopback (up): no privilege is needed, and whatever the command sends stays
# in there. With --resolver, also in a mount namespace where the hosts file knows only
# localhost, the resolver asks 127.0.0.1 (where nothing answers), the name service reads
# those two files alone and no name service cache can be reached: no lookup leaves by any road.
# Usage: in_user_netns.sh [--resolver] COMMAND [ARGS...]
set -eu
resolver=no
if [ "${1-}" = --resolver ]; then
  resolver=yes
  shift
fi
# ip is in /usr/sbin, which a plain user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin
if [ "$resolver" = no ]; then
  exec unshare --user --map-root-user --net -- \
    bash -c 'set -eu; ip link set lo up; exec "$@"' in_user_netns "$@"
fi

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
printf '127.0.0.1 localhost\n' >"$files/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$files/resolv.conf"
printf 'hosts: files dns\n' >"$files/nsswitch.conf"
# shellcheck disable=SC2016 # the inner shell expands them, inside the namespaces
unshare --user --map-root-user --net --mount -- bash -c '
  set -eu
  files=$1
  shift
  ip link set lo up
  for file in hosts resolv.conf nsswitch.conf; do
    mount --bind "$files/$file" "/etc/$file"
  done
  for cache in /run/nscd /var/run/nscd; do
    if [ -d "$cache" ]; then mount -t tmpfs none "$cache"; fi
  done
  exec "$@"' in_user_netns "$files" "$@"

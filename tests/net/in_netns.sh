#!/usr/bin/env bash
# Runs a command in a throwaway network namespace of its own (loopback only, a resolver that
# answers nothing), so that whatever it sends, name queries included, stays on this machine.
# Usage: in_netns.sh COMMAND [ARGS...]
set -u
. "$(dirname "$0")/netns.sh"
netns_make "$NS_PROBE" || exit 1
ip netns exec "$NS_PROBE" "$@"

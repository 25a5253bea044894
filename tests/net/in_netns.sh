#!/usr/bin/env bash
# Runs a command in a throwaway network namespace of its own (loopback only, a resolver that
# answers nothing), so that whatever it sends, name queries included, stays on this machine.
# Usage: in_netns.sh COMMAND [ARGS...]
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
. "$(dirname "$0")/netns.sh"
netns_make "$NS_PROBE"
ip netns exec "$NS_PROBE" "$@"

#!/usr/bin/env bash
# The real program in a namespace: its start-up without the right to open a raw socket, with
# the built-in name mapped to a test address, and with the name unknown.
# Usage: startup_test.sh PROGRAM TARGET_HOST
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
program=$1
target=$2
. "$(dirname "$0")/netns.sh"
out='' status='' # run_in fills them in

netns_pair

# An unprivileged user must be able to read and run the copy that it starts.
dir=$(mktemp -d)
NETNS_CLEANUP_DIR=$dir
trap 'netns_cleanup; rm -rf "$NETNS_CLEANUP_DIR"' EXIT
cp "$program" "$dir/velloran"
chmod 755 "$dir" "$dir/velloran"

run_in "$NS_PROBE" out status setpriv --inh-caps=-net_raw --bounding-set=-net_raw "$dir/velloran"
expect_eq "root without the raw-socket capability: banner only" "$BANNER" "$out"
expect_eq "root without the raw-socket capability: exit status" 0 "$status"

run_in "$NS_PROBE" out status setpriv --reuid=65534 --regid=65534 --clear-groups "$dir/velloran"
expect_eq "unprivileged user: banner only" "$BANNER" "$out"
expect_eq "unprivileged user: exit status" 0 "$status"

run_in "$NS_PROBE" out status "$dir/velloran"
expect_eq "unknown name: host not found" "${BANNER}Host not found"$'\r\n' "$out"
expect_eq "unknown name: exit status" 0 "$status"

# The probes that follow are the answering-host test's concern; here only what comes first.
netns_map_host "$target" "$PEER_ADDR"
run_in "$NS_PROBE" out status "$dir/velloran"
head="${BANNER}Host: $target"$'\r\n\r\nSend: '
expect_eq "mapped name: host line, an empty line, then the probes" "$head" "${out:0:${#head}}"
expect_eq "mapped name: exit status" 0 "$status"

finish

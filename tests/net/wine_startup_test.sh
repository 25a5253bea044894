#!/usr/bin/env bash
# The Windows build's start-up under Wine, in a namespace: with the built-in name unknown and
# with it mapped to a test address. (Wine grants the raw socket by the Linux user's rights, so
# the cases without them belong to the Linux build's start-up test.)
# Usage: wine_startup_test.sh PROGRAM TARGET_HOST, PROGRAM being wine_run.sh with
# VELLORAN_WINE_EXE set, or any command that runs the program.
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
program=$1
target=$2
. "$(dirname "$0")/netns.sh"
out='' status='' # run_in fills them in

netns_pair

run_in "$NS_PROBE" out status "$program"
expect_eq "unknown name: host not found" "${BANNER}Host not found"$'\r\n' "$out"
expect_eq "unknown name: exit status" 0 "$status"

netns_map_host "$target" "$PEER_ADDR"
run_in "$NS_PROBE" out status "$program"
head="${BANNER}Host: $target"$'\r\n\r\nSend: '
expect_eq "mapped name: host line, an empty line, then the probes" "$head" "${out:0:${#head}}"
expect_eq "mapped name: exit status" 0 "$status"

finish

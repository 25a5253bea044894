#!/usr/bin/env bash
# Runs exchange_net_test in a namespace pair: once with the peer's kernel answering echo
# requests, once with its echo switched off.
# Usage: exchange_test.sh EXCHANGE_NET_TEST
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
test_binary=$1
. "$(dirname "$0")/netns.sh"

netns_pair
ttl=77
ip netns exec "$NS_PEER" sysctl -qw net.ipv4.ip_default_ttl=$ttl

# A failing case is reported by the test binary itself; the other case still runs.
status=0
export VELLORAN_PEER=$PEER_ADDR VELLORAN_PEER_TTL=$ttl
ip netns exec "$NS_PROBE" "$test_binary" --gtest_filter=KernelPeer.Answers || status=1
ip netns exec "$NS_PEER" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
ip netns exec "$NS_PROBE" "$test_binary" --gtest_filter=KernelPeer.StaysSilent || status=1
exit $status

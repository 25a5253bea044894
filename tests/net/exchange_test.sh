#!/usr/bin/env bash
# Runs exchange_net_test in a namespace pair: once with the peer's kernel answering echo
# requests, once with its echo switched off.
# Usage: exchange_test.sh EXCHANGE_NET_TEST
set -u
test_binary=$1
. "$(dirname "$0")/netns.sh"

netns_pair || exit 1
ttl=77
ip netns exec "$NS_PEER" sysctl -qw net.ipv4.ip_default_ttl=$ttl || exit 1

status=0
export VELLORAN_PEER=$PEER_ADDR VELLORAN_PEER_TTL=$ttl
ip netns exec "$NS_PROBE" "$test_binary" --gtest_filter=KernelPeer.Answers || status=1
ip netns exec "$NS_PEER" sysctl -qw net.ipv4.icmp_echo_ignore_all=1 || exit 1
ip netns exec "$NS_PROBE" "$test_binary" --gtest_filter=KernelPeer.StaysSilent || status=1
exit $status

#!/usr/bin/env bash
# The program without privilege, on the echo datagram socket, beside the same program on the
# raw socket as root: the same report (the requests on the wire: wire_test.sh).
# Usage: datagram_test.sh CASE PROGRAM TEST_HOST TARGET_HOST, where CASE is one of
#   same-report-kernel, same-report-host, same-report-unreachable
#                 against the peer's kernel, the scripted host's scenarios, and an address
#                 that no one owns: each report equal to the raw socket's, the times aside
#   two-runs      two runs at once in one namespace: the second cannot have the identifier,
#                 sends under another, and each takes its own answers only
#   closed        the datagram socket not open to the program's group: banner only, status 0
# PROGRAM must be reachable by user 65534 (see unprivileged_run.sh).
set -eEuo pipefail
trap 'printf "datagram_test.sh: line %s: %s: exit status %s\n" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
case_name=$1 program=$2 test_host=$3 target=$4
unprivileged=$(dirname "$0")/unprivileged_run.sh
. "$(dirname "$0")/netns.sh"
out='' status='' # run_in fills them in

netns_pair
netns_map_host "$target" "$PEER_ADDR"

# The report of one run with every time made the same.
timeless() { sed -E 's/time=[0-9]+\.[0-9]{3}ms/time=Tms/g' <<<"$1"; }

# compare NAME: runs the program as root on the raw socket, then without privilege, and
# compares the two reports.
compare() {
  local raw
  run_in "$NS_PROBE" out status "$program"
  raw=$out
  expect_eq "$1: raw socket, exit status" 0 "$status"
  report_lines "$raw"
  expect_eq "$1: raw socket, ten report lines" 10 "${#REPORT[@]}"
  # Each run finds the neighbours unknown, as the first did.
  ip -n "$NS_PROBE" neigh flush all
  run_in "$NS_PROBE" out status "$unprivileged" "$program"
  expect_eq "$1: without privilege, exit status" 0 "$status"
  expect_eq "$1: without privilege, the raw socket's report" "$(timeless "$raw")" "$(timeless "$out")"
}

case $case_name in
  same-report-kernel)
    ip netns exec "$NS_PEER" sysctl -qw net.ipv4.ip_default_ttl=77
    compare "the peer's kernel"
    ;;
  same-report-host)
    # Every behaviour of the scripted host: time-out, our request reflected, longer than the
    # buffer (10040), IP options, another TTL, stale and foreign answers first, another sender
    # first, answered twice, answered late.
    start_test_host "$test_host" --seq 0=silent --seq 1=reflect-first --seq 2=oversize \
      --seq 3=options:2 --seq 4=ttl:5 --seq 5=stale --seq 6=foreign \
      --seq 7=spoofed:198.51.100.3 --seq 8=twice --seq 9=delay:300
    compare "the scripted host"
    ;;
  same-report-unreachable)
    # An address on the link that no one owns: the prober's own kernel reports the host
    # unreachable, to either socket, and neither takes that for an answer.
    printf '198.51.100.9 %s\n' "$target" >"/etc/netns/$NS_PROBE/hosts"
    compare "no one at the address"
    ;;
  two-runs)
    TEST_HOST_LOG=$(mktemp)
    start_test_host "$test_host" --default delay:20:10
    first=$(mktemp) second=$(mktemp)
    NETNS_FILES+=("$TEST_HOST_LOG" "$first" "$second")
    ip netns exec "$NS_PROBE" "$unprivileged" "$program" >"$first" &
    one=$!
    sleep 0.3
    ip netns exec "$NS_PROBE" "$unprivileged" "$program" >"$second" &
    two=$!
    status_one=0 status_two=0
    wait "$one" || status_one=$?
    wait "$two" || status_two=$?
    expect_eq "two runs: exit statuses" "0 0" "$status_one $status_two"
    for file in "$first" "$second"; do
      report_lines "$(cat "$file"; printf .)"
      expect_eq "two runs: ten lines" 10 "${#REPORT[@]}"
      expect_every_line "two runs" \
        'Send: bytes=52\. Reply: from: 198\.51\.100\.2; bytes=52; ttl=64; time=[0-9]+\.[0-9]{3}ms'
    done
    # On the wire: ten requests from each process (told apart by their thread fields), the
    # first under identifier bytes 00 04, the second under one the kernel picked.
    mapfile -t threads < <(logged_requests "$TEST_HOST_LOG" | cut -d' ' -f1 | sort -u)
    expect_eq "two runs: two senders" 2 "${#threads[@]}"
    identifiers=()
    for thread in "${threads[@]}"; do
      mapfile -t sent < <(logged_requests "$TEST_HOST_LOG" | sed -n "s/^$thread //p" | cut -c49-52 | sort -u)
      expect_eq "two runs: one identifier for each sender" 1 "${#sent[@]}"
      identifiers+=("${sent[0]-}")
    done
    expect_eq "two runs: 00 04 for one of them" yes \
      "$([[ " ${identifiers[*]} " == *" 0004 "* ]] && echo yes)"
    expect_eq "two runs: another for the other" yes \
      "$([ "${identifiers[0]-}" != "${identifiers[1]-}" ] && echo yes)"
    ;;
  closed)
    run_in "$NS_PROBE" out status env VELLORAN_PING_GROUPS="1 0" "$unprivileged" "$program"
    expect_eq "closed to every group: banner only" "$BANNER" "$out"
    expect_eq "closed to every group: exit status" 0 "$status"
    run_in "$NS_PROBE" out status env VELLORAN_PING_GROUPS="0 65533" "$unprivileged" "$program"
    expect_eq "open to other groups: banner only" "$BANNER" "$out"
    expect_eq "open to other groups: exit status" 0 "$status"
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
finish

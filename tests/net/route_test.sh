#!/usr/bin/env bash
# The real program in a namespace where the way to the host refuses every send: each probe's
# line is "Send: ERROR (n)" with the number the manual page gives for that cause, and the
# program ends as usual with status 0.
# Usage: route_test.sh CASE PROGRAM TARGET_HOST, where CASE is one of
#   blackhole    a route that discards what is sent to it             10022
#   unreachable  a route that answers "no route to host"              10065
#   prohibit     a route that answers "administratively prohibited"   10013
#   no-route     no route towards the host at all                     10051
#   broadcast    the host is the link's broadcast address             10013
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
case_name=$1 program=$2 target=$3
. "$(dirname "$0")/netns.sh"
out='' status='' # run_in fills them in

netns_pair
host=$PEER_ADDR
case $case_name in
  blackhole | unreachable | prohibit)
    ip -n "$NS_PROBE" route add "$case_name" "$PEER_ADDR/32"
    ;;
  no-route)
    ip -n "$NS_PROBE" route del 198.51.100.0/24
    ;;
  broadcast)
    ip -n "$NS_PROBE" addr replace "$PROBE_ADDR/24" broadcast 198.51.100.255 dev "${NETNS_ID}a"
    host=198.51.100.255
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
declare -A code=([blackhole]=10022 [unreachable]=10065 [prohibit]=10013 [no-route]=10051
  [broadcast]=10013)
netns_map_host "$target" "$host"

run_in "$NS_PROBE" out status "$program"
report_lines "$out"
expect_eq "$case_name: host line" "${BANNER}Host: $target" "${out%%$'\r\n\r\n'*}"
expect_eq "$case_name: ten report lines and nothing after them" "10 " "${#REPORT[@]} $REPORT_TAIL"
expect_every_line "$case_name" "Send: ERROR \(${code[$case_name]}\)"
expect_eq "$case_name: exit status" 0 "$status"
finish

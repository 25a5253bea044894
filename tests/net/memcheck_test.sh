#!/usr/bin/env bash
# The real program under valgrind's memcheck in a namespace: the run's output as usual, no
# memory error, and not one block of ours left allocated at exit (memcheck.supp names the one
# block the C++ runtime keeps for its whole life).
# Usage: memcheck_test.sh CASE PROGRAM TARGET_HOST, where CASE is one of
#   answering       the peer's kernel answers every probe
#   host-not-found  the built-in name resolves to nothing
#   no-raw-rights   root without the capability that a raw socket needs
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
case_name=$1 program=$2 target=$3
. "$(dirname "$0")/netns.sh"
out='' status='' # run_in fills them in

if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed (scripts/install-deps installs it)" >&2
  exit 1
fi
# Debian's C library is stripped: memcheck finds the functions it must replace only in
# libc6-dbg, and aborts at start-up when that is missing or of another version. dpkg-query
# fails for a package that is not installed (or where there is no dpkg): an empty version.
libc=$(dpkg-query -W -f='${Version}' "libc6:$(dpkg --print-architecture)" 2>/dev/null || true)
symbols=$(dpkg-query -W -f='${Version}' libc6-dbg 2>/dev/null || true)
if [ -n "$libc" ] && [ "$symbols" != "$libc" ]; then
  echo "memcheck needs libc6-dbg $libc, the C library's version (installed: ${symbols:-none});" \
    "scripts/install-deps installs it" >&2
  exit 1
fi
netns_pair

log=$(mktemp)
MEMCHECK_LOG=$log
trap 'netns_cleanup; rm -f "$MEMCHECK_LOG"' EXIT
# Memory still reachable at exit counts as an error too, so the exit status alone tells.
memcheck=(valgrind --error-exitcode=99 --leak-check=full --show-leak-kinds=all
  --errors-for-leak-kinds=all --suppressions="$(dirname "$0")/memcheck.supp" --log-file="$log")

case $case_name in
  answering)
    netns_map_host "$target" "$PEER_ADDR"
    ip netns exec "$NS_PEER" sysctl -qw net.ipv4.ip_default_ttl=77
    run_in "$NS_PROBE" out status "${memcheck[@]}" "$program"
    report_lines "$out"
    expect_eq "answering: host line" "${BANNER}Host: $target" "${out%%$'\r\n\r\n'*}"
    expect_eq "answering: ten report lines and nothing after them" "10 " \
      "${#REPORT[@]} $REPORT_TAIL"
    answered='Send: bytes=52\. Reply: from: 198\.51\.100\.2; bytes=52; ttl=77; time=[0-9]+\.[0-9]{3}ms'
    for i in "${!REPORT[@]}"; do
      expect_match "answering: line $i" "$answered" "${REPORT[$i]}"
    done
    ;;
  host-not-found)
    run_in "$NS_PROBE" out status "${memcheck[@]}" "$program"
    expect_eq "host not found: output" "${BANNER}Host not found"$'\r\n' "$out"
    ;;
  no-raw-rights)
    run_in "$NS_PROBE" out status setpriv --inh-caps=-net_raw --bounding-set=-net_raw \
      "${memcheck[@]}" "$program"
    expect_eq "no raw-socket rights: banner only" "$BANNER" "$out"
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac

expect_eq "$case_name: exit status (memcheck's is 99)" 0 "$status"
summary=$(sed -nE 's/^==[0-9]+== +((definitely|indirectly|possibly) lost: .*|still reachable: .*|ERROR SUMMARY: [0-9]+ errors from [0-9]+ contexts).*/\1/p' "$log")
# With nothing left at all, memcheck writes no leak summary.
if ! grep -q 'LEAK SUMMARY' "$log"; then
  summary=$(printf '%s lost: 0 bytes in 0 blocks\n' definitely indirectly possibly
    printf 'still reachable: 0 bytes in 0 blocks\n%s' "$summary")
fi
expect_eq "$case_name: memcheck's summary" "definitely lost: 0 bytes in 0 blocks
indirectly lost: 0 bytes in 0 blocks
possibly lost: 0 bytes in 0 blocks
still reachable: 0 bytes in 0 blocks
ERROR SUMMARY: 0 errors from 0 contexts" "$summary"
if [ "$FAILURES" -ne 0 ]; then
  cat "$log"
fi
finish

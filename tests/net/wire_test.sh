#!/usr/bin/env bash
# Two programs' requests as the peer received them, compared byte for byte: the program on
# the raw socket beside the same program without privilege on the datagram socket, or the
# x86 build beside a build for another processor (whose fields the program writes in a fixed
# byte order, whatever the processor's). Only what belongs to the moment or to the process may
# differ: the IPv4 header's identification and checksum, and the message's checksum, thread
# field and stamp. Both must send identifier bytes 00 04.
# Usage: wire_test.sh TEST_HOST TARGET_HOST FIRST SECOND
#   FIRST and SECOND are programs (one built for another processor runs under the emulator
#   that the kernel starts for it), or a script that stands for one (unprivileged_run.sh)
#   with the environment it reads.
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
test_host=$1 target=$2 first=$3 second=$4
. "$(dirname "$0")/netns.sh"
out='' status='' # run_in fills them in

netns_pair
netns_map_host "$target" "$PEER_ADDR"
TEST_HOST_LOG=$(mktemp)
NETNS_FILES+=("$TEST_HOST_LOG")
start_test_host "$test_host" --default delay:1

# sent NAME PROGRAM ARRAY: one run; its requests into ARRAY, one hex datagram each.
sent() {
  : >"$TEST_HOST_LOG"
  run_in "$NS_PROBE" out status "$2"
  expect_eq "$1: exit status" 0 "$status"
  mapfile -t "$3" < <(logged_requests "$TEST_HOST_LOG" | cut -d' ' -f2)
}
first_sent=() second_sent=()
sent first "$first" first_sent
sent second "$second" second_sent
expect_eq "ten requests from each" "10 10" "${#first_sent[@]} ${#second_sent[@]}"

# As hex digits of the whole datagram: header bytes 4, 5 (identification) and 10, 11
# (checksum); message bytes 2, 3 (checksum), 8 to 11 (thread field) and 12 to 19 (stamp),
# the message starting at byte 20.
blank() {
  local hex=$1
  printf '%sxxxx%sxxxx%sxxxx%sxxxxxxxx%s%s' "${hex:0:8}" "${hex:12:8}" "${hex:24:20}" \
    "${hex:48:8}" xxxxxxxxxxxxxxxx "${hex:80}"
}
for i in "${!first_sent[@]}"; do
  one=${first_sent[$i]} other=${second_sent[$i]-}
  expect_eq "request $i: length" "${#one}" "${#other}"
  expect_eq "request $i: the same bytes" "$(blank "$one")" "$(blank "$other")"
  expect_eq "request $i: identifier bytes" "0004 0004" "${one:48:4} ${other:48:4}"
done
finish

#!/usr/bin/env bash
# The real program, unchanged, probing a peer namespace: each case sets the peer up, runs the
# program with its built-in name mapped to the peer, and checks every report line.
# Usage: probe_test.sh CASE PROGRAM TEST_HOST TARGET_HOST
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
case_name=$1 program=$2 test_host=$3 target=$4
. "$(dirname "$0")/netns.sh"
out='' status='' # run_in fills them in

netns_pair
netns_map_host "$target" "$PEER_ADDR"

ok_line() { # ok_line TTL BYTES [ADDRESS]: the regular expression of an answered probe
  printf 'Send: bytes=52\\. Reply: from: %s; bytes=%s; ttl=%s; time=[0-9]+\\.[0-9]{3}ms' \
    "${3:-198\\.51\\.100\\.2}" "$2" "$1"
}
error_line() { printf 'Send: bytes=52. Reply: ERROR (%s)' "$1"; }

# start_program: starts the program in the prober's namespace, its output to a new file
# ($file) that the helpers of netns.sh watch; its process id in $pid.
start_program() {
  file=$(mktemp)
  NETNS_FILES+=("$file")
  watch "$file"
  ip netns exec "$NS_PROBE" "$program" >"$file" &
  pid=$!
  NETNS_PIDS+=("$pid")
}

# run_program: one run in the prober's namespace; sets out, status, REPORT and ms, the
# milliseconds from its first "Send: " to its end: the time the program takes to start
# (seconds for Wine under emulation, on a loaded machine) is no part of the run measured.
run_program() {
  start_program
  await_output 'Send: ' "$pid" "the program's first 'Send: '"
  status=0
  wait "$pid" || status=$?
  ms=$(((${EPOCHREALTIME//[!0-9]/} - SEEN) / 1000))
  out=$(cat "$file"; printf .)
  out=${out%.}
  report_lines "$out"
  expect_eq "$case_name: exit status" 0 "$status"
  expect_eq "$case_name: ten report lines and nothing after them" "10 " "${#REPORT[@]} $REPORT_TAIL"
}

case $case_name in
  answering)
    # The peer's own kernel answers, with a time-to-live of its own.
    ip netns exec "$NS_PEER" sysctl -qw net.ipv4.ip_default_ttl=77
    run_program
    expect_every_line "answering" "$(ok_line 77 52)"
    # Ten pauses of 1.5 s after answers of a fraction of a millisecond, then the end (Wine's
    # takes seconds): well under the 30 s that a run that waited out its time-outs would take.
    expect_between "answering: milliseconds from the first send to the end" 14500 25000 "$ms"
    ;;
  silent)
    ip netns exec "$NS_PEER" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
    run_program
    for i in "${!REPORT[@]}"; do
      expect_eq "silent: line $i" "$(error_line 10060)" "${REPORT[$i]}"
    done
    # A 1.5 s receive time-out and a 1.5 s pause for every probe.
    expect_between "silent: milliseconds from the first send to the end" 29500 45000 "$ms"
    ;;
  scenarios)
    # One run meets a different peer behaviour on every sequence number.
    start_test_host "$test_host" --seq 0=silent --seq 1=reflect-first --seq 2=oversize \
      --seq 3=options:2 --seq 4=ttl:5 --seq 5=stale --seq 6=foreign \
      --seq 7=spoofed:198.51.100.3 --seq 8=twice --seq 9=delay:300
    run_program
    want=(
      "$(error_line 10060)"  # silent: the receive times out
      "$(ok_line 64 52)"     # our request sent back first: it is no answer
      "$(error_line 10040)"  # longer than the receive buffer
      "$(ok_line 64 60)"     # IP options: the header has 28 bytes
      "$(ok_line 5 52)"      # a chosen time-to-live
      "$(ok_line 64 52)"     # a reply to the previous sequence first
      "$(ok_line 64 52)"     # another identifier, another thread, a short datagram first
      "$(ok_line 64 52)"     # the right message from another address first
      "$(ok_line 64 52)"     # answered twice: the second is discarded by the next wait
      "$(ok_line 64 52)"     # answered late
    )
    for i in "${!want[@]}"; do
      if [[ ${want[$i]} == *'[0-9]'* ]]; then
        expect_match "scenarios: line $i" "${want[$i]}" "${REPORT[$i]-}"
      else
        expect_eq "scenarios: line $i" "${want[$i]}" "${REPORT[$i]-}"
      fi
    done
    # A missing line leaves it empty, and the check below fails instead of the script.
    delayed=${REPORT[9]-}
    delayed=${delayed##*time=}
    expect_between "scenarios: a 300 ms delay shows in the time" 300 1000 "${delayed%%.*}"
    ;;
  lossy)
    # Three answers of ten lost on the way: those waits time out, the rest are answered.
    start_test_host "$test_host" --default drop:30,delay:5 --seed 1
    run_program
    answered=0 lost=0
    for i in "${!REPORT[@]}"; do
      if [[ ${REPORT[$i]} =~ ^$(ok_line 64 52)$ ]]; then
        answered=$((answered + 1))
      elif [ "${REPORT[$i]}" == "$(error_line 10060)" ]; then
        lost=$((lost + 1))
      fi
    done
    expect_eq "lossy: answered and lost" "7 3" "$answered $lost"
    ;;
  foreign-traffic)
    # Unrelated ICMP keeps arriving all through the run, while waits and pauses alike.
    start_test_host "$test_host" --flood-rate 50 --flood-target "$PROBE_ADDR"
    run_program
    expect_every_line "foreign traffic" "$(ok_line 64 52)"
    ;;
  flood)
    # 20,000 foreign datagrams a second for the whole run: enough to fill the socket's queue
    # many times over during every pause. Not one answer may be lost to them.
    start_test_host "$test_host" --flood-rate 20000 --flood-target "$PROBE_ADDR"
    run_program
    expect_every_line "flood" "$(ok_line 64 52)"
    ;;
  two-runs)
    # Two programs in one namespace: each raw socket sees the other's answers too, and each
    # program must take only its own.
    start_test_host "$test_host" --default delay:20:10
    first=$(mktemp) second=$(mktemp)
    ip netns exec "$NS_PROBE" "$program" >"$first" &
    one=$!
    sleep 0.3
    ip netns exec "$NS_PROBE" "$program" >"$second" &
    two=$!
    # Their report lines tell how each run went; wait would give only the second's status.
    wait "$one" "$two" || true
    for file in "$first" "$second"; do
      report_lines "$(cat "$file"; printf .)"
      expect_eq "two runs: ten lines" 10 "${#REPORT[@]}"
      expect_every_line "two runs" "$(ok_line 64 52)"
    done
    rm -f "$first" "$second"
    ;;
  big-foreign)
    # Datagrams longer than the receive buffer that carry our identifier: a stranger's large
    # pings all through the run, and before every answer one with our thread field too (a
    # reply to the sequence before). Each reads as 10040, but none is the answer.
    # The prober's own kernel must not answer the stranger's pings: its answers would wait for
    # an address that no one here owns, and while they wait they fill the send buffer that the
    # kernel answers every namespace's pings from, on that processor. Other tests that run
    # meanwhile would lose answers to it.
    ip netns exec "$NS_PROBE" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
    start_test_host "$test_host" --default oversize-stale --flood-rate 50 \
      --flood-target "$PROBE_ADDR" --flood-source 198.51.100.3 --flood-identifier 1024 \
      --flood-size 1200 --flood-type request
    run_program
    expect_every_line "big foreign datagrams" "$(ok_line 64 52)"
    ;;
  own-flood)
    # 20,000 foreign datagrams a second that carry our identifier (bytes 00 04) under other
    # thread fields: the filter must keep them out all the same.
    start_test_host "$test_host" --flood-rate 20000 --flood-target "$PROBE_ADDR" \
      --flood-identifier 1024
    run_program
    expect_every_line "a flood with our identifier" "$(ok_line 64 52)"
    ;;
  damaged)
    # An answer damaged on the way (its checksum no longer holds) comes before the intact one
    # for sequences 0 to 4, and alone for 5 to 9: it is never taken for the answer.
    start_test_host "$test_host" --seq 0-4=corrupt --seq 5-9=corrupt-only
    run_program
    for i in 0 1 2 3 4; do
      expect_match "damaged: line $i" "$(ok_line 64 52)" "${REPORT[$i]-}"
      time=${REPORT[$i]-}
      time=${time##*time=}
      # The time of an answer that came at once, not of a wait's end (1.5 s and more); with
      # room for an emulated program on a loaded machine, which reads the counter itself.
      expect_between "damaged: line $i, whole milliseconds" 0 1000 "${time%%.*}"
    done
    for i in 5 6 7 8 9; do
      expect_eq "damaged: line $i" "$(error_line 10060)" "${REPORT[$i]-}"
    done
    ;;
  containers)
    # Two runs in PID namespaces of their own that share the network, as containers of one pod
    # do: each is process 1 of its namespace. The host answers half of all requests; each run
    # must report only its own answers, so that together they report exactly those sent.
    TEST_HOST_LOG=$(mktemp)
    start_test_host "$test_host" --default drop:50,delay:5 --seed 3
    first=$(mktemp) second=$(mktemp)
    ip netns exec "$NS_PROBE" unshare --pid --fork "$program" >"$first" &
    one=$!
    ip netns exec "$NS_PROBE" unshare --pid --fork "$program" >"$second" &
    two=$!
    # Their report lines tell how each run went; wait would give only the second's status.
    wait "$one" "$two" || true
    answered=0
    for file in "$first" "$second"; do
      report_lines "$(cat "$file"; printf .)"
      expect_eq "containers: ten lines" 10 "${#REPORT[@]}"
      for line in "${REPORT[@]}"; do
        if [[ $line =~ ^$(ok_line 64 52)$ ]]; then
          answered=$((answered + 1))
        else
          expect_eq "containers: a line without an answer" "$(error_line 10060)" "$line"
        fi
      done
    done
    # grep -c prints 0 when nothing matches, and fails.
    sent=$(grep -c -- '-> reply' "$TEST_HOST_LOG" || true)
    expect_eq "containers: answered lines, answers sent" "10 10" "$answered $sent"
    rm -f "$first" "$second" "$TEST_HOST_LOG"
    ;;
  local-host | own-address)
    # The built-in name stands for this very machine: its loopback address, or the address of
    # its own interface. The raw socket sees the request itself on its way through before the
    # answer, and must not take it for one.
    here=127.0.0.1
    if [ "$case_name" = own-address ]; then
      here=$PROBE_ADDR
    fi
    printf '%s %s\n' "$here" "$target" >"/etc/netns/$NS_PROBE/hosts"
    run_program
    expect_every_line "$case_name" "$(ok_line 64 52 "${here//./\\.}")"
    # The answers come from this namespace's own kernel: when a line above failed, this tells
    # whether the kernel answered at all.
    expect_eq "$case_name: echo replies the kernel sent" 10 "$(icmp_counter "$NS_PROBE" OutEchoReps)"
    ;;
  stopped)
    # Stopped and continued every half second while it waits on a silent host, as a job
    # control stop, a paused container or a debugger would: each wait still ends 1.5 s after
    # it began, or at once when the process runs again after that.
    ip netns exec "$NS_PEER" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
    start_program
    # The first wait begins as " Reply: " is written: after looked, before began
    # (microseconds).
    await_output ' Reply: ' "$pid" "the program's first ' Reply: '"
    looked=$SEEN_BEFORE began=$SEEN
    # Stopped in the second quarter of every half second, for at most 10 s, until the first
    # wait has ended; it ended after the last look that did not find its end (running), before
    # the look that did (ended).
    running=$began ended='' stopped=''
    while [ -z "$ended" ]; do
      before=${EPOCHREALTIME//[!0-9]/}
      look
      if [[ $WRITTEN == *ERROR* ]]; then
        ended=$NOW
        break
      fi
      running=$before
      [ $((NOW - began)) -ge 10000000 ] && break
      if [ $(((NOW - began) / 250000 % 2)) = 1 ]; then
        [ -z "$stopped" ] && kill -STOP "$pid" && stopped=yes
      elif [ -n "$stopped" ]; then
        kill -CONT "$pid" && stopped=
      fi
      look_pause 0.01
    done
    # It may have ended by now, and wait returns the status of its killing.
    kill -CONT "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    report_lines "$(cat "$file"; printf .)"
    expect_eq "stopped: the first wait ends with a time-out" "$(error_line 10060)" "${REPORT[0]-}"
    # At least as long as the wait: not ended by a stop, nor by the first continue after it.
    expect_between "stopped: milliseconds the first wait surely took" 1300 99999 \
      $(((running - began) / 1000))
    # At most as long, with room for a loaded machine: a wait that began its 1.5 s anew after
    # every stop would not end while the stops went on.
    expect_between "stopped: milliseconds the first wait took at the most" 1500 4000 \
      $(((${ended:-$((began + 99999000))} - looked) / 1000))
    ;;
  stdout-closed)
    # Started with its standard output closed, the program must not get its raw socket as
    # descriptor 1 and write its report into it: descriptor 1 is /dev/null while it probes.
    ip netns exec "$NS_PROBE" "$program" >&- &
    pid=$!
    NETNS_PIDS+=("$pid")
    has_socket() {
      local fd
      for fd in "/proc/$pid/fd/"*; do
        # A descriptor may close between the listing and the look.
        [[ $(readlink "$fd" 2>/dev/null || true) == socket:* ]] && return 0
      done
      return 1
    }
    wait_for 60 "the program's socket" has_socket
    expect_eq "stdout closed: descriptor 1" /dev/null "$(readlink "/proc/$pid/fd/1" || true)"
    status=0
    wait "$pid" || status=$?
    expect_eq "stdout closed: exit status" 0 "$status"
    ;;
  late-reader)
    # Every answer arrives while the program cannot read it: it is stopped as soon as a
    # request has left and continued 600 ms later, as a program starved of its processor
    # would be. The time it then takes to read the answer must not count: the host answers
    # after 300 ms, and that is what every line shows, not the 600 ms and more that reading
    # late would.
    start_test_host "$test_host" --default delay:300
    start_program
    # written TEXT: how many times the program had written TEXT at the last look, in $count.
    written() {
      local rest=${WRITTEN//"$1"/}
      count=$(((${#WRITTEN} - ${#rest}) / ${#1}))
    }
    await_output ' Reply: ' "$pid" "the program's first ' Reply: '"
    stops=0 late=()
    while kill -0 "$pid" 2>/dev/null && [ "$stops" -lt 10 ]; do
      look
      written ' Reply: '
      if [ "$count" -gt "$stops" ]; then
        # It may have ended since it was looked at: the checks below tell.
        kill -STOP "$pid" || true
        # Stopped too late when the answer is reported already: that line shows nothing.
        look
        written ' Reply: from: '
        [ "$count" -gt "$stops" ] && late+=("$stops")
        look_pause 0.6
        kill -CONT "$pid" || true
        stops=$((stops + 1))
      fi
      look_pause 0.01
    done
    status=0
    wait "$pid" || status=$?
    expect_eq "late reader: exit status" 0 "$status"
    report_lines "$(cat "$file"; printf .)"
    expect_eq "late reader: ten report lines" 10 "${#REPORT[@]}"
    expect_between "late reader: lines stopped before their answer came" 1 10 \
      $((10 - ${#late[@]}))
    for i in "${!REPORT[@]}"; do
      expect_match "late reader: line $i" "$(ok_line 64 52)" "${REPORT[$i]}"
      time=${REPORT[$i]##*time=}
      expect_between "late reader: line $i, whole milliseconds" 299 550 "${time%%.*}"
    done
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
finish

# shellcheck shell=bash
# Throwaway network namespaces for the end-to-end tests, sourced by each test script.
#
# Every test makes its own pair: the prober's namespace and a peer's, joined by a veth link on
# 198.51.100.0/24 (an address block reserved for documentation, routed nowhere), with no route
# out of either. Names carry the test's process id, so parallel tests never collide, and
# everything made here is removed when the script exits, however it exits.
#
# The sourcing script runs under `set -eEuo pipefail` with its trap on ERR: a step here that
# fails ends it, naming the step, and whatever may fail without harm says so.

PROBE_ADDR=198.51.100.1
PEER_ADDR=198.51.100.2
NETNS_ID="vl$$x${RANDOM}"
NS_PROBE="${NETNS_ID}p"
NS_PEER="${NETNS_ID}h"
NETNS_PIDS=()
NETNS_MADE=()
# Scratch files of the sourcing script, removed with the namespaces however it exits.
NETNS_FILES=()

# Runs on exit, after a failure too: nothing here may fail, or it would end the cleanup early
# and replace the script's own status.
netns_cleanup() {
  local pid ns
  for pid in "${NETNS_PIDS[@]}"; do
    # It may have ended already, and wait returns its own status, whatever that was.
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ns in "${NETNS_MADE[@]}"; do
    # Gone already is as good as removed; still there is worth a word.
    if ! ip netns del "$ns" 2>/dev/null && [ -e "/run/netns/$ns" ]; then
      echo "netns.sh: could not remove the network namespace $ns" >&2
    fi
    rm -rf "/etc/netns/$ns"
  done
  rm -f "${NETNS_FILES[@]}"
  NETNS_MADE=()
  NETNS_PIDS=()
  NETNS_FILES=()
}
trap netns_cleanup EXIT
trap 'exit 130' INT TERM

# One namespace with loopback up, a hosts file that knows only localhost, and a resolver that
# answers nothing: a name missing from the hosts file is not found, quickly, and no query
# leaves the namespace.
netns_make() {
  local ns=$1
  ip netns add "$ns"
  NETNS_MADE+=("$ns")
  ip -n "$ns" link set lo up
  mkdir -p "/etc/netns/$ns"
  printf '127.0.0.1 localhost\n' >"/etc/netns/$ns/hosts"
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$ns/resolv.conf"
}

# The prober's namespace and the peer's, joined on 198.51.100.0/24.
netns_pair() {
  netns_make "$NS_PROBE"
  netns_make "$NS_PEER"
  ip link add "${NETNS_ID}a" netns "$NS_PROBE" type veth peer name "${NETNS_ID}b" netns "$NS_PEER"
  ip -n "$NS_PROBE" addr add "$PROBE_ADDR/24" dev "${NETNS_ID}a"
  ip -n "$NS_PEER" addr add "$PEER_ADDR/24" dev "${NETNS_ID}b"
  ip -n "$NS_PROBE" link set "${NETNS_ID}a" up
  ip -n "$NS_PEER" link set "${NETNS_ID}b" up
}

# Makes NAME resolve to ADDRESS inside the prober's namespace.
netns_map_host() {
  printf '%s %s\n' "$2" "$1" >>"/etc/netns/$NS_PROBE/hosts"
}

# Starts a command in the background inside a namespace; it is ended when the script exits.
netns_spawn() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@" &
  NETNS_PIDS+=("$!")
}

# icmp_counter NS NAME: one of the kernel's ICMP counters in namespace NS (OutEchoReps, ...).
icmp_counter() {
  # shellcheck disable=SC2016 # the dollars are awk's
  ip netns exec "$1" awk -v name="$2" '/^Icmp:/ {
    if (!seen) { for (i = 1; i <= NF; i++) if ($i == name) field = i; seen = 1 }
    else print field ? $field : "none"
  }' /proc/net/snmp
}

# quietly [--all] COMMAND...: runs COMMAND with what it writes to its standard output (with
# --all, to its standard error too) kept in a file, shown only if it fails (a build writes
# the compiler's errors there), with the script (its folder and name) and COMMAND's status.
quietly() {
  local log status=0 all=''
  if [ "$1" = --all ]; then
    all=yes
    shift
  fi
  log=$(mktemp)
  if [ -n "$all" ]; then
    "$@" >"$log" 2>&1 || status=$?
  else
    "$@" >"$log" || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    printf '%s: %s failed (status %d); it wrote:\n' "${0#"${0%/*/*}/"}" "$*" "$status" >&2
    cat "$log" >&2
  fi
  rm -f "$log"
  return "$status"
}

# ---- checking ----

FAILURES=0
PASSES=0

# verdict PASSED NAME [DETAIL...]: counts one check and prints its outcome; the details
# (what was wanted and what came) only when it failed.
verdict() {
  local passed=$1 name=$2
  shift 2
  if [ "$passed" = yes ]; then
    PASSES=$((PASSES + 1))
    printf 'ok   %s\n' "$name"
  else
    FAILURES=$((FAILURES + 1))
    printf 'FAIL %s\n' "$name"
    printf '  %s\n' "$@"
  fi
}

# expect_eq NAME WANT GOT: compares two texts exactly, showing both (escaped) when they differ.
expect_eq() {
  verdict "$([ "$2" == "$3" ] && echo yes)" "$1" "want: $(printf %q "$2")" "got:  $(printf %q "$3")"
}

# finish: the count of checks; the last line of a test, which it ends with status 1 when any
# check failed.
finish() {
  printf '%d passed, %d failed\n' "$PASSES" "$FAILURES"
  if [ "$FAILURES" -gt 0 ]; then
    exit 1
  fi
}

# The banner, byte for byte.
# shellcheck disable=SC2034 # for the scripts that source this file
BANNER=$'Velloran\r\nProbes one Internet host with ICMP echo requests and times every answer.\r\nThe Velloran project: source, manual and issues live in its repository.\r\n-------------------------\r\n'

# run_in NS OUTVAR STATUSVAR COMMAND...: runs COMMAND in namespace NS, keeping every byte it
# writes (trailing line ends included) in OUTVAR and its exit status in STATUSVAR.
run_in() {
  local ns=$1 outvar=$2 statusvar=$3 file run_in_status=0
  shift 3
  file=$(mktemp)
  # A failing status is what some checks want to see: kept, not the end of the script.
  ip netns exec "$ns" "$@" >"$file" || run_in_status=$?
  printf -v "$statusvar" '%d' "$run_in_status"
  printf -v "$outvar" '%s' "$(cat "$file"; printf .)"
  printf -v "$outvar" '%s' "${!outvar%.}"
  rm -f "$file"
}

# wait_for SECONDS WHAT COMMAND...: runs COMMAND every 20 ms until it succeeds, and fails,
# naming WHAT, when SECONDS pass without. A start may take seconds on a loaded machine or under
# emulation: the waits are generous, and no check goes on from a start it did not see.
wait_for() {
  local limit=$1 what=$2 end
  shift 2
  end=$((SECONDS + limit))
  until "$@"; do
    if [ "$SECONDS" -ge "$end" ]; then
      printf '%s: %s never came (waited %d s)\n' "${BASH_SOURCE[1]##*/}" "$what" "$limit" >&2
      return 1
    fi
    sleep 0.02
  done
}

# Watching a program's output while it runs, without starting a process for each look, so
# that a loaded machine delays the looks as little as it can: the output is read through a
# descriptor of its own, the clock is bash's, and the pauses are reads with a time limit from
# a pipe that nobody writes to.
# watch FILE: starts watching FILE, which the program is about to write; NOW is the time.
watch() {
  exec {WATCH_OUTPUT}<"$1" {WATCH_PAUSE}<> <(:)
  WRITTEN=''
  look
}
# look: appends what the program wrote since the last look to WRITTEN; NOW is the time after
# it, in microseconds.
look() {
  local more=''
  IFS= read -r -d '' -u "$WATCH_OUTPUT" more || true
  WRITTEN+=$more
  NOW=${EPOCHREALTIME//[!0-9]/}
}
# look_pause SECONDS: a pause.
look_pause() { read -r -t "$1" -u "$WATCH_PAUSE" _ || true; }
# await_output TEXT PID WHAT: looks until WRITTEN holds TEXT. It was written after SEEN_BEFORE
# (the time before the last look that did not find it) and before SEEN (the time after the
# look that did). A start may take seconds under load or emulation; when PID ends or a minute
# passes first, it fails, naming WHAT and showing what was written.
await_output() {
  local before
  SEEN_BEFORE=$NOW SEEN=''
  until [ -n "$SEEN" ]; do
    before=${EPOCHREALTIME//[!0-9]/}
    look
    if [[ $WRITTEN == *"$1"* ]]; then
      SEEN=$NOW
    elif [ $((NOW - SEEN_BEFORE)) -ge 60000000 ] || ! kill -0 "$2" 2>/dev/null; then
      # One last look: it may have written it and ended since.
      look
      if [[ $WRITTEN == *"$1"* ]]; then
        SEEN=$NOW
        break
      fi
      printf '%s: %s never came; the program wrote: %q\n' "${BASH_SOURCE[1]##*/}" "$3" \
        "$WRITTEN" >&2
      return 1
    else
      SEEN_BEFORE=$before
      look_pause 0.01
    fi
  done
}

# start_test_host TEST_HOST ARGS...: the scripted echo host in the peer's namespace, with the
# kernel's own echo switched off there; returns once its socket is open. What the host says
# goes to TEST_HOST_LOG, or else to a file of its own, shown when the host does not come up.
start_test_host() {
  local host=$1 ready log=${TEST_HOST_LOG-} pid
  shift
  ready=$(mktemp -u)
  if [ -z "$log" ]; then
    log=$(mktemp)
    NETNS_FILES+=("$log")
  fi
  NETNS_FILES+=("$ready")
  ip netns exec "$NS_PEER" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
  netns_spawn "$NS_PEER" "$host" --listen "$PEER_ADDR" --ready "$ready" --duration 120 "$@" >/dev/null \
    2>"$log"
  pid=${NETNS_PIDS[-1]}
  # Either the host is ready, or it has ended and will never be.
  if ! wait_for 60 "the test host's readiness" test_host_settled "$ready" "$pid" ||
    [ ! -e "$ready" ]; then
    echo "start_test_host: $host did not come up; it said:" >&2
    cat "$log" >&2
    return 1
  fi
}
test_host_settled() { [ -e "$1" ] || ! kill -0 "$2" 2>/dev/null; }

# expect_match NAME REGEX TEXT: TEXT matches the extended regular expression REGEX whole.
expect_match() {
  verdict "$([[ $3 =~ ^$2$ ]] && echo yes)" "$1" "want: /$2/" "got:  $(printf %q "$3")"
}

# expect_every_line NAME REGEX: every line of REPORT (see report_lines) matches REGEX whole.
expect_every_line() {
  local i
  for i in "${!REPORT[@]}"; do
    expect_match "$1: line $i" "$2" "${REPORT[$i]}"
  done
}

# expect_between NAME LOW HIGH VALUE: LOW <= VALUE <= HIGH, as whole numbers.
expect_between() {
  verdict "$([ "$4" -ge "$2" ] && [ "$4" -le "$3" ] && echo yes)" "$1 ($4)" \
    "want: between $2 and $3"
}

# The report lines of a run's output: everything after the host line and its empty line,
# split at the CR LF ends, one array element each.
report_lines() {
  local out=$1 rest
  rest=${out#*$'\r\n\r\n'}
  REPORT=()
  while [[ $rest == *$'\r\n'* ]]; do
    REPORT+=("${rest%%$'\r\n'*}")
    rest=${rest#*$'\r\n'}
  done
  # shellcheck disable=SC2034 # for the scripts that source this file
  REPORT_TAIL=$rest
}

# logged_requests LOG: the requests in a test host's log, "THREAD HEX" a line (the thread
# field as a number, the whole IPv4 datagram in hex), in the order they came.
logged_requests() {
  sed -nE 's/.* request [0-9]+ seq=[0-9]+ id=[0-9]+ thread=([0-9]+) .* wire=([0-9a-f]+) -> .*/\1 \2/p' "$1"
}

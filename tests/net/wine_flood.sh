#!/usr/bin/env bash
# Counts how many of a Windows build's ten probes are answered under Wine while the test host
# floods the prober with foreign ICMP datagrams: the measurement behind the Windows section of
# bench/README.md. Not a test: it prints figures, one line per run.
#
# Usage: wine_flood.sh TEST_HOST PROGRAM.exe RUNS "RATE..." "BUFFER..."
#   Every RATE (datagrams a second) with every BUFFER, RUNS times each. BUFFER is passed to the
#   program in VELLORAN_RCVBUF ("default" passes none), which only a build made for the
#   measurement reads (wine_flood_rcvbuf.patch: it sets SO_RCVBUF on its raw socket from it,
#   and writes what the socket then reports to standard error). VELLORAN_WINE_LOADER
#   names Wine's loader for the program's machine, as for wine_run.sh; VELLORAN_TARGET_HOST
#   the name built into the program, when it is not the default.
# Prints: rate, buffer, run, answers of 10, the median reported time in ms, the receive buffer
# that the socket reported (when the program says), and the rate the flooder reached over the
# test host's life, one run a line, tab-separated.
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
test_host=$1 program=$2 runs=$3 rates=$4 buffers=$5
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netns.sh"

template=$(mktemp -d "${TMPDIR:-/tmp}/velloran-flood.XXXXXX")
trap 'netns_cleanup; rm -rf "$template"' EXIT
"$here/in_netns.sh" "$here/wine_run.sh" --make-template "$template/prefix"
export VELLORAN_WINE_TEMPLATE=$template/prefix VELLORAN_WINE_EXE=$program

netns_pair
netns_map_host "${VELLORAN_TARGET_HOST:-one.one.one.one}" "$PEER_ADDR"

printf 'rate\tbuffer\trun\tanswered\tmedian_ms\tsocket_rcvbuf\treached_per_s\n'
for rate in $rates; do
  for buffer in $buffers; do
    for run in $(seq "$runs"); do
      host_log=$(mktemp)
      started=$(date +%s.%N)
      TEST_HOST_LOG=$host_log start_test_host "$test_host" --flood-rate "$rate" \
        --flood-target "$PROBE_ADDR"
      host_pid=${NETNS_PIDS[-1]}
      errors=$(mktemp)
      if [ "$buffer" = default ]; then
        run_in "$NS_PROBE" out status "$here/wine_run.sh" 2>"$errors"
      else
        run_in "$NS_PROBE" out status env VELLORAN_RCVBUF="$buffer" "$here/wine_run.sh" \
          2>"$errors"
      fi
      # Its --duration may have ended it already, and wait returns the status of its ending.
      kill "$host_pid" 2>/dev/null || true
      wait "$host_pid" 2>/dev/null || true
      sent=$(sed -n 's/^.*flood to [0-9.]*: \([0-9]*\) sent.*/\1/p' "$host_log" | tail -1)
      reached=$(awk -v sent="${sent:-0}" -v from="$started" -v to="$(date +%s.%N)" \
        'BEGIN { printf "%.0f", sent / (to - from) }')
      rm -f "$host_log"
      report_lines "$out"
      answered=0 times=()
      for line in "${REPORT[@]}"; do
        if [[ $line =~ time=([0-9.]+)ms$ ]]; then
          answered=$((answered + 1))
          times+=("${BASH_REMATCH[1]}")
        fi
      done
      median=-
      if [ "$answered" -gt 0 ]; then
        median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{v[NR]=$1} END {
          print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
      fi
      # The first report only; sed stops there itself, as head would leave it writing into a
      # closed pipe.
      reported=$(sed -n '/^SO_RCVBUF reads /{s/^SO_RCVBUF reads \([0-9]*\).*/\1/p;q}' "$errors")
      rm -f "$errors"
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rate" "$buffer" "$run" "$answered" "$median" \
        "${reported:--}" "$reached"
    done
  done
done

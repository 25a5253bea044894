#!/usr/bin/env bash
# The Windows program's thread under the versions of Windows on either side of Vista, as Wine
# reports them: under Server 2003 and 64-bit XP (5.2), the last before Vista, it keeps to the
# lowest processor its process may use, from the start of the socket layer to the end of the
# run; under Vista (6.0) it is left free. Either way all ten probes are answered. (Every other
# version: the unit test of the decision.) Wine gives a thread's affinity to the Linux thread
# that runs it, so the kernel shows it (Cpus_allowed_list), twice in each run: at the first
# send and at the seventh.
# Usage: wine_affinity_test.sh PROGRAM TARGET_HOST, PROGRAM being wine_run.sh with
# VELLORAN_WINE_EXE set.
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
program=$1 target=$2
. "$(dirname "$0")/netns.sh"

netns_pair
netns_map_host "$target" "$PEER_ADDR"

# What this script may use, the program inherits.
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
lowest=${allowed%%[-,]*}
# The version Wine reports, and the processors wanted.
versions=(win2003 vista)
declare -A want=([win2003]=$lowest [vista]=$allowed)
declare -A name=([win2003]="Server 2003 and 64-bit XP (5.2)" [vista]="Vista (6.0)")

# Both at once, in one namespace, each program telling its replies apart from the other's.
work=$(mktemp -d)
trap 'netns_cleanup; rm -rf "$work"' EXIT
runs=()
for v in "${versions[@]}"; do
  ip netns exec "$NS_PROBE" env VELLORAN_WINE_VERSION="$v" VELLORAN_AFFINITY_RUN="$v" \
    "$program" >"$work/$v.out" &
  runs+=("$!")
done

# pid_of RUN: the Windows program of that run, by the mark in its environment; nothing while
# it has not started. A process listed may be gone by the time it is read.
pid_of() {
  local pid
  for pid in $(ip netns pids "$NS_PROBE"); do
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null || true)" = velloran.exe ] &&
      grep -qxz "VELLORAN_AFFINITY_RUN=$1" "/proc/$pid/environ" 2>/dev/null; then
      echo "$pid"
      return
    fi
  done
}

# Samples each run's thread when its output reaches the first send, then the seventh.
declare -A seen=() pids=()
points=([1]=first-send [7]=seventh-send)
# Until every point is seen, every run has ended, or 100 s have passed (Wine may take half a
# minute to start under emulation): a point never seen fails below, as "not seen".
deadline=$((SECONDS + 100))
while [ "$SECONDS" -lt "$deadline" ]; do
  for v in "${versions[@]}"; do
    # Before the first send grep finds nothing, and fails.
    sends=$({ grep -o 'Send: ' "$work/$v.out" 2>/dev/null || true; } | wc -l)
    for at in "${!points[@]}"; do
      point=${points[$at]}
      if [ -n "${seen[$v.$point]-}" ] || [ "$sends" -lt "$at" ]; then
        continue
      fi
      [ -n "${pids[$v]-}" ] || pids[$v]=$(pid_of "$v")
      [ -n "${pids[$v]}" ] || continue
      # A program that has ended meanwhile has nothing to read: the check below shows that.
      seen[$v.$point]=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' \
        "/proc/${pids[$v]}/task/${pids[$v]}/status" || true)
    done
  done
  [ ${#seen[@]} -eq $((2 * ${#versions[@]})) ] && break
  running=''
  for run in "${runs[@]}"; do
    kill -0 "$run" 2>/dev/null && running=yes
  done
  [ -n "$running" ] || break
  sleep 0.1
done
# Their report lines tell how each run went; wait would give only the last one's status.
wait "${runs[@]}" || true

for v in "${versions[@]}"; do
  for point in "${points[@]}"; do
    expect_eq "${name[$v]}: the thread's processors at the $point" "${want[$v]}" \
      "${seen[$v.$point]-not seen}"
  done
  report_lines "$(cat "$work/$v.out"; printf .)"
  answered=0
  answer='^Send: bytes=52\. Reply: from: 198\.51\.100\.2; .*time=[0-9]+\.[0-9]{3}ms$'
  for line in "${REPORT[@]}"; do
    if [[ $line =~ $answer ]]; then
      answered=$((answered + 1))
    fi
  done
  expect_eq "${name[$v]}: answered probes" 10 "$answered"
done

finish

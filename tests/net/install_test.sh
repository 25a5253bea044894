#!/usr/bin/env bash
# Installing as root grants the capability, and an ordinary user then runs the installed
# program in a namespace: every probe answered, and no capability left while it probes.
# Installing without root installs the program and says how to grant the capability.
# Usage: install_test.sh BUILD_DIR TARGET_HOST
set -u
build=$(realpath "$1") target=$2
. "$(dirname "$0")/netns.sh"

work=$(mktemp -d)
trap 'netns_cleanup; rm -rf "$work"' EXIT
chmod 755 "$work"

said=$(cmake --install "$build" --prefix "$work/root" 2>&1)
program="$work/root/bin/velloran"
expect_match "as root: says the capability was granted" ".*Granted cap_net_raw\+ep to $program.*" "$said"
expect_match "as root: the file carries it" ".*cap_net_raw[=+]ep" "$(getcap "$program")"
expect_eq "the manual page is installed" yes \
  "$([ -s "$work/root/share/man/man1/velloran.1" ] && echo yes)"
expect_eq "never setuid" "" "$(find "$program" -perm -4000)"

# An ordinary user installing for itself, with the build's install script. (The manifest it
# writes at the end cannot go into root's build folder; that is no part of the install.)
mkdir -p "$work/user" && chown 65534:65534 "$work/user"
said=$(cd "$work/user" && setpriv --reuid=65534 --regid=65534 --clear-groups \
  cmake -DCMAKE_INSTALL_PREFIX="$work/user/prefix" -P "$build/cmake_install.cmake" 2>&1)
expect_match "as a user: says how to grant the capability" \
  ".*without the raw-socket capability.*setcap cap_net_raw\+ep $work/user/prefix/bin/velloran.*" "$said"
expect_eq "as a user: the program is installed, without the capability" "yes " \
  "$([ -x "$work/user/prefix/bin/velloran" ] && echo yes) $(getcap "$work/user/prefix/bin/velloran")"

netns_pair || exit 1
netns_map_host "$target" "$PEER_ADDR"
out_file="$work/out"
ip netns exec "$NS_PROBE" setpriv --reuid=65534 --regid=65534 --clear-groups "$program" \
  >"$out_file" &
pid=$!
NETNS_PIDS+=("$pid")
# ip netns exec and setpriv both hand their process over to the program: the pid is its own.
sleep 3
status_text=$(cat "/proc/$pid/status" 2>/dev/null)
expect_eq "while probing: it is the program" velloran "$(cat "/proc/$pid/comm" 2>/dev/null)"
expect_match "while probing: no effective capability" \
  ".*CapEff:[[:space:]]+0000000000000000.*" "$status_text"
expect_match "while probing: no permitted capability" \
  ".*CapPrm:[[:space:]]+0000000000000000.*" "$status_text"
wait "$pid"
report_lines "$(cat "$out_file"; printf .)"
expect_eq "an ordinary user: ten report lines" 10 "${#REPORT[@]}"
expect_every_line "an ordinary user" \
  'Send: bytes=52\. Reply: from: 198\.51\.100\.2; bytes=52; ttl=64; time=[0-9]+\.[0-9]{3}ms'
finish

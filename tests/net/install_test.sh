#!/usr/bin/env bash
# Installing as root grants the capability, permitted only, and the installed program then
# runs in a namespace: an ordinary user's run answers every probe holding no capability while
# it probes; where the capability is missing from the bounding set, a user's run and root's
# alike start, print the banner and end with status 0 (a file with the effective bit set
# could not even be started there). Installing without root installs the program and says how
# to grant the capability.
# Usage: install_test.sh BUILD_DIR TARGET_HOST SOURCE_DIR
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
build=$(realpath "$1") target=$2 source=$(realpath "$3")
. "$(dirname "$0")/netns.sh"
out='' status='' # run_in fills them in

# File capabilities count for nothing on a file system mounted nosuid, as /tmp is on many
# machines: the installs go where they do count.
work=''
for base in "${TMPDIR:-/tmp}" /var/tmp; do
  options=$(findmnt -n -o OPTIONS --target "$base")
  if [[ ,$options, != *,nosuid,* ]]; then
    work=$(mktemp -d "$base/velloran-install.XXXXXX")
    break
  fi
done
if [ -z "$work" ]; then
  echo "install_test.sh: ${TMPDIR:-/tmp} and /var/tmp are both mounted nosuid" >&2
  exit 1
fi
trap 'netns_cleanup; rm -rf "$work"' EXIT
chmod 755 "$work"

said=$(cmake --install "$build" --prefix "$work/root" 2>&1) ||
  { printf 'cmake --install failed:\n%s\n' "$said" >&2; exit 1; }
program="$work/root/bin/velloran"
expect_match "as root: says the capability was granted" ".*Granted cap_net_raw\+p to $program.*" "$said"
expect_eq "as root: the file carries it, permitted only" "$program cap_net_raw=p" "$(getcap "$program")"
expect_eq "never setuid" "" "$(find "$program" -perm -4000)"
man="$work/root/share/man/man1/velloran.1.gz"
expect_eq "the manual page is installed, compressed" "" \
  "$(gzip -dc "$man" | cmp - "$source/docs/velloran.1" 2>&1 || true)"
expect_eq "the licence is installed" "" \
  "$(cmp "$source/LICENSE" "$work/root/share/doc/velloran/copyright" 2>&1 || true)"

# An ordinary user installing for itself, with the build's install script. (The manifest it
# writes at the end cannot go into root's build folder; that is no part of the install, but
# it makes the install script fail: its status tells nothing here, what it said does.)
mkdir -p "$work/user"
chown 65534:65534 "$work/user"
as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
# The build and the source may lie where the user may not go (a clone in root's home, which
# only root may enter). The user's install then sees such a folder through an overlay whose
# top may be entered by all, in a mount namespace of its own; nothing can be written through
# it.
blocked=()
for path in "$build" "$source"; do
  on_the_way=''
  while IFS= read -r -d / part; do
    on_the_way+=/$part
    if ! "${as_user[@]}" test -x "$on_the_way"; then
      [[ " ${blocked[*]} " == *" $on_the_way "* ]] || blocked+=("$on_the_way")
      break
    fi
  done <<<"${path#/}/"
done
view=''
for i in "${!blocked[@]}"; do
  mkdir -p "$work/view/$i/top" "$work/view/$i/work"
  chmod 755 "$work/view/$i/top"
  view+="mount -t overlay velloran-view -o lowerdir=${blocked[$i]@Q},upperdir=$work/view/$i/top"
  view+=",workdir=$work/view/$i/work ${blocked[$i]@Q} && "
done
said=$(cd "$work/user" && unshare --mount --propagation private sh -c "$view exec \"\$@\"" sh \
  "${as_user[@]}" cmake -DCMAKE_INSTALL_PREFIX="$work/user/prefix" \
  -P "$build/cmake_install.cmake" 2>&1) || true
expect_match "as a user: says how to grant the capability" \
  ".*without the raw-socket capability.*setcap cap_net_raw\+p $work/user/prefix/bin/velloran.*" "$said"
expect_eq "as a user: the program is installed, without the capability" "yes " \
  "$([ -x "$work/user/prefix/bin/velloran" ] && echo yes) $(getcap "$work/user/prefix/bin/velloran")"

netns_pair
netns_map_host "$target" "$PEER_ADDR"
out_file="$work/out"
ip netns exec "$NS_PROBE" "${as_user[@]}" "$program" >"$out_file" &
pid=$!
NETNS_PIDS+=("$pid")
# ip netns exec and setpriv both hand their process over to the program: the pid is its own.
# Its first "Send: " comes once the socket is open and the capability given up.
sending() { grep -q 'Send: ' "$out_file"; }
wait_for 60 "the installed program's first 'Send: '" sending
# Should it have ended already, there is nothing to read, and the checks say so.
status_text=$(cat "/proc/$pid/status" 2>/dev/null || true)
expect_eq "while probing: it is the program" velloran "$(cat "/proc/$pid/comm" 2>/dev/null || true)"
expect_match "while probing: no effective capability" \
  ".*CapEff:[[:space:]]+0000000000000000.*" "$status_text"
expect_match "while probing: no permitted capability" \
  ".*CapPrm:[[:space:]]+0000000000000000.*" "$status_text"
status=0
wait "$pid" || status=$?
expect_eq "an ordinary user: exit status" 0 "$status"
report_lines "$(cat "$out_file"; printf .)"
expect_eq "an ordinary user: ten report lines" 10 "${#REPORT[@]}"
expect_every_line "an ordinary user" \
  'Send: bytes=52\. Reply: from: 198\.51\.100\.2; bytes=52; ttl=64; time=[0-9]+\.[0-9]{3}ms'

# Without net_raw in the bounding set, as in a container that drops it: the file's permitted
# capability is not granted, the program starts all the same, and the refused raw socket
# ends it after the banner. Root loses it from the inheritable set too, which its execve
# would otherwise carry over.
no_net_raw=(setpriv --bounding-set=-net_raw)
run_in "$NS_PROBE" out status "${no_net_raw[@]}" "${as_user[@]:1}" "$program"
expect_eq "an ordinary user without net_raw in the bounding set: banner only" "$BANNER" "$out"
expect_eq "an ordinary user without net_raw in the bounding set: exit status" 0 "$status"
run_in "$NS_PROBE" out status "${no_net_raw[@]}" --inh-caps=-net_raw "$program"
expect_eq "root without net_raw in the bounding set: banner only" "$BANNER" "$out"
expect_eq "root without net_raw in the bounding set: exit status" 0 "$status"
finish

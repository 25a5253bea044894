#!/usr/bin/env bash
# The release archive of a Windows build, made as its README says (`cpack -G ZIP` with the
# build's own configuration), in a folder of its own: one folder holding exactly the built
# program, README.txt and the licence, both texts with CR LF line ends, and README.txt saying
# what a Windows user needs to run it.
# Usage: archive_test.sh CPACK BUILD_DIR EXE VERSION SYSTEM_NAME LICENSE
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
cpack=$1 build=$2 exe=$3 version=$4 system=$5 license=$6
. "$(dirname "$0")/../net/netns.sh"  # only its checking functions: no namespace is made

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$cpack" -G ZIP --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" \
  2>&1; then
  echo "archive_test.sh: cpack failed:" >&2
  cat "$work/cpack.log" >&2
  exit 1
fi

name=velloran-$version-$system
zip=$work/out/$name.zip
expect_eq "one archive, named for the version and the machine" "$name.zip" \
  "$(cd "$work/out" && ls -- *.zip)"
# Without an archive there is nothing to list: the check below says so.
listing=$({ cmake -E tar tf "$zip" || true; } | sort | tr '\n' ' ')
expect_eq "the program, README.txt and the licence in one folder" \
  "$name/LICENSE $name/README.txt $name/velloran.exe " "$listing"

mkdir "$work/unpacked"
cmake -E chdir "$work/unpacked" cmake -E tar xf "$zip"
folder=$work/unpacked/$name
verdict "$(cmp -s "$exe" "$folder/velloran.exe" && echo yes)" "the program as built"

# crlf_only FILE: every line ends in CR LF, the last one included, and no CR stands alone.
crlf_only() {
  local lf cr crlf last
  lf=$(tr -cd '\n' <"$1" | wc -c)
  cr=$(tr -cd '\r' <"$1" | wc -c)
  # grep -c prints 0 when no line ends in CR, and fails.
  crlf=$(grep -c $'\r$' "$1" || true)
  last=$(tail -c 2 "$1" | od -An -tx1 | tr -d ' \n')
  [ "$lf" -gt 0 ] && [ "$cr" -eq "$lf" ] && [ "$crlf" -eq "$lf" ] && [ "$last" = 0d0a ]
}
# The first lines of each as details: sed reads on where head would leave od writing into a
# closed pipe, a failure under pipefail.
for text in README.txt LICENSE; do
  verdict "$(crlf_only "$folder/$text" && echo yes)" "$text: every line ends in CR LF" \
    "$(od -An -c "$folder/$text" | sed -n 1,3p)"
done
verdict "$(tr -d '\r' <"$folder/LICENSE" | cmp -s - "$license" && echo yes)" \
  "LICENSE: the project's licence, word for word"
verdict "$(grep -q '^Copyright (c) .* The Velloran developers' "$license" &&
  grep -q '^MIT License' "$license" && echo yes)" "LICENSE: the MIT licence of the Velloran developers"

# Should it be missing, every check of what it says fails.
readme=$(tr -d '\r' <"$folder/README.txt" || true)
# expect_said NAME TEXT: README.txt says TEXT, word for word.
expect_said() {
  verdict "$([[ $readme == *"$2"* ]] && echo yes)" "README.txt: $1" "want: $2"
}
expect_said "names the version" "Velloran $version for"
expect_said "what the program does" "probes one Internet host with ICMP echo requests"
expect_said "an Administrator command prompt" '"Run as administrator"'
expect_said "how to run it" "  velloran.exe"
expect_said "the report line of an answer" "Reply: from: "
expect_said "a time-out" "Reply: ERROR (10060)"
expect_said "an answer too long" "ERROR (10040)"
expect_said "a refused send" "Send: ERROR (10013)"
expect_said "the start-up messages" '"Host not found"'
expect_said "Vista and later without rights: the banner only" \
  "its banner and nothing else"
expect_said "XP without rights: ten refused sends" 'ten lines "Send: ERROR (10013)"'
expect_said "the firewall rule for the echo replies" \
  'netsh advfirewall firewall add rule name="Velloran echo replies" dir=in action=allow protocol=icmpv4:0,any program="C:\path\to\velloran.exe" enable=yes'
expect_said "what an all-10060 run means" 'every probe reads "Reply: ERROR (10060)" means'
verdict "$([[ $readme != *@*@* ]] && echo yes)" "README.txt: nothing left unconfigured"

finish

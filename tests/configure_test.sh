#!/usr/bin/env bash
# The built-in target is checked when the build is configured: a dotted literal with a
# number that starts with a zero is refused, with the reason; every other name or literal is
# taken. A table of cases through the check alone, then two real configure runs, one refused
# and one taken.
# Usage: configure_test.sh SOURCE_DIR CMAKE [GENERATOR]
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
source=$(realpath "$1") cmake=$2 generator=${3:-}
. "$(dirname "$0")/net/netns.sh"  # only for its checks; no namespace is made here
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The text on one line, as CMake wraps its messages at whatever width.
flat() { tr -s ' \n' '  ' <<<"$1" | sed 's/ $//'; }

# check HOST: prints "taken", or "refused:" and the number the message names.
check() {
  local said
  if said=$("$cmake" -DVELLORAN_TARGET_HOST="$1" -P "$source/cmake/target_host.cmake" 2>&1); then
    echo taken
  else
    printf 'refused: %s\n' "$(flat "$said" | sed -nE 's/.*the number "([^"]*)" starts with a zero.*/\1/p')"
  fi
}

# host | outcome
cases=(
  "198.51.100.010|refused: 010"  # octal: 198.51.100.8
  "010.51.100.1|refused: 010"
  "198.051.100.1|refused: 051"
  "198.51.100.08|refused: 08"    # not even an octal number
  "198.51.100.00|refused: 00"    # the same value, still a leading zero
  "127.1.010|refused: 010"       # fewer parts are literals too
  "010|refused: 010"
  "0x7f.0.0.01|refused: 01"      # a hexadecimal part beside it
  "198.51.100.10|taken"
  "198.51.100.0|taken"           # a lone zero is no leading zero
  "0.0.0.0|taken"
  "0x7f.0.0.1|taken"             # hexadecimal is read as written
  "one.one.one.one|taken"
  "010.example.net|taken"        # a name, whatever its labels
  "host-010.test|taken"
  "1.2.3.4.010|taken"            # five parts: no literal, a name
  "198.51.100.010x|taken"
)
for row in "${cases[@]}"; do
  expect_eq "check: ${row%%|*}" "${row#*|}" "$(check "${row%%|*}")"
done

# configure HOST: configures the program alone, printing its exit status and what it said.
configure() {
  local dir status=0
  dir=$(mktemp -d -p "$work")
  # A refusal is one of the outcomes looked for.
  "$cmake" -S "$source" -B "$dir" ${generator:+-G "$generator"} -DVELLORAN_TESTS=OFF \
    -DVELLORAN_TARGET_HOST="$1" 2>&1 || status=$?
  echo "status $status"
}
said=$(configure 198.51.100.010)
expect_match "configure: a leading zero is refused, with the reason" \
  '.*VELLORAN_TARGET_HOST "198\.51\.100\.010": the number "010" starts with a zero.*octal.*status 1' \
  "$(flat "$said")"
said=$(configure 198.51.100.10)
expect_match "configure: a plain literal is taken" ".*Generating done.*status 0" \
  "$(flat "$said")"
finish

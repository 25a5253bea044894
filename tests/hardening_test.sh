#!/usr/bin/env bash
# The hardening of a shipped program, read from the file (tests/hardening.sh): a Linux build's
# program as built, or a Windows build's velloran.exe. The package tests check the programs
# inside the packages with the same checks.
# Usage: hardening_test.sh linux BUILD_DIR
#        hardening_test.sh windows EXE OBJDUMP MAP
#   MAP is the linker's map of the Windows program's link (velloran.map beside it).
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
. "$(dirname "$0")/net/netns.sh"  # only its checking functions: no namespace is made
. "$(dirname "$0")/hardening.sh"

case ${1-} in
  linux)
    [ $# -eq 2 ] || { echo "usage: hardening_test.sh linux BUILD_DIR" >&2; exit 2; }
    build=$(realpath "$2")
    check_linux_program "$build/velloran" "$build"
    ;;
  windows)
    [ $# -eq 4 ] || { echo "usage: hardening_test.sh windows EXE OBJDUMP MAP" >&2; exit 2; }
    check_windows_program "$2" "$3" "$4"
    ;;
  *)
    sed -n '2,/^set -/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
finish

#!/usr/bin/env bash
# The import check of a Windows build (cmake/check_imports.cmake) against the import table of
# the built program, as it is and with one thing changed at a time: the program as built must
# pass, and every change that would keep the oldest Windows from loading it must fail, naming
# what it added.
# Usage: imports_test.sh CHECK_SCRIPT EXE OBJDUMP FORMAT SUBSYSTEM IMPORT_LIST
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
check=$1 exe=$2 objdump=$3 format=$4 subsystem=$5 list=$6
. "$(dirname "$0")/../net/netns.sh"  # only its checking functions: no namespace is made

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$objdump" -p "$exe" >"$work/dump"

# An import line as objdump writes it: a tab, the entry's address, a tab, the hint, the name.
entry() { printf '\t%s\t  %s  %s' 24ffe "$1" "$2"; }

# run_check NAME WANT_STATUS WANT_TEXT AWK_PROGRAM: runs the check on the dump as the awk
# program changes it; WANT_STATUS is pass or fail, and a failure must mention WANT_TEXT.
run_check() {
  local name=$1 want=$2 text=$3 status=pass
  awk "$4" "$work/dump" >"$work/changed"
  cmake -DEXE="$exe" -DDUMP="$work/changed" -DFORMAT="$format" -DSUBSYSTEM="$subsystem" \
    -DIMPORTS="$list" -P "$check" >"$work/out" 2>&1 || status=fail
  expect_eq "$name: the check's verdict" "$want" "$status"
  if [ "$want" = pass ] && [ "$status" = fail ]; then
    sed 's/^/  /' "$work/out"
  fi
  if [ "$want" = fail ]; then
    # CMake folds a message's lines at a width, so where a line ends depends on the length of
    # the paths in it: compare with every run of blanks as one space.
    tr -s '[:space:]' ' ' <"$work/out" >"$work/flat"
    verdict "$(grep -qF -- "$text" "$work/flat" && echo yes)" "$name: the message names $text" \
      "message: $(cat "$work/flat")"
  fi
}

# After a library's name and the heading below it, one more import.
# shellcheck disable=SC2016 # an awk program: its $0 is awk's, not the shell's
add_to() { printf '{ print } $0 ~ /DLL Name: %s$/ { getline; print; print "%s" }' "$1" "$2"; }

run_check "as built" pass "" '{ print }'
run_check "a library's name in other case" pass "" '{ sub(/DLL Name: KERNEL32.dll/, "DLL Name: kernel32.DLL"); print }'
run_check "one function more, newer than XP" fail "GetTickCount64 from KERNEL32.dll" \
  "$(add_to KERNEL32.dll "$(entry 733 GetTickCount64)")"
run_check "a listed function asked of another library" fail "WSAStartup from KERNEL32.dll" \
  "$(add_to KERNEL32.dll "$(entry 90 WSAStartup)")"
run_check "a function's name in other case" fail "sleep from KERNEL32.dll" \
  "$(add_to KERNEL32.dll "$(entry 1386 sleep)")"
run_check "one more library" fail "IPHLPAPI.DLL" \
  "/DLL Name: WS2_32.dll/ { print \"\\tDLL Name: IPHLPAPI.DLL\"; print \"\\tvma:  Hint/Ord Member-Name Bound-To\"; print \"$(entry 10 IcmpSendEcho)\"; print \"\" } { print }"
run_check "an import by ordinal" fail "ordinal 116 of WS2_32.dll" \
  "$(add_to WS2_32.dll "$(entry 116 '<none>')")"
run_check "a newer subsystem version" fail "wants Windows 6.0" \
  '{ sub(/^MajorSubsystemVersion\t[0-9]+/, "MajorSubsystemVersion\t6"); sub(/^MinorSubsystemVersion\t[0-9]+/, "MinorSubsystemVersion\t0"); print }'
run_check "another machine's format" fail "want file format $format" \
  '{ sub(/file format pei-[a-z0-9-]+/, "file format pe-bigobj-x86-64"); print }'
run_check "no imports at all" fail "no imports found" \
  '/^\tDLL Name:/ { skip = 1 } /^ [0-9a-f]/ { skip = 0 } !skip { print }'

finish

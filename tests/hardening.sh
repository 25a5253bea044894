# shellcheck shell=bash
# The hardening of a Linux build's program, for the package tests (package_test.sh,
# rpm_test.sh) until they are ported to Python: the checks themselves are
# tests/harness/elf.py's. Sourced after tests/net/netns.sh, whose verdict counts the check.
hardening_tests=$(realpath "${BASH_SOURCE[0]%/*}")

# hardened_build BUILD: the build asks for every protection.
hardened_build() { PYTHONPATH=$hardening_tests /usr/bin/python3 -m harness.elf hardened "$1"; }

# check_linux_program PROGRAM BUILD: PROGRAM is the program of the Linux build BUILD, as built
# or as a package ships it (stripped); what it lacks is named.
check_linux_program() {
  local said status=0
  said=$(PYTHONPATH=$hardening_tests /usr/bin/python3 -m harness.elf check "$1" "$2" 2>&1) ||
    status=$?
  verdict "$([ "$status" -eq 0 ] && echo yes)" "hardening of $1 (tests/harness/elf.py)" "$said"
}

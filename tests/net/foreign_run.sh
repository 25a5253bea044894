#!/usr/bin/env bash
# Stands for a program built for another processor in the end-to-end tests: runs it under
# QEMU's user-mode emulation, which hands its system calls to this machine's kernel. The
# emulator's process takes this one's place, so that signals sent to this one (stop and
# continue) reach the program.
#
# Usage: foreign_run.sh [PROGRAM [ARGS...]]
#   PROGRAM is by default the one VELLORAN_FOREIGN_EXE names, so that the path of this script
#   can stand for the program. VELLORAN_FOREIGN_QEMU names the emulator (qemu-s390x, ...) and
#   VELLORAN_FOREIGN_ROOT the folder of that processor's C library (/usr/s390x-linux-gnu).
set -eEuo pipefail
trap 'printf "foreign_run.sh: line %s: %s: exit status %s\n" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
program=${1:-${VELLORAN_FOREIGN_EXE:?"set VELLORAN_FOREIGN_EXE, or name the program"}}
if [ $# -gt 0 ]; then
  shift
fi
exec "${VELLORAN_FOREIGN_QEMU:?"set VELLORAN_FOREIGN_QEMU"}" \
  -L "${VELLORAN_FOREIGN_ROOT:?"set VELLORAN_FOREIGN_ROOT"}" "$program" "$@"

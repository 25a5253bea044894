# Sourced by the project's shell scripts, right after their `set -eEuo pipefail`: the trap
# that names a failing command, the way a script gives up, and the facts of the machine that
# only the scripts need.
# shellcheck shell=bash
# shellcheck disable=SC2034 # the facts are for the scripts that source this

# -E carries the trap into functions and subshells; the script, line, command and its status
# are what a reader needs to find the failure.
trap 'printf "%s: line %s: %s: exit status %s\n" "${0##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR

# say WORD...: prints one line, prefixed with the script's name.
say() { printf '%s: %s\n' "${0##*/}" "$*"; }
# fail LINE...: says each line on the standard error, then ends the script with status 1.
fail() {
  local line
  for line; do
    say "$line"
  done >&2
  exit 1
}

# The apt source that install-deps adds for QEMU from Debian's backports, where no source of
# the machine names the backports.
backports_source=/etc/apt/sources.list.d/velloran-backports.sources
# Wine starts under QEMU in seconds only from 8.1 on: 7.2 ignores the fixed, non-replacing
# mappings that Wine tries address by address, and takes about a minute.
oldest_qemu=8.1
# The record of what the project's scripts changed on this machine, one change a line
# (see record below), which `scripts/emulation remove` undoes and then deletes.
changes=/var/lib/velloran/changes

# record KIND FIELD...: notes one change to the machine in the record, making its folder (and
# noting that too) where there is none yet. Kinds and fields:
#   directory PATH                             made by the scripts; removed once empty
#   mount PATH                                 binfmt_misc mounted there
#   handler NAME INTERPRETER FLAGS MAGIC MASK  a binfmt_misc handler, as the kernel shows it
#   link PATH TARGET                           a symbolic link
#   apt-source PATH SHA256                     an apt source file, with its checksum
record() {
  local folder=${changes%/*} made=''
  if [ ! -e "$changes" ]; then
    if [ ! -d "$folder" ]; then
      mkdir -p "$folder"
      made="directory $folder"
    fi
    echo "# What Velloran's scripts changed on this machine; scripts/emulation remove undoes it." \
      >"$changes"
    [ -z "$made" ] || echo "$made" >>"$changes"
  fi
  echo "$*" >>"$changes"
}

# debian_mirror SUITE: prints the archive that this machine's apt sources take SUITE from, as
# apt itself reports it (a plain URI, or a mirror+file: list), in whatever form and file the
# sources are written; fails, saying so, where none names SUITE. Asked first by the suite as
# the sources spell it, which apt knows without its index, then by the codename that the
# downloaded index gives a suite ("stable" is trixie today).
debian_mirror() {
  local mirror
  # shellcheck disable=SC2016 # apt's own field syntax
  mirror=$(apt-get indextargets --no-release-info --format '$(REPO_URI)' "Release: $1" \
             'Identifier: Packages' | head -n 1) || true
  # shellcheck disable=SC2016
  [ -n "$mirror" ] || mirror=$(apt-get indextargets --format '$(REPO_URI)' "Codename: $1" \
                                 'Identifier: Packages' | head -n 1) || true
  [ -n "$mirror" ] || fail "apt names no archive for the suite $1 (apt-get indextargets)"
  echo "${mirror%/}"
}

# candidate PACKAGE: prints the version that apt would install of PACKAGE ("" where it has
# none), as apt-cache policy says it.
candidate() {
  local version
  version=$(apt-cache policy "$1" | sed -n 's/^ *Candidate: //p' | head -n 1) || true
  [ "$version" = "(none)" ] || echo "$version"
}

# quietly [--all] COMMAND...: runs COMMAND with what it writes to its standard output (with
# --all, to its standard error too) kept in a file, shown only when it fails, with its status.
quietly() {
  local log status=0 all=''
  if [ "$1" = --all ]; then
    all=yes
    shift
  fi
  log=$(mktemp)
  if [ -n "$all" ]; then
    "$@" >"$log" 2>&1 || status=$?
  else
    "$@" >"$log" || status=$?
  fi
  if [ "$status" -ne 0 ]; then
    say "$* failed (status $status); it wrote:" >&2
    cat "$log" >&2
  fi
  rm -f "$log"
  return "$status"
}

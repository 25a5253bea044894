#!/usr/bin/env bash
# The RPM package of a build, for this machine's processor or another: the program (stripped),
# its manual page and licence under /usr, the capability granted by rpm as it installs the
# file (%caps, permitted only; never setuid), dependencies on the C library alone, and nothing
# for rpmlint to report (with tests/rpmlint.toml). The package is read, never installed.
# Usage: rpm_test.sh BUILD_DIR SOURCE_DIR ARCHITECTURE
#   ARCHITECTURE is the RPM name of the build's processor (x86_64, aarch64).
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
build=$(realpath "$1") source=$(realpath "$2") architecture=$3
config=$(realpath "$(dirname "$0")/rpmlint.toml")
. "$(dirname "$0")/net/netns.sh"  # only for its checks; no namespace is made here
. "$(dirname "$0")/hardening.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

said=$(cd "$build" && cpack -G RPM -B "$work" 2>&1) || { printf 'cpack failed:\n%s\n' "$said"; exit 1; }
rpm_file=$(ls "$work"/velloran-*.rpm)
query() { rpm -qp "$@" "$rpm_file" 2>/dev/null; }

expect_eq "built for $architecture" "$architecture" "$(query --qf '%{ARCH}')"
expect_eq "licence" MIT "$(query --qf '%{LICENSE}')"
# The build-id links that rpm adds beside every program aside.
expect_eq "files and modes" "-rwxr-xr-x /usr/bin/velloran
-rw-r--r-- /usr/share/doc/velloran/changelog.gz
-rw-r--r-- /usr/share/doc/velloran/copyright
-rw-r--r-- /usr/share/man/man1/velloran.1.gz" \
  "$(query --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' | grep -v -e ' /usr/lib/\.build-id' -e '^d' | sort -k 2)"
expect_eq "the capability, permitted only" "/usr/bin/velloran	cap_net_raw=p" \
  "$(query --filecaps | grep '^/usr/bin/velloran')"
# What the program needs of the system: the C library (and its loader), and what any rpm has.
others=$(query --requires | grep -v -e '^libc\.so\.6' -e '^ld-linux' -e '^ld64\.so' \
  -e '^rpmlib(' -e '^rtld(GNU_HASH)' || true)
expect_eq "depends on the C library alone" "" "$others"
expect_match "depends on the C library" ".*libc\.so\.6.*" "$(query --requires)"

mkdir "$work/files"
rpm2archive - <"$rpm_file" | tar -xz -C "$work/files"
expect_eq "the licence is the project's" "" \
  "$(cmp "$source/LICENSE" "$work/files/usr/share/doc/velloran/copyright" 2>&1 || true)"
man="$work/files/usr/share/man/man1/velloran.1.gz"
expect_eq "the manual page is the project's, compressed" "" \
  "$(gzip -dc "$man" | cmp - "$source/docs/velloran.1" 2>&1 || true)"
nm_tool=$(sed -n 's/^CMAKE_NM:FILEPATH=//p' "$build/CMakeCache.txt")
expect_match "the program has no symbol table" ".*no symbols.*" \
  "$(LC_ALL=C "$nm_tool" "$work/files/usr/bin/velloran" 2>&1 || true)"
# Its hardening (tests/hardening.sh), where the build asks for all of it.
if hardened_build "$build"; then
  check_linux_program "$work/files/usr/bin/velloran" "$build"
else
  echo "note: not an optimised build without the sanitizers: its hardening is not checked"
fi

# rpmlint's last line counts what it found; every error or warning fails the test.
status=0
said=$(cd "$work" && rpmlint -c "$config" "$rpm_file" 2>&1) ||
  status=$?
expect_eq "rpmlint: exit status" 0 "$status"
expect_match "rpmlint: nothing to report" ".* 0 errors, 0 warnings,.*" "$said"
finish

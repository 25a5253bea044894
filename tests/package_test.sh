#!/usr/bin/env bash
# The Debian package: the program (stripped), its manual page, licence and change log under
# /usr, the capability granted permitted-only by the post-install step (and no setuid bit
# anywhere), setcap among the dependencies, and nothing for lintian to report. The package is
# never installed on this machine: the post-install step runs in a mount namespace of its own
# with a scratch layer over /usr/bin, so the machine's /usr/bin is never written.
# The same for a build for another processor, whose package names that processor and the C
# library's version that its program needs.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR [ARCHITECTURE]
#   ARCHITECTURE is Debian's name of the build's processor (default: this machine's).
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
build=$(realpath "$1") source=$(realpath "$2") architecture=${3:-$(dpkg --print-architecture)}
# The build's own binary tools, which read its processor's files.
tool() { sed -n "s/^CMAKE_$1:FILEPATH=//p" "$build/CMakeCache.txt"; }
nm_tool=$(tool NM) objdump_tool=$(tool OBJDUMP)
. "$(dirname "$0")/net/netns.sh"  # only for its checks; no namespace is made here
. "$(dirname "$0")/hardening.sh"
# The trap of the shell that runs the post-install step below: a shell started with -c has no
# source file, and its $0 names it.
# shellcheck disable=SC2016 # the trap expands them when it runs
inner_trap='printf "%s: line %s: %s: exit status %s\n" "${0##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

said=$(cd "$build" && cpack -G DEB -B "$work" 2>&1) || { printf 'cpack failed:\n%s\n' "$said"; exit 1; }
deb=$(ls "$work"/velloran_*.deb)
# A package of folders alone leaves grep nothing to pass, and fails it: the check says so.
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6}' | { grep -v '/$' || true; } | sort)
expect_eq "files and modes" "-rw-r--r-- ./usr/share/doc/velloran/changelog.gz
-rw-r--r-- ./usr/share/doc/velloran/copyright
-rw-r--r-- ./usr/share/man/man1/velloran.1.gz
-rwxr-xr-x ./usr/bin/velloran" "$contents"
info=$(dpkg-deb -I "$deb")
expect_match "depends on setcap's package" ".*Depends:.*libcap2-bin.*" "$info"
expect_eq "built for $architecture" "$architecture" "$(dpkg-deb -f "$deb" Architecture)"
expect_match "maintainer with a name and an e-mail address" \
  ".*Maintainer: [^<]*[^ <] <[^@ ]+@[^@ ]+\.[a-z]+>.*" "$info"

dpkg-deb -x "$deb" "$work/files"
doc="$work/files/usr/share/doc/velloran"
expect_eq "the copyright file is the licence" "" \
  "$(cmp "$source/LICENSE" "$doc/copyright" 2>&1 || true)"
man="$work/files/usr/share/man/man1/velloran.1.gz"
expect_eq "the manual page is the project's, compressed" "" \
  "$(gzip -dc "$man" | cmp - "$source/docs/velloran.1" 2>&1 || true)"
version=$(dpkg-deb -f "$deb" Version)
# Its first line: sed reads on where head would leave gzip writing into a closed pipe.
expect_match "the change log's latest entry is this version" \
  "velloran \($version\) unstable; urgency=[a-z]+" "$(gzip -dc "$doc/changelog.gz" | sed -n 1p)"
# What nm says is the check, whatever its status.
expect_match "the program has no symbol table" ".*no symbols.*" \
  "$(LC_ALL=C "$nm_tool" "$work/files/usr/bin/velloran" 2>&1 || true)"
# Its hardening (tests/hardening.sh), where the build asks for all of it.
if hardened_build "$build"; then
  check_linux_program "$work/files/usr/bin/velloran" "$build"
else
  echo "note: not an optimised build without the sanitizers: its hardening is not checked"
fi
# The C library's versions that the program's symbols ask for: the package must ask for the
# newest of them at least.
needed=$("$objdump_tool" -T "$work/files/usr/bin/velloran" | grep -o 'GLIBC_[0-9.]*' |
  sed 's/GLIBC_//' | sort -uV | tail -n 1)
depends=$(dpkg-deb -f "$deb" Depends)
stated=$(sed -n 's/.*libc6 (>= \([^)]*\)).*/\1/p' <<<"$depends")
expect_eq "depends on the C library at $needed at least" yes \
  "$([ -n "$needed" ] && [ -n "$stated" ] && dpkg --compare-versions "$stated" ge "$needed" && echo yes)"

# lintian as an ordinary user, as Debian advises; every error or warning fails the test, and
# so does any other line it prints (only its errors and warnings are shown by default). It
# starts in the scratch folder: the build may lie where the user may not go (under /root).
status=0
said=$(cd "$work" && setpriv --reuid=65534 --regid=65534 --clear-groups \
  env HOME=/nonexistent TMPDIR="$work" lintian --fail-on error,warning "$deb" 2>&1) || status=$?
expect_eq "lintian: exit status" 0 "$status"
expect_eq "lintian: nothing to report" "" "$said"

dpkg-deb -e "$deb" "$work/control"
postinst="$work/control/postinst"
expect_eq "post-install is executable" yes "$([ -x "$postinst" ] && echo yes)"
# grep finds nothing there, as it should, and fails.
expect_eq "nothing made setuid" "" "$(grep -E 'chmod|u\+s|4755' "$postinst" || true)"
status=0
sh -n "$postinst" || status=$?
expect_eq "post-install is valid shell" 0 "$status"

# post_install NAME PATH ARGS...: runs the post-install step as dpkg would, with PATH as given,
# against a copy of the packaged program at /usr/bin/velloran in a private mount namespace (a
# tmpfs layer over the machine's /usr/bin), and prints its exit status, what it wrote, and
# the copy's capabilities and mode.
post_install() {
  local path=$1 scratch
  shift
  scratch=$(mktemp -d -p "$work")
  # The script's text is expanded by the shell in the new namespace, with its arguments; its
  # trap on ERR is the first of them.
  # shellcheck disable=SC2016
  unshare --mount --propagation private bash -c '
    set -eEuo pipefail
    trap "$1" ERR
    scratch=$2 program=$3 postinst=$4 path=$5 status=0
    shift 5
    mount -t tmpfs velloran-scratch "$scratch"
    mkdir "$scratch/upper" "$scratch/work"
    mount -t overlay velloran-scratch -o \
      "lowerdir=/usr/bin,upperdir=$scratch/upper,workdir=$scratch/work" /usr/bin
    cp "$program" /usr/bin/velloran
    # Its status is printed, to be checked.
    said=$(PATH=$path "$postinst" "$@" 2>&1) || status=$?
    printf "status %d; said: %s; %s %s" "$status" "$said" "$(getcap /usr/bin/velloran)" \
      "$(stat -c %A /usr/bin/velloran)"
  ' post_install "$inner_trap" "$scratch" "$work/files/usr/bin/velloran" "$postinst" "$path" "$@"
}

# What the machine's own /usr/bin holds under the name, before and after: never touched.
# Where there is none, as there should be none, both fail, saying so.
machine_program() {
  ls -l --time-style=full-iso /usr/bin/velloran 2>&1 || true
  getcap /usr/bin/velloran 2>&1 || true
}
machine_before=$(machine_program)

full_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
expect_eq "post-install, configure: grants cap_net_raw permitted only" \
  "status 0; said: ; /usr/bin/velloran cap_net_raw=p -rwxr-xr-x" \
  "$(post_install "$full_path" configure)"
expect_eq "post-install, configure without setcap: says so, still succeeds" \
  "status 0; said: velloran: could not grant cap_net_raw to /usr/bin/velloran; only root can run it;  -rwxr-xr-x" \
  "$(post_install /usr/bin:/bin configure)"
expect_eq "post-install, abort-upgrade: leaves the file alone" \
  "status 0; said: ;  -rwxr-xr-x" \
  "$(post_install "$full_path" abort-upgrade 0.1.0)"
expect_eq "the machine's /usr/bin/velloran is as it was" "$machine_before" "$(machine_program)"
finish

#!/usr/bin/env bash
# The resources of a built velloran.exe, read back from the file with the mingw windres: the
# version resource that Explorer's Properties window shows, with the project's version, and
# the manifest that Windows reads at start: well-formed, the caller's rights (asInvoker), and
# every Windows from Vista to 11 named as supported.
# Usage: resources_test.sh EXE WINDRES VERSION LICENSE
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
exe=$1 windres=$2 version=$3 license=$4
. "$(dirname "$0")/../net/netns.sh"  # only its checking functions: no namespace is made

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$windres" --input="$exe" --input-format=coff --output-format=rc >"$work/rc"
# Its lines without their leading blanks, read from a file: grep -q stops at the first match,
# and a pipe from sed into it could fail when sed writes on.
sed 's/^[ \t]*//' "$work/rc" >"$work/lines"

# expect_line NAME LINE: the resource script holds LINE, leading blanks aside.
expect_line() {
  verdict "$(grep -qxF -- "$2" "$work/lines" && echo yes)" "$1" \
    "want the line: $2" "$({ grep -F -- "${2%%,*}" "$work/rc" || true; } | sed 's/^/got:  /')"
}

IFS=. read -r major minor patch <<<"$version"
# Without one, the check of the copyright line below fails.
copyright=$(grep -m1 '^Copyright ' "$license" || true)
# grep -c prints 0 when nothing matches, and fails.
expect_eq "one version resource" 1 "$(grep -c '^1 VERSIONINFO$' "$work/rc" || true)"
expect_line "file version" "FILEVERSION $major, $minor, $patch, 0"
expect_line "product version" "PRODUCTVERSION $major, $minor, $patch, 0"
expect_line "a program, not a library" "FILETYPE 0x1"
expect_line "for Windows NT" "FILEOS 0x40004"
expect_line "the file version's text" "VALUE \"FileVersion\", \"$version\""
expect_line "the product version's text" "VALUE \"ProductVersion\", \"$version\""
expect_line "the product" 'VALUE "ProductName", "Velloran"'
expect_line "the file name" 'VALUE "OriginalFilename", "velloran.exe"'
expect_line "the copyright line of the licence" "VALUE \"LegalCopyright\", \"$copyright\""
expect_line "a description" \
  'VALUE "FileDescription", "Velloran: probes one Internet host with ICMP echo requests"'
expect_line "in US English, Unicode" 'BLOCK "040904B0"'
expect_line "the translation that Explorer looks for" 'VALUE "Translation", 0x409, 1200'

# The manifest: resource type 24, identifier 1, written as C strings, a line of the file each.
expect_eq "one manifest, the one Windows reads at start" 1 \
  "$(grep -c '^1 24 /\* RT_MANIFEST \*/$' "$work/rc" || true)"
sed -n '/^1 24 \/\* RT_MANIFEST \*\/$/,/^END$/p' "$work/rc" | sed -e '1,2d' -e '$d' |
  sed -e 's/^ *"//' -e 's/"$//' -e 's/\\n$//' -e 's/""/"/g' >"$work/manifest"
verdict "$(xmllint --noout "$work/manifest" 2>"$work/xml" && echo yes)" \
  "the manifest is well-formed XML" "$(cat "$work/xml")"
# Where nothing matches, xmllint fails; its output, empty, is what the checks look at.
xpath() { xmllint --xpath "$1" "$work/manifest" 2>/dev/null || true; }
expect_eq "runs with the caller's rights" asInvoker \
  "$(xpath 'string(//*[local-name()="requestedExecutionLevel"]/@level)')"
expect_eq "no access to other programs' windows" false \
  "$(xpath 'string(//*[local-name()="requestedExecutionLevel"]/@uiAccess)')"
expect_eq "in the trust namespace Windows reads" urn:schemas-microsoft-com:asm.v3 \
  "$(xpath 'namespace-uri(//*[local-name()="trustInfo"])')"
supported=$(xpath '//*[local-name()="supportedOS"]/@Id' | sed 's/^ *Id="\(.*\)"$/\1/' | sort | tr '\n' ' ')
# Vista, 7, 8, 8.1, and 10 (which 11 shares), in sorted order.
want="{1f676c76-80e1-4239-95bb-83d0f6d0da78} {35138b9a-5d96-4fbd-8e2d-a2440225f93a} \
{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38} {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a} \
{e2011457-1546-43c5-a5fe-008deee3d3f0} "
expect_eq "supported from Vista to 11" "$want" "$supported"

finish

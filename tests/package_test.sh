#!/usr/bin/env bash
# The Debian package: the program and its manual page under /usr, the capability granted by
# the post-install step (and no setuid bit anywhere), setcap among the dependencies.
# Usage: package_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
. "$(dirname "$0")/net/netns.sh"  # only for its checks; no namespace is made here
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >/dev/null) || { echo "cpack failed"; exit 1; }
deb=$(ls "$work"/velloran_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6}' | grep -v '/$' | sort)
expect_eq "files and modes" "-rw-r--r-- ./usr/share/man/man1/velloran.1
-rwxr-xr-x ./usr/bin/velloran" "$contents"
expect_match "depends on setcap's package" ".*Depends:.*libcap2-bin.*" "$(dpkg-deb -I "$deb")"

dpkg-deb -e "$deb" "$work/control"
postinst=$(cat "$work/control/postinst")
expect_match "post-install grants the capability" \
  ".*setcap cap_net_raw\+ep /usr/bin/velloran.*" "$postinst"
expect_eq "post-install is executable" yes "$([ -x "$work/control/postinst" ] && echo yes)"
expect_eq "nothing made setuid" "" "$(grep -E 'chmod|u\+s|4755' <<<"$postinst")"
sh -n "$work/control/postinst"
expect_eq "post-install is valid shell" 0 "$?"
finish

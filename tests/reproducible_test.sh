#!/usr/bin/env bash
# Anyone who rebuilds a release gets the same bytes: the amd64 .deb and x86_64 .rpm of the
# release build and the ZIP archives of both Windows builds, packed from the checkout's own
# builds, are built a second time in a copy of the checkout at another path (git's data
# included, the build folders left out, every file's time the copy's own), with nothing set
# by the user, and compared byte for byte. A difference is named, with diffoscope's account
# of it where diffoscope is installed.
# Usage: reproducible_test.sh [SOURCE_DIR]
#   SOURCE_DIR (default: the checkout that holds this script) must hold its builds
#   build/release, build/mingw-i686 and build/mingw-x86_64, built.
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
source=$(realpath "${1:-$(dirname "$0")/..}")
. "$(dirname "$0")/net/netns.sh"  # only its checks and quietly: no namespace is made
work=$(mktemp -d /tmp/velloran-rebuild.XXXXXX)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

# pack BUILD GENERATOR INTO: the package of BUILD that GENERATOR makes, moved into INTO.
pack() {
  local out
  out=$(mktemp -d -p "$work")
  quietly --all cpack -G "$2" --config "$1/CPackConfig.cmake" -B "$out"
  find "$out" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.rpm' -o -name '*.zip' \) \
    -exec mv -t "$3" {} +
}

# packages SOURCE BUILD INTO: the packages of one build of SOURCE (one at a time: each cpack
# first brings the build up to date).
packages() {
  if [ "$2" = release ]; then
    pack "$1/build/release" DEB "$3"
    pack "$1/build/release" RPM "$3"
  else
    pack "$1/build/$2" ZIP "$3"
  fi
}

# rebuild PRESET: what a user would run (README), in the copy; only the program, and what
# the packages hold.
rebuild() {
  cd "$copy"
  if [ "$1" = release ]; then
    quietly --all cmake --preset release -DVELLORAN_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
    quietly --all cmake --build --preset release --target velloran -j "$(nproc)"
  else
    quietly --all cmake --preset "$1"
    quietly --all cmake --build --preset "$1" -j "$(nproc)"
  fi
}

builds=(release mingw-i686 mingw-x86_64)
for build in "${builds[@]}"; do
  if [ ! -f "$source/build/$build/source_date_epoch.txt" ]; then
    echo "reproducible_test.sh: build $source/build/$build first" >&2
    exit 1
  fi
done

# The copy, at a path of another length, its files as new as the copy.
copy=$work/elsewhere/velloran-rebuilt
mkdir -p "$copy" "$work/first" "$work/second"
tar -C "$source" --exclude=./build -cf - . | tar -C "$copy" -xmf -

# Every build's packages side by side, the copy's once it is built: most of the time goes to
# configuring and packing, one processor each.
pids=()
for build in "${builds[@]}"; do
  packages "$source" "$build" "$work/first" &
  pids+=($!)
  (rebuild "$build" && packages "$copy" "$build" "$work/second") &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=$?
done
if [ "$failed" -ne 0 ]; then
  echo "reproducible_test.sh: a build or a package failed (its output is above)" >&2
  exit 1
fi

# Both took the same time to stamp, from the same place.
for build in release mingw-i686 mingw-x86_64; do
  expect_eq "build/$build: the same time stamped in both" \
    "$(cat "$source/build/$build/source_date_epoch.txt")" \
    "$(cat "$copy/build/$build/source_date_epoch.txt")"
done

first_names=$(cd "$work/first" && ls)
expect_eq "the same four packages" "$first_names" "$(cd "$work/second" && ls)"
expect_eq "four packages" 4 "$(wc -l <<<"$first_names")"
for name in $first_names; do
  a=$work/first/$name b=$work/second/$name
  if [ ! -f "$b" ]; then
    continue # named above
  fi
  if cmp -s "$a" "$b"; then
    verdict yes "$name: the same bytes when rebuilt elsewhere"
    continue
  fi
  # Why: diffoscope's account (which it gives with status 1), or the first differing byte.
  why=$(cmp "$a" "$b" 2>&1 || true)
  if command -v diffoscope >/dev/null; then
    why=$(timeout 300 diffoscope --no-progress --text - "$a" "$b" 2>&1 | sed -n 1,80p || true)
  fi
  verdict no "$name: the same bytes when rebuilt elsewhere" "$why"
done

printf 'sha256, as built in the checkout and rebuilt in the copy:\n'
(cd "$work/first" && sha256sum -- *) | sed 's/^/  checkout  /'
(cd "$work/second" && sha256sum -- *) | sed 's/^/  copy      /'
finish

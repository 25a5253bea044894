#!/usr/bin/env bash
# The time that a build stamps into its packages (cmake/source_date_epoch.cmake): the
# environment's SOURCE_DATE_EPOCH when there is one; else the last commit's time; else, with
# no git, the change log's latest entry, its date read in any zone. A table of change log
# dates against GNU date's reading of them, then each source of the time in a scratch tree.
# Usage: source_date_epoch_test.sh SOURCE_DIR CMAKE
set -eEuo pipefail
trap 'printf "%s: line %s: %s: exit status %s\n" "${BASH_SOURCE[0]##*/}" "$LINENO" "$BASH_COMMAND" "$?" >&2' ERR
source=$(realpath "$1") cmake=$2
. "$(dirname "$0")/net/netns.sh"  # only for its checks; no namespace is made here
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

tree=$work/tree
mkdir -p "$tree/packaging/debian"
# changelog DATE...: a change log whose entries, newest first, carry these dates.
changelog() {
  local date
  for date in "$@"; do
    printf 'velloran (0.1.0) unstable; urgency=medium\n\n  * An entry.\n\n -- The Velloran developers <velloran@example.org>  %s\n\n' "$date"
  done >"$tree/packaging/debian/changelog"
}
# epoch [ENV...]: what the build would stamp for the scratch tree, and where it came from.
epoch() { env "$@" "$cmake" -DSOURCE_DIR="$tree" -P "$source/cmake/source_date_epoch.cmake" 2>&1; }

from_log="(the latest entry of packaging/debian/changelog)"
dates=(
  "Tue, 15 Dec 2026 12:00:00 +0000"
  "Thu, 29 Feb 2024 23:59:59 +0130"  # a leap day, east of UTC: the day before in UTC
  "Mon, 01 Jan 1990 00:00:00 -0800"  # west of UTC: later in UTC
  "Wed, 01 Mar 2100 10:00:00 +1400"  # after a century that is no leap year
  "Sat, 01 Jan 2000 00:00:00 +0000"  # a leap year of 400
  "Thu, 01 Jan 1970 00:00:00 +0000"
  "Sun, 9 Sep 2001 01:46:40 +0000"   # a day of one digit
)
for date in "${dates[@]}"; do
  changelog "$date"
  expect_eq "change log: $date" "$(date -d "$date" +%s) $from_log" "$(epoch)"
done
changelog "Fri, 18 Dec 2026 09:30:00 +0000" "Tue, 15 Dec 2026 12:00:00 +0000"
expect_eq "change log: the latest entry, the first" "$(date -d "Fri, 18 Dec 2026 09:30:00 +0000" +%s) $from_log" "$(epoch)"
printf 'velloran (0.1.0) unstable; urgency=medium\n\n  * An entry.\n\n -- Someone <a@b.c>  yesterday\n' \
  >"$tree/packaging/debian/changelog"
expect_match "change log: a date it cannot read is refused, naming it" \
  ".*cannot read the date of.*yesterday.*" "$(epoch | tr -s ' \n' '  ' || true)"
changelog "Tue, 15 Dec 2026 12:00:00 +0000"

expect_eq "the environment's time first" "1234567890 (SOURCE_DATE_EPOCH from the environment)" \
  "$(epoch SOURCE_DATE_EPOCH=1234567890)"
expect_match "the environment's time must be a number" ".*not a number of seconds.*" \
  "$(epoch SOURCE_DATE_EPOCH=yesterday | tr -s ' \n' '  ' || true)"

# A git checkout: the last commit's time, not the change log's, nor the author's.
git -C "$tree" init -q
git -C "$tree" add .
git -C "$tree" -c user.name=Test -c user.email=test@example.org commit -q -m first \
  --date=@1000000000
GIT_COMMITTER_DATE=@1700000000 git -C "$tree" -c user.name=Test -c user.email=test@example.org \
  commit -q --allow-empty -m second --date=@1100000000
commit=$(git -C "$tree" log -1 --format=%h)
expect_eq "git: the last commit's time" "1700000000 (the last commit, $commit)" "$(epoch)"
expect_eq "git: the environment's time still first" \
  "42 (SOURCE_DATE_EPOCH from the environment)" "$(epoch SOURCE_DATE_EPOCH=42)"
finish

"""The time that a build stamps into its packages (cmake/source_date_epoch.cmake): the
environment's SOURCE_DATE_EPOCH when there is one; else the last commit's time; else, with no
git, the change log's latest entry, its date read in any zone. A table of change log dates
against the C library's reading of them, then each source of the time in a scratch tree."""

import email.utils
import os
import subprocess
import tempfile
from pathlib import Path

import pytest

from harness.source import ROOT

FROM_LOG = "(the latest entry of packaging/debian/changelog)"
DATES = [
    "Tue, 15 Dec 2026 12:00:00 +0000",
    "Thu, 29 Feb 2024 23:59:59 +0130",  # a leap day, east of UTC: the day before in UTC
    "Mon, 01 Jan 1990 00:00:00 -0800",  # west of UTC: later in UTC
    "Wed, 01 Mar 2100 10:00:00 +1400",  # after a century that is no leap year
    "Sat, 01 Jan 2000 00:00:00 +0000",  # a leap year of 400
    "Thu, 01 Jan 1970 00:00:00 +0000",
    "Sun, 9 Sep 2001 01:46:40 +0000",  # a day of one digit
]


@pytest.fixture
def tree():
    with tempfile.TemporaryDirectory() as scratch:
        (Path(scratch) / "packaging/debian").mkdir(parents=True)
        yield Path(scratch)


def write_changelog(tree, *dates):
    """A change log whose entries, newest first, carry these dates."""
    (tree / "packaging/debian/changelog").write_text("".join(
        "velloran (0.1.0-1) unstable; urgency=medium\n\n  * An entry.\n\n"
        f" -- The Velloran developers <velloran@example.org>  {date}\n\n" for date in dates))


def epoch(tree, **env):
    """What the build would stamp for the tree, and where it came from, on one line."""
    environment = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    environment.update(env)
    done = subprocess.run(["cmake", f"-DSOURCE_DIR={tree}", "-P",
                           ROOT / "cmake/source_date_epoch.cmake"],
                          capture_output=True, text=True, env=environment)
    return " ".join((done.stdout + done.stderr).split())


@pytest.mark.parametrize("date", DATES)
def test_change_log_date(tree, date):
    write_changelog(tree, date)
    assert epoch(tree) == f"{int(email.utils.parsedate_to_datetime(date).timestamp())} {FROM_LOG}"


def test_change_log_latest_entry_first(tree):
    latest = "Fri, 18 Dec 2026 09:30:00 +0000"
    write_changelog(tree, latest, "Tue, 15 Dec 2026 12:00:00 +0000")
    assert epoch(tree) == \
        f"{int(email.utils.parsedate_to_datetime(latest).timestamp())} {FROM_LOG}"


def test_change_log_date_unreadable(tree):
    write_changelog(tree, "yesterday")
    assert "cannot read the date of" in epoch(tree) and "yesterday" in epoch(tree)


def test_environment_first(tree):
    write_changelog(tree, DATES[0])
    assert epoch(tree, SOURCE_DATE_EPOCH="1234567890") == \
        "1234567890 (SOURCE_DATE_EPOCH from the environment)"
    assert "not a number of seconds" in epoch(tree, SOURCE_DATE_EPOCH="yesterday")


def test_git(tree):
    """A git checkout: the last commit's time, not the change log's, nor the author's."""
    write_changelog(tree, DATES[0])
    identity = ["-c", "user.name=Test", "-c", "user.email=test@example.org"]
    subprocess.run(["git", "-C", tree, "init", "-q"], check=True)
    subprocess.run(["git", "-C", tree, "add", "."], check=True)
    subprocess.run(["git", "-C", tree, *identity, "commit", "-q", "-m", "first",
                    "--date=@1000000000"], check=True)
    subprocess.run(["git", "-C", tree, *identity, "commit", "-q", "--allow-empty", "-m",
                    "second", "--date=@1100000000"], check=True,
                   env=dict(os.environ, GIT_COMMITTER_DATE="@1700000000"))
    commit = subprocess.run(["git", "-C", tree, "log", "-1", "--format=%h"],
                            capture_output=True, text=True, check=True).stdout.strip()
    assert epoch(tree) == f"1700000000 (the last commit, {commit})"
    assert epoch(tree, SOURCE_DATE_EPOCH="42") == "42 (SOURCE_DATE_EPOCH from the environment)"

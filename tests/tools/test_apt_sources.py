"""Where the scripts find the archive of a suite (scripts/lib.sh's debian_mirror): apt is asked,
so every standard form of the sources serves, whatever its file is called. A scratch apt
configuration (APT_CONFIG) points apt at sources written here, with no index downloaded, as
on a fresh machine before its first update."""

import os
import subprocess
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
ARCHIVE = "http://archive.test/debian"
SECURITY = "http://archive.test/debian-security"
KEYRING = "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n"


def deb822(uri, suites):
    return f"Types: deb\nURIs: {uri}\nSuites: {suites}\nComponents: main\n{KEYRING}"


# Each form: the files under etc/apt, and the archive that each suite must come from.
FORMS = {
    "one-line sources.list": (
        {"sources.list": f"deb {ARCHIVE} bookworm main\n"
                         f"deb {SECURITY} bookworm-security main\n"},
        {"bookworm": ARCHIVE, "bookworm-security": SECURITY}),
    "one-line with options, in sources.list.d": (
        {"sources.list.d/debian.list":
         f"deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] {ARCHIVE}/ trixie main contrib\n"},
        {"trixie": ARCHIVE}),
    "deb822 debian.sources, several suites in one stanza": (
        {"sources.list.d/debian.sources":
         deb822(ARCHIVE, "trixie trixie-updates") + "\n" + deb822(SECURITY, "trixie-security")},
        {"trixie": ARCHIVE, "trixie-updates": ARCHIVE, "trixie-security": SECURITY}),
    "deb822 under another name": (
        {"sources.list.d/0000debian.sources": deb822(ARCHIVE, "bookworm")},
        {"bookworm": ARCHIVE}),
    "several files, the backports in one of their own": (
        {"sources.list": f"deb {ARCHIVE} bookworm main\n",
         "sources.list.d/backports.sources": deb822("http://other.test/debian",
                                                    "bookworm-backports")},
        {"bookworm": ARCHIVE, "bookworm-backports": "http://other.test/debian"}),
    "a mirror list": (
        {"sources.list.d/debian.sources": deb822("mirror+file:/etc/apt/mirrors/debian.list",
                                                 "trixie")},
        {"trixie": "mirror+file:/etc/apt/mirrors/debian.list"}),
}


def configure(top, files):
    """An apt configuration whose sources are FILES and whose state is all under TOP."""
    for folder in ("etc/apt/apt.conf.d", "etc/apt/sources.list.d", "etc/apt/preferences.d",
                   "etc/apt/trusted.gpg.d", "state/lists/partial", "cache/archives/partial"):
        (top / folder).mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        (top / "etc/apt" / name).write_text(text)
    config = top / "apt.conf"
    config.write_text(f'Dir::Etc "{top}/etc/apt";\nDir::State "{top}/state";\n'
                      f'Dir::Cache "{top}/cache";\n')
    return config


def debian_mirror(config, suite):
    return subprocess.run(
        ["bash", "-c", '. scripts/lib.sh && debian_mirror "$1"', "debian_mirror", suite],
        cwd=TOP, env={**os.environ, "APT_CONFIG": str(config)}, capture_output=True, text=True,
        timeout=60)


@pytest.mark.parametrize("form", FORMS)
def test_the_archive_of_each_suite_whatever_the_form(form, tmp_path):
    files, want = FORMS[form]
    config = configure(tmp_path, files)
    for suite, archive in want.items():
        found = debian_mirror(config, suite)
        assert (found.returncode, found.stdout) == (0, archive + "\n"), \
            f"{suite}: got {found.stdout!r} (status {found.returncode}, {found.stderr!r})"


def test_a_suite_that_no_source_names_fails_saying_so(tmp_path):
    config = configure(tmp_path, {"sources.list": f"deb {ARCHIVE} bookworm main\n"})
    found = debian_mirror(config, "bookworm-backports")
    assert found.returncode == 1 and found.stdout == ""
    assert "apt names no archive for the suite bookworm-backports" in found.stderr

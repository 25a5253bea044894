"""The Debian package of each architecture, as dpkg-buildpackage built it: the program
(stripped, hardened, its code the build's), its manual page, licence and change log under
/usr, dependencies that dpkg-shlibdeps found and that cover what the program asks of the
C library, a post-install step that grants the capability permitted-only (never setuid), and
nothing for lintian to report on the .changes (source and binaries), at every level.

The package is never installed on this machine: the post-install step runs in a mount
namespace of its own with a scratch layer over /usr/bin, so the machine's /usr/bin is never
written."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

from harness.source import ROOT, manual_page, versions
from harness import builds, elf
from harness.checks import Checks
from harness.user import AS_USER

FULL_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# The package that gives the one library the program links, by Debian's naming of it.
LIBRARY_PACKAGES = {"libc.so.6": "libc6"}
# What the package depends on, versions aside: the C library, and setcap's package or a system
# that opens the datagram socket to every group (where the post-install step grants nothing).
# The C++ runtime's packages (libstdc++6, libgcc-s1) are not among them: the program needs
# nothing of either.
DEPENDS = ["libc6", "libcap2-bin | linux-sysctl-defaults"]


@pytest.fixture(scope="module")
def unpacked(deb_build):
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        os.chmod(scratch, 0o755)
        subprocess.run(["dpkg-deb", "-x", deb_build.deb, scratch / "files"], check=True)
        subprocess.run(["dpkg-deb", "-e", deb_build.deb, scratch / "control"], check=True)
        yield scratch


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_contents(deb_build, unpacked):
    checks = Checks()
    listed = subprocess.run(["dpkg-deb", "-c", deb_build.deb], capture_output=True, text=True,
                            check=True).stdout.splitlines()
    files = sorted(f"{line.split()[0]} {line.split()[5]}" for line in listed
                   if not line.split()[5].endswith("/"))
    checks.equal("files and modes", [
        "-rw-r--r-- ./usr/share/doc/velloran/changelog.Debian.gz",
        "-rw-r--r-- ./usr/share/doc/velloran/copyright",
        "-rw-r--r-- ./usr/share/lintian/overrides/velloran",
        "-rw-r--r-- ./usr/share/man/man1/velloran.1.gz",
        "-rwxr-xr-x ./usr/bin/velloran"], files)
    checks.equal("built for its architecture", deb_build.architecture,
                 field(deb_build.deb, "Architecture"))
    checks.true("maintainer with a name and an e-mail address",
                re.fullmatch(r"[^<]*[^ <] <[^@ ]+@[^@ ]+\.[a-z]+>",
                             field(deb_build.deb, "Maintainer")),
                field(deb_build.deb, "Maintainer"))
    upstream, full = versions()
    checks.equal("the version is the change log's", full, field(deb_build.deb, "Version"))
    files = unpacked / "files"
    doc = files / "usr/share/doc/velloran"
    with gzip.open(doc / "changelog.Debian.gz", "rt") as changelog:
        checks.true("the change log's latest entry is this version",
                    re.fullmatch(rf"velloran \({re.escape(full)}\) [a-z]+; urgency=[a-z]+",
                                 changelog.readline().rstrip("\n")))
    # The copyright file in Debian's format, its licence the project's, word for word.
    copyright_text = (doc / "copyright").read_text()
    checks.true("the copyright file is in Debian's machine-readable format",
                copyright_text.startswith("Format: https://www.debian.org/doc/"
                                          "packaging-manuals/copyright-format/1.0/"))
    licence = re.search(r"^License: Expat\n((?: .*\n)+)", copyright_text, re.M)
    permission = (ROOT / "LICENSE").read_text().split("\n\n", 2)[2]
    shown = "" if not licence else "\n".join(
        "" if line == " ." else line[1:] for line in licence.group(1).rstrip("\n").split("\n"))
    checks.equal("the copyright file's licence is the project's", permission.strip(),
                 shown.strip())
    with gzip.open(files / "usr/share/man/man1/velloran.1.gz", "rt") as man:
        checks.equal("the manual page is the project's, compressed", manual_page(
            upstream, builds.cache_value(deb_build.build, "VELLORAN_TARGET_HOST")), man.read())
    with open(files / "usr/bin/velloran", "rb") as program:
        checks.true("the program has no symbol table",
                    ELFFile(program).get_section_by_name(".symtab") is None)
    checks.done()


def test_hardening(deb_build, unpacked):
    findings = elf.check_linux_program(unpacked / "files/usr/bin/velloran", deb_build.build)
    assert not findings, "\n".join(map(str, findings))


def _needs(program):
    """The libraries the program needs, and the newest version of the C library's symbols
    that it asks for."""
    with open(program, "rb") as stream:
        elf = ELFFile(stream)
        needed = [tag.needed for section in elf.iter_sections()
                  if isinstance(section, DynamicSection)
                  for tag in section.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]
        versions_asked = []
        for section in elf.iter_sections():
            if isinstance(section, GNUVerNeedSection):
                for library, auxiliaries in section.iter_versions():
                    if library.name == "libc.so.6":
                        versions_asked += [a.name[len("GLIBC_"):] for a in auxiliaries
                                           if a.name.startswith("GLIBC_")]
    newest = max(versions_asked, key=lambda v: tuple(map(int, v.split("."))), default=None)
    return needed, newest


def test_dependencies(deb_build, unpacked):
    """What dpkg-shlibdeps found: a package for each library the program links, which is the
    C library alone, at the newest version the program asks for at least; setcap's package;
    and nothing else, the C++ runtime's packages least of all."""
    checks = Checks()
    depends = {}
    listed = field(deb_build.deb, "Depends")
    for item in listed.split(", "):
        name, _, version = item.partition(" ")
        depends[name] = version.strip("()")
    print(f"{deb_build.deb.name}: Depends: {listed}")
    checks.equal("depends on the C library and on setcap's package or the system's sysctl "
                 "defaults, and on nothing else", DEPENDS,
                 sorted(re.sub(r" \([^)]*\)", "", item) for item in listed.split(", ")))
    needed, newest = _needs(unpacked / "files/usr/bin/velloran")
    checks.equal("links the C library alone", list(LIBRARY_PACKAGES),
                 [library for library in needed if not library.startswith(("ld-linux", "ld64"))])
    for library in needed:
        if library.startswith("ld-linux") or library.startswith("ld64"):
            continue  # the C library's loader: its package is the C library's
        package = LIBRARY_PACKAGES.get(library)
        checks.true(f"a known package gives {library}", package is not None)
        checks.true(f"depends on {package}, which gives {library}", package in depends,
                    str(depends))
    stated = re.fullmatch(r">= (.+)", depends.get("libc6", ""))
    asked_for = (newest is not None and stated is not None and subprocess.run(
        ["dpkg", "--compare-versions", stated.group(1), "ge", newest]).returncode == 0)
    checks.true(f"depends on the C library at {newest} at least", asked_for, str(depends))
    checks.done()


def test_lintian(deb_build):
    """lintian as an ordinary user, as Debian advises, at every level but the experimental
    one, overrides honoured: every line it prints fails the check. The .changes and the files
    beside it are copied where the user may read them (the build may lie where the user may
    not go, under /root)."""
    with tempfile.TemporaryDirectory() as scratch:
        os.chmod(scratch, 0o755)
        for path in deb_build.folder.iterdir():
            if path.is_file():
                shutil.copy(path, scratch)
                os.chmod(Path(scratch) / path.name, 0o644)
        done = subprocess.run(
            [*AS_USER, "env", "HOME=/nonexistent", f"TMPDIR={scratch}",
             "lintian", "--display-info", "--display-level", "+pedantic",
             "--fail-on", "error,warning,info,pedantic", deb_build.changes.name],
            cwd=scratch, capture_output=True, text=True)
    assert (done.returncode, done.stdout + done.stderr) == (0, "")


def test_post_install_script(unpacked):
    checks = Checks()
    postinst = unpacked / "control/postinst"
    text = postinst.read_text()
    checks.true("the post-install step is executable", os.access(postinst, os.X_OK))
    checks.equal("nothing made setuid", [],
                 re.findall(r"chmod|u\+s|[0-7]?4755", text))
    checks.equal("the post-install step is valid shell", 0,
                 subprocess.run(["sh", "-n", postinst]).returncode)
    checks.done()


# The machine's own /usr/bin/velloran, if any (there should be none): never touched.
def _machine_program():
    listing = subprocess.run(["ls", "-l", "--time-style=full-iso", "/usr/bin/velloran"],
                             capture_output=True, text=True)
    capability = subprocess.run(["getcap", "/usr/bin/velloran"], capture_output=True,
                                text=True)
    return listing.stdout + listing.stderr + capability.stdout + capability.stderr


# Runs PATH's post-install step as dpkg would, against a copy of the packaged program at
# /usr/bin/velloran in a private mount and network namespace (a tmpfs layer over the
# machine's /usr/bin, /etc/sysctl.d and dpkg's /var/lib/dpkg, where a fresh machine has no
# statoverride file yet), with
# net.ipv4.ping_group_range set to RANGE in that namespace, CONFIGURED (if not empty) as a
# sysctl.d file, and, if OVERRIDE, a dpkg-statoverride entry for the program; prints its exit
# status, what it wrote, and the copy's capabilities and mode.
POST_INSTALL = r'''
set -eEuo pipefail
scratch=$1 program=$2 postinst=$3 path=$4 range=$5 configured=$6 override=$7 status=0
shift 7
mount -t tmpfs velloran-scratch "$scratch"
for layer in bin:/usr/bin sysctl:/etc/sysctl.d dpkg:/var/lib/dpkg; do
  name=${layer%%:*} folder=${layer#*:}
  mkdir "$scratch/$name" "$scratch/$name-work"
  mount -t overlay velloran-scratch \
    -o "lowerdir=$folder,upperdir=$scratch/$name,workdir=$scratch/$name-work" "$folder"
done
cp "$program" /usr/bin/velloran
sysctl -q -w "net.ipv4.ping_group_range=$range"
[ -z "$configured" ] || printf '%s\n' "$configured" >/etc/sysctl.d/99-velloran-check.conf
[ -z "$override" ] || echo "root root 0755 /usr/bin/velloran" >>/var/lib/dpkg/statoverride
said=$(PATH=$path "$postinst" "$@" 2>&1) || status=$?
printf "status %d; said: %s; %s %s" "$status" "$said" "$(getcap /usr/bin/velloran)" \
  "$(stat -c %A /usr/bin/velloran)"
'''

NOT_OPEN = "1 0"
EVERY_GROUP = "0 2147483647"
CONFIGURED_OPEN = "-net.ipv4.ping_group_range = 0 2147483647"
GRANTED = "/usr/bin/velloran cap_net_raw=p -rwxr-xr-x"
NOTHING = " -rwxr-xr-x"
POST_INSTALL_CASES = {
    # name: (PATH, ping_group_range, sysctl.d line, statoverride entry, arguments, printed)
    "configure, datagram sockets closed: grants cap_net_raw permitted only": (
        FULL_PATH, NOT_OPEN, "", False, ["configure"], f"status 0; said: ; {GRANTED}"),
    "configure, open to every group now and at boot: grants nothing": (
        FULL_PATH, EVERY_GROUP, CONFIGURED_OPEN, False, ["configure"],
        f"status 0; said: ; {NOTHING}"),
    "configure, open now but not at boot: grants cap_net_raw": (
        FULL_PATH, EVERY_GROUP, "", False, ["configure"], f"status 0; said: ; {GRANTED}"),
    "configure, open at boot but not yet now: grants cap_net_raw": (
        FULL_PATH, NOT_OPEN, CONFIGURED_OPEN, False, ["configure"],
        f"status 0; said: ; {GRANTED}"),
    "configure, open to group 0 only: grants cap_net_raw": (
        FULL_PATH, "0 0", "net.ipv4.ping_group_range = 0 0", False, ["configure"],
        f"status 0; said: ; {GRANTED}"),
    "configure, an administrator's dpkg-statoverride: leaves the file alone": (
        FULL_PATH, NOT_OPEN, "", True, ["configure"],
        "status 0; said: velloran: /usr/bin/velloran has a dpkg-statoverride entry: left as it "
        f"is; {NOTHING}"),
    "configure without setcap: says what the program will do, still succeeds": (
        "/usr/bin:/bin", NOT_OPEN, "", False, ["configure"],
        "status 0; said: velloran: could not grant cap_net_raw to /usr/bin/velloran; it will "
        f"probe only as root, or for users whose group net.ipv4.ping_group_range allows; "
        f"{NOTHING}"),
    "abort-upgrade: leaves the file alone": (
        FULL_PATH, NOT_OPEN, "", False, ["abort-upgrade", "0.1.0-1"],
        f"status 0; said: ; {NOTHING}"),
}


@pytest.mark.root
@pytest.mark.parametrize("case", POST_INSTALL_CASES)
def test_post_install(unpacked, case):
    path, group_range, configured, override, arguments, want = POST_INSTALL_CASES[case]
    before = _machine_program()
    with tempfile.TemporaryDirectory(dir=unpacked) as scratch:
        done = subprocess.run(
            ["unshare", "--mount", "--net", "--propagation", "private", "bash", "-c",
             POST_INSTALL, "post_install", scratch, unpacked / "files/usr/bin/velloran",
             unpacked / "control/postinst", path, group_range, configured,
             "yes" if override else "", *arguments],
            capture_output=True, text=True)
    checks = Checks()
    checks.equal(case, want, done.stdout + done.stderr)
    checks.equal("the machine's /usr/bin/velloran is as it was", before, _machine_program())
    checks.done()

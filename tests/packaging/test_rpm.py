"""The RPM package of a build, for this machine's processor or another: the program (stripped,
hardened, its code the build's), its manual page and licence under /usr, the capability
granted by rpm as it installs the file (%caps, permitted only; never setuid), dependencies on
the C library alone, and nothing for rpmlint to report (with rpmlint.toml beside this file).
The package is read, never installed."""

import gzip
import io
import subprocess
import tarfile
import tempfile
from pathlib import Path

import pytest
from elftools.elf.elffile import ELFFile

from harness import builds, elf, machines
from harness.checks import Checks
from harness.source import ROOT, manual_page, versions

# What any rpm asks for, and the C library with its loader: nothing else may be required.
SYSTEM_REQUIRES = ("libc.so.6", "ld-linux", "ld64.so", "rpmlib(", "rtld(GNU_HASH)")


@pytest.fixture(scope="module")
def rpm_file(rpm_build):
    with tempfile.TemporaryDirectory() as scratch:
        done = subprocess.run(["cpack", "-G", "RPM", "-B", scratch], cwd=rpm_build,
                              capture_output=True, text=True)
        assert done.returncode == 0, f"cpack failed:\n{done.stdout}{done.stderr}"
        found = list(Path(scratch).glob("velloran-*.rpm"))
        assert len(found) == 1, f"cpack made {found}"
        yield found[0]


def query(rpm_file, *options):
    return subprocess.run(["rpm", "-qp", *options, rpm_file], capture_output=True, text=True,
                          check=True).stdout


def test_package(rpm_build, rpm_file):
    checks = Checks()
    processor = machines.processor_of(rpm_build / "velloran")
    rpm_names = {row["name"]: row["rpm"] for row in machines.processors()}
    checks.equal("built for the build's processor", rpm_names.get(processor, processor),
                 query(rpm_file, "--qf", "%{ARCH}"))
    checks.equal("licence", "MIT", query(rpm_file, "--qf", "%{LICENSE}"))
    checks.equal("version", versions()[0], query(rpm_file, "--qf", "%{VERSION}"))
    # The build-id links that rpm adds beside every program aside.
    files = [line for line in query(rpm_file, "--qf", "[%{FILEMODES:perms} %{FILENAMES}\n]")
             .splitlines() if not line.startswith("d") and " /usr/lib/.build-id" not in line]
    checks.equal("files and modes", [
        "-rwxr-xr-x /usr/bin/velloran",
        "-rw-r--r-- /usr/share/doc/velloran/changelog.gz",
        "-rw-r--r-- /usr/share/doc/velloran/copyright",
        "-rw-r--r-- /usr/share/man/man1/velloran.1.gz"], sorted(files, key=lambda f: f.split()[1]))
    capabilities = [line for line in query(rpm_file, "--filecaps").splitlines()
                    if line.startswith("/usr/bin/velloran")]
    checks.equal("the capability, permitted only", ["/usr/bin/velloran\tcap_net_raw=p"],
                 capabilities)
    requires = query(rpm_file, "--requires").splitlines()
    checks.equal("depends on the C library alone", [],
                 [r for r in requires if not r.startswith(SYSTEM_REQUIRES)])
    checks.true("depends on the C library", any(r.startswith("libc.so.6") for r in requires),
                str(requires))
    checks.done()


@pytest.fixture(scope="module")
def unpacked(rpm_file):
    with tempfile.TemporaryDirectory() as scratch:
        archive = subprocess.run(["rpm2archive", "-"], stdin=open(rpm_file, "rb"),
                                 capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(archive)) as files:
            files.extractall(scratch)
        yield Path(scratch)


def test_files(rpm_build, unpacked):
    checks = Checks()
    checks.equal("the licence is the project's", (ROOT / "LICENSE").read_bytes(),
                 (unpacked / "usr/share/doc/velloran/copyright").read_bytes())
    with gzip.open(unpacked / "usr/share/man/man1/velloran.1.gz", "rt") as man:
        checks.equal("the manual page is the project's, compressed",
                     manual_page(versions()[0],
                                 builds.cache_value(rpm_build, "VELLORAN_TARGET_HOST")),
                     man.read())
    with open(unpacked / "usr/bin/velloran", "rb") as program:
        checks.true("the program has no symbol table",
                    ELFFile(program).get_section_by_name(".symtab") is None)
    checks.done()


def test_hardening(rpm_build, unpacked):
    if not elf.hardened_build(rpm_build):
        pytest.skip("not an optimised build without the sanitizers: hardening not asked for")
    findings = elf.check_linux_program(unpacked / "usr/bin/velloran", rpm_build)
    assert not findings, "\n".join(map(str, findings))


def test_rpmlint(rpm_file):
    """rpmlint's last line counts what it found; every error or warning fails the check."""
    done = subprocess.run(["rpmlint", "-c", ROOT / "tests/packaging/rpmlint.toml", rpm_file],
                          cwd=rpm_file.parent, capture_output=True, text=True)
    said = done.stdout + done.stderr
    assert done.returncode == 0, said
    assert " 0 errors, 0 warnings," in said, said

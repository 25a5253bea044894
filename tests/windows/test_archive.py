"""The release archive of each Windows build, made as the README says (`cpack -G ZIP` with the
build's own configuration), in a folder of its own, and read with zipfile: one folder holding
exactly the built program, README.txt and the licence, both texts with CR LF line ends, and
README.txt saying what a Windows user needs to run it."""

import re
import subprocess
import zipfile

import pefile
import pytest

from harness import pe
from harness.builds import cache_value

_packed = {}


@pytest.fixture
def archive(windows_build, tmp_path_factory):
    """The build's archive, packed once for all of its cases: its expected name (without
    .zip), its path, and the build."""
    if windows_build not in _packed:
        build = pe.WindowsBuild(windows_build)
        out = tmp_path_factory.mktemp(f"archive-{windows_build.name}")
        done = subprocess.run([cache_value(windows_build, "CMAKE_CPACK_COMMAND"), "-G", "ZIP",
                               "--config", windows_build / "CPackConfig.cmake", "-B", out],
                              capture_output=True, text=True, check=False)
        assert done.returncode == 0, f"cpack failed:\n{done.stdout}{done.stderr}"
        bits = pe.bits(pefile.PE(str(build.exe), fast_load=True))
        name = f"velloran-{build.version}-win{bits}"
        _packed[windows_build] = (name, out, build)
    return _packed[windows_build]


def _members(archive):
    name, out, _ = archive
    with zipfile.ZipFile(out / f"{name}.zip") as packed:
        return {info.filename: packed.read(info) for info in packed.infolist()}


def test_one_archive_named_for_version_and_machine(archive):
    name, out, _ = archive
    made = sorted(path.name for path in out.glob("*.zip"))
    assert made == [f"{name}.zip"], "one archive, named for the version and the machine"


def test_program_readme_and_licence_in_one_folder(archive):
    name = archive[0]
    assert sorted(_members(archive)) == [f"{name}/LICENSE", f"{name}/README.txt",
                                         f"{name}/velloran.exe"]


def test_program_as_built(archive):
    name, _, build = archive
    assert _members(archive).get(f"{name}/velloran.exe") == build.exe.read_bytes(), \
        "the program in the archive is not the one built"


@pytest.mark.parametrize("text", ["README.txt", "LICENSE"])
def test_crlf_line_ends(archive, text):
    """Every line ends in CR LF, the last one included, and no CR stands alone."""
    data = _members(archive).get(f"{archive[0]}/{text}", b"")
    lines = data.split(b"\n")
    assert data.count(b"\n") > 0, f"{text}: no lines"
    assert data.endswith(b"\r\n"), f"{text}: the last line does not end in CR LF: {data[-8:]!r}"
    assert data.count(b"\r") == data.count(b"\n"), f"{text}: a CR stands alone"
    bare = [line for line in lines[:-1] if not line.endswith(b"\r")]
    assert not bare, f"{text}: a line ends in LF alone: {bare[0]!r}"


def test_licence_word_for_word(archive):
    name, _, build = archive
    licence = (build.source_dir / "LICENSE").read_bytes()
    packed = _members(archive).get(f"{name}/LICENSE", b"")
    assert packed.replace(b"\r\n", b"\n") == licence, \
        "LICENSE: the project's licence, word for word"
    text = licence.decode()
    assert re.search(r"^MIT License", text, re.M) and re.search(
        r"^Copyright \(c\) .* The Velloran developers", text, re.M), \
        "LICENSE: the MIT licence of the Velloran developers"


# What README.txt says, word for word, each with what it tells the user ("{version}" from the
# build).
README_SAYS = {
    "the version": "Velloran {version} for",
    "what the program does": "probes one Internet host with ICMP echo requests",
    "an Administrator command prompt": '"Run as administrator"',
    "how to run it": "  velloran.exe",
    "the report line of an answer": "Reply: from: ",
    "a time-out": "Reply: ERROR (10060)",
    "an answer too long": "ERROR (10040)",
    "a refused send": "Send: ERROR (10013)",
    "the start-up messages": '"Host not found"',
    "Vista and later without rights: the banner only": "its banner and nothing else",
    "XP without rights: ten refused sends": 'ten lines "Send: ERROR (10013)"',
    "the firewall rule for the echo replies":
        'netsh advfirewall firewall add rule name="Velloran echo replies" dir=in action=allow '
        'protocol=icmpv4:0,any program="C:\\path\\to\\velloran.exe" enable=yes',
    "what an all-10060 run means": 'every probe reads "Reply: ERROR (10060)" means',
}


@pytest.mark.parametrize("what", list(README_SAYS))
def test_readme_says(archive, what):
    name, _, build = archive
    readme = _members(archive).get(f"{name}/README.txt", b"").decode().replace("\r", "")
    want = README_SAYS[what].format(version=build.version)
    assert want in readme, f"README.txt does not say {what}: want {want!r}"


def test_readme_nothing_left_unconfigured(archive):
    """No @NAME@ of its template is left: the text has no two @ at all."""
    readme = _members(archive).get(f"{archive[0]}/README.txt", b"").decode()
    assert readme and readme.count("@") < 2, \
        f"README.txt: left unconfigured: {re.findall(r'@[^@]*@', readme)}"

"""The resources of each Windows build's velloran.exe, read back from the file with pefile: the
version resource that Explorer's Properties window shows, with the project's version, and the
manifest that Windows reads at start: well-formed XML, the caller's rights (asInvoker), and
every Windows from Vista to 11 named as supported."""

import xml.etree.ElementTree as ElementTree

import pefile
import pytest

from harness import pe

RT_VERSION = pefile.RESOURCE_TYPE["RT_VERSION"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]
# US English, Unicode: the string table that Explorer looks for, and its translation entry.
STRING_TABLE = "040904B0"
TRANSLATION = (0x409, 1200)
VS_FT_APP = 0x1  # a program, not a library
VOS_NT_WINDOWS32 = 0x40004  # for Windows NT
# Vista, 7, 8, 8.1, and 10 (which 11 shares).
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}


def _program(windows_build):
    build = pe.WindowsBuild(windows_build)
    return build, pefile.PE(str(build.exe))


def _resources(image, kind):
    """The resources of one type: (identifier, language, bytes) for each."""
    found = []
    if not hasattr(image, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for entry in image.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == kind:
            for name in entry.directory.entries:
                for language in name.directory.entries:
                    data = image.get_data(language.data.struct.OffsetToData,
                                          language.data.struct.Size)
                    found.append((name.id, language.id, data))
    return found


def _strings(image):
    """The version resource's string tables, by their language and code page."""
    tables = {}
    for info in getattr(image, "FileInfo", []):
        for entry in info:
            if entry.Key == b"StringFileInfo":
                for table in entry.StringTable:
                    tables[table.LangID.decode()] = {key.decode(): value.decode()
                                                     for key, value in table.entries.items()}
    return tables


def _translations(image):
    found = []
    for info in getattr(image, "FileInfo", []):
        for entry in info:
            if entry.Key == b"VarFileInfo":
                for var in entry.Var:
                    words = var.entry.get(b"Translation", "").split()
                    found += [(int(words[i], 16), int(words[i + 1], 16))
                              for i in range(0, len(words) - 1, 2)]
    return found


def _copyright(build):
    """The licence's copyright line."""
    for line in (build.source_dir / "LICENSE").read_text().splitlines():
        if line.startswith("Copyright "):
            return line
    pytest.fail(f"{build.source_dir / 'LICENSE'} has no copyright line")


def test_one_version_resource_and_one_manifest(windows_build):
    _, image = _program(windows_build)
    versions = [name for name, _, _ in _resources(image, RT_VERSION)]
    manifests = [name for name, _, _ in _resources(image, RT_MANIFEST)]
    assert versions == [1], f"want one version resource, identifier 1: {versions}"
    # Identifier 1: the one Windows reads when it starts a program.
    assert manifests == [1], f"want one manifest, identifier 1: {manifests}"


def test_fixed_version(windows_build):
    build, image = _program(windows_build)
    fixed = image.VS_FIXEDFILEINFO[0]
    major, minor, patch = (int(part) for part in build.version.split("."))
    want = ((major << 16) | minor, patch << 16)
    assert (fixed.FileVersionMS, fixed.FileVersionLS) == want, "file version"
    assert (fixed.ProductVersionMS, fixed.ProductVersionLS) == want, "product version"
    assert fixed.FileType == VS_FT_APP, f"a program, not a library: FILETYPE {fixed.FileType:#x}"
    assert fixed.FileOS == VOS_NT_WINDOWS32, f"for Windows NT: FILEOS {fixed.FileOS:#x}"


# The strings of the version resource: each key with what it must say ("{version}" and
# "{copyright}" from the build).
STRINGS = {
    "FileVersion": "{version}",
    "ProductVersion": "{version}",
    "ProductName": "Velloran",
    "OriginalFilename": "velloran.exe",
    "LegalCopyright": "{copyright}",
    "FileDescription": "Velloran: probes one Internet host with ICMP echo requests",
}


@pytest.mark.parametrize("key", list(STRINGS))
def test_version_string(windows_build, key):
    build, image = _program(windows_build)
    tables = _strings(image)
    assert STRING_TABLE in tables, f"no string table {STRING_TABLE} (US English, Unicode): " \
                                   f"{sorted(tables)}"
    want = STRINGS[key].format(version=build.version, copyright=_copyright(build))
    assert tables[STRING_TABLE].get(key) == want, f"{key}: want {want!r}"


def test_translation(windows_build):
    _, image = _program(windows_build)
    assert _translations(image) == [TRANSLATION], "the translation that Explorer looks for"


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def _namespace(tag):
    return tag[1:].split("}", 1)[0] if tag.startswith("{") else ""


def test_manifest(windows_build):
    _, image = _program(windows_build)
    manifests = _resources(image, RT_MANIFEST)
    assert manifests, "no manifest"
    try:
        root = ElementTree.fromstring(manifests[0][2])
    except ElementTree.ParseError as error:
        pytest.fail(f"the manifest is not well-formed XML: {error}")
    elements = list(root.iter())
    levels = [e for e in elements if _local(e.tag) == "requestedExecutionLevel"]
    assert levels, "the manifest names no requestedExecutionLevel"
    assert levels[0].get("level") == "asInvoker", "runs with the caller's rights"
    assert levels[0].get("uiAccess") == "false", "no access to other programs' windows"
    trust = [e for e in elements if _local(e.tag) == "trustInfo"]
    assert trust and _namespace(trust[0].tag) == "urn:schemas-microsoft-com:asm.v3", \
        "trustInfo in the namespace that Windows reads"
    supported = {e.get("Id") for e in elements if _local(e.tag) == "supportedOS"}
    assert supported == SUPPORTED_OS, (f"supported from Vista to 11: missing "
                                       f"{SUPPORTED_OS - supported}, more "
                                       f"{supported - SUPPORTED_OS}")

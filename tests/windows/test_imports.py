"""The import check of each Windows build (cmake/check_imports.py, which the build runs after
every link), run on the built program as it is and with one thing of its file changed at a
time: the program as built passes, and every change that would keep the oldest Windows from
loading it fails, naming what it added. And the program's real imports, read with pefile,
are exactly the committed list: no function it no longer needs stays allowed."""

import subprocess
from dataclasses import dataclass

import pefile
import pytest

from harness import pe


@dataclass
class Subject:
    """A copy of a build's program, read with pefile, and the lines of its import list; a
    change writes into `data` at the offsets that `pe` gives."""
    pe: pefile.PE
    data: bytearray
    lines: list[str]

    def put(self, offset, value):
        self.data[offset:offset + len(value)] = value

    def library(self, name):
        return next(entry for entry in self.pe.DIRECTORY_ENTRY_IMPORT
                    if entry.dll.decode() == name)

    def rename_library(self, old, new):
        """NEW in place of the library's name (no longer than it)."""
        assert len(new) <= len(old)
        self.put(self.pe.get_offset_from_rva(self.library(old).struct.Name),
                 new.encode() + b"\0")

    def rename_function(self, library, new, old=None):
        """NEW in place of the name of the library's import OLD, or of its first import whose
        name is long enough."""
        entry = next(item for item in self.library(library).imports
                     if item.name and (item.name.decode() == old if old else
                                       len(item.name) >= len(new)))
        self.put(entry.name_offset, new.encode() + b"\0")

    def by_ordinal(self, library, ordinal):
        """The library's first import taken by ORDINAL, in both of its tables: the one that
        names the imports and the one the loader fills in."""
        descriptor = self.library(library).struct
        width = 4 if self.pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE else 8
        value = (1 << (8 * width - 1) | ordinal).to_bytes(width, "little")
        for table in (descriptor.OriginalFirstThunk, descriptor.FirstThunk):
            self.put(self.pe.get_offset_from_rva(table), value)

    def header_field(self, header, field, value, width):
        self.put(header.get_field_absolute_offset(field), value.to_bytes(width, "little"))


def _subsystem(major, minor):
    def change(s):
        s.header_field(s.pe.OPTIONAL_HEADER, "MajorSubsystemVersion", major, 2)
        s.header_field(s.pe.OPTIONAL_HEADER, "MinorSubsystemVersion", minor, 2)
    return change


def _without_imports(s):
    directory = s.pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]]
    s.put(directory.get_file_offset(), bytes(8))


def _list_without(line):
    def change(s):
        s.lines.remove(line)
    return change


# name: (how the program or its list changes, "pass" or "fail", what a failure must name).
# "{format}" is the build's own file format.
CASES = {
    "as-built": (lambda s: None, "pass", None),
    "library-name-in-other-case": (lambda s: s.rename_library("KERNEL32.dll", "kernel32.DLL"),
                                   "pass", None),
    "function-newer-than-xp": (lambda s: s.rename_function("KERNEL32.dll", "GetTickCount64"),
                               "fail", "GetTickCount64 from KERNEL32.dll"),
    "listed-function-of-another-library": (
        lambda s: s.rename_function("KERNEL32.dll", "WSAStartup"), "fail",
        "WSAStartup from KERNEL32.dll"),
    "function-name-in-other-case": (
        lambda s: s.rename_function("KERNEL32.dll", "sleep", old="Sleep"), "fail",
        "sleep from KERNEL32.dll"),
    "library-not-listed": (lambda s: s.rename_library("KERNEL32.dll", "IPHLPAPI.DLL"), "fail",
                           "IPHLPAPI.DLL (the list names no function of it)"),
    "import-by-ordinal": (lambda s: s.by_ordinal("WS2_32.dll", 116), "fail",
                          "ordinal 116 of WS2_32.dll"),
    "newer-subsystem": (_subsystem(6, 0), "fail", "wants Windows 6.0"),
    "another-machines-format": (
        lambda s: s.header_field(s.pe.FILE_HEADER, "Machine",
                                 pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_ARM64"], 2),
        "fail", "want file format {format}, got machine 0xaa64"),
    "not-a-program": (lambda s: s.data.__delitem__(slice(64, None)), "fail",
                      "not a PE file"),
    "no-imports": (_without_imports, "fail", "no imports found"),
    "import-missing-from-the-list": (_list_without("KERNEL32.dll Sleep"), "fail",
                                     "Sleep from KERNEL32.dll"),
    "list-line-unreadable": (lambda s: s.lines.append("KERNEL32.dll"), "fail",
                             'cannot read the line "KERNEL32.dll"'),
}


@pytest.mark.parametrize("case", list(CASES))
def test_import_check(windows_build, case, tmp_path):
    build = pe.WindowsBuild(windows_build)
    change, want, named = CASES[case]
    original = build.exe.read_bytes()
    subject = Subject(pefile.PE(data=original), bytearray(original),
                      build.import_list.read_text().splitlines())
    lines = list(subject.lines)
    change(subject)
    assert case == "as-built" or (subject.data, subject.lines) != (original, lines), (
        f"{case}: the change did not apply")
    exe, listed = tmp_path / build.exe.name, tmp_path / build.import_list.name
    exe.write_bytes(subject.data)
    listed.write_text("\n".join(subject.lines) + "\n")
    done = subprocess.run(
        [build.python, build.source_dir / "cmake" / "check_imports.py",
         "--format", build.pe_format, "--subsystem", build.subsystem, "--imports", listed, exe],
        capture_output=True, text=True, check=False)
    said = done.stdout + done.stderr
    got = "pass" if done.returncode == 0 else "fail"
    assert got == want, f"{case}: the check's verdict: want {want}, got {got}: {said}"
    if named:
        named = named.format(format=build.pe_format)
        assert named in said, f"{case}: the message does not name {named!r}: {said}"


def test_imports_are_the_list(windows_build):
    build = pe.WindowsBuild(windows_build)
    real = pe.imports(pefile.PE(str(build.exe)))
    listed = pe.import_list(build.import_list)
    older_only = pe.import_list(build.import_list, only_marked=True)
    assert real, f"{build.exe} imports nothing"
    assert real <= listed and listed - real <= older_only, (
        f"{build.exe} and {build.import_list} differ: imported but not listed "
        f"{sorted(real - listed)}; listed but not imported, and not marked as needed by "
        f"Debian 12's mingw-w64 alone {sorted(listed - real - older_only)}")

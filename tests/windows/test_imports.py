"""The import check of each Windows build (cmake/check_imports.cmake), fed what the build's
objdump prints of the built program, as it is and with one thing changed at a time: the
program as built passes, and every change that would keep the oldest Windows from loading it
fails, naming what it added. And the program's real imports, read with pefile, are exactly
the committed list: no function it no longer needs stays allowed."""

import re
import subprocess

import pefile
import pytest

from harness import pe


def _entry(hint, name):
    """An import line as objdump writes it: a tab, the entry's address, a tab, the hint, the
    name."""
    return f"\t24ffe\t  {hint}  {name}"


def _add_to(library, line):
    """One more import after a library's name and the heading below it."""
    def change(dump):
        lines = dump.split("\n")
        at = lines.index(f"\tDLL Name: {library}")
        return "\n".join(lines[:at + 2] + [line] + lines[at + 2:])
    return change


def _library_before(library, block):
    """Another library's lines, before LIBRARY's name."""
    def change(dump):
        name = f"\tDLL Name: {library}\n"
        return dump.replace(name, "\n".join(block) + "\n" + name, 1)
    return change


def _without_imports(dump):
    """Every library's lines left out: from each name up to the next row of the table."""
    kept, skipping = [], False
    for line in dump.split("\n"):
        if line.startswith("\tDLL Name:"):
            skipping = True
        elif re.match(r"^ [0-9a-f]", line):
            skipping = False
        if not skipping:
            kept.append(line)
    return "\n".join(kept)


def _newer_subsystem(dump):
    dump = re.sub(r"^MajorSubsystemVersion\t[0-9]+", "MajorSubsystemVersion\t6", dump, flags=re.M)
    return re.sub(r"^MinorSubsystemVersion\t[0-9]+", "MinorSubsystemVersion\t0", dump, flags=re.M)


# name: (how the dump changes, "pass" or "fail", what a failure must name). "{format}" is the
# build's own file format.
CASES = {
    "as-built": (lambda dump: dump, "pass", None),
    "library-name-in-other-case": (
        lambda dump: dump.replace("DLL Name: KERNEL32.dll", "DLL Name: kernel32.DLL"),
        "pass", None),
    "function-newer-than-xp": (_add_to("KERNEL32.dll", _entry(733, "GetTickCount64")), "fail",
                               "GetTickCount64 from KERNEL32.dll"),
    "listed-function-of-another-library": (_add_to("KERNEL32.dll", _entry(90, "WSAStartup")),
                                           "fail", "WSAStartup from KERNEL32.dll"),
    "function-name-in-other-case": (_add_to("KERNEL32.dll", _entry(1386, "sleep")), "fail",
                                    "sleep from KERNEL32.dll"),
    "one-more-library": (_library_before("WS2_32.dll", [
        "\tDLL Name: IPHLPAPI.DLL", "\tvma:  Hint/Ord Member-Name Bound-To",
        _entry(10, "IcmpSendEcho"), ""]), "fail", "IPHLPAPI.DLL"),
    "import-by-ordinal": (_add_to("WS2_32.dll", _entry(116, "<none>")), "fail",
                          "ordinal 116 of WS2_32.dll"),
    "newer-subsystem": (_newer_subsystem, "fail", "wants Windows 6.0"),
    "another-machines-format": (
        lambda dump: re.sub(r"file format pei-[a-z0-9-]+", "file format pe-bigobj-x86-64", dump),
        "fail", "want file format {format}"),
    "no-imports": (_without_imports, "fail", "no imports found"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_import_check(windows_build, case, tmp_path):
    build = pe.WindowsBuild(windows_build)
    change, want, named = CASES[case]
    dump = subprocess.run([build.objdump, "-p", build.exe], capture_output=True, text=True,
                          check=True).stdout
    changed = change(dump)
    assert changed != dump or case == "as-built", f"{case}: the change did not apply"
    (tmp_path / "dump").write_text(changed)
    done = subprocess.run(
        ["cmake", f"-DEXE={build.exe}", f"-DDUMP={tmp_path / 'dump'}",
         f"-DFORMAT={build.pe_format}", f"-DSUBSYSTEM={build.subsystem}",
         f"-DIMPORTS={build.import_list}", "-P",
         build.source_dir / "cmake" / "check_imports.cmake"],
        capture_output=True, text=True, check=False)
    # CMake folds a message's lines at a width, so where a line ends depends on the length of
    # the paths in it: compared with every run of blanks as one space.
    said = " ".join((done.stdout + done.stderr).split())
    got = "pass" if done.returncode == 0 else "fail"
    assert got == want, f"{case}: the check's verdict: want {want}, got {got}: {said}"
    if named:
        named = named.format(format=build.pe_format)
        assert named in said, f"{case}: the message does not name {named!r}: {said}"


def test_imports_are_the_list(windows_build):
    build = pe.WindowsBuild(windows_build)
    real = pe.imports(pefile.PE(str(build.exe)))
    listed = pe.import_list(build.import_list)
    assert real, f"{build.exe} imports nothing"
    assert real == listed, (
        f"{build.exe} and {build.import_list} differ: imported but not listed "
        f"{sorted(real - listed)}; listed but not imported {sorted(listed - real)}")

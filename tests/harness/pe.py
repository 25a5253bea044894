"""A Windows build's velloran.exe read with pefile: its hardening, imports and resources.

`check_windows_program(exe, map_path)` returns what the program lacks of its hardening, one
`Finding` each (an empty list is a hardened program): the loader's flags, relocations, no
symbols, and a stack protector whose failure routine is the program's own. The program ships
without symbols, so the linker's map of its link (velloran.map beside it) says where that
routine is; the map must be of this very link. Every check is also a function of its own
(`WINDOWS_CHECKS`), so that a test can name the one that failed.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from functools import cached_property
from pathlib import Path
from typing import Callable

import pefile

from harness.builds import cache_value
from harness.checks import Finding

MACHINE_BITS = {
    pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]: 32,
    pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]: 64,
}
# The status that Windows gives an overrun stack buffer (STATUS_STACK_BUFFER_OVERRUN).
STACK_BUFFER_OVERRUN = 0xC0000409
STATUS_BYTES = STACK_BUFFER_OVERRUN.to_bytes(4, "little")
# The instructions that pass the status as TerminateProcess's second argument, each followed
# by the status itself: 32-bit, on the stack (mov dword [esp+4], imm32; push imm32); 64-bit,
# in its register (mov edx, imm32).
STATUS_ARGUMENT = {32: (b"\xc7\x44\x24\x04", b"\x68"), 64: (b"\xba",)}
# How far into the failure routine its status and its call may lie.
ROUTINE_BYTES = 64


def bits(pe: pefile.PE) -> int:
    """32 or 64: the Windows a PE file is for."""
    machine = pe.FILE_HEADER.Machine
    if machine not in MACHINE_BITS:
        raise ValueError(f"a PE file for machine {machine:#x}, not 32- or 64-bit x86")
    return MACHINE_BITS[machine]


def link_map(path: Path) -> dict[str, int]:
    """The symbols of a GNU ld map: each name, as the map shows it (a C name without the
    underscore that 32-bit Windows adds), with the address the link gave it (the first, where
    a name is listed twice)."""
    symbols: dict[str, int] = {}
    for line in path.read_text(errors="replace").splitlines():
        match = re.fullmatch(r"\s+0x([0-9a-fA-F]+)\s+([A-Za-z_.$@?][^\s]*)", line)
        if match:
            symbols.setdefault(match.group(2), int(match.group(1), 16))
    return symbols


def import_entries(pe: pefile.PE) -> list[tuple[str, str | None, int | None]]:
    """Every import of the program, in the order of its import table: the library's name as
    the program spells it, and the function's name, or None and the ordinal of an import by
    ordinal. (pefile gives an import by ordinal of a library it knows the name that the
    ordinal has there: the program still asks for the number, which is what counts.)"""
    return [(library.dll.decode(errors="replace"),
             None if entry.import_by_ordinal else entry.name.decode(errors="replace"),
             entry.ordinal if entry.import_by_ordinal else None)
            for library in getattr(pe, "DIRECTORY_ENTRY_IMPORT", ())
            for entry in library.imports]


def imports(pe: pefile.PE) -> set[tuple[str, str]]:
    """What the program imports: (library in lower case, function) pairs; an import by
    ordinal as the function "#ORDINAL"."""
    return {(library.lower(), f"#{ordinal}" if function is None else function)
            for library, function, ordinal in import_entries(pe)}


# A line of an import list: the library, blanks, the function's name as C spells it
# (a 32-bit stdcall function's decorated name has an "@").
_LIST_LINE = re.compile(r"([^ \t]+)[ \t]+([A-Za-z_][A-Za-z0-9_@]*)")


# The comment that marks a line of an import list that only one release's toolchain needs: the
# start-up code of Debian 12's mingw-w64 imports these, Debian 13's no longer does.
OLDER_RUNTIME_ONLY = "Debian 12's mingw-w64 only"


def import_list(path: Path, only_marked: bool = False) -> set[tuple[str, str]]:
    """The committed list of a build's imports ("LIBRARY FUNCTION" lines, "#" comments), as
    `imports` gives them; with ONLY_MARKED, just the lines marked OLDER_RUNTIME_ONLY. A line
    of another form is a ValueError that quotes it."""
    listed = set()
    for line in path.read_text().splitlines():
        line, _, comment = line.partition("#")
        line = line.strip()
        if line:
            match = _LIST_LINE.fullmatch(line)
            if match is None:
                raise ValueError(f"{path}: cannot read the line \"{line}\"")
            if not only_marked or OLDER_RUNTIME_ONLY in comment:
                listed.add((match.group(1).lower(), match.group(2)))
    return listed


# The file formats, by the names GNU tools give them: the machine, and the optional header's
# form (PE32 for 32-bit programs, PE32+ for 64-bit ones).
PE_FORMATS = {
    "pei-i386": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
                 pefile.OPTIONAL_HEADER_MAGIC_PE),
    "pei-x86-64": (pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"],
                   pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS),
}


def pe_format(pe: pefile.PE) -> str:
    """The file format of a PE file: a name of PE_FORMATS, or its machine and header form."""
    found = (pe.FILE_HEADER.Machine, pe.OPTIONAL_HEADER.Magic)
    for name, facts in PE_FORMATS.items():
        if facts == found:
            return name
    return f"machine {found[0]:#06x} with optional header {found[1]:#05x}"


def check_imports(exe: Path, want_format: str, subsystem: str, list_path: Path) -> list[str]:
    """Why the oldest Windows the build is for would not run EXE: an empty list when it
    would. EXE must be a PE file of WANT_FORMAT that Windows SUBSYSTEM ("5.1") loads, with
    imports, each a function that the list at LIST_PATH allows from that library. Windows
    looks a library up without regard to case, a function by its exact name, and refuses to
    start a program that asks for a function the system's library does not export; the list
    names functions only, so an import by ordinal is refused too."""
    try:
        pe = pefile.PE(str(exe), fast_load=True)
    except (OSError, pefile.PEFormatError) as error:
        return [f"{exe}: not a PE file that can be read: {error}"]
    got = pe_format(pe)
    if got != want_format:
        return [f"{exe}: want file format {want_format}, got {got}"]
    have = (pe.OPTIONAL_HEADER.MajorSubsystemVersion, pe.OPTIONAL_HEADER.MinorSubsystemVersion)
    if have > tuple(int(part) for part in subsystem.split(".")):
        return [f"{exe}: wants Windows {have[0]}.{have[1]}; {subsystem} must load it"]
    try:
        allowed = import_list(list_path)
    except ValueError as error:
        return [str(error)]
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    entries = import_entries(pe)
    if not entries:
        return [f"{exe}: no imports found"]
    libraries = {library for library, _ in allowed}
    refused = []
    for library, function, ordinal in entries:
        if library.lower() not in libraries:
            unknown = f"{library} (the list names no function of it)"
            if unknown not in refused:
                refused.append(unknown)
        if function is None:
            refused.append(f"ordinal {ordinal} of {library} (imports by ordinal are refused)")
        elif (library.lower(), function) not in allowed:
            refused.append(f"{function} from {library}")
    if refused:
        return [f"{exe} imports what {list_path} does not allow:"] + [
            f"  {line}" for line in refused] + [
            "Each import must exist in the system libraries of the oldest Windows the program "
            "is for; add a line to the list only after checking that."]
    return []


@dataclass(frozen=True)
class WindowsBuild:
    """A Windows build's folder, with the facts its configuration gives: the program's file
    format and oldest Windows, its committed import list, the Python that the build's import
    check runs on, the source and its version."""
    folder: Path

    @property
    def exe(self) -> Path:
        return self.folder / "velloran.exe"

    @property
    def link_map(self) -> Path:
        return self.folder / "velloran.map"

    @property
    def seed_program(self) -> Path:
        """The test program that writes the stack guard it started with."""
        return self.folder / "stack_guard_seed.exe"

    @property
    def seed_map(self) -> Path:
        return self.folder / "stack_guard_seed.map"

    @property
    def pe_format(self) -> str:
        return cache_value(self.folder, "VELLORAN_PE_FORMAT")

    @property
    def subsystem(self) -> str:
        return cache_value(self.folder, "VELLORAN_PE_SUBSYSTEM")

    @property
    def import_list(self) -> Path:
        return Path(cache_value(self.folder, "VELLORAN_IMPORTS"))

    @property
    def python(self) -> str:
        return cache_value(self.folder, "VELLORAN_PYTHON3")

    @property
    def source_dir(self) -> Path:
        return Path(cache_value(self.folder, "velloran_SOURCE_DIR"))

    @property
    def version(self) -> str:
        return cache_value(self.folder, "CMAKE_PROJECT_VERSION")


class WindowsProgram:
    """A velloran.exe and the linker's map of its link."""

    def __init__(self, exe: str | Path, map_path: str | Path) -> None:
        self.exe = Path(exe)
        self.map_path = Path(map_path)
        self.pe = pefile.PE(str(self.exe))
        self.bits = bits(self.pe)

    @cached_property
    def symbols(self) -> dict[str, int]:
        return link_map(self.map_path)

    def address(self, name: str) -> int | None:
        return self.symbols.get(name)

    def code(self, address: int, length: int) -> bytes:
        rva = address - self.pe.OPTIONAL_HEADER.ImageBase
        return self.pe.get_data(rva, length)

    @cached_property
    def executable_sections(self) -> list[tuple[int, bytes]]:
        """Each executable section: its address and its bytes."""
        execute = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
        return [(self.pe.OPTIONAL_HEADER.ImageBase + s.VirtualAddress, s.get_data())
                for s in self.pe.sections if s.Characteristics & execute]

    def section_names(self) -> list[str]:
        """The sections' names; a long one ("/4") read from the COFF string table."""
        names = []
        header = self.pe.FILE_HEADER
        strings = header.PointerToSymbolTable + header.NumberOfSymbols * 18
        for section in self.pe.sections:
            name = section.Name.rstrip(b"\0").decode(errors="replace")
            if name.startswith("/") and name[1:].isdigit() and header.PointerToSymbolTable:
                start = strings + int(name[1:])
                name = self.pe.__data__[start:self.pe.__data__.index(b"\0", start)].decode()
            names.append(name)
        return names

    def calls_to(self, target: int) -> int:
        """The direct calls (E8 and a 32-bit displacement) to TARGET in the program's code."""
        count = 0
        for start, data in self.executable_sections:
            at = data.find(b"\xe8")
            while at != -1 and at + 5 <= len(data):
                displacement = int.from_bytes(data[at + 1:at + 5], "little", signed=True)
                if start + at + 5 + displacement == target:
                    count += 1
                at = data.find(b"\xe8", at + 1)
        return count

    def import_slot(self, library: str, function: str) -> int | None:
        """The address of the import address table's entry for FUNCTION of LIBRARY."""
        for entry in getattr(self.pe, "DIRECTORY_ENTRY_IMPORT", ()):
            if entry.dll.decode().lower() == library.lower():
                for item in entry.imports:
                    if item.name and item.name.decode() == function:
                        return item.address
        return None


_FLAGS = {
    32: ("DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVER_AWARE"),
    64: ("DYNAMIC_BASE", "NX_COMPAT", "TERMINAL_SERVER_AWARE", "HIGH_ENTROPY_VA"),
}


def _check_flags(w: WindowsProgram) -> list[Finding]:
    have = w.pe.OPTIONAL_HEADER.DllCharacteristics
    missing = [flag for flag in _FLAGS[w.bits]
               if not have & pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_" + flag]]
    if missing:
        return [Finding("loader flags", f"without {', '.join(missing)} (DllCharacteristics "
                        f"{have:#06x})")]
    return []


def _check_relocations(w: WindowsProgram) -> list[Finding]:
    directory = w.pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    stripped = w.pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS[
        "IMAGE_FILE_RELOCS_STRIPPED"]
    if directory.Size == 0 or stripped:
        return [Finding("relocations", "the relocations are stripped, so that ASLR cannot move "
                        f"the program (base relocation table of {directory.Size} bytes)")]
    return []


def _check_stripped(w: WindowsProgram) -> list[Finding]:
    findings = []
    debug = [name for name in w.section_names() if name.startswith(".debug") or
             name.startswith("/")]
    if debug:
        findings.append(Finding("stripped", f"debugging sections: {', '.join(debug)}"))
    header = w.pe.FILE_HEADER
    if header.PointerToSymbolTable or header.NumberOfSymbols:
        findings.append(Finding("stripped", f"a symbol table of {header.NumberOfSymbols} "
                                "symbols"))
    return findings


def _check_map(w: WindowsProgram) -> list[Finding]:
    """The map is of this very link: of a program of this name, its entry point where the
    header says, and each section where the program has it, of the size it has."""
    if not w.map_path.is_file():
        return [Finding("linker's map", f"missing: {w.map_path}")]
    findings = []
    text = w.map_path.read_text(errors="replace")
    output = re.search(r"^OUTPUT\((\S+) ", text, re.M)
    if output is None or output.group(1) != w.exe.name:
        findings.append(Finding("linker's map", f"{w.map_path} is the map of "
                                f"{output.group(1) if output else 'nothing named'}, not of "
                                f"{w.exe.name}"))
    entry = w.address("mainCRTStartup")
    header = w.pe.OPTIONAL_HEADER.ImageBase + w.pe.OPTIONAL_HEADER.AddressOfEntryPoint
    if entry != header:
        findings.append(Finding("linker's map", f"{w.map_path} is not of this link: its entry "
                                f"point {'none' if entry is None else hex(entry)}, the "
                                f"program's {header:#x}"))
    mapped = {match.group(1): (int(match.group(2), 16), int(match.group(3), 16)) for match in
              re.finditer(r"^(\.\S+)\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)", text, re.M)}
    for section in w.pe.sections:
        # A section's name in the program is cut to eight characters.
        name = section.Name.rstrip(b"\0").decode(errors="replace")
        found = [full for full in mapped if full[:8] == name]
        address = w.pe.OPTIONAL_HEADER.ImageBase + section.VirtualAddress
        sizes = {section.SizeOfRawData, section.Misc_VirtualSize}
        if len(found) != 1 or mapped[found[0]][0] != address or mapped[found[0]][1] not in sizes:
            where = mapped[found[0]] if len(found) == 1 else None
            findings.append(Finding("linker's map", f"{w.map_path} is not of this link: "
                                    f"section {name} at {address:#x}, of {sorted(sizes)} "
                                    f"bytes, in the map {where}"))
    return findings


def _failure_routine(w: WindowsProgram) -> tuple[int | None, list[Finding]]:
    if not w.map_path.is_file():
        return None, [Finding("stack protector", f"no linker's map: {w.map_path}")]
    routine = w.address("__stack_chk_fail")
    if routine is None:
        return None, [Finding("stack protector", f"{w.map_path} names no __stack_chk_fail")]
    return routine, []


def _check_protector_calls(w: WindowsProgram) -> list[Finding]:
    routine, findings = _failure_routine(w)
    if routine is not None and w.calls_to(routine) == 0:
        findings.append(Finding("stack protector", f"no call to the failure routine at "
                                f"{routine:#x}: nothing is protected"))
    return findings


def _check_protector_routine(w: WindowsProgram) -> list[Finding]:
    """The failure routine is ours, not libssp's: it ends the process at once, with the
    status Windows gives an overrun stack buffer (TerminateProcess, 0xC0000409)."""
    routine, findings = _failure_routine(w)
    if routine is None:
        return findings
    body = w.code(routine, ROUTINE_BYTES)
    if not any(encoding + STATUS_BYTES in body for encoding in STATUS_ARGUMENT[w.bits]):
        findings.append(Finding("stack protector", f"the failure routine at {routine:#x} does "
                                f"not pass {STACK_BUFFER_OVERRUN:#x}: {body[:24].hex()}"))
    slot = w.import_slot("KERNEL32.dll", "TerminateProcess")
    if slot is None or not _calls_slot(w, routine, body, slot):
        findings.append(Finding("stack protector", f"the failure routine at {routine:#x} does "
                                "not call TerminateProcess"))
    return findings


def _calls_slot(w: WindowsProgram, routine: int, body: bytes, slot: int) -> bool:
    """Whether BODY (the code at ROUTINE) calls through the import address table's entry SLOT:
    an indirect call (FF 15: 32-bit, the entry's address; 64-bit, relative to the next
    instruction), or a direct call (E8) to the linker's stub that jumps through it (FF 25)."""
    for at in range(len(body) - 5):
        opcode = body[at:at + 2]
        field = int.from_bytes(body[at + 2:at + 6], "little", signed=True)
        if opcode == b"\xff\x15":
            where = field & 0xFFFFFFFF if w.bits == 32 else routine + at + 6 + field
            if where == slot:
                return True
        if body[at] == 0xE8:
            stub = routine + at + 5 + int.from_bytes(body[at + 1:at + 5], "little", signed=True)
            jump = w.code(stub, 6)
            if jump[:2] == b"\xff\x25":
                field = int.from_bytes(jump[2:6], "little", signed=True)
                where = field & 0xFFFFFFFF if w.bits == 32 else stub + 6 + field
                if where == slot:
                    return True
    return False


# Each check by the name a test shows.
WINDOWS_CHECKS: dict[str, Callable[[WindowsProgram], list[Finding]]] = {
    "loader-flags": _check_flags,
    "relocations": _check_relocations,
    "stripped": _check_stripped,
    "map-of-this-link": _check_map,
    "protector-called": _check_protector_calls,
    "protector-routine-ours": _check_protector_routine,
}


def check_windows_program(exe: str | Path, map_path: str | Path) -> list[Finding]:
    """What EXE lacks of its hardening, read with the linker's map MAP_PATH of its link: an
    empty list where nothing is missing."""
    program = WindowsProgram(exe, map_path)
    return [finding for check in WINDOWS_CHECKS.values() for finding in check(program)]

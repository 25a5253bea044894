"""The hardening of a Linux build's program, and what it loads, read from its files with
pyelftools.

`check_linux_program(program, build_dir)` reads PROGRAM, the program of the Linux build in
BUILD_DIR, as built (with its symbols) or as a package ships it (stripped), and returns what
is missing, one `Finding` each: an empty list is a hardened program. cmake/hardening.cmake
says what each build asks for. What only the objects show (their options, _FORTIFY_SOURCE) is
read from every object file of ours in the build: the program's own objects and the members
of the libvelloran_*.a that it links. A packaged program must have the build program's code,
byte for byte, so that what the build shows holds for it.

Every check is also a function of its own (`LINUX_CHECKS`), so that a test can name the one
that failed.
"""

from __future__ import annotations

import io
import json
import shlex
import subprocess
from dataclasses import dataclass
from functools import cached_property
from pathlib import Path
from typing import Callable, Iterator

from elftools.elf.constants import P_FLAGS
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.sections import SymbolTableSection

from harness import machines
from harness.builds import cache_value
from harness.checks import Finding
from harness.commands import preprocessor_command

# The flags of the dynamic section that the checks read (elf.h).
DF_BIND_NOW = 0x8
DF_1_NOW = 0x1
DF_1_PIE = 0x08000000

# The first instruction of a function that an indirect call may reach. x86-64: endbr64.
ENDBR64 = bytes.fromhex("f30f1efa")
# 64-bit ARM, little-endian words: `bti c`, and `paciasp`, which serves as a landing pad too.
BTI_C = 0xD503245F
PACIASP = 0xD503233F

# The options that every object of ours is compiled with, on every processor; its row of
# scripts/processors adds the option of its control-flow protection (control-flow).
HARDENING_OPTIONS = ("-fstack-protector-strong", "-fstack-clash-protection", "-fPIE")
# The level of the C library's checked calls that every object of ours asks for.
FORTIFY_LEVEL = 2


@dataclass(frozen=True)
class ObjectFile:
    """An object file of ours: its name in messages, its bytes, and the path that its compile
    command writes (which is where it lies, for the program's own objects)."""
    name: str
    data: bytes
    output: Path


def _true(value: str) -> bool:
    return value.upper() in ("ON", "1", "TRUE", "YES", "Y")


def hardened_build(build_dir: str | Path) -> bool:
    """Whether the build asks for every protection: optimised (which _FORTIFY_SOURCE needs),
    without the sanitizers or the fuzz targets (which replace the same calls)."""
    return (cache_value(build_dir, "CMAKE_BUILD_TYPE") in ("Release", "RelWithDebInfo",
                                                           "MinSizeRel")
            and not _true(cache_value(build_dir, "VELLORAN_SANITIZE"))
            and not _true(cache_value(build_dir, "VELLORAN_FUZZ")))


def archive_members(path: Path) -> Iterator[tuple[str, bytes]]:
    """The members of a System V / GNU `ar` archive, as (name, bytes), its index left out."""
    data = path.read_bytes()
    if not data.startswith(b"!<arch>\n"):
        raise ValueError(f"{path}: not an ar archive")
    offset, long_names = 8, b""
    while offset + 60 <= len(data):
        header = data[offset:offset + 60]
        if header[58:60] != b"`\n":
            raise ValueError(f"{path}: a broken member header at offset {offset}")
        raw_name = header[0:16].decode().rstrip()
        size = int(header[48:58].decode())
        body = data[offset + 60:offset + 60 + size]
        offset += 60 + size + (size & 1)
        if raw_name in ("/", "/SYM64/"):
            continue  # the symbol index
        if raw_name == "//":
            long_names = body
            continue
        if raw_name.startswith("/"):
            start = int(raw_name[1:])
            name = long_names[start:long_names.index(b"/\n", start)].decode()
        else:
            name = raw_name.rstrip("/")
        yield name, body


def _compile_output(command: list[str]) -> str | None:
    for i, word in enumerate(command[:-1]):
        if word == "-o":
            return command[i + 1]
    return None


class LinuxProgram:
    """A program of a Linux build, with what the checks read of it and of its build."""

    def __init__(self, program: str | Path, build_dir: str | Path) -> None:
        self.program = Path(program)
        self.build = Path(build_dir).resolve()
        self.built = self.build / "velloran"
        self._program_file = open(self.program, "rb")
        self.elf = ELFFile(self._program_file)
        self._built_file = None

    def close(self) -> None:
        self._program_file.close()
        if self._built_file is not None:
            self._built_file.close()

    def __enter__(self) -> LinuxProgram:
        return self

    def __exit__(self, *_exc: object) -> None:
        self.close()

    @cached_property
    def row(self) -> dict[str, str]:
        """The processor's row of scripts/processors."""
        return machines.row_of(self.program)

    @cached_property
    def processor(self) -> str:
        """The processor's name in scripts/processors (x86_64, aarch64, arm, s390x, ...)."""
        return self.row["name"]

    @cached_property
    def marks(self) -> set[str]:
        """What the processor's control-flow protection leaves in the program (its row's
        marks): endbr64, bti, pac."""
        marks = set() if self.row["marks"] == "-" else set(self.row["marks"].split(","))
        unknown = marks - set(MARKS)
        if unknown:
            raise ValueError(f"scripts/processors: {self.processor} names marks that no check "
                             f"reads: {', '.join(sorted(unknown))} (known: {', '.join(MARKS)})")
        return marks

    @cached_property
    def built_elf(self) -> ELFFile:
        """The build's own program, with its symbols: where the functions are."""
        if self.program.resolve() == self.built.resolve():
            return self.elf
        self._built_file = open(self.built, "rb")
        return ELFFile(self._built_file)

    @cached_property
    def dynamic_tags(self) -> dict[str, int]:
        tags: dict[str, int] = {}
        for section in self.elf.iter_sections():
            if isinstance(section, DynamicSection):
                for tag in section.iter_tags():
                    tags[tag.entry.d_tag] = tag.entry.d_val
        return tags

    @cached_property
    def compile_commands(self) -> dict[Path, tuple[str, list[str]]]:
        """Each object that the build compiles, by its path: the directory and command."""
        commands = {}
        for entry in json.loads((self.build / "compile_commands.json").read_text()):
            command = entry.get("arguments") or shlex.split(entry["command"])
            output = _compile_output(command)
            if output is not None:
                path = (Path(entry["directory"]) / output).resolve()
                commands[path] = (entry["directory"], command)
        return commands

    @cached_property
    def objects(self) -> list[ObjectFile]:
        """Every object file of ours that the program is linked from: its own objects (those
        the build compiles into CMakeFiles/velloran.dir) and the members of the libraries of
        ours (libvelloran_NAME.a, whose objects the build compiles into
        CMakeFiles/velloran_NAME.dir)."""
        found = []
        # Resolved, as the compile commands' paths are.
        objects_dir = (self.build / "CMakeFiles").resolve()
        own = objects_dir / "velloran.dir"
        for output in sorted(self.compile_commands):
            if own in output.parents:
                found.append(ObjectFile(str(output.relative_to(objects_dir.parent)),
                                        output.read_bytes(), output))
        if not found:
            raise FileNotFoundError(f"{self.build}: the compile commands name no object of "
                                    f"the program ({own})")
        libraries = sorted(self.build.glob("libvelloran_*.a"))
        if not libraries:
            raise FileNotFoundError(f"{self.build}: no libvelloran_*.a")
        for library in libraries:
            folder = objects_dir / (library.name[3:-2] + ".dir")
            outputs = [path for path in self.compile_commands if folder in path.parents]
            for name, data in archive_members(library):
                # The member's name is its object's file name: the compile command that
                # writes it says which source it is.
                matches = [path for path in outputs if path.name == name]
                output = matches[0] if len(matches) == 1 else folder / name
                found.append(ObjectFile(f"{library.name}({name})", data, output))
        return found

    def object_elf(self, obj: ObjectFile) -> ELFFile:
        return ELFFile(io.BytesIO(obj.data))

    @cached_property
    def own_functions(self) -> set[str]:
        """The global functions that our objects define."""
        names = set()
        for obj in self.objects:
            symbols = self.object_elf(obj).get_section_by_name(".symtab")
            for symbol in symbols.iter_symbols() if symbols else ():
                if (symbol["st_info"]["type"] == "STT_FUNC"
                        and symbol["st_info"]["bind"] == "STB_GLOBAL"
                        and symbol["st_shndx"] != "SHN_UNDEF"):
                    names.add(symbol.name)
        return names

    def function_code(self) -> Iterator[tuple[str, bytes]]:
        """Each of our global functions in the build's program: its name and its code."""
        symbols = self.built_elf.get_section_by_name(".symtab")
        if not isinstance(symbols, SymbolTableSection):
            raise ValueError(f"{self.built}: no symbol table; the build's program has its "
                             "symbols")
        sections = [s for s in self.built_elf.iter_sections() if s["sh_addr"]]
        wanted = self.own_functions
        for symbol in symbols.iter_symbols():
            if (symbol.name not in wanted or symbol["st_info"]["type"] != "STT_FUNC"
                    or symbol["st_shndx"] == "SHN_UNDEF"):
                continue
            address, size = symbol["st_value"], max(symbol["st_size"], 4)
            for section in sections:
                start = address - section["sh_addr"]
                if 0 <= start < section["sh_size"]:
                    yield symbol.name, section.data()[start:start + size]
                    break


def _check_pie(p: LinuxProgram) -> list[Finding]:
    kind = p.elf.header["e_type"]
    flags_1 = p.dynamic_tags.get("DT_FLAGS_1", 0)
    if kind == "ET_DYN" and flags_1 & DF_1_PIE:
        return []
    return [Finding("PIE", f"want a position-independent executable (ET_DYN, DF_1_PIE); got "
                    f"{kind}, DT_FLAGS_1 {flags_1:#x}")]


def _check_stack(p: LinuxProgram) -> list[Finding]:
    stacks = [s for s in p.elf.iter_segments() if s["p_type"] == "PT_GNU_STACK"]
    if not stacks:
        return [Finding("NX", "no PT_GNU_STACK: the stack is executable")]
    flags = stacks[0]["p_flags"]
    if flags & P_FLAGS.PF_X:
        return [Finding("NX", f"the stack is executable (PT_GNU_STACK flags {flags:#x})")]
    return []


def _check_relro(p: LinuxProgram) -> list[Finding]:
    if any(s["p_type"] == "PT_GNU_RELRO" for s in p.elf.iter_segments()):
        return []
    return [Finding("RELRO", "no PT_GNU_RELRO: relocated data stays writable")]


def _check_bind_now(p: LinuxProgram) -> list[Finding]:
    tags = p.dynamic_tags
    if ("DT_BIND_NOW" in tags or tags.get("DT_FLAGS", 0) & DF_BIND_NOW
            or tags.get("DT_FLAGS_1", 0) & DF_1_NOW):
        return []
    return [Finding("BIND_NOW", "symbols bound lazily, so part of RELRO stays writable (DT_FLAGS "
                    f"{tags.get('DT_FLAGS', 0):#x}, DT_FLAGS_1 {tags.get('DT_FLAGS_1', 0):#x})")]


def _check_stack_protector(p: LinuxProgram) -> list[Finding]:
    symbols = p.elf.get_section_by_name(".dynsym")
    if symbols and any(s.name == "__stack_chk_fail" and s["st_shndx"] == "SHN_UNDEF"
                       for s in symbols.iter_symbols()):
        return []
    return [Finding("stack protector", "the program does not import __stack_chk_fail")]


def _record(elf: ELFFile) -> list[str] | None:
    """The compiler's record of the options (-frecord-gcc-switches), one string for each
    compilation, or None without one."""
    section = elf.get_section_by_name(".GCC.command.line")
    if section is None:
        return None
    return [text.decode() for text in section.data().split(b"\0") if text]


def _wanted_options(p: LinuxProgram) -> tuple[str, ...]:
    control_flow = p.row["control-flow"]
    return HARDENING_OPTIONS + (() if control_flow == "-" else (control_flow,))


def _missing_options(record: list[str], wanted: tuple[str, ...]) -> list[str]:
    return sorted({option for line in record for option in wanted
                   if option not in line.split()})


def _check_program_record(p: LinuxProgram) -> list[Finding]:
    record = _record(p.elf)
    if not record:
        return [Finding("recorded options", f"{p.program} records no compiler options "
                        "(.GCC.command.line)")]
    missing = _missing_options(record, _wanted_options(p))
    if missing:
        return [Finding("recorded options", f"the program records objects compiled without "
                        f"{' '.join(missing)}: {record}")]
    return []


def _check_object_records(p: LinuxProgram) -> list[Finding]:
    findings = []
    wanted = _wanted_options(p)
    for obj in p.objects:
        record = _record(p.object_elf(obj))
        if not record:
            findings.append(Finding("recorded options", f"{obj.name} records no compiler "
                                    "options (.GCC.command.line): compiled without the "
                                    "project's hardening settings"))
            continue
        missing = _missing_options(record, wanted)
        if missing:
            findings.append(Finding("recorded options", f"{obj.name} compiled without "
                                    f"{' '.join(missing)}"))
    return findings


def _macros(text: str) -> dict[str, str]:
    macros = {}
    for line in text.splitlines():
        parts = line.split(None, 2)
        if len(parts) >= 2 and parts[0] == "#define":
            macros[parts[1]] = parts[2] if len(parts) == 3 else ""
    return macros


def _level(value: str | None) -> int:
    try:
        return int(value) if value is not None else 0
    except ValueError:
        return 0


def _check_fortify(p: LinuxProgram) -> list[Finding]:
    """Each object's own compile command, through the preprocessor: _FORTIFY_SOURCE at the
    level asked for, with the optimisation it needs, and the C library's headers taking it."""
    findings = []
    for obj in p.objects:
        if obj.output not in p.compile_commands:
            findings.append(Finding("_FORTIFY_SOURCE", f"{obj.name}: the build has no compile "
                                    f"command for it ({obj.output})"))
            continue
        directory, command = p.compile_commands[obj.output]
        done = subprocess.run(preprocessor_command(command, "-dM"), cwd=directory,
                              capture_output=True, text=True, check=False)
        if done.returncode != 0:
            findings.append(Finding("_FORTIFY_SOURCE", f"{obj.name}: its compile command "
                                    f"failed to preprocess: {done.stderr.strip()}"))
            continue
        macros = _macros(done.stdout)
        asked = macros.get("_FORTIFY_SOURCE")
        if _level(asked) < FORTIFY_LEVEL or "__OPTIMIZE__" not in macros:
            findings.append(Finding("_FORTIFY_SOURCE", f"{obj.name} is not compiled with "
                                    f"_FORTIFY_SOURCE={FORTIFY_LEVEL} and optimisation: "
                                    f"_FORTIFY_SOURCE {asked or 'undefined'}, __OPTIMIZE__ "
                                    f"{'defined' if '__OPTIMIZE__' in macros else 'undefined'}"))
        elif "__USE_FORTIFY_LEVEL" in macros and _level(
                macros["__USE_FORTIFY_LEVEL"]) < FORTIFY_LEVEL:
            findings.append(Finding("_FORTIFY_SOURCE", f"{obj.name}: the C library's headers "
                                    f"take level {macros['__USE_FORTIFY_LEVEL']}"))
    return findings


def _check_same_code(p: LinuxProgram) -> list[Finding]:
    """A packaged program is the build's, stripped: the same code, byte for byte."""
    if p.program.resolve() == p.built.resolve():
        return []
    ours, built = p.elf.get_section_by_name(".text"), p.built_elf.get_section_by_name(".text")
    if ours is None or built is None or ours.data() != built.data():
        return [Finding("same code", f"the code (.text) of {p.program} is not that of "
                        f"{p.built}")]
    return []


def _first_word(code: bytes) -> int:
    return int.from_bytes(code[:4], "little")


# The landing pads at the entry of a function, by the mark that names them: what they are
# called in messages, and whether a function's code begins with one.
LANDING_PADS: dict[str, tuple[str, Callable[[bytes], bool]]] = {
    "endbr64": ("endbr64", lambda code: code[:4] == ENDBR64),
    "bti": ("bti c or paciasp", lambda code: _first_word(code) in (BTI_C, PACIASP)),
}
# Every mark a row may name: the landing pads, and pac, return addresses signed (paciasp).
MARKS = (*LANDING_PADS, "pac")


def _check_entries(p: LinuxProgram) -> list[Finding]:
    """The landing pad at the entry of each of our global functions, where the processor's
    row names one (endbr64, bti)."""
    pads = [LANDING_PADS[mark] for mark in sorted(p.marks) if mark in LANDING_PADS]
    if not pads:
        return []  # its compiler offers none
    functions = list(p.function_code())
    if not functions:
        return [Finding("landing pads", f"none of our global functions found in {p.built}")]
    findings = []
    for what, marked in pads:
        unmarked = sorted(f"{name} ({code[:4].hex()})" for name, code in functions
                          if not marked(code))
        if unmarked:
            findings.append(Finding(
                "landing pads", f"{len(unmarked)} of our {len(functions)} global functions "
                f"begin without {what}: {', '.join(unmarked[:5])}"
                + (f" and {len(unmarked) - 5} more" if len(unmarked) > 5 else "")))
    return findings


def _check_signed_returns(p: LinuxProgram) -> list[Finding]:
    """Return addresses signed (paciasp) in our functions, where the processor's row names
    pac."""
    if "pac" not in p.marks:
        return []
    signing = [name for name, code in p.function_code()
               if PACIASP in (_first_word(code[i:i + 4]) for i in range(0, len(code) - 3, 4))]
    if not signing:
        return [Finding("PAC", "no function of ours signs its return address (paciasp)")]
    return []


# The libraries a program may load: the C library (and its loader, which some processors name).
C_LIBRARY = ("libc.so.6", "ld-linux", "ld64.so")
# The C++ runtime's symbols that the C library defines itself.
C_LIBRARY_CXA = ("__cxa_atexit", "__cxa_finalize", "__cxa_thread_atexit_impl")


def _runtime_symbol(name: str) -> bool:
    """Whether NAME is a symbol of the C++ runtime: its library's (mangled names, which the
    C library defines none of; the ABI's __cxa_ functions) or its unwinder's."""
    return (name.startswith(("_Z", "_Unwind_", "__gxx_personality"))
            or (name.startswith("__cxa_") and name not in C_LIBRARY_CXA))


def _check_c_library_only(p: LinuxProgram) -> list[Finding]:
    """The program loads the C library alone: neither the shared C++ library nor the
    compiler's shared support library (libgcc_s), whichever way the build linked them, and
    asks for no symbol of theirs."""
    findings = []
    needed = [tag.needed for section in p.elf.iter_sections()
              if isinstance(section, DynamicSection)
              for tag in section.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]
    others = [library for library in needed if not library.startswith(C_LIBRARY)]
    if others or "libc.so.6" not in needed:
        findings.append(Finding("C library only", f"want libc.so.6 alone; needs {needed}"))
    # A weak reference asks for nothing: it is null where no library defines it. The
    # compiler's static support code leaves such references to what it would use of the C++
    # runtime (transactional clones of operator new, __cxa_pure_virtual) on some processors.
    symbols = p.elf.get_section_by_name(".dynsym")
    runtime = sorted(s.name for s in (symbols.iter_symbols() if symbols else ())
                     if s["st_shndx"] == "SHN_UNDEF" and s["st_info"]["bind"] != "STB_WEAK"
                     and _runtime_symbol(s.name))
    if runtime:
        findings.append(Finding("C library only", "asks for the C++ runtime's "
                                + ", ".join(runtime[:8])
                                + (f" and {len(runtime) - 8} more" if len(runtime) > 8 else "")))
    return findings


# Each check by the name a test shows.
LINUX_CHECKS: dict[str, Callable[[LinuxProgram], list[Finding]]] = {
    "pie": _check_pie,
    "nx-stack": _check_stack,
    "relro": _check_relro,
    "bind-now": _check_bind_now,
    "stack-protector": _check_stack_protector,
    "fortify-per-object": _check_fortify,
    "options-per-object": _check_object_records,
    "options-in-program": _check_program_record,
    "same-code": _check_same_code,
    "landing-pads": _check_entries,
    "signed-returns": _check_signed_returns,
    "c-library-only": _check_c_library_only,
}


def check_linux_program(program: str | Path, build_dir: str | Path) -> list[Finding]:
    """What PROGRAM (the program of the Linux build BUILD_DIR, as built or as packaged) lacks
    of the hardening: an empty list where nothing is missing."""
    with LinuxProgram(program, build_dir) as p:
        return [finding for check in LINUX_CHECKS.values() for finding in check(p)]

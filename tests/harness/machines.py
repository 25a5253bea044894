"""The processors of scripts/processors, the one table of them, as the checks need them."""

import pathlib
import platform
import struct

TABLE = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "processors"


def processors():
    """Each row of the table as a dict, keyed by the names of its columns, which the last
    comment line before the rows gives."""
    rows, columns, comment = [], None, []
    for line in TABLE.read_text().splitlines():
        words = line.split()
        if not words:
            continue
        if words[0].startswith("#"):
            comment = line.lstrip("#").split()
            continue
        columns = columns or comment
        rows.append(dict(zip(columns, words)))
    return rows


def elf_machine(program):
    """The machine number of an ELF file's header, in the file's own byte order."""
    with open(program, "rb") as file:
        header = file.read(20)
    order = "<" if header[5] == 1 else ">"
    return struct.unpack_from(f"{order}H", header, 18)[0]


def row_of(program):
    """The row of the processor an ELF program is for."""
    number = elf_machine(program)
    for row in processors():
        if int(row["elf-machine"]) == number:
            return row
    raise LookupError(f"{program}: ELF machine {number} is in no row of {TABLE}")


def processor_of(program):
    """The name of the processor an ELF program is for (x86_64, aarch64, arm, s390x, ...)."""
    return row_of(program)["name"]


def emulator(program):
    """What stands before PROGRAM on a command line that runs it here: nothing for this
    machine's own processor; for another, QEMU's user-mode emulation of it, pointed at that
    processor's C library (/usr/TRIPLET, from its cross compiler's packages)."""
    row = row_of(program)
    if row["name"] == platform.machine():
        return []
    if row["triplet"] == "-":
        raise LookupError(f"{program}: {row['name']} has no C library of a cross compiler "
                          f"here ({TABLE})")
    return [f"qemu-{row['name']}", "-L", f"/usr/{row['triplet']}"]

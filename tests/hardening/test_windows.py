"""The hardening of each Windows build's velloran.exe (--windows-build), read from the file
with pefile (harness/pe.py), and the stack protector's guard as the program's own start-up
seeds it, run under Wine."""

import re

import pefile
import pytest

from harness import netns, pe, wine


def pytest_generate_tests(metafunc):
    if "check" in metafunc.fixturenames:
        metafunc.parametrize("check", list(pe.WINDOWS_CHECKS))


def test_windows_program(windows_build, check):
    build = pe.WindowsBuild(windows_build)
    program = pe.WindowsProgram(build.exe, build.link_map)
    findings = pe.WINDOWS_CHECKS[check](program)
    assert not findings, "\n".join(map(str, findings))


# Wine's trace of one call of the system's random source and of its return, each line headed
# by the calling thread's identifier.
RANDOM_CALL = re.compile(r"^([0-9a-f]+):Call advapi32\.SystemFunction036\(([0-9a-f]+),"
                         r"([0-9a-f]+)\)", re.M)
RANDOM_RETURN = re.compile(r"^([0-9a-f]+):Ret  advapi32\.SystemFunction036\(\) "
                           r"retval=([0-9a-f]+)", re.M)


def _built_in_guard(build, size):
    """The guard's value as the file holds it, before any seeding: where the seed program's
    map puts it."""
    symbols = pe.link_map(build.seed_map)
    assert "__stack_chk_guard" in symbols, "the seed program's map names no __stack_chk_guard"
    image = pefile.PE(str(build.seed_program))
    rva = symbols["__stack_chk_guard"] - image.OPTIONAL_HEADER.ImageBase
    return int.from_bytes(image.get_data(rva, size), "little")


@pytest.mark.root
def test_guard_seeded_from_system_random(windows_build, tmp_path):
    """Two processes start with two guards, neither the built-in value, each with its first
    byte zero, each from the system's random source (Wine's trace shows the call from the
    thread that seeded it, for the guard's size, and its success)."""
    build = pe.WindowsBuild(windows_build)
    program = build.seed_program
    bits = pe.bits(pefile.PE(str(program), fast_load=True))
    starts, why = wine.loader_starts(bits)
    if not starts:
        pytest.skip(f"Wine's {bits}-bit loader does not start here: {why}")
    size = bits // 8
    built_in = _built_in_guard(build, size)
    template = tmp_path / "prefix"
    runs = []
    with netns.namespace() as ns:
        ns.run(wine.template_command(template, bits), capture_output=True)
        for _ in range(2):
            done = ns.run(wine.command(program, bits, template, debug="-all,trace+relay"),
                          capture_output=True, check=False)
            assert done.returncode == 0, (f"{program.name} under Wine: exit status "
                                          f"{done.returncode}\n{done.stderr.decode()[-3000:]}")
            runs.append((done.stdout.decode(), done.stderr.decode(errors="replace")))

    guards = []
    for output, trace in runs:
        fields = output.split()
        assert len(fields) == 2 and len(fields[0]) == size * 2, (
            f"want the guard in {size * 2} hexadecimal digits and the thread: {output!r}")
        guard, thread = int(fields[0], 16), int(fields[1], 16)
        guards.append(guard)
        assert guard != built_in, f"the guard is the built-in value {built_in:#x}: not seeded"
        assert guard & 0xFF == 0, f"the guard {guard:#x}: its first byte is not zero"
        calls = [int(length, 16) for tid, _, length in RANDOM_CALL.findall(trace)
                 if int(tid, 16) == thread]
        returns = [int(value, 16) for tid, value in RANDOM_RETURN.findall(trace)
                   if int(tid, 16) == thread]
        assert calls == [size] and returns == [1], (
            f"want one call of the system's random source (advapi32 SystemFunction036) for "
            f"{size} bytes from thread {thread:#x}, and its success; the thread's calls asked "
            f"for {calls} bytes and returned {returns}")
    assert guards[0] != guards[1], f"two processes, one guard: {guards[0]:#x}"
    print(f"guards of two runs: {guards[0]:#0{size * 2 + 2}x} {guards[1]:#0{size * 2 + 2}x}")

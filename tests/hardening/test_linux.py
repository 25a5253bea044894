"""The hardening of each plain Linux build's program, every processor, read from its files
(harness/elf.py): the release build and the builds for other processors (tests/conftest.py
gives them as `linux_build`). Each protection is a case of its own, and a failure names the
object or the function that lacks it."""

import functools

import pytest

from harness import elf


def pytest_generate_tests(metafunc):
    if "check" in metafunc.fixturenames:
        metafunc.parametrize("check", list(elf.LINUX_CHECKS))


@functools.cache
def _program(build):
    """The build's program, read once for all of its cases."""
    return elf.LinuxProgram(build / "velloran", build)


def test_linux_program(linux_build, check):
    if not elf.hardened_build(linux_build):
        pytest.fail(f"{linux_build} is not a hardened build (an optimised one, without the "
                    "sanitizers or the fuzz targets)")
    findings = elf.LINUX_CHECKS[check](_program(linux_build))
    assert not findings, "\n".join(map(str, findings))

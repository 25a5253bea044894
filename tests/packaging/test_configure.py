"""The built-in target is checked when the build is configured: a dotted literal with a number
that starts with a zero is refused, with the reason; every other name or literal is taken. A
table of cases through the check alone, then two real configure runs, one refused and one
taken."""

import re
import subprocess
import tempfile

import pytest

from harness.source import ROOT

CASES = {
    # host: outcome ("taken", or the number that the refusal names)
    "198.51.100.010": "010",  # octal: 198.51.100.8
    "010.51.100.1": "010",
    "198.051.100.1": "051",
    "198.51.100.08": "08",  # not even an octal number
    "198.51.100.00": "00",  # the same value, still a leading zero
    "127.1.010": "010",  # fewer parts are literals too
    "010": "010",
    "0x7f.0.0.01": "01",  # a hexadecimal part beside it
    "198.51.100.10": "taken",
    "198.51.100.0": "taken",  # a lone zero is no leading zero
    "0.0.0.0": "taken",
    "0x7f.0.0.1": "taken",  # hexadecimal is read as written
    "one.one.one.one": "taken",
    "010.example.net": "taken",  # a name, whatever its labels
    "host-010.test": "taken",
    "1.2.3.4.010": "taken",  # five parts: no literal, a name
    "198.51.100.010x": "taken",
}


def flat(text):
    """The text on one line, as CMake wraps its messages at whatever width."""
    return " ".join(text.split())


@pytest.mark.parametrize("host", CASES)
def test_check(host):
    done = subprocess.run(["cmake", f"-DVELLORAN_TARGET_HOST={host}", "-P",
                           ROOT / "cmake/target_host.cmake"], capture_output=True, text=True)
    if done.returncode == 0:
        outcome = "taken"
    else:
        named = re.search(r'the number "([^"]*)" starts with a zero',
                          flat(done.stdout + done.stderr))
        outcome = named.group(1) if named else f"refused without naming the number: {done.stderr}"
    assert outcome == CASES[host]


def configure(host):
    """Configures the program alone: its exit status and what it said, on one line."""
    with tempfile.TemporaryDirectory() as build:
        done = subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DVELLORAN_TESTS=OFF",
                               f"-DVELLORAN_TARGET_HOST={host}"], capture_output=True, text=True)
    return done.returncode, flat(done.stdout + done.stderr)


def test_configure_refuses_a_leading_zero():
    status, said = configure("198.51.100.010")
    assert status == 1
    assert re.search(r'VELLORAN_TARGET_HOST "198\.51\.100\.010": the number "010" starts with '
                     r'a zero.*octal', said), said


def test_configure_takes_a_plain_literal():
    status, said = configure("198.51.100.10")
    assert (status, "Generating done" in said) == (0, True), said

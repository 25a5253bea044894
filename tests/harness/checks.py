"""Checks that are all made before the test fails, so that one failure shows every line that
went wrong, each with what was wanted and what came; and what a hardening check finds missing,
of an ELF file (harness/elf.py) and of a PE file (harness/pe.py) alike."""

import dataclasses

from harness import report


@dataclasses.dataclass(frozen=True)
class Finding:
    """A protection that is missing: the property, and what was found instead."""
    check: str
    detail: str

    def __str__(self) -> str:
        return f"{self.check}: {self.detail}"


class Checks:
    def __init__(self):
        self.failures = []

    def equal(self, name, want, got):
        if want != got:
            self.failures.append(f"{name}\n    want: {want!r}\n    got:  {got!r}")

    def true(self, name, condition, detail=""):
        if not condition:
            self.failures.append(f"{name}" + (f"\n    {detail}" if detail else ""))

    def between(self, name, low, high, value):
        if value is None or not low <= value <= high:
            self.failures.append(f"{name}: {value} (want between {low} and {high})")

    def line(self, name, expected, got):
        """One report line: EXPECTED a text or a regular expression."""
        if got is None or not report.matches(expected, got):
            self.failures.append(f"{name}\n    want: {report.shown(expected)}\n"
                                 f"    got:  {got!r}")

    def lines(self, name, expected, lines):
        for i, got in enumerate(lines):
            self.line(f"{name}: line {i}", expected, got)

    def done(self):
        if self.failures:
            raise AssertionError(f"{len(self.failures)} check(s) failed:\n"
                                 + "\n".join(self.failures))

#!/usr/bin/python3
"""Fails unless a Windows build's program would start on the oldest Windows the build is for:
a PE file of the build's format that that Windows loads, whose every import is a function the
build's committed list allows from that library (tests/harness/pe.py's check_imports, which
the tests run too). Run on the program after every link.

Usage: check_imports.py --format pei-i386 --subsystem 5.1 --imports LIST EXE
"""

import argparse
import sys
from pathlib import Path

# The reader of PE files that the tests use, from this source tree, which the build leaves as
# it found it (no compiled modules beside the source).
sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

try:
    from harness.pe import PE_FORMATS, check_imports
except ModuleNotFoundError as error:
    sys.exit(f"{sys.argv[0]}: {sys.executable} lacks the module {error.name} "
             "(Debian's python3-pefile and python3-pyelftools)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--format", required=True, choices=sorted(PE_FORMATS))
    parser.add_argument("--subsystem", required=True, help="the oldest Windows, as 5.1")
    parser.add_argument("--imports", required=True, type=Path, help="the committed list")
    parser.add_argument("exe", type=Path)
    args = parser.parse_args()
    problems = check_imports(args.exe, args.format, args.subsystem, args.imports)
    for line in problems:
        print(line, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Writes the bytes of a seed kept as annotated hex.

Usage: unhex.py IN OUT

Tokens are pairs of hex digits, or "HH*N" for the byte HH N times; "#" starts a comment that
runs to the end of the line. Only Python 3's standard library, so any Python 3 runs it.
"""

import re
import sys

REPEATED = re.compile(rb"([0-9a-fA-F]{2})\*([0-9]+)")
PAIRS = re.compile(rb"(?:[0-9a-fA-F]{2})+")


def unhex(text, name):
    """The bytes that the annotated hex text (bytes: a comment may hold any) stands for; name
    says where it came from."""
    out = bytearray()
    for number, line in enumerate(text.split(b"\n"), start=1):
        for token in line.split(b"#", 1)[0].split():
            if repeated := REPEATED.fullmatch(token):
                out += bytes([int(repeated[1], 16)]) * int(repeated[2])
            elif PAIRS.fullmatch(token):
                out += bytes.fromhex(token.decode())
            else:
                raise ValueError(f"{name}:{number}: not a hex byte: {token.decode('latin-1')}")
    return bytes(out)


def main(arguments):
    if len(arguments) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    source, sink = arguments
    with open(source, "rb") as read:
        text = read.read()
    try:
        data = unhex(text, source)
    except ValueError as error:
        print(error, file=sys.stderr)
        return 1
    with open(sink, "wb") as write:
        write.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""What the program writes, parsed in one place: the banner, the host line, the report lines."""

import dataclasses
import re

from harness.netns import PEER_ADDR

BANNER = ("Velloran\r\n"
          "Probes one Internet host with ICMP echo requests and times every answer.\r\n"
          "The Velloran project: source, manual and issues live in its repository.\r\n"
          "-------------------------\r\n")
HOST_NOT_FOUND = BANNER + "Host not found\r\n"


def host_line(target):
    """Everything a run writes before its first report line."""
    return f"{BANNER}Host: {target}\r\n\r\n"


@dataclasses.dataclass
class Report:
    head: str  # the banner and the host line, up to the empty line after it
    lines: list  # the report lines, without their CR LF
    tail: str  # whatever follows the last CR LF


def parse(output):
    """Splits a run's output: everything before the host line's empty line, then one report
    line for each CR LF. Without a host line there are no report lines."""
    head, separator, rest = output.partition("\r\n\r\n")
    if not separator:
        return Report(output, [], "")
    *lines, tail = rest.split("\r\n")
    return Report(head, lines, tail)


def answered(ttl=64, size=52, address=PEER_ADDR):
    """The line of an answered probe, as a regular expression; group 1 is the time."""
    return re.compile(rf"Send: bytes=52\. Reply: from: {re.escape(address)}; bytes={size}; "
                      rf"ttl={ttl}; time=([0-9]+\.[0-9]{{3}})ms")


def error_line(code):
    """The line of a probe sent but not answered."""
    return f"Send: bytes=52. Reply: ERROR ({code})"


def send_error_line(code):
    """The line of a probe that could not be sent."""
    return f"Send: ERROR ({code})"


def milliseconds(line):
    """The time an answered line reports, or None."""
    found = re.search(r"time=([0-9]+\.[0-9]{3})ms$", line)
    return float(found.group(1)) if found else None


def matches(expected, line):
    """Whether LINE is EXPECTED: a text exactly, or a regular expression whole."""
    if isinstance(expected, re.Pattern):
        return expected.fullmatch(line) is not None
    return expected == line


def shown(expected):
    return f"/{expected.pattern}/" if isinstance(expected, re.Pattern) else repr(expected)

"""The rows of builds that the end-to-end checks run, and what a build is as they run it.

A build given to the run (tests/conftest.py's options, which also make each row's program)
belongs to one row; each case names the rows it runs in where it is defined
(harness/cases.py), and runs for every build given of those rows. A build not given runs none.
"""

import dataclasses
import os
import pathlib
import re


@dataclasses.dataclass(frozen=True)
class Row:
    what: str  # which builds, and how they run
    needs: tuple = ()  # the markers a run of it carries beside root: what it needs


ROWS = {
    # Every case of the Linux program.
    "native": Row("the Linux build of this processor (--native-build), as root, on its raw "
                  "socket"),
    # Every case but the flood (the kernel hands the datagram socket only its own answers, so
    # there is nothing to filter) and start-up; its reports and requests beside the raw
    # socket's.
    "unprivileged": Row("the same program as user 65534 with no capability, on the echo "
                        "datagram socket that its namespace opens to every group"),
    # The cases where processors differ: byte order and word size in what it sends and reads,
    # the socket filter's constants, the kernel structures of the waits; and its requests
    # beside the native build's, byte for byte.
    "other-processor": Row("each Linux build for another processor (--processor-build), "
                           "under QEMU named on its command line", needs=("qemu",)),
    # It must start up the same way.
    "other-target": Row("a build with another host name built in (--other-target-build)"),
    # Not the floods: Windows has no filter that keeps foreign datagrams out of a raw socket's
    # queue (bench/README.md). Not the local host: under load Wine's raw socket now and then
    # loses an answer on the loopback, which real Windows is not known to do. Not what only the
    # Linux layer does (PID namespaces, stops, closed descriptors, arrival stamps, routes'
    # error numbers).
    "wine": Row("each Windows build (--windows-build) under Wine: wine32, wine64",
                needs=("wine",)),
}


# The echo datagram socket opened to every group of a namespace, as systemd's settings and
# container runtimes open it (net.ipv4.ping_group_range).
EVERY_GROUP = "0 2147483647"


@dataclasses.dataclass
class Subject:
    """One build of the program as the checks run it."""
    name: str  # the build's name in test ids: native, unprivileged, aarch64, wine32, ...
    row: str  # its row of ROWS
    program: pathlib.Path  # the file built
    target: str  # the host name built into it
    argv: list  # the command line that stands for the program
    # Settings its namespace needs before it runs: (key, value) for sysctl.
    sysctls: tuple = ()
    # What its command line needs in its environment.
    env: dict = dataclasses.field(default_factory=dict)
    # Whether the program runs itself (so that signals sent to the pid reach it).
    direct: bool = True

    def prepare(self, namespace):
        for key, value in self.sysctls:
            namespace.sysctl(key, value)

    def environment(self):
        return dict(os.environ, **self.env) if self.env else None


def cache_value(build, name):
    """A value of a CMake build's cache."""
    text = (pathlib.Path(build) / "CMakeCache.txt").read_text()
    found = re.search(rf"^{re.escape(name)}:[A-Z]*=(.*)$", text, re.M)
    if not found:
        raise LookupError(f"{build}/CMakeCache.txt has no {name}")
    return found.group(1)

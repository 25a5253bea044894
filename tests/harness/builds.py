"""The builds of the program that the end-to-end checks run, and which cases each runs.

One table: a build is one row, a case one name in a row. A build given to the run (tests/
conftest.py's options) runs every case of its row; a build not given runs none.
"""

import dataclasses
import os
import pathlib
import re

# What every Linux build can be asked; the probe cases run the program against a peer.
PROBE = ("answering", "silent", "scenarios", "lossy", "foreign-traffic", "flood", "two-runs",
         "containers", "local-host", "own-address", "big-foreign", "own-flood", "damaged",
         "stopped", "stdout-closed", "late-reader")
# Routes that refuse every send.
ROUTE = ("route-blackhole", "route-unreachable", "route-prohibit", "route-no-route",
         "route-broadcast")

TABLE = {
    # The program on its raw socket, as root.
    "native": PROBE + ROUTE + ("startup", "rights"),
    # As user 65534 with no capability, on the echo datagram socket that the namespace opens
    # to every group; its reports and requests beside the raw socket's. Not the flood: the
    # kernel hands the datagram socket only its own answers, so there is nothing to filter.
    "unprivileged": tuple(c for c in PROBE if c != "flood") + ROUTE + (
        "same-report-kernel", "same-report-host", "same-report-unreachable",
        "datagram-two-runs", "datagram-closed", "wire", "rights"),
    # Built for another processor, run under QEMU named on its command line: the
    # cases where processors differ (byte order and word size in what it sends and reads, the
    # socket filter's constants, the kernel structures of the waits), and its requests beside
    # the native build's, byte for byte.
    "foreign": ("answering", "silent", "scenarios", "own-flood", "damaged", "stopped", "wire"),
    # The Windows programs under Wine. Not the floods: Windows has no filter that keeps
    # foreign datagrams out of a raw socket's queue (bench/README.md). Not the local host:
    # under load Wine's raw socket now and then loses an answer on the loopback, which real
    # Windows is not known to do. Not what only the Linux layer does (PID namespaces, stops,
    # closed descriptors, arrival stamps, routes' error numbers).
    # A build with another name built in: it must start up the same way.
    "other-target": ("startup",),
    "wine": ("startup", "answering", "silent", "scenarios", "lossy", "foreign-traffic",
             "two-runs", "big-foreign", "damaged", "counter-affinity"),
}


# The echo datagram socket opened to every group of a namespace, as systemd's settings and
# container runtimes open it (net.ipv4.ping_group_range).
EVERY_GROUP = "0 2147483647"


def without_privilege(program, setpriv="setpriv"):
    """The command line that runs PROGRAM as user and group 65534 with no capability at all
    and an empty bounding set, as a container that drops every capability would."""
    return [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
            "--bounding-set=-all", program]


@dataclasses.dataclass
class Subject:
    """One build of the program as the checks run it."""
    name: str  # the build's name in test ids: native, unprivileged, aarch64, wine32, ...
    row: str  # its row of TABLE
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


def cases(row):
    return TABLE[row]


def cache_value(build, name):
    """A value of a CMake build's cache."""
    text = (pathlib.Path(build) / "CMakeCache.txt").read_text()
    found = re.search(rf"^{re.escape(name)}:[A-Z]*=(.*)$", text, re.M)
    if not found:
        raise LookupError(f"{build}/CMakeCache.txt has no {name}")
    return found.group(1)

"""The installed program, run as a user who is not root, against a peer's kernel echo in
throwaway namespaces: each road to an ICMP socket that an ordinary user has, and the road
closed.

VELLORAN_PROGRAM names another program to run in place of /usr/bin/velloran (to try the
test itself against a broken copy)."""

import os
import subprocess

import pytest

from harness import netns, report, watch
from harness.checks import Checks

PROGRAM = os.environ.get("VELLORAN_PROGRAM", "/usr/bin/velloran")
# The built-in host, as the package builds it.
TARGET = "one.one.one.one"
USER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# The file's capability out of reach, the file as the package left it.
NO_CAPABILITY = ["--inh-caps=-all", "--bounding-set=-all"]
EVERY_GROUP = "0 2147483647"

ROADS = {
    # road: (what setpriv adds, net.ipv4.ping_group_range of the prober, answered probes)
    "capability": ([], None, 10),
    "datagram": (NO_CAPABILITY, EVERY_GROUP, 10),
    "closed": (NO_CAPABILITY, None, 0),
}


def test_the_package_granted_the_capability():
    said = subprocess.run(["getcap", PROGRAM], capture_output=True, text=True, check=True)
    assert said.stdout.split() == [PROGRAM, "cap_net_raw=p"]
    assert not os.stat(PROGRAM).st_mode & 0o6000, "set-user or set-group id"


@pytest.mark.parametrize("road", ROADS)
def test_an_ordinary_user_probes(road):
    limits, group_range, answered = ROADS[road]
    with netns.pair() as pair:
        pair.probe.map_host(TARGET, netns.PEER_ADDR)
        # A new namespace opens the datagram socket to no group ("1 0") until told.
        if group_range:
            pair.probe.sysctl("net.ipv4.ping_group_range", group_range)
        replies_before = pair.peer.icmp_counter("OutEchoReps")
        status, output = watch.run(pair.probe, [*USER, *limits, PROGRAM])
        replies = pair.peer.icmp_counter("OutEchoReps") - replies_before
    checks = Checks()
    checks.equal("exit status", 0, status)
    parsed = report.parse(output)
    if answered:
        checks.equal("the banner and the host line", report.host_line(TARGET), parsed.head
                     + "\r\n\r\n")
        checks.equal("report lines", 10, len(parsed.lines))
        checks.lines("every probe answered by the peer", report.answered(), parsed.lines)
    else:
        # Neither road open: the banner, and nothing else.
        checks.equal("the output", report.BANNER, output)
    checks.equal("echo replies the peer's kernel sent", answered, replies)
    checks.done()

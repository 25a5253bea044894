"""The program without privilege, on the echo datagram socket, beside the same program on the
raw socket as root: the same report. (Their requests on the wire: test_wire.py.)"""

import re
import time

import pytest

from harness import netns, report, watch
from harness.checks import Checks
from test_probe import SCENARIOS

pytestmark = pytest.mark.root


def _timeless(output):
    return re.sub(r"time=[0-9]+\.[0-9]{3}ms", "time=Tms", output)


def _compare(subject, pair, checks):
    """Runs the program as root on the raw socket, then without privilege, and compares the
    two reports, the times aside."""
    status, raw = watch.run(pair.probe, [subject.program])
    checks.equal("raw socket: exit status", 0, status)
    checks.equal("raw socket: ten report lines", 10, len(report.parse(raw).lines))
    # Each run finds the neighbours unknown, as the first did.
    pair.probe.run(["ip", "neigh", "flush", "all"])
    status, output = watch.run(pair.probe, subject.argv)
    checks.equal("without privilege: exit status", 0, status)
    checks.equal("without privilege: the raw socket's report", _timeless(raw),
                 _timeless(output))


def same_report_kernel(subject, pair, test_host, checks):
    pair.peer.sysctl("net.ipv4.ip_default_ttl", 77)
    _compare(subject, pair, checks)


def same_report_host(subject, pair, test_host, checks):
    # Every behaviour of the scripted host: time-out, our request reflected, longer than the
    # buffer (10040), IP options, another TTL, stale and foreign answers first, another sender
    # first, answered twice, answered late.
    netns.start_test_host(pair, test_host, *SCENARIOS)
    _compare(subject, pair, checks)


def same_report_unreachable(subject, pair, test_host, checks):
    # An address on the link that no one owns: the prober's own kernel reports the host
    # unreachable, to either socket, and neither takes that for an answer.
    pair.probe.set_hosts(f"{netns.NOBODY_ADDR} {subject.target}\n")
    _compare(subject, pair, checks)


def datagram_two_runs(subject, pair, test_host, checks):
    host = netns.start_test_host(pair, test_host, "--default", "delay:20:10")
    first = watch.start(pair.probe, subject.argv)
    time.sleep(0.3)
    second = watch.start(pair.probe, subject.argv)
    statuses = (first.wait(), second.wait())
    checks.equal("exit statuses", (0, 0), statuses)
    for i, run in enumerate((first, second)):
        result = report.parse(run.output)
        checks.equal(f"run {i}: ten lines", 10, len(result.lines))
        checks.lines(f"run {i}", report.answered(), result.lines)
    # On the wire: ten requests from each process (told apart by their thread fields), the
    # first under identifier bytes 00 04, the second under one the kernel picked.
    identifiers = {}
    for thread, wire in host.requests():
        identifiers.setdefault(thread, set()).add(wire[48:52])
    checks.equal("two senders", 2, len(identifiers))
    checks.equal("one identifier for each sender", [1] * len(identifiers),
                 [len(each) for each in identifiers.values()])
    chosen = sorted(min(each) for each in identifiers.values())
    checks.true("00 04 for one of them", "0004" in chosen, f"identifiers: {chosen}")
    checks.true("another for the other", len(set(chosen)) == 2, f"identifiers: {chosen}")


def datagram_closed(subject, pair, test_host, checks):
    for groups, name in (("1 0", "closed to every group"),
                         ("0 65533", "open to other groups")):
        pair.probe.sysctl("net.ipv4.ping_group_range", groups)
        status, output = watch.run(pair.probe, subject.argv)
        checks.equal(f"{name}: banner only", report.BANNER, output)
        checks.equal(f"{name}: exit status", 0, status)


CASES = {f.__name__.replace("_", "-"): f for f in (
    same_report_kernel, same_report_host, same_report_unreachable, datagram_two_runs,
    datagram_closed)}


def test_datagram(subject, case, pair, test_host):
    checks = Checks()
    subject.prepare(pair.probe)
    pair.probe.map_host(subject.target, netns.PEER_ADDR)
    CASES[case](subject, pair, test_host, checks)
    checks.done()

"""The program without privilege, on the echo datagram socket, beside the same program on the
raw socket as root: the same report. (Their requests on the wire: test_wire.py.)"""

import re
import time

from harness import cases, netns, report
from harness.cases import case


def _timeless(output):
    return re.sub(r"time=[0-9]+\.[0-9]{3}ms", "time=Tms", output)


def _compare(context):
    """Runs the program as root on the raw socket, then without privilege, and compares the
    two reports, the times aside."""
    checks = context.checks
    status, raw = context.run_command([context.subject.program])
    checks.equal("raw socket: exit status", 0, status)
    checks.equal("raw socket: ten report lines", 10, len(report.parse(raw).lines))
    # Each run finds the neighbours unknown, as the first did.
    context.pair.prober.run(["ip", "neigh", "flush", "all"])
    status, output = context.run_command()
    checks.equal("without privilege: exit status", 0, status)
    checks.equal("without privilege: the raw socket's report", _timeless(raw),
                 _timeless(output))


@case("same-report-kernel", rows=("unprivileged",))
def same_report_kernel(context):
    context.pair.peer.sysctl("net.ipv4.ip_default_ttl", 77)
    _compare(context)


@case("same-report-host", rows=("unprivileged",))
def same_report_host(context):
    # Every behaviour of the scripted host: time-out, our request reflected, longer than the
    # buffer (10040), IP options, another TTL, stale and foreign answers first, another sender
    # first, answered twice, answered late.
    context.start_host(*netns.SCENARIOS)
    _compare(context)


@case("same-report-unreachable", rows=("unprivileged",))
def same_report_unreachable(context):
    # An address on the link that no one owns: the prober's own kernel reports the host
    # unreachable, to either socket, and neither takes that for an answer.
    context.pair.prober.set_hosts(f"{netns.NOBODY_ADDR} {context.subject.target}\n")
    _compare(context)


@case("datagram-two-runs", rows=("unprivileged",))
def datagram_two_runs(context):
    checks = context.checks
    host = context.start_host("--default", "delay:20:10")
    first = context.start()
    time.sleep(0.3)
    second = context.start()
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


@case("datagram-closed", rows=("unprivileged",))
def datagram_closed(context):
    for groups, name in (("1 0", "closed to every group"),
                         ("0 65533", "open to other groups")):
        context.pair.prober.sysctl("net.ipv4.ping_group_range", groups)
        status, output = context.run_command()
        context.checks.equal(f"{name}: banner only", report.BANNER, output)
        context.checks.equal(f"{name}: exit status", 0, status)


test_datagram = cases.test

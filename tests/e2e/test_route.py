"""The real program where the way to the host refuses every send: each probe's line is
"Send: ERROR (n)" with the number the manual page gives for that cause, and the program ends
as usual with status 0."""

import pytest

from harness import netns, report, watch
from harness.checks import Checks

pytestmark = pytest.mark.root

BROADCAST = "198.51.100.255"


def _route(kind):
    def setup(pair):
        pair.probe.run(["ip", "route", "add", kind, f"{netns.PEER_ADDR}/32"])
        return netns.PEER_ADDR
    return setup


def _no_route(pair):
    pair.probe.run(["ip", "route", "del", "198.51.100.0/24"])
    return netns.PEER_ADDR


def _broadcast(pair):
    pair.probe.run(["ip", "addr", "replace", f"{netns.PROBE_ADDR}/24", "broadcast", BROADCAST,
                    "dev", pair.link])
    return BROADCAST


# case: (what makes the way refuse, and the address the name then stands for; the error)
CASES = {
    "route-blackhole": (_route("blackhole"), 10022),  # discards what is sent to it
    "route-unreachable": (_route("unreachable"), 10065),  # answers "no route to host"
    "route-prohibit": (_route("prohibit"), 10013),  # "administratively prohibited"
    "route-no-route": (_no_route, 10051),  # no route towards the host at all
    "route-broadcast": (_broadcast, 10013),  # the host is the link's broadcast address
}


def test_route(subject, case, pair):
    setup, code = CASES[case]
    subject.prepare(pair.probe)
    pair.probe.map_host(subject.target, setup(pair))
    status, output = watch.run(pair.probe, subject.argv, env=subject.environment())
    result = report.parse(output)
    checks = Checks()
    checks.equal("host line", f"{report.BANNER}Host: {subject.target}", result.head)
    checks.equal("ten report lines and nothing after them", (10, ""),
                 (len(result.lines), result.tail))
    checks.lines(case, report.send_error_line(code), result.lines)
    checks.equal("exit status", 0, status)
    checks.done()

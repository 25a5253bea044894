"""The real program where the way to the host refuses every send: each probe's line is
"Send: ERROR (n)" with the number the manual page gives for that cause, and the program ends
as usual with status 0."""

from harness import cases, netns, report
from harness.cases import case

BROADCAST = "198.51.100.255"
ROWS = ("native", "unprivileged")


def _refused(context, address, code):
    """Makes the built-in name stand for ADDRESS, which the way refuses with CODE, and checks
    one run."""
    context.map_target(address)
    status, output = context.run_command()
    result = report.parse(output)
    checks = context.checks
    checks.equal("host line", f"{report.BANNER}Host: {context.subject.target}", result.head)
    checks.equal("ten report lines and nothing after them", (10, ""),
                 (len(result.lines), result.tail))
    checks.lines(context.case.name, report.send_error_line(code), result.lines)
    checks.equal("exit status", 0, status)


def _route(kind, code):
    def refusing(context):
        context.pair.prober.run(["ip", "route", "add", kind, f"{netns.PEER_ADDR}/32"])
        _refused(context, netns.PEER_ADDR, code)
    return refusing


# Routes of a kind that refuses: the error each gives.
case("route-blackhole", rows=ROWS)(_route("blackhole", 10022))  # discards what is sent to it
case("route-unreachable", rows=ROWS)(_route("unreachable", 10065))  # "no route to host"
case("route-prohibit", rows=ROWS)(_route("prohibit", 10013))  # "administratively prohibited"


@case("route-no-route", rows=ROWS)
def no_route(context):
    # No route towards the host at all.
    context.pair.prober.run(["ip", "route", "del", "198.51.100.0/24"])
    _refused(context, netns.PEER_ADDR, 10051)


@case("route-broadcast", rows=ROWS)
def broadcast(context):
    # The host is the link's broadcast address.
    context.pair.prober.run(["ip", "addr", "replace", f"{netns.PROBER_ADDR}/24", "broadcast",
                             BROADCAST, "dev", context.pair.link])
    _refused(context, BROADCAST, 10013)


test_route = cases.test

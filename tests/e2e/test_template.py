"""The module to copy for a new end-to-end case. A case is one function, registered with
@case: its name, which the test id shows after the build's (test_template[native-name-ipv6-only]),
and the rows of builds it runs in (harness/builds.py's ROWS: native, unprivileged,
other-processor, other-target, wine). It takes one argument, its context
(harness/cases.py's Context):

- context.subject: the build under test (its argv, target host, row, program file);
- context.pair.prober, context.pair.peer: the prober's and the peer's namespaces, the built-in
  name already mapped to the peer (unless @case(..., prepared=False));
- context.run(): one run of the build, checked for exit status 0 and ten report lines;
  context.start() and context.run_command(argv): any command in the prober's namespace;
- context.start_host(*args): the scripted test host (tests/net/test_host) in the peer's;
- context.checks: checks that are all made before the case fails, each line with what was
  wanted and what came;
- context.scratch: a folder for the case's own files. When the case fails, the folder is kept,
  with the test host's log and every program's output, and the failure says where.

A module ends with its one test, `test_NAME = cases.test`, which runs each of its cases for
every build given of the case's rows. Run this one, as root, after a build:

    /usr/bin/python3 -m pytest tests/e2e/test_template.py --native-build build/asan
"""

from harness import cases, netns, report
from harness.cases import case


@case("name-ipv6-only", rows=("native", "unprivileged", "other-processor"))
def name_ipv6_only(context):
    # The built-in name stands only for an IPv6 address. The program probes over IPv4, so for
    # it the host is not found, at once, and it ends as usual: a lookup that took the IPv6
    # address would go on to probe, or fail otherwise.
    context.pair.prober.set_hosts(f"{netns.HOSTS}2001:db8::2 {context.subject.target}\n")
    status, output = context.run_command()
    context.checks.equal("output", report.HOST_NOT_FOUND, output)
    context.checks.equal("exit status", 0, status)


test_template = cases.test

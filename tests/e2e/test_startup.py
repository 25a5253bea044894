"""The real program's start-up in a namespace: without the right to open a raw socket, with
the built-in name unknown, and with it mapped to a test address. (Wine grants the raw socket
by the Linux user's rights, so the cases without them are the Linux builds' alone.)"""

import os
import shutil
import tempfile

import pytest

from harness import netns, report, watch
from harness.checks import Checks

pytestmark = pytest.mark.root


def _reachable_copy(program):
    """A copy of the program that an unprivileged user can read and run, whatever folder the
    build lies in."""
    folder = tempfile.mkdtemp(prefix="velloran-startup.")
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, "velloran")
    shutil.copy2(program, copy)
    os.chmod(copy, 0o755)
    return folder, copy


def _without_rights(checks, ns, program):
    for name, prefix in (
            ("root without the raw-socket capability",
             ["setpriv", "--inh-caps=-net_raw", "--bounding-set=-net_raw"]),
            # In a new namespace the echo datagram socket is open to no group.
            ("unprivileged user", ["setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups"])):
        status, output = watch.run(ns, [*prefix, program])
        checks.equal(f"{name}: banner only", report.BANNER, output)
        checks.equal(f"{name}: exit status", 0, status)


def _names(checks, pair, argv, target, env=None):
    status, output = watch.run(pair.probe, argv, env=env)
    checks.equal("unknown name: host not found", report.HOST_NOT_FOUND, output)
    checks.equal("unknown name: exit status", 0, status)
    # The probes that follow are the probe cases' concern; here only what comes first.
    pair.probe.map_host(target, netns.PEER_ADDR)
    status, output = watch.run(pair.probe, argv, env=env)
    head = report.host_line(target) + "Send: "
    checks.equal("mapped name: host line, an empty line, then the probes", head,
                 output[:len(head)])
    checks.equal("mapped name: exit status", 0, status)


def startup(subject, pair, checks):
    if subject.row == "wine":
        _names(checks, pair, subject.argv, subject.target, subject.environment())
        return
    folder, copy = _reachable_copy(subject.program)
    try:
        _without_rights(checks, pair.probe, copy)
        _names(checks, pair, [copy], subject.target)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


CASES = {"startup": startup}


def test_startup(subject, case, pair):
    checks = Checks()
    CASES[case](subject, pair, checks)
    checks.done()

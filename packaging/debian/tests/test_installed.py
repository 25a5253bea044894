"""The installed program, run as a user who is not root, against a peer's kernel echo in
throwaway namespaces: the file as the post-install step left it for this system's setting,
and each road that the post-install step leaves an ordinary user, decided again on a copy of
the file inside the test's own namespaces: the capability where the datagram socket is closed
to some group, no privilege where it is open to every group, and the road closed.

The test runs in a mount namespace of its own (debian/tests/control): the copy is bound over
/usr/bin/velloran there, and a sysctl.d file is laid over /etc/sysctl.d there, never on the
testbed itself.

VELLORAN_PROGRAM names another program to run in place of /usr/bin/velloran (to try the
test itself against a broken copy)."""

import os
import shutil
import subprocess
import tempfile

import pytest

from harness import netns, report, watch
from harness.checks import Checks
from harness.user import AS_USER, NO_CAPABILITY

PROGRAM = os.environ.get("VELLORAN_PROGRAM", "/usr/bin/velloran")
INSTALLED = "/usr/bin/velloran"
POSTINST = "/var/lib/dpkg/info/velloran.postinst"
# The built-in host, as the package builds it.
TARGET = "one.one.one.one"
EVERY_GROUP = "0 2147483647"
CLOSED = "1 0"
GRANTED = "cap_net_raw=p"

ROADS = {
    # road: (net.ipv4.ping_group_range of the prober, as now and in sysctl.d; what the
    #        post-install step leaves on the file; what setpriv adds; answered probes)
    "capability": (CLOSED, GRANTED, [], 10),
    "datagram": (EVERY_GROUP, "", [], 10),
    # The file's capability out of reach, the file as the package left it.
    "closed": (CLOSED, GRANTED, NO_CAPABILITY, 0),
}


def capability_of(path):
    said = subprocess.run(["getcap", path], capture_output=True, text=True, check=True)
    return said.stdout.split()[1] if said.stdout.split() else ""


def every_group(text):
    numbers = text.split()
    return (len(numbers) == 2 and all(n.isdigit() for n in numbers)
            and int(numbers[0]) <= 0 and int(numbers[1]) >= 2147483647)


def test_the_file_carries_what_the_system_decided():
    """No capability where this system opens the datagram socket to every group, now and, as
    far as systemd shows it, at boot; cap_net_raw permitted only elsewhere. Never setuid."""
    with open("/proc/sys/net/ipv4/ping_group_range") as current:
        now = current.read()
    at_boot = EVERY_GROUP
    if shutil.which("systemd-analyze"):
        config = subprocess.run(["systemd-analyze", "cat-config", "sysctl.d"],
                                capture_output=True, text=True).stdout
        values = [line.split("=", 1)[1] for line in config.splitlines()
                  if line.lstrip("-").split("=")[0].strip().replace("/", ".")
                  == "net.ipv4.ping_group_range"]
        at_boot = values[-1] if values else ""
    open_to_all = every_group(now) and every_group(at_boot)
    overridden = subprocess.run(["dpkg-statoverride", "--list", INSTALLED],
                                capture_output=True).returncode == 0
    if overridden:
        pytest.skip("an administrator's dpkg-statoverride decides this file")
    checks = Checks()
    checks.equal(f"the capability (now {now.split()}, at boot {at_boot.split()})",
                 "" if open_to_all else GRANTED, capability_of(INSTALLED))
    checks.equal("set-user or set-group id", 0, os.stat(INSTALLED).st_mode & 0o6000)
    checks.done()


@pytest.fixture
def decided_copy():
    """A copy of the installed file bound over it in the test's mount namespace, and a
    scratch layer over /etc/sysctl.d; both go at the end."""
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "velloran")
        shutil.copyfile(INSTALLED, copy)  # without its capability
        os.chmod(copy, 0o755)
        sysctl_d = os.path.join(scratch, "sysctl.d")
        os.mkdir(sysctl_d)
        subprocess.run(["mount", "--bind", copy, INSTALLED], check=True)
        subprocess.run(["mount", "--bind", sysctl_d, "/etc/sysctl.d"], check=True)
        try:
            yield sysctl_d
        finally:
            subprocess.run(["umount", "/etc/sysctl.d"], check=True)
            subprocess.run(["umount", INSTALLED], check=True)


@pytest.mark.parametrize("road", ROADS)
def test_an_ordinary_user_probes(road, decided_copy):
    group_range, left, limits, answered = ROADS[road]
    checks = Checks()
    with open(os.path.join(decided_copy, "50-velloran-check.conf"), "w") as conf:
        conf.write(f"net.ipv4.ping_group_range = {group_range}\n")
    with netns.pair() as pair:
        pair.prober.map_host(TARGET, netns.PEER_ADDR)
        # A new namespace opens the datagram socket to no group ("1 0") until told.
        pair.prober.sysctl("net.ipv4.ping_group_range", group_range)
        # The post-install step decides in the prober's namespace, as on a system whose
        # setting is this one.
        done = pair.prober.run([POSTINST, "configure"], check=False, capture_output=True,
                               text=True)
        checks.equal("the post-install step", (0, ""), (done.returncode, done.stderr))
        checks.equal("what the post-install step left on the file", left,
                     capability_of(INSTALLED))
        replies_before = pair.peer.icmp_counter("OutEchoReps")
        status, output = watch.run(pair.prober, [*AS_USER, *limits, PROGRAM])
        replies = pair.peer.icmp_counter("OutEchoReps") - replies_before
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

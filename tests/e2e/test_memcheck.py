"""The plain program under valgrind's memcheck in a namespace: the run's output as usual, no
memory error, and not one block of ours left allocated at exit (memcheck.supp names the one
block the C++ runtime keeps for its whole life). The sanitizer build cannot run under it."""

import pathlib
import re
import subprocess
import tempfile

import pytest

from harness import builds, netns, report, watch
from harness.checks import Checks
from harness.user import ROOT_WITHOUT_NET_RAW

pytestmark = pytest.mark.root

SUPPRESSIONS = pathlib.Path(__file__).resolve().parent / "memcheck.supp"
NOTHING_LEFT = ["definitely lost: 0 bytes in 0 blocks", "indirectly lost: 0 bytes in 0 blocks",
                "possibly lost: 0 bytes in 0 blocks", "still reachable: 0 bytes in 0 blocks",
                "ERROR SUMMARY: 0 errors from 0 contexts"]


def _version(package):
    done = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True,
                          text=True)
    return done.stdout if done.returncode == 0 else ""


@pytest.fixture(scope="module")
def memcheck():
    # Debian's C library is stripped: memcheck finds the functions it must replace only in
    # libc6-dbg, and aborts at start-up when that is missing or of another version.
    architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                  text=True, check=True).stdout.strip()
    libc, symbols = _version(f"libc6:{architecture}"), _version("libc6-dbg")
    if libc and symbols != libc:
        pytest.fail(f"memcheck needs libc6-dbg {libc}, the C library's version (installed: "
                    f"{symbols or 'none'}); scripts/install-deps installs it")


def _answering(pair, target):
    pair.prober.map_host(target, netns.PEER_ADDR)
    pair.peer.sysctl("net.ipv4.ip_default_ttl", 77)
    return (), lambda checks, output: _answered(checks, output, target)


def _answered(checks, output, target):
    result = report.parse(output)
    checks.equal("host line", f"{report.BANNER}Host: {target}", result.head)
    checks.equal("ten report lines and nothing after them", (10, ""),
                 (len(result.lines), result.tail))
    checks.lines("answering", report.answered(ttl=77), result.lines)


def _host_not_found(pair, target):
    return (), lambda checks, output: checks.equal("output", report.HOST_NOT_FOUND, output)


def _no_raw_rights(pair, target):
    return (ROOT_WITHOUT_NET_RAW,
            lambda checks, output: checks.equal("banner only", report.BANNER, output))


CASES = {"answering": _answering, "host-not-found": _host_not_found,
         "no-raw-rights": _no_raw_rights}


@pytest.mark.parametrize("case", CASES)
def test_memcheck(case, release_build, pair, memcheck):
    checks = Checks()
    target = builds.cache_value(release_build, "VELLORAN_TARGET_HOST")
    prefix, check_output = CASES[case](pair, target)
    with tempfile.NamedTemporaryFile(prefix="velloran-memcheck.") as log:
        # Memory still reachable at exit counts as an error too, so the exit status alone
        # tells; memcheck's own is 99.
        status, output = watch.run(pair.prober, [
            *prefix, "valgrind", "--error-exitcode=99", "--leak-check=full",
            "--show-leak-kinds=all", "--errors-for-leak-kinds=all",
            f"--suppressions={SUPPRESSIONS}", f"--log-file={log.name}",
            release_build / "velloran"], timeout=180)
        said = pathlib.Path(log.name).read_text(errors="replace")
    check_output(checks, output)
    checks.equal("exit status (memcheck's is 99)", 0, status)
    summary = re.findall(r"^==\d+== +((?:definitely|indirectly|possibly) lost: .*?|"
                         r"still reachable: .*?|ERROR SUMMARY: \d+ errors from \d+ contexts)"
                         r"(?: \(.*)?$", said, re.M)
    # With nothing left at all, memcheck writes no leak summary.
    if "LEAK SUMMARY" not in said:
        summary = NOTHING_LEFT[:4] + summary
    checks.equal("memcheck's summary", NOTHING_LEFT, summary)
    if checks.failures:
        checks.failures.append("memcheck said:\n" + said)
    checks.done()

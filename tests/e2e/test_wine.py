"""What only the Windows programs do, under Wine, in namespaces."""

import os
import pathlib
import re
import subprocess
import time

from harness import cases, report
from harness.cases import case


def _allowed(path):
    found = re.search(r"^Cpus_allowed_list:\s*(\S+)$", pathlib.Path(path).read_text(), re.M)
    return found.group(1)


def _windows_program(namespace, mark):
    """The pid of the Windows program of one run, by the mark in its environment; None while
    it has not started. A process listed may be gone by the time it is read."""
    pids = subprocess.run(["ip", "netns", "pids", namespace.name], capture_output=True,
                          text=True).stdout.split()
    for pid in pids:
        try:
            if (pathlib.Path(f"/proc/{pid}/comm").read_text().strip() == "velloran.exe"
                    and mark.encode() in pathlib.Path(f"/proc/{pid}/environ").read_bytes()
                    .split(b"\0")):
                return pid
        except (FileNotFoundError, ProcessLookupError):
            pass
    return None


@case("counter-affinity", rows=("wine",))
def counter_affinity(context):
    """The program's thread under the versions of Windows on either side of Vista, as Wine
    reports them: under Server 2003 and 64-bit XP (5.2), the last before Vista, it keeps to the
    lowest processor its process may use, from the start of the socket layer to the end of the
    run; under Vista (6.0) it is left free. Either way all ten probes are answered. (Every
    other version: the unit test of the decision.) Wine gives a thread's affinity to the Linux
    thread that runs it, so the kernel shows it, twice in each run: at the first send and at
    the seventh. Both runs at once, in one namespace, each telling its replies apart from the
    other's."""
    subject, checks = context.subject, context.checks
    allowed = _allowed("/proc/self/status")  # what this process may use, the program too
    lowest = re.split(r"[-,]", allowed)[0]
    versions = {"win2003": ("Server 2003 and 64-bit XP (5.2)", lowest),
                "vista": ("Vista (6.0)", allowed)}
    runs = {}
    for version in versions:
        env = dict(subject.environment() or os.environ, VELLORAN_WINE_VERSION=version,
                   VELLORAN_AFFINITY_RUN=version)
        runs[version] = context.start(env=env)
    points = {1: "first send", 7: "seventh send"}
    seen, pids = {}, {}
    # Until every point is seen, every run has ended, or 100 s have passed (Wine may take half
    # a minute to start under emulation): a point never seen fails below, as "not seen".
    deadline = time.monotonic() + 100
    while time.monotonic() < deadline and len(seen) < len(versions) * len(points):
        for version, run in runs.items():
            run.look()
            sends = run.count("Send: ")
            for at, point in points.items():
                if (version, point) in seen or sends < at:
                    continue
                pids[version] = pids.get(version) or _windows_program(
                    context.pair.prober, f"VELLORAN_AFFINITY_RUN={version}")
                if pids[version]:
                    try:  # a program that has ended meanwhile has nothing to read
                        seen[version, point] = _allowed(
                            f"/proc/{pids[version]}/task/{pids[version]}/status")
                    except FileNotFoundError:
                        seen[version, point] = "ended"
        if not any(run.running() for run in runs.values()):
            break
        time.sleep(0.1)
    for version, (name, want) in versions.items():
        runs[version].wait()
        for point in points.values():
            checks.equal(f"{name}: the thread's processors at the {point}", want,
                         seen.get((version, point), "not seen"))
        answered = [line for line in report.parse(runs[version].output).lines
                    if report.answered().fullmatch(line)]
        checks.equal(f"{name}: answered probes", 10, len(answered))


test_wine = cases.test

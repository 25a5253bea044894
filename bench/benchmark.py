"""What the benchmarks share: the release build and its tools, a command whose messages are
kept until it fails (harness/commands.py), the wire capture, the counters of the prober's interface.

The namespaces, the test host and the report line come from the checks' harness
(tests/harness), so that the benchmarks and the checks make and read them the same way.
"""

import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
RELEASE = REPO / "build" / "release"
# How long a tool may take to start: generous, for a loaded machine.
START_LIMIT = 60

sys.path.insert(0, str(REPO / "tests"))
from harness import commands  # noqa: E402 (found through the line above)


def fail(message, status=1):
    print(f"bench: {message}", file=sys.stderr)
    sys.exit(status)


def main(function):
    """Runs FUNCTION(arguments) as the program and ends with its status. SIGTERM ends it as
    Ctrl-C does, through every cleanup of the blocks it is in (namespaces, processes, scratch
    folders)."""
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(commands.signal_status(number)))
    # Our lines in their place among those of the tools we start.
    sys.stdout.reconfigure(line_buffering=True)
    try:
        sys.exit(function(sys.argv[1:]))
    except commands.Failed as failed:
        fail(str(failed))
    except KeyboardInterrupt:
        sys.exit(130)


def check(argv, **kwargs):
    """Runs ARGV (its messages pass through); a failure ends the benchmark, naming it."""
    argv = [str(a) for a in argv]
    if "input" not in kwargs:
        kwargs.setdefault("stdin", subprocess.DEVNULL)
    done = subprocess.run(argv, **kwargs)
    if done.returncode != 0:
        fail(f"{' '.join(argv)} failed (status {done.returncode})")
    return done


def require_root(why):
    if os.geteuid() != 0:
        fail(f"run as root ({why})")


def installed(package):
    """Whether dpkg has PACKAGE installed; one it has never heard of is not."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True,
                          text=True)
    return done.returncode == 0 and done.stdout.endswith("ok installed")


def install(*packages):
    """Installs those of PACKAGES (Debian's) that are missing."""
    missing = [p for p in packages if not installed(p)]
    if missing:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        check(["apt-get", "update", "-q"], env=env)
        check(["apt-get", "install", "-y", "-q", "--no-install-recommends", *missing], env=env)


def build_release(*targets):
    """What building needs (scripts/install-deps build), then TARGETS of the release preset,
    the shipped program's settings; returns the build's folder."""
    check([REPO / "scripts" / "install-deps", "build"])
    commands.quietly(["cmake", "--preset", "release"], cwd=REPO)
    commands.quietly(["cmake", "--build", "--preset", "release", "-j", os.cpu_count(),
                      "--target", *targets], cwd=REPO)
    return RELEASE


def wait_for(what, done, process=None, limit=START_LIMIT):
    """Waits until DONE() holds; fails, naming WHAT, when LIMIT seconds pass first or PROCESS
    (whose start it waits for) ends."""
    deadline = time.monotonic() + limit
    while not done():
        if process is not None and process.poll() is not None:
            fail(f"{what} never came: it ended with status {process.returncode}")
        if time.monotonic() > deadline:
            fail(f"{what} never came (waited {limit} s)")
        time.sleep(0.02)


def run_grouped(argv, **kwargs):
    """Runs ARGV to its end in a process group of its own and returns its status. Should the
    benchmark end first (a failure, Ctrl-C, SIGTERM), the whole group is killed: the tool and
    the program it started, which would otherwise run on alone."""
    process = subprocess.Popen([str(a) for a in argv], stdin=subprocess.DEVNULL,
                               process_group=0, **kwargs)
    try:
        return process.wait()
    finally:
        if process.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def stop(process):
    """Asks a tool to end (SIGTERM, on which it writes its last counts) and waits for it."""
    if process.poll() is None:
        process.terminate()
    return process.wait()


@contextlib.contextmanager
def capture(namespace, interface, into, identifier=None):
    """The wire of INTERFACE captured into the file INTO (bench/wire_capture.cpp) for the block,
    from the moment its socket is open; with IDENTIFIER only ICMP messages of that identifier
    reach it, so that a flood of others costs it nothing."""
    ready = pathlib.Path(tempfile.mkdtemp(prefix="velloran-capture.")) / "ready"
    argv = [RELEASE / "bench" / "wire_capture", "--interface", interface, "--ready", ready,
            "--duration", 60]
    if identifier is not None:
        argv += ["--identifier", identifier]
    try:
        with open(into, "wb") as out:
            process = namespace.popen(argv, stdout=out)
        wait_for("the capture's readiness", ready.exists, process)
        yield
        status = stop(process)
        if status != 0:
            fail(f"the capture into {into} ended with status {status}")
    finally:
        ready.unlink(missing_ok=True)
        ready.parent.rmdir()


def rx_packets(namespace, interface):
    """The packets INTERFACE has received, as the kernel of NAMESPACE counts them."""
    return int(namespace.run(["cat", f"/sys/class/net/{interface}/statistics/rx_packets"],
                             capture_output=True, text=True).stdout)


def load_average():
    """The 1-, 5- and 15-minute load averages."""
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])

"""Throwaway network namespaces for the checks that run programs.

Every check makes its own: a prober's namespace and a peer's, joined by a veth link on
198.51.100.0/24 (an address block reserved for documentation, routed nowhere), with no route
out of either. Names carry the process id and a count, so that checks running side by side
never collide; everything made here is removed when the block ends, however it ends (a failed
assertion, an exception, Ctrl-C), and every process started in a namespace is ended first, by
its process id.
"""

import contextlib
import itertools
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time

PROBER_ADDR = "198.51.100.1"
PEER_ADDR = "198.51.100.2"
# An address of the link that nobody owns.
NOBODY_ADDR = "198.51.100.9"

_count = itertools.count()
# Started for every run of this process: names stay unique even when a pid comes back.
_salt = random.randrange(100)


def _unique_id():
    # Interface names may have 15 characters: "vl" + pid + "x" + salt + count + one letter.
    return f"vl{os.getpid()}x{_salt}{next(_count)}"


# A namespace's hosts file as it is made: only localhost.
HOSTS = "127.0.0.1 localhost\n"


class Namespace:
    """One network namespace: loopback up, a hosts file that knows only localhost, and a
    resolver that answers nothing, so that a name missing from the hosts file is not found,
    quickly, and no query leaves the namespace."""

    def __init__(self, name):
        self.name = name
        self.processes = []  # started here; ended before the namespace is removed
        self.etc = pathlib.Path("/etc/netns") / name

    def command(self, argv):
        return ["ip", "netns", "exec", self.name, *map(str, argv)]

    def run(self, argv, check=True, **kwargs):
        """Runs argv in the namespace; by default a failure raises, naming the command."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        done = subprocess.run(self.command(argv), **kwargs)
        if check and done.returncode != 0:
            raise RuntimeError(f"in {self.name}: {' '.join(map(str, argv))} failed with "
                               f"status {done.returncode}: {_said(done)}")
        return done

    def popen(self, argv, **kwargs):
        """Starts argv in the namespace; it is ended when the namespace is removed."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(self.command(argv), **kwargs)
        self.processes.append(process)
        return process

    def sysctl(self, key, value):
        self.run(["sysctl", "-qw", f"{key}={value}"], capture_output=True)

    def set_hosts(self, text):
        (self.etc / "hosts").write_text(text)

    def map_host(self, name, address):
        """Makes NAME resolve to ADDRESS inside this namespace."""
        with open(self.etc / "hosts", "a") as hosts:
            hosts.write(f"{address} {name}\n")

    def icmp_counter(self, field):
        """One of the kernel's ICMP counters here (OutEchoReps, ...)."""
        lines = [line.split() for line in self.run(["cat", "/proc/net/snmp"],
                                                   capture_output=True, text=True)
                 .stdout.splitlines() if line.startswith("Icmp:")]
        names, values = lines[0], lines[1]
        return int(values[names.index(field)])

    def end_processes(self):
        for process in self.processes:
            if process.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(process.pid, signal.SIGCONT)  # a stopped one could not end
                    process.kill()
            with contextlib.suppress(subprocess.TimeoutExpired):
                process.wait(timeout=10)
        self.processes = []


def _said(done):
    out = done.stdout if isinstance(done.stdout, str) else (done.stdout or b"").decode(
        errors="replace")
    err = done.stderr if isinstance(done.stderr, str) else (done.stderr or b"").decode(
        errors="replace")
    return (out + err).strip() or "(nothing)"


def _make(name):
    subprocess.run(["ip", "netns", "add", name], check=True)
    ns = Namespace(name)
    try:
        ns.etc.mkdir(parents=True, exist_ok=True)
        ns.set_hosts(HOSTS)
        (ns.etc / "resolv.conf").write_text("nameserver 127.0.0.1\n"
                                            "options timeout:1 attempts:1\n")
        ns.run(["ip", "link", "set", "lo", "up"])
    except BaseException:
        _remove(ns)
        raise
    return ns


def _remove(ns):
    """Nothing here may fail: a failure would end the cleanup early and hide the check's own
    outcome."""
    ns.end_processes()
    done = subprocess.run(["ip", "netns", "del", ns.name], capture_output=True)
    if done.returncode != 0 and os.path.exists(f"/run/netns/{ns.name}"):
        print(f"netns: could not remove the network namespace {ns.name}: {_said(done)}")
    shutil.rmtree(ns.etc, ignore_errors=True)


@contextlib.contextmanager
def namespace():
    """One namespace of its own, removed when the block ends."""
    ns = _make(_unique_id() + "n")
    try:
        yield ns
    finally:
        _remove(ns)


class Pair:
    """The prober's namespace and the peer's, joined on 198.51.100.0/24."""

    def __init__(self, prober, peer, link, peer_link):
        self.prober = prober
        self.peer = peer
        self.link = link  # the prober's end of the veth pair
        self.peer_link = peer_link
        self.files = []  # scratch files, removed with the namespaces


@contextlib.contextmanager
def pair():
    base = _unique_id()
    made = []
    try:
        prober = _make(base + "p")
        made.append(prober)
        peer = _make(base + "h")
        made.append(peer)
        link, peer_link = base + "a", base + "b"
        subprocess.run(["ip", "link", "add", link, "netns", prober.name, "type", "veth",
                        "peer", "name", peer_link, "netns", peer.name], check=True)
        prober.run(["ip", "addr", "add", f"{PROBER_ADDR}/24", "dev", link])
        peer.run(["ip", "addr", "add", f"{PEER_ADDR}/24", "dev", peer_link])
        prober.run(["ip", "link", "set", link, "up"])
        peer.run(["ip", "link", "set", peer_link, "up"])
        the_pair = Pair(prober, peer, link, peer_link)
        try:
            yield the_pair
        finally:
            for name in the_pair.files:
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(name)
    finally:
        # The peer first: its processes (the test host) may flood the prober.
        for ns in reversed(made):
            _remove(ns)


# A request as the test host logs it: its thread field as a number, the datagram in hex.
_REQUEST = re.compile(r"^.* request [0-9]+ seq=[0-9]+ id=[0-9]+ thread=([0-9]+) .* "
                      r"wire=([0-9a-f]+) -> .*$", re.M)


class TestHost:
    """The scripted echo host running in the peer's namespace."""

    __test__ = False  # not a test class, whatever pytest thinks of the name

    def __init__(self, process, log):
        self.process = process
        self.log = log

    def said(self):
        return pathlib.Path(self.log).read_text(errors="replace")

    def requests(self):
        """The requests in the host's log, in the order they came: (thread, whole IPv4
        datagram in hex) each."""
        return [(int(m.group(1)), m.group(2)) for m in _REQUEST.finditer(self.said())]


# One run that meets a different behaviour of the test host on every sequence number: time-out,
# our request sent back first, longer than the receive buffer, IP options, a chosen
# time-to-live, a stale answer first, a foreign datagram first, another sender first, answered
# twice, answered late.
SCENARIOS = ("--seq", "0=silent", "--seq", "1=reflect-first", "--seq", "2=oversize",
             "--seq", "3=options:2", "--seq", "4=ttl:5", "--seq", "5=stale", "--seq", "6=foreign",
             "--seq", "7=spoofed:198.51.100.3", "--seq", "8=twice", "--seq", "9=delay:300")


def start_test_host(the_pair, host, *args, log=None, wait=60):
    """Starts the scripted echo host in the peer's namespace, with the kernel's own echo
    switched off there, and returns once its socket is open. What the host says goes to LOG
    (by default a scratch file), shown when it does not come up."""
    if log is None:
        log = _scratch(the_pair, "test-host-log")
    ready = _scratch(the_pair, "test-host-ready")
    os.unlink(ready)
    the_pair.peer.sysctl("net.ipv4.icmp_echo_ignore_all", 1)
    with open(log, "wb") as said:
        process = the_pair.peer.popen([host, "--listen", PEER_ADDR, "--ready", ready,
                                       "--duration", 120, *args],
                                      stdout=subprocess.DEVNULL, stderr=said)
    deadline = time.monotonic() + wait
    # Either the host is ready, or it has ended and will never be.
    while not os.path.exists(ready) and process.poll() is None:
        if time.monotonic() > deadline:
            break
        time.sleep(0.02)
    if not os.path.exists(ready):
        raise RuntimeError(f"the test host {host} did not come up within {wait} s "
                           f"(status {process.poll()}); it said:\n"
                           + pathlib.Path(log).read_text(errors="replace"))
    return TestHost(process, log)


def _scratch(the_pair, what):
    handle, name = tempfile.mkstemp(prefix=f"velloran-{what}.")
    os.close(handle)
    the_pair.files.append(name)
    return name

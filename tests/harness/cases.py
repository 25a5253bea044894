"""The end-to-end cases: each is one function, registered where it is defined with the rows of
builds it runs in, and called with one context that carries everything a case needs.

    @case("answering", rows=("native", "unprivileged", "other-processor", "wine"))
    def answering(context):
        ...

    test_probe = cases.test  # the module's one test: test_probe[native-answering], ...

The table of builds x cases is read from these registrations (tests/conftest.py); the rows
themselves, and how each row's program is made, are harness/builds.py's ROWS and
tests/conftest.py's. A registration that names a row no build has, a name registered twice, a
name that no function implements, or a module whose cases no test collects, fails the
collection, naming it.
"""

import contextlib
import dataclasses
import re
import shutil
import sys

import pytest

from harness import builds, netns, report, watch
from harness.checks import Checks


@dataclasses.dataclass(frozen=True)
class Case:
    name: str  # in test ids, after the build's: native-answering
    rows: tuple  # the rows of builds.ROWS it runs in
    function: object  # called with the context
    module: str  # the test module that defines it
    # False: the prober's namespace as it is made, without the build's settings and with its
    # built-in name unknown; the case does what it needs of that itself.
    prepared: bool = True


REGISTERED = {}  # name: Case
_unfinished = {}  # name: module, for a case() whose function has not come
_NAME = re.compile(r"[a-z0-9]+(?:-[a-z0-9]+)*")


def case(name, rows, prepared=True):
    """Registers the function it decorates as the case NAME, run for every build given whose
    row is one of ROWS."""
    module = sys._getframe(1).f_globals.get("__name__", "?")
    where = f"case {name!r} ({module})"
    if not isinstance(name, str) or not _NAME.fullmatch(name):
        raise TypeError(f"{where}: a case's name is lower-case words joined by '-'")
    if isinstance(rows, str) or not rows:
        raise TypeError(f"{where}: rows is a tuple of row names, got {rows!r}")
    unknown = [row for row in rows if row not in builds.ROWS]
    if unknown:
        raise LookupError(f"{where} names the row(s) {', '.join(map(repr, unknown))}, which "
                          f"no build has; the rows: {', '.join(builds.ROWS)}")
    other = REGISTERED[name].module if name in REGISTERED else _unfinished.get(name)
    if other:
        raise LookupError(f"{where} is registered already, by {other}")
    _unfinished[name] = module

    def register(function):
        if not callable(function):
            raise TypeError(f"{where} decorates {function!r}, which is no function")
        del _unfinished[name]
        REGISTERED[name] = Case(name, tuple(rows), function, module, prepared)
        return function
    return register


def of_module(module):
    return [each for each in REGISTERED.values() if each.module == module]


def faults(module, collected):
    """What is wrong with MODULE's registrations once it is imported: names that no function
    implements, and cases that no test of the module runs (COLLECTED: whether one takes the
    context)."""
    found = [f"case {name!r} is named but implemented by no function: @case(...) must "
             f"decorate one" for name, where in _unfinished.items() if where == module]
    registered = of_module(module)
    if registered and not collected:
        found.append(f"{module} registers cases ({', '.join(e.name for e in registered)}) but "
                     f"has no test that runs them: end it with `test_NAME = cases.test`")
    return found


def test(context):
    """The one test of a module of cases: runs the case that the context was made for, then
    fails with every check of it that failed."""
    context.case.function(context)
    context.checks.done()


class Context:
    """One case's world: the build under test (`subject`), the prober's and the peer's
    namespaces (`pair.prober`, `pair.peer`), the checks made so far (`checks`), the builds
    given to the run, and a scratch folder (`scratch`) for what its programs said: kept, and
    named in the report, when the case fails."""

    def __init__(self, the_case, subject, pair, given, scratch):
        self.case = the_case
        self.subject = subject
        self.pair = pair
        self.checks = Checks()
        self.scratch = scratch
        self._given = given  # option name (native_build, ...): the build's folder or None
        self._started = []  # (command line, watch.Run), for the scratch folder
        self._hosts = 0
        self.kept = False
        if the_case.prepared:
            subject.prepare(pair.prober)
            pair.prober.map_host(subject.target, netns.PEER_ADDR)

    def build(self, option):
        """The folder of the build given as --OPTION (native-build, ...); the case is skipped
        when it was not given."""
        found = self._given.get(option.replace("-", "_"))
        if found is None:
            pytest.skip(f"no --{option} given")
        return found

    @property
    def native_build(self):
        return self.build("native-build")

    def map_target(self, address):
        """Makes the built-in name stand for ADDRESS, and for nothing else."""
        self.pair.prober.set_hosts(netns.HOSTS)
        self.pair.prober.map_host(self.subject.target, address)

    def start_host(self, *args):
        """Starts the native build's scripted test host in the peer's namespace, with ARGS;
        what it says goes to the scratch folder."""
        self._hosts += 1
        return netns.start_test_host(self.pair, self.native_build / "tests" / "test_host",
                                     *args, log=self.scratch / f"test-host-{self._hosts}.log")

    def start(self, argv=None, prefix=(), env=None, **kwargs):
        """Starts ARGV in the prober's namespace, its output read as it comes: by default the
        build under test, in the environment it needs."""
        if argv is None:
            argv = self.subject.argv
            env = self.subject.environment() if env is None else env
        command = [*prefix, *argv]
        started = watch.start(self.pair.prober, command, env=env, **kwargs)
        self._started.append((command, started))
        return started

    def run_command(self, argv=None, timeout=120, **kwargs):
        """Runs ARGV (by default the build under test) to its end: (exit status, everything it
        wrote)."""
        started = self.start(argv, **kwargs)
        status = started.wait(timeout)
        return status, started.output

    def run(self):
        """One run of the build under test, checked for exit status 0 and ten report lines
        with nothing after them; returns its report and the milliseconds from its first
        "Send: " to its end (the time the program takes to start, seconds for Wine under
        emulation on a loaded machine, is no part of the run measured)."""
        started = self.start()
        seen = started.await_text("Send: ", "the program's first 'Send: '")
        status = started.wait()
        ms = (started.ended_ns - seen.at_ns) / 1e6
        result = report.parse(started.output)
        self.checks.equal("exit status", 0, status)
        self.checks.equal("ten report lines and nothing after them", (10, ""),
                          (len(result.lines), result.tail))
        return result, ms

    @staticmethod
    def line(result, i):
        return result.lines[i] if i < len(result.lines) else None

    def keep(self):
        """Keeps the scratch folder, with what every program started here wrote in it;
        returns where it is and what it holds."""
        for i, (command, started) in enumerate(self._started, 1):
            with contextlib.suppress(OSError, ValueError):
                started.look()
            (self.scratch / f"program-{i}.out").write_bytes(
                ("$ " + " ".join(map(str, command)) + "\n").encode() + bytes(started.data))
        self.kept = True
        held = sorted(path.name for path in self.scratch.iterdir())
        return f"{self.scratch}: {', '.join(held) or 'nothing'}"

    def remove(self):
        if not self.kept:
            shutil.rmtree(self.scratch, ignore_errors=True)

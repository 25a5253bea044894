"""A program started with its standard output read through a pipe as it comes.

Every look reads what the program wrote since the look before, without waiting, and notes the
monotonic clock just before and just after. A text first found by a look was written after the
look before it began (no earlier: that look would have found it) and before the finding look
ended: so a time measured from a sighting is measured from a moment that was seen, never from a
start that was not. Between looks the watcher sleeps in poll(), which wakes as soon as
something is written, so a loaded machine delays a sighting by little more than a wake-up.
"""

import dataclasses
import fcntl
import os
import select
import signal
import subprocess
import time

# How long a wait for a program's start may take: Wine under emulation on a loaded machine
# takes seconds; a minute means it will not come.
START_LIMIT = 60.0


def now_ns():
    return time.monotonic_ns()


@dataclasses.dataclass
class Sighting:
    before_ns: int  # it was written after this moment
    at_ns: int  # and before this one


class Run:
    """A started program. Its output is self.output, as text (latin-1: byte for byte)."""

    def __init__(self, argv, namespace=None, env=None, stderr=None, preexec_fn=None):
        command = namespace.command(argv) if namespace else [str(a) for a in argv]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=stderr, env=env,
                                        preexec_fn=preexec_fn)
        if namespace is not None:
            namespace.processes.append(self.process)
        self.pid = self.process.pid
        self.fd = self.process.stdout.fileno()
        fcntl.fcntl(self.fd, fcntl.F_SETFL, fcntl.fcntl(self.fd, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.poller = select.poll()
        self.poller.register(self.fd, select.POLLIN | select.POLLHUP)
        self.data = bytearray()
        self.closed = False
        self.ended_ns = None
        self.look_began_ns = self.looked_ns = now_ns()
        self.look()

    @property
    def output(self):
        return self.data.decode("latin-1")

    def count(self, text):
        return self.output.count(text)

    def look(self):
        """Reads whatever was written since the last look; returns True if anything was."""
        self.look_began_ns = now_ns()
        got = False
        while not self.closed:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            if not chunk:
                self.closed = True
                break
            self.data += chunk
            got = True
        self.looked_ns = now_ns()
        return got

    def pause(self, seconds):
        """Sleeps up to SECONDS, or until something is written."""
        if not self.closed:
            self.poller.poll(seconds * 1000)
        else:
            time.sleep(seconds)

    def running(self):
        return self.process.poll() is None

    def await_text(self, text, what, limit=START_LIMIT, occurrence=1):
        """Looks until the output holds TEXT (its OCCURRENCE-th time). Fails, naming WHAT and
        showing the output, when the program ends or LIMIT seconds pass first."""
        before = self.look_began_ns
        started = now_ns()
        while True:
            began = now_ns()
            self.look()
            if self.count(text) >= occurrence:
                return Sighting(before, self.looked_ns)
            ended = not self.running() or self.closed
            if ended or self.looked_ns - started >= limit * 1e9:
                # One last look: it may have written it and ended since.
                self.look()
                if self.count(text) >= occurrence:
                    return Sighting(before, self.looked_ns)
                raise AssertionError(f"{what} never came "
                                     f"({'the program ended' if ended else f'{limit:.0f} s'});"
                                     f" the program wrote: {self.output!r}")
            before = began
            self.pause(0.01)

    def stop(self):
        os.kill(self.pid, signal.SIGSTOP)

    def cont(self):
        os.kill(self.pid, signal.SIGCONT)

    def wait(self, timeout=120):
        """Waits for the program's end and reads the rest of its output; returns its exit
        status (negative: the signal that ended it)."""
        try:
            status = self.process.wait(timeout=timeout)
            self.ended_ns = now_ns()
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"the program did not end within {timeout} s; it wrote: "
                                 f"{self.output!r}") from None
        # Whatever it wrote last; a process it left behind may hold the pipe open, so the
        # reading ends when the pipe closes or stays quiet for a while.
        deadline = time.monotonic() + 5
        while not self.closed and time.monotonic() < deadline:
            if not self.look():
                self.pause(0.05)
        return status

    def end(self):
        """Ends the program if it still runs (by its process id)."""
        if self.running():
            try:
                os.kill(self.pid, signal.SIGCONT)
                self.process.kill()
            except ProcessLookupError:
                pass
        self.process.wait()


def start(namespace, argv, **kwargs):
    return Run(argv, namespace, **kwargs)


def run(namespace, argv, timeout=120, **kwargs):
    """Runs ARGV in NAMESPACE to its end: (exit status, everything it wrote)."""
    the_run = Run(argv, namespace, **kwargs)
    status = the_run.wait(timeout)
    return status, the_run.output

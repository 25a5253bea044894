"""The real program, unchanged, probing a peer namespace: each case sets the peer up, runs the
program with its built-in name mapped to the peer, and checks every report line."""

import os
import time

from harness import cases, netns, report, watch
from harness.cases import case

ANSWERED = report.answered()
TIMED_OUT = report.error_line(10060)


@case("answering", rows=("native", "unprivileged", "other-processor", "wine"))
def answering(context):
    # The peer's own kernel answers, with a time-to-live of its own.
    context.pair.peer.sysctl("net.ipv4.ip_default_ttl", 77)
    result, ms = context.run()
    context.checks.lines("answering", report.answered(ttl=77), result.lines)
    # Ten pauses of 1.5 s after answers of a fraction of a millisecond, then the end (Wine's
    # takes seconds): well under the 30 s that a run that waited out its time-outs would take.
    context.checks.between("milliseconds from the first send to the end", 14500, 25000, ms)


@case("silent", rows=("native", "unprivileged", "other-processor", "wine"))
def silent(context):
    context.pair.peer.sysctl("net.ipv4.icmp_echo_ignore_all", 1)
    result, ms = context.run()
    context.checks.lines("silent", TIMED_OUT, result.lines)
    # A 1.5 s receive time-out and a 1.5 s pause for every probe.
    context.checks.between("milliseconds from the first send to the end", 29500, 45000, ms)


@case("scenarios", rows=("native", "unprivileged", "other-processor", "wine"))
def scenarios(context):
    # One run meets a different peer behaviour on every sequence number.
    context.start_host(*netns.SCENARIOS)
    result, _ = context.run()
    want = (
        TIMED_OUT,  # silent: the receive times out
        ANSWERED,  # our request sent back first: it is no answer
        report.error_line(10040),  # longer than the receive buffer
        report.answered(size=60),  # IP options: the header has 28 bytes
        report.answered(ttl=5),  # a chosen time-to-live
        ANSWERED,  # a reply to the previous sequence first
        ANSWERED,  # another identifier, another thread, a short datagram first
        ANSWERED,  # the right message from another address first
        ANSWERED,  # answered twice: the second is discarded by the next wait
        ANSWERED,  # answered late
    )
    for i, expected in enumerate(want):
        context.checks.line(f"line {i}", expected, context.line(result, i))
    delayed = report.milliseconds(context.line(result, 9) or "")
    context.checks.between("a 300 ms delay shows in the time", 300, 1000,
                           None if delayed is None else int(delayed))


@case("lossy", rows=("native", "unprivileged", "wine"))
def lossy(context):
    # Three answers of ten lost on the way: those waits time out, the rest are answered.
    context.start_host("--default", "drop:30,delay:5", "--seed", "1")
    result, _ = context.run()
    answered = sum(1 for line in result.lines if ANSWERED.fullmatch(line))
    lost = sum(1 for line in result.lines if line == TIMED_OUT)
    context.checks.equal("answered and lost", (7, 3), (answered, lost))


@case("foreign-traffic", rows=("native", "unprivileged", "wine"))
def foreign_traffic(context):
    # Unrelated ICMP keeps arriving all through the run, while waits and pauses alike.
    context.start_host("--flood-rate", 50, "--flood-target", netns.PROBER_ADDR)
    result, _ = context.run()
    context.checks.lines("foreign traffic", ANSWERED, result.lines)


@case("flood", rows=("native",))
def flood(context):
    # 20,000 foreign datagrams a second for the whole run: enough to fill the socket's queue
    # many times over during every pause. Not one answer may be lost to them.
    context.start_host("--flood-rate", 20000, "--flood-target", netns.PROBER_ADDR)
    result, _ = context.run()
    context.checks.lines("flood", ANSWERED, result.lines)


def _two_at_once(context, prefix=(), gap=0.3):
    """Two runs in the prober's namespace, the second started GAP seconds after the first;
    their reports, once both have ended."""
    first = context.start(prefix=prefix)
    time.sleep(gap)
    second = context.start(prefix=prefix)
    reports = []
    for run in (first, second):
        run.wait()
        reports.append(report.parse(run.output))
    return reports


@case("two-runs", rows=("native", "unprivileged", "wine"))
def two_runs(context):
    # Two programs in one namespace: each raw socket sees the other's answers too, and each
    # program must take only its own.
    context.start_host("--default", "delay:20:10")
    for i, result in enumerate(_two_at_once(context)):
        context.checks.equal(f"run {i}: ten lines", 10, len(result.lines))
        context.checks.lines(f"run {i}", ANSWERED, result.lines)


@case("containers", rows=("native", "unprivileged"))
def containers(context):
    # Two runs in PID namespaces of their own that share the network, as containers of one pod
    # do: each is process 1 of its namespace. The host answers half of all requests; each run
    # must report only its own answers, so that together they report exactly those sent.
    host = context.start_host("--default", "drop:50,delay:5", "--seed", "3")
    answered = 0
    for i, result in enumerate(_two_at_once(context, ("unshare", "--pid", "--fork"), gap=0)):
        context.checks.equal(f"run {i}: ten lines", 10, len(result.lines))
        for j, line in enumerate(result.lines):
            if ANSWERED.fullmatch(line):
                answered += 1
            else:
                context.checks.line(f"run {i}, line {j}: a line without an answer", TIMED_OUT,
                                    line)
    sent = host.said().count("-> reply")
    context.checks.equal("answered lines, answers sent", (10, 10), (answered, sent))


@case("big-foreign", rows=("native", "unprivileged", "wine"))
def big_foreign(context):
    # Datagrams longer than the receive buffer that carry our identifier: a stranger's large
    # pings all through the run, and before every answer one with our thread field too (a
    # reply to the sequence before). Each reads as 10040, but none is the answer.
    # The prober's own kernel must not answer the stranger's pings: its answers would wait for
    # an address that no one here owns, and while they wait they fill the send buffer that the
    # kernel answers every namespace's pings from, on that processor. Other checks that run
    # meanwhile would lose answers to it.
    context.pair.prober.sysctl("net.ipv4.icmp_echo_ignore_all", 1)
    context.start_host("--default", "oversize-stale", "--flood-rate", 50, "--flood-target",
                       netns.PROBER_ADDR, "--flood-source", "198.51.100.3", "--flood-identifier",
                       1024, "--flood-size", 1200, "--flood-type", "request")
    result, _ = context.run()
    context.checks.lines("big foreign datagrams", ANSWERED, result.lines)


@case("own-flood", rows=("native", "unprivileged", "other-processor"))
def own_flood(context):
    # 20,000 foreign datagrams a second that carry our identifier (bytes 00 04) under other
    # thread fields: the filter must keep them out all the same.
    context.start_host("--flood-rate", 20000, "--flood-target", netns.PROBER_ADDR,
                       "--flood-identifier", 1024)
    result, _ = context.run()
    context.checks.lines("a flood with our identifier", ANSWERED, result.lines)


@case("damaged", rows=("native", "unprivileged", "other-processor", "wine"))
def damaged(context):
    # An answer damaged on the way (its checksum no longer holds) comes before the intact one
    # for sequences 0 to 4, and alone for 5 to 9: it is never taken for the answer.
    context.start_host("--seq", "0-4=corrupt", "--seq", "5-9=corrupt-only")
    result, _ = context.run()
    for i in range(5):
        line = context.line(result, i)
        context.checks.line(f"line {i}", ANSWERED, line)
        ms = report.milliseconds(line or "")
        # The time of an answer that came at once, not of a wait's end (1.5 s and more); with
        # room for an emulated program on a loaded machine, which reads the counter itself.
        context.checks.between(f"line {i}, whole milliseconds", 0, 1000,
                               None if ms is None else int(ms))
    for i in range(5, 10):
        context.checks.line(f"line {i}", TIMED_OUT, context.line(result, i))


def _here(context, here):
    # The built-in name stands for this very machine: its loopback address, or the address of
    # its own interface. The raw socket sees the request itself on its way through before the
    # answer, and must not take it for one.
    context.pair.prober.set_hosts(f"{here} {context.subject.target}\n")
    result, _ = context.run()
    context.checks.lines("answered by this machine", report.answered(address=here),
                         result.lines)
    # The answers come from this namespace's own kernel: when a line above failed, this tells
    # whether the kernel answered at all.
    context.checks.equal("echo replies the kernel sent", 10,
                         context.pair.prober.icmp_counter("OutEchoReps"))


@case("local-host", rows=("native", "unprivileged"))
def local_host(context):
    _here(context, "127.0.0.1")


@case("own-address", rows=("native", "unprivileged"))
def own_address(context):
    _here(context, netns.PROBER_ADDR)


@case("stopped", rows=("native", "unprivileged", "other-processor"))
def stopped(context):
    # Stopped and continued every half second while it waits on a silent host, as a job
    # control stop, a paused container or a debugger would: each wait still ends 1.5 s after
    # it began, or at once when the process runs again after that.
    context.pair.peer.sysctl("net.ipv4.icmp_echo_ignore_all", 1)
    run = context.start()
    # The first wait begins as " Reply: " is written: after `looked`, before `began`.
    seen = run.await_text(" Reply: ", "the program's first ' Reply: '")
    looked, began = seen.before_ns, seen.at_ns
    # Stopped in the second quarter of every half second, for at most 10 s, until the first
    # wait has ended; it ended after the last look that did not find its end (`running`),
    # before the look that did (`ended`).
    running, ended, is_stopped = began, None, False
    while True:
        before = watch.now_ns()
        run.look()
        if "ERROR" in run.output:
            ended = run.looked_ns
            break
        running = before
        if run.looked_ns - began >= 10e9:
            break
        if (run.looked_ns - began) // 250_000_000 % 2 == 1:
            if not is_stopped:
                run.stop()
                is_stopped = True
        elif is_stopped:
            run.cont()
            is_stopped = False
        run.pause(0.01)
    run.end()
    result = report.parse(run.output)
    context.checks.line("the first wait ends with a time-out", TIMED_OUT,
                        result.lines[0] if result.lines else None)
    # At least as long as the wait: not ended by a stop, nor by the first continue after it.
    context.checks.between("milliseconds the first wait surely took", 1300, 99999,
                           (running - began) // 1_000_000)
    # At most as long, with room for a loaded machine: a wait that began its 1.5 s anew after
    # every stop would not end while the stops went on.
    context.checks.between("milliseconds the first wait took at the most", 1500, 4000,
                           ((ended if ended else began + 99_999_000_000) - looked) // 1_000_000)


@case("stdout-closed", rows=("native", "unprivileged"))
def stdout_closed(context):
    # Started with its standard output closed, the program must not get its raw socket as
    # descriptor 1 and write its report into it: descriptor 1 is /dev/null while it probes.
    process = context.pair.prober.popen(context.subject.argv, env=context.subject.environment(),
                                        preexec_fn=lambda: os.close(1))

    program = os.path.realpath(context.subject.program)

    def has_socket():
        # Not before the process is the program: `ip netns exec` and setpriv, before they
        # hand it over, hold sockets of their own, on the lowest free descriptor.
        try:
            if os.readlink(f"/proc/{process.pid}/exe") != program:
                return False
        except FileNotFoundError:
            return False
        for fd in os.listdir(f"/proc/{process.pid}/fd"):
            try:  # a descriptor may close between the listing and the look
                if os.readlink(f"/proc/{process.pid}/fd/{fd}").startswith("socket:"):
                    return True
            except FileNotFoundError:
                pass
        return False

    deadline = time.monotonic() + watch.START_LIMIT
    while not has_socket():
        assert process.poll() is None, "the program ended before its socket was seen"
        assert time.monotonic() < deadline, "the program's socket never came (waited 60 s)"
        time.sleep(0.02)
    context.checks.equal("descriptor 1", "/dev/null", os.readlink(f"/proc/{process.pid}/fd/1"))
    context.checks.equal("exit status", 0, process.wait(timeout=120))


@case("late-reader", rows=("native", "unprivileged"))
def late_reader(context):
    # Every answer arrives while the program cannot read it: it is stopped as soon as a
    # request has left and continued 600 ms later, as a program starved of its processor
    # would be. The time it then takes to read the answer must not count: the host answers
    # after 300 ms, and that is what every line shows, not the 600 ms and more that reading
    # late would.
    context.start_host("--default", "delay:300")
    run = context.start()
    run.await_text(" Reply: ", "the program's first ' Reply: '")
    stops, late = 0, []
    while run.running() and stops < 10:
        run.look()
        if run.count(" Reply: ") > stops:
            try:
                run.stop()
            except ProcessLookupError:  # it may have ended since: the checks below tell
                pass
            # Stopped too late when the answer is reported already: that line shows nothing.
            run.look()
            if run.count(" Reply: from: ") > stops:
                late.append(stops)
            time.sleep(0.6)
            try:
                run.cont()
            except ProcessLookupError:
                pass
            stops += 1
        run.pause(0.01)
    status = run.wait()
    context.checks.equal("exit status", 0, status)
    result = report.parse(run.output)
    context.checks.equal("ten report lines", 10, len(result.lines))
    context.checks.between("lines stopped before their answer came", 1, 10, 10 - len(late))
    for i, line in enumerate(result.lines):
        context.checks.line(f"line {i}", ANSWERED, line)
        ms = report.milliseconds(line)
        context.checks.between(f"line {i}, whole milliseconds", 299, 550,
                               None if ms is None else int(ms))


test_probe = cases.test

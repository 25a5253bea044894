"""The arithmetic of the benchmark's figures: each program's reported times read from its own
output and set against the wire capture by identifier and sequence, the overhead and its split
at the wire, medians and nearest-rank percentiles (numpy), the schedule's floor, the goals, the
Markdown tables of bench/README.md and the overhead histograms (matplotlib).
"""

import csv
import dataclasses
import math
import re

import numpy

# Our requests carry this identifier, written little-endian.
OURS = 1024
ECHO_REQUEST = 8
ECHO_REPLY = 0
PROBES = 10
PAUSE_S = 1.5
TIMEOUT_S = 1.5

# The goals the figures are held against.
RATIO_GOAL = 0.5
SILENT_FLOOR_S = 30.0
SILENT_GOAL_S = 30.015
OVER_FLOOR_GOAL_MS = 6.0
CPU_GOAL_MS = 10.0
FLOOD_GOAL_PER_S = 300_000
# Run-to-run spread of the median with the same code: a flood that raises our median overhead
# by less than this has not slowed the program down.
UNCHANGED_MEDIAN_US = 10.0

# The programs in the order the tables show them: ours first, then the peers.
PROGRAMS = {"velloran": "Velloran",
            "velloran-datagram": "Velloran, unprivileged (ICMP datagram socket)",
            "iputils": "iputils `ping`",
            "fping": "`fping`",
            "velloran-shared": "Velloran, C++ runtime as shared libraries"}
PEERS = ("iputils", "fping")
ANSWERERS = {"kernel": "peer's kernel echo", "host": "test host, at once",
             "silent": "nobody (silent)", "flood": "test host, under a flood"}
# The answerers that rounds run against, beside the peers.
COMPARED = ("kernel", "host")


def ours(program):
    return program.startswith("velloran")


# ---- Each program's own output: how many probes it sent, (sequence, µs) of every answer ----

@dataclasses.dataclass
class Output:
    probes: int = 0
    answers: list = dataclasses.field(default_factory=list)


def parse_velloran(text):
    """A "Send: " line per probe, sequences 0, 1, ... in line order, "time=X.XXXms"."""
    output = Output()
    for line in text.splitlines():
        if line.startswith("Send: "):
            time = re.search(r"time=([0-9.]+)ms$", line)
            if time:
                output.answers.append((output.probes, float(time[1]) * 1e3))
            output.probes += 1
    return output


def parse_iputils(text):
    """"... icmp_seq=N ttl=T time=X ms" per answer, the first of each sequence (a duplicate is
    marked "(DUP!)"); "N packets transmitted" in the summary."""
    output, seen = Output(), set()
    for line in text.splitlines():
        sent = re.match(r"(\d+) packets transmitted", line)
        if sent:
            output.probes = int(sent[1])
            continue
        sequence, time = re.search(r"icmp_seq=(\d+)", line), re.search(r"time=([0-9.]+)", line)
        if sequence and time and "(DUP!)" not in line and int(sequence[1]) not in seen:
            seen.add(int(sequence[1]))
            output.answers.append((int(sequence[1]), float(time[1]) * 1e3))
    return output


def parse_fping(text):
    """fping -C: "HOST : [N], B bytes, X ms (...)" per answer, "HOST : [N], timed out ..." per
    probe without one."""
    output = Output()
    for line in text.splitlines():
        probe = re.search(r" : \[(\d+)\], (.*)", line)
        if probe:
            output.probes += 1
            time = re.match(r"\d+ bytes, ([0-9.]+) ms", probe[2])
            if time:
                output.answers.append((int(probe[1]), float(time[1]) * 1e3))
    return output


def parse_output(program, text):
    if ours(program):
        return parse_velloran(text)
    return {"iputils": parse_iputils, "fping": parse_fping}[program](text)


# ---- The wire ----

@dataclasses.dataclass
class Packet:
    """One ICMP message of bench/wire_capture.cpp's output: identifier and sequence as read
    little-endian, the counter stamp a probe of ours carries, the kernel's time on
    CLOCK_MONOTONIC."""
    outgoing: bool
    type: int
    identifier: int
    sequence: int
    stamp: int
    nanoseconds: int


def parse_capture(text):
    """"icmp DIRECTION TYPE IDENTIFIER SEQUENCE STAMP MONOTONIC_NS SOURCE" lines; the rest (the
    capture's closing counts) is skipped."""
    packets = []
    for line in text.splitlines():
        fields = re.fullmatch(r"icmp (out|in) (\d+) (\d+) (\d+) (-?\d+) (-?\d+)( .*)?", line)
        if fields and int(fields[3]) < 65536 and int(fields[4]) < 65536:
            packets.append(Packet(fields[1] == "out", *map(int, fields.groups()[1:6])))
    return packets


def swapped(value):
    """A 16-bit field written in network order, read little-endian, back in its own order."""
    return ((value >> 8) | (value << 8)) & 0xFFFF


@dataclasses.dataclass
class Probe:
    """One answer set against the wire, in µs. The split exists for our probes only: they carry
    the counter stamp the reported time starts from."""
    sequence: int
    reported: float
    wire: float
    overhead: float
    stamp_to_departure: float = None
    arrival_to_reading: float = None


def match(output, packets, network_order, identifier=None, stamped=False):
    """Each reported answer set against the first echo request and the first echo reply of its
    identifier and sequence on the wire: the probes, and the count of answers found on no wire.
    Without IDENTIFIER the requests of the capture must all carry one and the same (a peer's run
    is captured alone); ValueError otherwise."""
    def order(value):
        return swapped(value) if network_order else value

    if identifier is None:
        seen = {order(p.identifier) for p in packets if p.outgoing and p.type == ECHO_REQUEST}
        if len(seen) != 1:
            raise ValueError(f"the capture holds echo requests of {len(seen)} identifiers, "
                             "want exactly one")
        identifier = seen.pop()
    requests, replies = {}, {}
    for packet in packets:
        if order(packet.identifier) != identifier:
            continue
        if packet.outgoing and packet.type == ECHO_REQUEST:
            requests.setdefault(order(packet.sequence), packet)
        elif not packet.outgoing and packet.type == ECHO_REPLY:
            replies.setdefault(order(packet.sequence), packet)
    probes = []
    for sequence, reported in output.answers:
        request, reply = requests.get(sequence), replies.get(sequence)
        if request is None or reply is None:
            continue
        wire = (reply.nanoseconds - request.nanoseconds) / 1e3
        probe = Probe(sequence, reported, wire, reported - wire)
        if stamped:
            probe.stamp_to_departure = (request.nanoseconds - request.stamp) / 1e3
            probe.arrival_to_reading = reported - (reply.nanoseconds - request.stamp) / 1e3
        probes.append(probe)
    return probes, len(output.answers) - len(probes)


# ---- Statistics ----

@dataclasses.dataclass
class Summary:
    count: int
    median: float
    p90: float
    max: float


def median(values):
    """The middle value, or the mean of the two middle ones of an even count; None of none."""
    return float(numpy.median(values)) if len(values) else None


def nearest_rank(values, percent):
    """The smallest value with at least PERCENT of all values at or below it (rank
    ⌈percent/100 × n⌉); None of none."""
    if not len(values):
        return None
    return float(numpy.percentile(values, percent, method="inverted_cdf"))


def summarize(values):
    if not len(values):
        return None
    return Summary(len(values), median(values), nearest_rank(values, 90), float(max(values)))


def ratio(numerator, denominator):
    return numerator / denominator if denominator > 0 else None


# ---- Runs ----

def parse_cost(text):
    """bench/measure.cpp's line: WALL_NS USER_US SYSTEM_US MAX_RSS_KIB; None when it is not."""
    fields = (text.splitlines() or [""])[0].split()
    if len(fields) != 4 or not all(re.fullmatch(r"\d+", f) for f in fields):
        return None
    return tuple(map(int, fields))


def floor_seconds(output):
    """The time a run of ours cannot beat: a pause after every probe, plus the answer's time, or
    the whole time-out for a probe without one."""
    return (output.probes * PAUSE_S + sum(us for _, us in output.answers) / 1e6
            + (output.probes - len(output.answers)) * TIMEOUT_S)


def parse_flood_log(text):
    """The flooder's own count at its end and how long it ran: "[  T ms] flood to ADDR: N sent,
    N failed, N skipped" gives (sent, failed, skipped, T); None without that line."""
    for line in text.splitlines():
        if "] flood to " in line:
            count = re.search(r"\[\s*([0-9.]+) ms\] flood to [^:]*: (\d+) sent, (\d+) failed, "
                              r"(\d+) skipped$", line)
            if not count:
                return None
            return (*map(int, count.groups()[1:]), float(count[1]))
    return None


@dataclasses.dataclass
class Run:
    """One whole run: its answers, its median reported time, the floor of a run of ours, and
    what bench/measure counted."""
    program: str
    answerer: str
    run: str
    probes: int
    answers: int
    median_reported_us: float
    floor_s: float
    wall_ns: int
    user_us: int
    system_us: int
    max_rss_kib: int
    load: str

    @property
    def wall_s(self):
        return self.wall_ns / 1e9

    @property
    def cpu_ms(self):
        return (self.user_us + self.system_us) / 1e3

    @property
    def over_floor_ms(self):
        return None if self.floor_s is None else (self.wall_s - self.floor_s) * 1e3


def run_of(program, answerer, run, output, cost, load):
    return Run(program, answerer, run, output.probes, len(output.answers),
               median([us for _, us in output.answers]),
               floor_seconds(output) if ours(program) else None, *cost, load)


@dataclasses.dataclass
class Flood:
    run: str
    asked: float
    reached: float
    sent: int
    failed: int
    skipped: int
    milliseconds: float


@dataclasses.dataclass
class Report:
    """Every probe against the wire (program, answerer, run, Probe), every Run, every Flood."""
    probes: list = dataclasses.field(default_factory=list)
    runs: list = dataclasses.field(default_factory=list)
    floods: list = dataclasses.field(default_factory=list)

    def overheads(self, program, answerer, run=None, field="overhead"):
        values = (getattr(p, field) for prog, ans, r, p in self.probes
                  if prog == program and ans == answerer and run in (None, r))
        return [v for v in values if v is not None]

    def summary(self, program, answerer):
        return summarize(self.overheads(program, answerer))

    def runs_of(self, program, answerers=None):
        return [r for r in self.runs
                if r.program == program and (answerers is None or r.answerer in answerers)]

    def find_run(self, program, run):
        return next((r for r in self.runs if r.program == program and r.run == run), None)

    def write_tables(self, folder):
        """probes.tsv, runs.tsv and flood.tsv in FOLDER, for a reader of the raw data."""
        write_tsv(folder / "probes.tsv",
                  (dict(program=program, answerer=answerer, run=run, **dataclasses.asdict(p))
                   for program, answerer, run, p in self.probes))
        write_tsv(folder / "runs.tsv", map(dataclasses.asdict, self.runs))
        write_tsv(folder / "flood.tsv", map(dataclasses.asdict, self.floods))


def write_tsv(path, rows):
    """ROWS (dictionaries alike) as a table with a header line of their names, for a reader of
    the raw data; an absent value is "-"."""
    rows = list(rows)
    with open(path, "w", newline="") as out:
        if rows:
            writer = csv.DictWriter(out, rows[0], delimiter="\t", lineterminator="\n",
                                    restval="-")
            writer.writeheader()
            writer.writerows({k: "-" if v is None else v for k, v in row.items()} for row in rows)


# ---- Goals and tables ----

def thousands(value):
    return f"{math.floor(value + 0.5):,}"


def verdict(met):
    return "not measured" if met is None else "**met**" if met else "**not met**"


def goals(report):
    """(goal, measured, met) for every goal; met is None where this run did not measure it."""
    listed = []

    worst, worst_ratio, all_met = "", -1.0, None
    for answerer in COMPARED:
        mine = report.summary("velloran", answerer)
        for peer in PEERS:
            theirs = report.summary(peer, answerer)
            if not mine or not theirs:
                continue
            for name in ("median", "p90"):
                value = ratio(getattr(mine, name), getattr(theirs, name))
                met = value is not None and value <= RATIO_GOAL
                all_met = (all_met is not False) and met
                if (math.inf if value is None else value) > worst_ratio:
                    worst_ratio = math.inf if value is None else value
                    worst = f"{name} against {PROGRAMS[peer]}, {ANSWERERS[answerer]}"
    listed.append(("Median and p90 of reported − wire ≤ 0.5 × each peer's, against both "
                   "answerers",
                   "-" if all_met is None else f"highest ratio {worst_ratio:.2f} ({worst})",
                   all_met))

    silent = report.runs_of("velloran", ("silent",))
    longest = max((r.wall_s for r in silent), default=None)
    listed.append(("Silent run: wall time ≤ 30 s + 15 ms",
                   "-" if longest is None else
                   f"{longest:.3f} s ({(longest - SILENT_FLOOR_S) * 1e3:+.1f} ms)",
                   None if longest is None else longest <= SILENT_GOAL_S))

    over = [r.over_floor_ms for r in report.runs_of("velloran", COMPARED)
            if r.over_floor_ms is not None]
    listed.append(("Answering run: wall time ≤ floor + 6 ms",
                   f"{min(over):+.1f} to {max(over):+.1f} ms over the floor ({len(over)} runs)"
                   if over else "-",
                   max(over) <= OVER_FLOOR_GOAL_MS if over else None))

    def peak(program):
        return max((r.max_rss_kib for r in report.runs_of(program)), default=None)

    mine, theirs, shared = peak("velloran"), peak("iputils"), peak("velloran-shared")
    measured = "-"
    if mine is not None and theirs is not None:
        measured = (f"Velloran {thousands(mine)} KiB, iputils `ping` {thousands(theirs)} KiB "
                    "(highest of their runs)")
    if shared is not None:
        measured += f"; with the C++ runtime as shared libraries {thousands(shared)} KiB"
    listed.append(("Peak RSS of a whole run ≤ iputils `ping`'s in the same run", measured,
                   None if mine is None or theirs is None else mine <= theirs))

    most = max((r.cpu_ms for r in report.runs_of("velloran")), default=None)
    listed.append(("CPU per run ≤ 10 ms",
                   "-" if most is None else f"highest {most:.2f} ms (every run of ours)",
                   None if most is None else most <= CPU_GOAL_MS))

    highest = max(report.floods, key=lambda f: f.reached, default=None)
    run = highest and report.find_run("velloran", highest.run)
    listed.append(("Foreign traffic at ≥ 300,000/s (the flooder's highest) for 15 s",
                   "-" if highest is None else
                   f"highest reached {thousands(highest.reached)}/s "
                   f"(asked {thousands(highest.asked)}/s)",
                   None if highest is None else highest.reached >= FLOOD_GOAL_PER_S))
    listed.append(("… 10 of 10 answered at that rate",
                   "-" if run is None else f"{run.answers} of {run.probes}",
                   None if run is None else run.answers == run.probes == PROBES))
    before = median(report.overheads("velloran", "host"))
    during = highest and median(report.overheads("velloran", "flood", highest.run))
    title = "… median unchanged: our overhead not raised by more than 10 µs"
    if before is None or during is None:
        listed.append((title, "-", None))
    else:
        listed.append((title, f"{during:.1f} µs against {before:.1f} µs without the flood "
                              f"({during - before:+.1f} µs)",
                       during - before <= UNCHANGED_MEDIAN_US))
    return listed


def markdown(report):
    """The tables of bench/README.md: the overhead of each program beside the others, the
    ratios, the goals, every run's schedule and cost, and the foreign traffic."""
    def one(value, decimals=1):
        return "–" if value is None else f"{value:.{decimals}f}"

    out = ["**Reported time against the wire** (µs; overhead = reported − wire, every probe of "
           "every run; Velloran's overhead splits at the wire into stamp → request departs and "
           "answer arrives → second counter reading, which only our probes carry the stamp "
           "for):\n\n"
           "| answered by | program | probes | overhead median | p90 | max | wire median | "
           "stamp → departure (median) | arrival → reading (median) |\n"
           "|---|---|---:|---:|---:|---:|---:|---:|---:|\n"]
    for answerer in COMPARED:
        for program, title in PROGRAMS.items():
            summary = report.summary(program, answerer)
            if summary:
                split = [one(median(report.overheads(program, answerer, field=field)))
                         for field in ("wire", "stamp_to_departure", "arrival_to_reading")]
                out.append(f"| {ANSWERERS[answerer]} | {title} | {summary.count} | "
                           f"{summary.median:.1f} | {summary.p90:.1f} | {summary.max:.1f} | "
                           + " | ".join(split) + " |\n")

    out.append("\n**Velloran beside each peer** (ratio = Velloran's overhead ÷ the peer's, in "
               "this run; goal ≤ 0.5 for the median and the p90):\n\n"
               "| answered by | peer | median: ours / theirs µs | ratio | p90: ours / theirs µs "
               "| ratio |\n|---|---|---:|---:|---:|---:|\n")
    for answerer in COMPARED:
        mine = report.summary("velloran", answerer)
        for peer in PEERS:
            theirs = report.summary(peer, answerer)
            if mine and theirs:
                out.append(f"| {ANSWERERS[answerer]} | {PROGRAMS[peer]} | "
                           f"{mine.median:.1f} / {theirs.median:.1f} | "
                           f"{one(ratio(mine.median, theirs.median), 2)} | "
                           f"{mine.p90:.1f} / {theirs.p90:.1f} | "
                           f"{one(ratio(mine.p90, theirs.p90), 2)} |\n")

    out.append("\n**Goals**:\n\n| goal | measured | |\n|---|---|---|\n")
    out += [f"| {goal} | {measured} | {verdict(met)} |\n" for goal, measured, met in goals(report)]

    out.append("\n**Every run** (wall time from start to exit; the floor of a run of ours is 15 s "
               "of pauses + the answers' times + 1.5 s per probe without one; CPU = user + system "
               "from wait4; load = 1-minute load average as the run started):\n\n"
               "| program | answered by | run | answers | wall s | floor s | over floor ms | "
               "CPU ms | peak RSS KiB | load |\n|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n")
    for r in report.runs:
        over = "–" if r.over_floor_ms is None else f"{r.over_floor_ms:+.1f}"
        out.append(f"| {PROGRAMS[r.program]} | {ANSWERERS[r.answerer]} | {r.run} | "
                   f"{r.answers} of {r.probes} | {r.wall_s:.3f} | {one(r.floor_s, 3)} | {over} | "
                   f"{r.cpu_ms:.2f} | {thousands(r.max_rss_kib)} | {r.load} |\n")

    if report.floods:
        before = median(report.overheads("velloran", "host"))
        out.append("\n**Foreign traffic** (the test host answers at once while its flooder sends "
                   "echo and timestamp replies of another identifier to the prober; \"reached\" "
                   "is counted at the prober's interface during our run, \"sent\" by the flooder "
                   "over its whole life; the wire is captured for our identifier only; the change "
                   "is against our median overhead without a flood"
                   + ("" if before is None else f", {before:.1f} µs") + "):\n\n"
                   "| asked /s | reached /s | flooder sent / failed / skipped | answers | median "
                   "time ms | overhead median µs | change µs | CPU ms | peak RSS KiB | load |\n"
                   "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|\n")
        for flood in report.floods:
            run = report.find_run("velloran", flood.run)
            during = median(report.overheads("velloran", "flood", flood.run))
            change = ("–" if during is None or before is None
                      else f"{during - before:+.1f}")
            cells = ["–"] * 4 if run is None else [
                f"{run.answers} of {run.probes}",
                one(None if run.median_reported_us is None else run.median_reported_us / 1e3,
                    3)]
            out.append(f"| {thousands(flood.asked)} | {thousands(flood.reached)} | "
                       f"{thousands(flood.sent)} / {thousands(flood.failed)} / "
                       f"{thousands(flood.skipped)} in {flood.milliseconds / 1e3:.1f} s | "
                       f"{cells[0]} | {cells[1]} | {one(during)} | {change} | "
                       + ("– | – | –" if run is None else
                          f"{run.cpu_ms:.2f} | {thousands(run.max_rss_kib)} | {run.load}")
                       + " |\n")
    return "".join(out)


def plot(report, path, title, titles):
    """Histograms of the overhead of each program of TITLES, against the kernel echo and against
    the test host, in bins of 5 µs up to 160 µs."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot

    figure, axes = pyplot.subplots(2, 1, figsize=(9, 7), sharex=True, layout="constrained")
    bins = numpy.arange(0, 165, 5)
    for ax, answerer, heading in zip(axes, COMPARED, ("answered by the peer's kernel echo",
                                                      "answered at once by the test host "
                                                      "(user space)")):
        shown = {name: numpy.clip(report.overheads(program, answerer), None, 160)
                 for program, name in titles.items() if report.overheads(program, answerer)}
        if shown:
            # The programs side by side in each bin.
            ax.hist(list(shown.values()), bins=bins, label=list(shown))
        ax.set_title(heading)
        ax.set_ylabel("probes")
        ax.yaxis.get_major_locator().set_params(integer=True)
        ax.grid(axis="y")
        ax.legend(loc="upper right")
    axes[-1].set_xlim(0, 160)
    axes[-1].set_xticks(range(0, 161, 10))
    axes[-1].set_xlabel("overhead (µs), bins of 5 µs; higher values in the last bin, maxima in "
                        "bench/README.md")
    figure.suptitle(title)
    figure.savefig(path, dpi=100)
    pyplot.close(figure)

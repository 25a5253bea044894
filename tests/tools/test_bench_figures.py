"""The benchmark's arithmetic (bench/figures.py): the statistics, each program's output, the
overhead and its split at the wire, the goals and the tables they make."""

import copy
import dataclasses

import pytest

import figures
from figures import Flood, Output, Packet, Probe, Report, Run

STATISTICS = {
    # values: (median, nearest-rank p90)
    "one value": ([5], 5, 5),
    "an even count: the mean of the middle two": ([2, 1], 1.5, 2),
    "an odd count: the middle one": ([3, 1, 2], 2, 3),
    "90 % of 10 is rank 9 exactly, not 10": ([10, 9, 8, 7, 6, 5, 4, 3, 2, 1], 5.5, 9),
    "90 % of 11 is 9.9: rank 10": (list(range(1, 12)), 6, 10),
    "90 % of 20 is rank 18": (list(range(20, 0, -1)), 10.5, 18),
    "90 % of 21 is 18.9: rank 19": (list(range(1, 22)), 11, 19),
    "nothing": ([], None, None),
}


@pytest.mark.parametrize("case", STATISTICS)
def test_median_and_nearest_rank(case):
    values, median, p90 = STATISTICS[case]
    assert (figures.median(values), figures.nearest_rank(values, 90)) == (median, p90)
    summary = figures.summarize(values)
    if values:
        assert summary == figures.Summary(len(values), median, p90, max(values))
    else:
        assert summary is None


def test_nearest_rank_at_its_ends_and_the_ratio():
    assert [figures.nearest_rank([4, 1, 3, 2], p) for p in (0, 50, 100)] == [1, 2, 4]
    assert figures.ratio(63.1, 37.8) == 63.1 / 37.8
    assert figures.ratio(1, 0) is None


OUTPUTS = {
    "velloran": (
        "Pinging one.one.one.one [198.51.100.2] with 32 bytes of data:\r\n\r\n"
        "Send: bytes=52. Reply: from: 198.51.100.2; bytes=52; ttl=64; time=0.180ms\r\n"
        "Send: bytes=52. Reply: ERROR (10060)\r\n"
        "Send: ERROR (10051)\r\n"
        "Send: bytes=52. Reply: from: 198.51.100.2; bytes=52; ttl=64; time=1500.001ms\r\n",
        Output(4, [(0, 180), (3, 1500001)])),
    "iputils": (
        "64 bytes from 198.51.100.2: icmp_seq=1 ttl=64 time=0.073 ms\n"
        "64 bytes from 198.51.100.2: icmp_seq=1 ttl=64 time=0.090 ms (DUP!)\n"
        "From 198.51.100.1 icmp_seq=2 Destination Host Unreachable\n"
        "64 bytes from 198.51.100.2: icmp_seq=3 ttl=64 time=21.4 ms\n"
        "64 bytes from 198.51.100.2: icmp_seq=4 ttl=64 time=150 ms\n"
        "\n--- 198.51.100.2 ping statistics ---\n"
        "5 packets transmitted, 3 received, +1 duplicates, 40% packet loss, time 4005ms\n",
        Output(5, [(1, 73), (3, 21400), (4, 150000)])),
    "fping": (
        "198.51.100.2 : [0], 64 bytes, 0.046 ms (0.046 avg, 0% loss)\n"
        "198.51.100.2 : [1], timed out (NaN avg, 50% loss)\n"
        "198.51.100.2 : [2], 64 bytes, 12.3 ms (6.17 avg, 33% loss)\n"
        "\n198.51.100.2 : 0.046 - 12.3\n",
        Output(3, [(0, 46), (2, 12300)])),
}


@pytest.mark.parametrize("program", OUTPUTS)
def test_each_programs_output(program):
    text, want = OUTPUTS[program]
    got = figures.parse_output(program, text)
    assert got.probes == want.probes
    assert got.answers == pytest.approx(want.answers)


def test_the_run_files_and_the_floor():
    assert figures.parse_capture("icmp out 8 1024 3 5000 7000 skb\n"
                                 "# packets 2 icmp 2 dropped 0 clock-offset-drift-ns 0\n"
                                 "icmp sideways 0 1 1 0 1 skb\n"
                                 "icmp in 0 70000 1 0 1 skb\n"
                                 "icmp in 0 1024 3\n") == [Packet(True, 8, 1024, 3, 5000, 7000)]
    assert figures.parse_cost("15006123456 4830 12 3208\n") == (15006123456, 4830, 12, 3208)
    assert [figures.parse_cost(t) for t in ("1 2 3\n", "1 2 x 4\n", "")] == [None] * 3
    log = ("test_host [     0.1 ms] listening\n"
           "test_host [  5602.293 ms] flood to 198.51.100.1: 1679919 sent, 2 failed, 30 skipped\n")
    assert figures.parse_flood_log(log) == (1679919, 2, 30, 5602.293)
    assert figures.parse_flood_log("test_host [ 1 ms] flood to 198.51.100.1: many sent\n") is None
    # Ten pauses, plus each answer's time, plus a time-out for each probe without one.
    assert figures.floor_seconds(Output(10, [(i, 100) for i in range(10)])) == \
        pytest.approx(15.001)
    assert figures.floor_seconds(Output(10, [(4, 20000)])) == pytest.approx(15.02 + 9 * 1.5)


def test_our_overhead_splits_at_the_wire():
    # Stamp at 1,000,000 ns; the request departs 46 µs later; the reply arrives 30 µs after
    # that; the program reported 102 µs, so its second reading came 26 µs after the arrival.
    wire = [Packet(True, 8, 1024, 0, 1_000_000, 1_046_000),
            Packet(False, 0, 1024, 0, 1_000_000, 1_076_000),
            Packet(False, 0, 1024, 0, 1_000_000, 1_090_000)]  # a duplicate: not the answer
    probes, unmatched = figures.match(Output(1, [(0, 102)]), wire, network_order=False,
                                      identifier=1024, stamped=True)
    assert (probes, unmatched) == ([Probe(0, 102, 30, 72, 46, 26)], 0)


def test_a_peers_identifier_is_learned_in_network_order():
    # Sequences 1 and 2 and identifier 0x3961 in network order, read little-endian.
    wire = [Packet(True, 8, 0x6139, 256, 0, 10_000), Packet(False, 0, 0x6139, 256, 0, 40_000),
            Packet(True, 8, 0x6139, 512, 0, 100_000), Packet(False, 0, 0x6139, 512, 0, 125_000),
            Packet(False, 0, 0x6239, 512, 0, 101_000),  # another identifier's reply
            Packet(False, 8, 0x6139, 512, 0, 101_000)]  # a request coming in is no answer
    probes, unmatched = figures.match(Output(3, [(1, 38), (2, 45), (3, 50)]), wire,
                                      network_order=True)
    assert probes == [Probe(1, 38, 30, 8), Probe(2, 45, 25, 20)]
    assert unmatched == 1  # sequence 3 is on no wire
    two = [Packet(True, 8, 1, 0, 0, 0), Packet(True, 8, 2, 0, 0, 0)]
    for capture in (two, []):
        with pytest.raises(ValueError, match="identifiers, want exactly one"):
            figures.match(Output(1, [(0, 1)]), capture, network_order=True)
    # Given the identifier, the other is simply not ours.
    assert figures.match(Output(1, [(0, 1)]), two, network_order=False, identifier=2) == ([], 1)


def add_run(report, program, answerer, run, overhead, reported, cost):
    """A run of ten answers of REPORTED µs each, OVERHEAD µs of it the program's own."""
    output = Output(10, [(i, reported) for i in range(10)])
    report.runs.append(figures.run_of(program, answerer, run, output, cost, "0.10"))
    report.probes += [(program, answerer, run, Probe(i, reported, reported - overhead, overhead))
                      for i in range(10)]


def good_report():
    report = Report()
    ours = (15_005_000_000, 2000, 2000, 1900)
    add_run(report, "velloran", "kernel", "1", 15, 60, ours)
    add_run(report, "velloran", "host", "1", 10, 150, ours)
    for peer in ("iputils", "fping"):
        add_run(report, peer, "kernel", "1", 40, 85, (13_500_000_000, 1000, 1000, 2392))
        add_run(report, peer, "host", "1", 30, 170, (13_500_000_000, 1000, 1000, 2392))
    report.runs.append(Run("velloran", "silent", "1", 10, 0, None, 30.0, 30_010_000_000, 3000, 0,
                           1900, "0.20"))
    add_run(report, "velloran", "flood", "flood-1000000", 10, 155, ours)
    # Exactly at the goal's rate.
    report.floods.append(Flood("flood-1000000", 1e6, 300_000, 12_000_000, 0, 3_000_000, 15600))
    return report


def overheads_of(report, answerer, overhead, sequences=range(10), program="velloran"):
    for i, (prog, ans, run, probe) in enumerate(report.probes):
        if prog == program and ans == answerer and probe.sequence in sequences:
            report.probes[i] = (prog, ans, run, dataclasses.replace(probe, overhead=overhead))


SPOILED = {
    # what goes wrong: (the goal that fails, how)
    "a p90 over half the peer's": (0, lambda r: overheads_of(r, "host", 16, range(8, 10))),
    "a median over half of one peer's, the first compared":
        (0, lambda r: overheads_of(r, "kernel", 25, program="iputils")),
    "a silent run 16 ms late": (1, lambda r: setattr(r.runs[6], "wall_ns", 30_016_000_000)),
    "an answering run 7 ms over its floor":
        (2, lambda r: setattr(r.runs[1], "wall_ns", 15_008_500_000)),
    "more memory than iputils ping": (3, lambda r: setattr(r.runs[0], "max_rss_kib", 2400)),
    "11 ms of CPU": (4, lambda r: setattr(r.runs[7], "system_us", 9001)),
    "a flood under 300,000/s": (5, lambda r: setattr(r.floods[0], "reached", 299_999.5)),
    "an answer lost in the flood": (6, lambda r: setattr(r.runs[7], "answers", 9)),
    "an overhead raised by the flood": (7, lambda r: overheads_of(r, "flood", 20.5)),
}


def verdicts(report):
    return [met for _, _, met in figures.goals(report)]


def test_every_goal_met_within_its_figures():
    goals = figures.goals(good_report())
    assert [met for _, _, met in goals] == [True] * 8
    assert goals[0][1] == "highest ratio 0.38 (median against iputils `ping`, peer's kernel echo)"
    assert goals[1][1] == "30.010 s (+10.0 ms)"
    assert goals[5][1] == "highest reached 300,000/s (asked 1,000,000/s)"


@pytest.mark.parametrize("case", SPOILED)
def test_each_goal_fails_on_its_own_figure(case):
    goal, spoil = SPOILED[case]
    report = copy.deepcopy(good_report())
    spoil(report)
    assert verdicts(report) == [i != goal for i in range(8)]


def test_a_faster_flood_is_no_slower_and_what_did_not_run_is_not_measured():
    report = good_report()
    overheads_of(report, "flood", -15)
    assert figures.goals(report)[7] == (
        "… median unchanged: our overhead not raised by more than 10 µs",
        "-15.0 µs against 10.0 µs without the flood (-25.0 µs)", True)
    alone = Report()
    add_run(alone, "velloran", "kernel", "1", 15, 60, (15_005_000_000, 2000, 2000, 1900))
    assert verdicts(alone) == [None, None, True, None, True, None, None, None]


def test_the_tables_show_each_peer_beside_ours():
    text = figures.markdown(good_report())
    for row in ("| peer's kernel echo | iputils `ping` | 10 | 40.0 | 40.0 | 40.0 | 45.0 | – | – |",
                "| test host, at once | `fping` | 10.0 / 30.0 | 0.33 | 10.0 / 30.0 | 0.33 |",
                "| Velloran | nobody (silent) | 1 | 0 of 10 | 30.010 | 30.000 | +10.0 | 3.00 | "
                "1,900 | 0.20 |",
                "| 1,000,000 | 300,000 | 12,000,000 / 0 / 3,000,000 in 15.6 s | 10 of 10 | 0.155 "
                "| 10.0 | +0.0 | 4.00 | 1,900 | 0.10 |"):
        assert row + "\n" in text

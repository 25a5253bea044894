"""Two programs' requests as the peer received them, compared byte for byte: the program on
the raw socket beside the same program without privilege on the datagram socket, or the
native build beside a build for another processor (whose fields the program writes in a fixed
byte order, whatever the processor's). Only what belongs to the moment or to the process may
differ: the IPv4 header's identification and checksum, and the message's checksum, thread
field and stamp. Both must send identifier bytes 00 04."""

from harness import cases
from harness.cases import case

# Byte ranges of the whole datagram that may differ: the header's identification (4, 5) and
# checksum (10, 11); the message (from byte 20) its checksum (2, 3), thread field (8 to 11)
# and stamp (12 to 19).
BLANKED = ((4, 6), (10, 12), (22, 24), (28, 40))


def _blank(wire):
    data = bytearray.fromhex(wire)
    for start, end in BLANKED:
        data[start:end] = bytes(end - start)
    return data.hex()


@case("wire", rows=("unprivileged", "other-processor"))
def wire(context):
    subject, checks = context.subject, context.checks
    host = context.start_host("--default", "delay:1")
    # The unprivileged build beside itself on the raw socket; another processor's beside the
    # native build.
    first_argv = [subject.program] if subject.row == "unprivileged" else [
        context.native_build / "velloran"]
    sent = []
    for name, argv in (("first", first_argv), ("second", subject.argv)):
        before = len(host.requests())
        status, output = context.run_command(argv)
        checks.equal(f"{name}: exit status", 0, status)
        sent.append([w for _, w in host.requests()[before:]])
    checks.equal("ten requests from each", (10, 10), tuple(map(len, sent)))
    for i, (one, other) in enumerate(zip(*sent)):
        checks.equal(f"request {i}: length", len(one), len(other))
        checks.equal(f"request {i}: the same bytes", _blank(one), _blank(other))
        checks.equal(f"request {i}: identifier bytes", ("0004", "0004"),
                     (one[48:52], other[48:52]))


test_wire = cases.test

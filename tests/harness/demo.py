#!/usr/bin/python3
"""Runs a program, unchanged, on a machine without Internet access: inside throwaway network
namespaces, the built-in host name is mapped to a peer namespace where the project's test
host plays a distant Internet host (answers after 25 to 55 ms, with a time-to-live of 53 left,
and one answer in ten lost). No packet leaves the machine. As root.

Usage: demo.py PROGRAM TEST_HOST TARGET_HOST
"""

import pathlib
import random
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from harness import netns  # noqa: E402 (found through the line above)


def main(program, test_host, target):
    with netns.pair() as pair:
        pair.prober.map_host(target, netns.PEER_ADDR)
        netns.start_test_host(pair, test_host, "--default", "ttl:53,delay:40:15,drop:10",
                              "--seed", random.randrange(32768))
        # Its output straight to ours, as a user would see it.
        return subprocess.run(pair.prober.command([program])).returncode


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))

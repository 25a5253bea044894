#!/usr/bin/python3
"""Runs a command as root of a user namespace of its own, in a network namespace of its own
with nothing but loopback (up): no privilege is needed, and whatever the command sends stays in
there. The Linux layer's tests of sockets, name lookups and capabilities run in it.

  --resolver  also a mount namespace where the hosts file knows only localhost, the resolver
              asks 127.0.0.1 (where nothing answers), the name service reads those two files
              alone and no name service cache can be reached: no lookup leaves by any road.
  --link      also a link on which no neighbour ever answers: vel0, 198.51.100.1/24, one end
              of a veth pair whose other end is up without an address. What is sent to
              another address of 198.51.100.0/24 waits for its neighbour's link-layer address,
              counted against the sender's buffer, for 30 s (three queries 10 s apart), then
              is dropped.

Usage: userns.py [--resolver] [--link] COMMAND [ARGS...]
"""

import os
import shutil
import subprocess
import sys
import tempfile

# Run as a script: the harness is found from its folder's parent.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness.commands import exit_status  # noqa: E402

FILES = {
    "hosts": "127.0.0.1 localhost\n",
    "resolv.conf": "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
    "nsswitch.conf": "hosts: files dns\n",
}


def step(*argv):
    """One step of the set-up inside; a failure ends it, naming the step."""
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"userns.py: {' '.join(argv)} failed with status {done.returncode}: "
                 f"{done.stdout}{done.stderr}".rstrip())


def inside(files, link, command):
    step("ip", "link", "set", "lo", "up")
    if link:
        step("ip", "link", "add", "vel0", "type", "veth", "peer", "name", "vel1")
        step("ip", "address", "add", "198.51.100.1/24", "dev", "vel0")
        step("ip", "link", "set", "vel1", "up")
        step("ip", "link", "set", "vel0", "up")
        step("sysctl", "-qw", "net.ipv4.neigh.vel0.retrans_time_ms=10000")
    if files:
        for name in FILES:
            step("mount", "--bind", os.path.join(files, name), f"/etc/{name}")
        for cache in ("/run/nscd", "/var/run/nscd"):
            if os.path.isdir(cache):
                step("mount", "-t", "tmpfs", "none", cache)
    os.execvp(command[0], command)


def main(argv):
    if argv[:1] == ["--inside"]:
        inside(argv[1], argv[2] == "yes", argv[3:])
    resolver = link = False
    while argv and argv[0] in ("--resolver", "--link"):
        resolver |= argv[0] == "--resolver"
        link |= argv[0] == "--link"
        argv = argv[1:]
    if not argv:
        sys.exit(__doc__)
    # ip and sysctl are in /usr/sbin and /sbin, which a plain user's PATH may lack.
    os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    namespaces = ["--user", "--map-root-user", "--net"]
    files = ""
    if resolver:
        namespaces.append("--mount")
        files = tempfile.mkdtemp(prefix="velloran-userns.")
        for name, text in FILES.items():
            with open(os.path.join(files, name), "w") as file:
                file.write(text)
    try:
        status = subprocess.run(["unshare", *namespaces, "--", sys.executable, __file__,
                                 "--inside", files, "yes" if link else "no", *argv]).returncode
        return exit_status(status)
    finally:
        if files:
            shutil.rmtree(files, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

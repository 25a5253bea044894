"""A throwaway machine for the tests of what the scripts change on a machine.

The sandbox is a mount namespace where /usr, /var/lib and /etc are overlays whose changes go
to a scratch tmpfs, inside a user namespace with a binfmt_misc instance of its own (Linux 6.7
and later give each user namespace that mounts binfmt_misc its own handlers, which are the
ones its programs run through). Handlers registered there really run programs, and the
machine's own handlers are neither seen nor touched.
"""

import os
import select
import signal
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BINFMT = "/proc/sys/fs/binfmt_misc"

# Made in the outer mount namespace (as the machine's root, so that the overlays may hold
# whiteouts); the sandbox starts without the machine's own record, links and folders.
SETUP = r"""
set -eu
scratch=$1
mount -t tmpfs tmpfs "$scratch"
for dir in /usr /var/lib /etc; do
  name=${dir//\//_}
  mkdir "$scratch/$name.upper" "$scratch/$name.work"
  mount -t overlay overlay \
    -o "lowerdir=$dir,upperdir=$scratch/$name.upper,workdir=$scratch/$name.work" "$dir"
done
rm -rf /usr/gnemul /etc/qemu-binfmt /var/lib/velloran
exec unshare --user --map-root-user --mount -- bash -c '
  if ! mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc; then
    echo "no binfmt_misc of its own for a user namespace" >&2
    exit 1
  fi
  echo ready
  exec sleep infinity'
"""


def pytest_addoption(parser):
    parser.addoption(
        "--emulation-script",
        default=str(REPO / "scripts" / "emulation"),
        help="the scripts/emulation to test (another version, to show what the tests catch)",
    )


class Sandbox:
    def __init__(self, holder):
        self.holder = holder

    def path(self, path):
        """The sandbox's PATH, as this process reaches it."""
        return Path(f"/proc/{self.holder.pid}/root{path}")

    def run(self, *argv, env=None, check=True):
        """Runs argv in the sandbox as its root; returns the finished process, output text."""
        done = subprocess.run(
            ["nsenter", f"--target={self.holder.pid}", "--user", "--mount", "--", *argv],
            env={**os.environ, **(env or {})},
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            timeout=300,
        )
        if check and done.returncode != 0:
            pytest.fail(f"{' '.join(argv)} ended with {done.returncode}; it said:\n{done.stdout}")
        return done

    def handlers(self):
        """The registered handlers: name -> {"interpreter", "flags", "magic", "mask", ...}."""
        found = {}
        for entry in self.path(BINFMT).iterdir():
            if entry.name in ("register", "status"):
                continue
            fields = {}
            for line in entry.read_text().splitlines():
                key, _, value = line.partition(" ")
                fields[key.rstrip(":")] = value
            found[entry.name] = fields
        return found

    def register_handler(self, registration):
        """Registers a handler as another tool would, from its binfmt_misc register line."""
        self.run("sh", "-c", f'printf "%s" "$1" >{BINFMT}/register', "sh", registration)

    def link(self, path, target):
        self.run("sh", "-c", 'mkdir -p "${1%/*}" && ln -s "$2" "$1"', "sh", path, target)

    def readlink(self, path):
        full = self.path(path)
        return os.readlink(full) if full.is_symlink() else None


@pytest.fixture
def sandbox(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("the sandbox needs root")
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    holder = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "--", "bash", "-c", SETUP, "setup",
         str(scratch)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        ready, _, _ = select.select([holder.stdout], [], [], 60)
        if not ready or holder.stdout.readline() != "ready\n":
            holder.kill()
            _, said = holder.communicate(timeout=60)
            if "no binfmt_misc of its own" in said:
                pytest.skip(f"this kernel (before Linux 6.7?) says: {said}")
            pytest.fail(f"the sandbox never became ready; it said: {said}")
        yield Sandbox(holder)
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=60)
        holder.stdout.close()
        holder.stderr.close()


@pytest.fixture
def emulation(request):
    """The scripts/emulation under test."""
    return request.config.getoption("emulation_script", str(REPO / "scripts" / "emulation"))

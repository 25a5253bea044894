"""Installing as root grants the capability, permitted only, and the installed program then runs
in a namespace: an ordinary user's run answers every probe holding no capability while it
probes; where the capability is missing from the bounding set, a user's run and root's alike
start, print the banner and end with status 0 (a file with the effective bit set could not even
be started there). Installing without root installs the program and says how to grant the
capability. For the native build and for each build for another processor. The latter runs
under QEMU named on its command line: what the kernel starts is QEMU, which the program's file
capability does not reach, so root's run stands in for the user's there, and the file is read
for the capability it carries."""

import gzip
import os
import pathlib
import re
import shlex
import shutil
import stat
import subprocess
import tempfile

import pytest

from harness import machines, netns, report, source, watch
from harness.builds import cache_value
from harness.user import AS_USER, ID, NET_RAW_UNBOUND, ROOT_WITHOUT_NET_RAW
from harness.checks import Checks

pytestmark = pytest.mark.root

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _work_folder():
    """A scratch folder where file capabilities count: not on a file system mounted nosuid,
    as /tmp is on many machines."""
    for base in (os.environ.get("TMPDIR", "/tmp"), "/var/tmp"):
        options = subprocess.run(["findmnt", "-n", "-o", "OPTIONS", "--target", base],
                                 capture_output=True, text=True, check=True).stdout
        if "nosuid" not in options.strip().split(","):
            folder = tempfile.mkdtemp(prefix="velloran-install.", dir=base)
            os.chmod(folder, 0o755)
            return pathlib.Path(folder)
    pytest.fail("TMPDIR (or /tmp) and /var/tmp are both mounted nosuid")


def _getcap(path):
    return subprocess.run(["getcap", path], capture_output=True, text=True).stdout.strip()


def _blocked_on_the_way(paths):
    """The first folder on the way to each path that user 65534 may not enter."""
    blocked = []
    for path in paths:
        on_the_way = pathlib.Path("/")
        for part in pathlib.Path(path).parts[1:]:
            on_the_way /= part
            if subprocess.run([*AS_USER, "test", "-x", on_the_way]).returncode != 0:
                if on_the_way not in blocked:
                    blocked.append(on_the_way)
                break
    return blocked


def _install_as_user(build, work):
    """An ordinary user installing for itself, with the build's install script. The build and
    the source may lie where the user may not go (a clone in root's home, which only root may
    enter): the user's install then sees such a folder through an overlay whose top may be
    entered by all, in a mount namespace of its own; nothing can be written through it."""
    mounts = []
    for i, folder in enumerate(_blocked_on_the_way([build, ROOT])):
        top, scratch = work / "view" / str(i) / "top", work / "view" / str(i) / "work"
        top.mkdir(parents=True)
        scratch.mkdir(parents=True)
        os.chmod(top, 0o755)
        mounts.append(f"mount -t overlay velloran-view -o lowerdir={shlex.quote(str(folder))},"
                      f"upperdir={top},workdir={scratch} {shlex.quote(str(folder))} && ")
    user = work / "user"
    user.mkdir()
    os.chown(user, ID, ID)
    # The manifest the install writes at its end cannot go into root's build folder; that is
    # no part of the install, but it makes the install script fail: its status tells nothing
    # here, what it said does.
    done = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         "".join(mounts) + 'exec "$@"', "sh", *AS_USER, "cmake",
         f"-DCMAKE_INSTALL_PREFIX={user / 'prefix'}", "-P", build / "cmake_install.cmake"],
        cwd=user, capture_output=True, text=True)
    return done.stdout + done.stderr, user / "prefix" / "bin" / "velloran"


def test_install(linux_build, pair):
    checks = Checks()
    target = cache_value(linux_build, "VELLORAN_TARGET_HOST")
    work = _work_folder()
    try:
        said = subprocess.run(["cmake", "--install", linux_build, "--prefix", work / "root"],
                              capture_output=True, text=True)
        assert said.returncode == 0, f"cmake --install failed: {said.stdout}{said.stderr}"
        program = work / "root" / "bin" / "velloran"
        checks.true("as root: says the capability was granted",
                    f"Granted cap_net_raw+p to {program}" in said.stdout + said.stderr,
                    f"it said: {said.stdout}{said.stderr}")
        checks.equal("as root: the file carries it, permitted only",
                     f"{program} cap_net_raw=p", _getcap(program))
        checks.equal("never setuid", 0, program.stat().st_mode & stat.S_ISUID)
        man = work / "root" / "share" / "man" / "man1" / "velloran.1.gz"
        checks.true("the manual page is installed, compressed",
                    gzip.decompress(man.read_bytes()).decode() == source.manual_page())
        checks.equal("the licence is installed", (ROOT / "LICENSE").read_bytes(),
                     (work / "root" / "share" / "doc" / "velloran" / "copyright").read_bytes())

        said, user_program = _install_as_user(linux_build, work)
        checks.true("as a user: says how to grant the capability",
                    re.search(r"without the raw-socket capability.*setcap cap_net_raw\+p "
                              + re.escape(str(user_program)), said, re.S) is not None,
                    f"it said: {said}")
        checks.equal("as a user: the program is installed, without the capability",
                     (True, ""), (os.access(user_program, os.X_OK), _getcap(user_program)))

        pair.prober.map_host(target, netns.PEER_ADDR)
        emulator = machines.emulator(program)
        # The user's run holds the capability from the file alone; under QEMU, root's run.
        who, as_who = ("an ordinary user", AS_USER) if not emulator else ("root", [])
        # ip netns exec and setpriv both hand their process over to the program (or QEMU,
        # which runs it in the same process): the pid is its own. Its first "Send: " comes
        # once the socket is open and the capability given up.
        run = watch.start(pair.prober, [*as_who, *emulator, program])
        run.await_text("Send: ", "the installed program's first 'Send: '")
        try:  # should it have ended already, there is nothing to read, and the checks say so
            comm = pathlib.Path(f"/proc/{run.pid}/comm").read_text().strip()
            status_text = pathlib.Path(f"/proc/{run.pid}/status").read_text()
        except FileNotFoundError:
            comm, status_text = "", ""
        checks.equal("while probing: it is the program",
                     emulator[0] if emulator else "velloran", comm)
        for field in ("CapEff", "CapPrm"):
            checks.true(f"while probing: no {field} capability",
                        re.search(rf"^{field}:\s+0{{16}}$", status_text, re.M) is not None,
                        status_text)
        checks.equal(f"{who}: exit status", 0, run.wait())
        result = report.parse(run.output)
        checks.equal(f"{who}: ten report lines", 10, len(result.lines))
        checks.lines(who, report.answered(), result.lines)

        # Without net_raw in the bounding set, as in a container that drops it: the file's
        # permitted capability is not granted, the program starts all the same, and the
        # refused raw socket ends it after the banner.
        for name, argv in (
                ("an ordinary user", [*AS_USER, *NET_RAW_UNBOUND, *emulator, program]),
                ("root", [*ROOT_WITHOUT_NET_RAW, *emulator, program])):
            status, output = watch.run(pair.prober, argv)
            checks.equal(f"{name} without net_raw in the bounding set: banner only",
                         report.BANNER, output)
            checks.equal(f"{name} without net_raw in the bounding set: exit status", 0, status)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    checks.done()

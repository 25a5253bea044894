"""The real program's start-up in a namespace: without the right to open a raw socket, with
the built-in name unknown, and with it mapped to a test address; and the rights it keeps once
its socket is open, on each road to that socket. (Wine grants the raw socket by the Linux
user's rights, so the cases about them are the Linux builds' alone.)"""

import os
import shutil
import subprocess
import tempfile

from harness import cases, netns, report
from harness.cases import case
from harness.user import AS_USER, ID, ROOT_WITHOUT_NET_RAW, reachable_copy


def _reachable_copy(program):
    folder = tempfile.mkdtemp(prefix="velloran-startup.")
    return folder, reachable_copy(program, folder)


def _without_rights(context, program):
    for name, prefix in (
            ("root without the raw-socket capability", ROOT_WITHOUT_NET_RAW),
            # In a new namespace the echo datagram socket is open to no group.
            ("unprivileged user", AS_USER)):
        status, output = context.run_command([*prefix, program])
        context.checks.equal(f"{name}: banner only", report.BANNER, output)
        context.checks.equal(f"{name}: exit status", 0, status)


def _names(context, argv, env=None):
    checks, target = context.checks, context.subject.target
    status, output = context.run_command(argv, env=env)
    checks.equal("unknown name: host not found", report.HOST_NOT_FOUND, output)
    checks.equal("unknown name: exit status", 0, status)
    # The probes that follow are the probe cases' concern; here only what comes first.
    context.pair.prober.map_host(target, netns.PEER_ADDR)
    status, output = context.run_command(argv, env=env)
    head = report.host_line(target) + "Send: "
    checks.equal("mapped name: host line, an empty line, then the probes", head,
                 output[:len(head)])
    checks.equal("mapped name: exit status", 0, status)


# What a run holds while it probes, whichever road opened its socket: user and group 65534,
# no supplementary group, no capability, and no way to gain any by executing something.
NOBODY = {"Uid": f"{ID} {ID} {ID} {ID}", "Gid": f"{ID} {ID} {ID} {ID}", "Groups": "",
          "CapPrm": "0000000000000000", "CapEff": "0000000000000000", "NoNewPrivs": "1"}


def _status(pid):
    """The lines of /proc/PID/status that NOBODY names, as a dict."""
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.rstrip("\n").partition(":")[::2] for line in status)
    return {name: " ".join(fields.get(name, "(missing)").split()) for name in NOBODY}


def _rights_while_probing(context, name, argv, program):
    checks = context.checks
    run = context.start(argv)
    try:
        run.await_text("Send: ", f"{name}: the program's first 'Send: '")
        # `ip netns exec` and setpriv hand the process over to the program by executing it.
        checks.equal(f"{name}: the process is the program", os.path.realpath(program),
                     os.readlink(f"/proc/{run.pid}/exe"))
        checks.equal(f"{name}: its rights while it probes", NOBODY, _status(run.pid))
    finally:
        run.end()


@case("rights", rows=("native", "unprivileged"))
def rights(context):
    subject = context.subject
    # Root on the raw socket, or the unprivileged row's user on the datagram socket.
    _rights_while_probing(context, f"{subject.row} {' '.join(map(str, subject.argv))}",
                          subject.argv, subject.program)
    if subject.row != "native":
        return
    # The installed program's road: a user's run of a file that carries cap_net_raw=p.
    folder, copy = _reachable_copy(subject.program)
    try:
        subprocess.run(["setcap", "cap_net_raw=p", copy], check=True)
        _rights_while_probing(context, f"user {ID}, file capability", [*AS_USER, copy], copy)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# Its namespace as it is made: the built-in name unknown at first.
@case("startup", rows=("native", "other-target", "wine"), prepared=False)
def startup(context):
    if context.subject.row == "wine":
        _names(context, context.subject.argv, context.subject.environment())
        return
    folder, copy = _reachable_copy(context.subject.program)
    try:
        _without_rights(context, copy)
        _names(context, [copy])
    finally:
        shutil.rmtree(folder, ignore_errors=True)


test_startup = cases.test

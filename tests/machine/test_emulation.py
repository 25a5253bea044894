"""What scripts/emulation does to a machine: `remove` undoes exactly what the record says the
project's scripts made, while it is still what they made, and nothing that was there before,
whatever its name, interpreter or flags. Each test runs in a sandbox of its own (conftest.py).
"""

import hashlib
from pathlib import Path

import pytest

pytestmark = pytest.mark.root

REPO = Path(__file__).resolve().parents[2]
BINFMT = "/proc/sys/fs/binfmt_misc"
RECORD = "/var/lib/velloran/changes"
ALWAYS_I386 = {"VELLORAN_I386_EMULATION": "always"}

# A handler that another tool registers for 32-bit x86, as QEMU's own qemu-binfmt-conf.sh
# does with --credential yes --persistent yes (flags CF, which the kernel shows as OCF).
OWNER_I386 = (
    r":qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
    r":\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
    r":/usr/bin/qemu-i386:CF"
)
# The same under the name of the project's own handler, as the project's earlier scripts left
# it on a machine without a record: a name is no proof of ownership.
OWNER_I386_NAMED_LIKE_OURS = OWNER_I386.replace(":qemu-i386:", ":velloran-i386:", 1)
# Links to a processor's C library where QEMU looks for it by default, as the project's earlier
# scripts made and recorded them (and an owner may make them too).
OLD_LINK, OLD_LINK_TARGET = "/usr/gnemul/qemu-arm", "/usr/arm-linux-gnueabihf"


def record_lines(sandbox):
    record = sandbox.path(RECORD)
    if not record.exists():
        return None
    return [line for line in record.read_text().splitlines() if not line.startswith("#")]


def owner_setup(sandbox, handlers):
    """Registers the owner's handlers; returns them as they are then, to compare with later."""
    for registration in handlers:
        sandbox.register_handler(registration)
    return sandbox.handlers()


def assert_owners_untouched(sandbox, handlers, said, links=()):
    now = sandbox.handlers()
    lost = [f"handler {name}" for name, fields in handlers.items() if now.get(name) != fields]
    lost += [f"link {path}" for path, target in links if sandbox.readlink(path) != target]
    assert not lost, f"the owner's {', '.join(lost)} removed or changed; the script said:\n{said}"


def record(sandbox, *fields):
    """Notes a change in the sandbox's record as the project's scripts do (lib.sh's record)."""
    sandbox.run("bash", "-c", '. "$1"; shift; record "$@"', "record",
                str(REPO / "scripts" / "lib.sh"), *fields)


CASES = {
    # Nothing of the owner's: the handler and the record's folder are the project's.
    "fresh machine": dict(handlers=[], ours={"velloran-i386"}),
    # The owner's handler does the job and is used.
    "owner's qemu-i386 (OCF)": dict(handlers=[OWNER_I386], ours=set()),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_remove_undoes_what_register_recorded_and_nothing_else(sandbox, emulation, case):
    owners = owner_setup(sandbox, case["handlers"])

    said = sandbox.run(emulation, env=ALWAYS_I386).stdout
    handlers = sandbox.handlers()
    assert set(handlers) == set(owners) | case["ours"], said
    for name in owners:
        assert f"through {name}" in said, f"register did not say it used {name}:\n{said}"
    assert "/usr/gnemul" not in said and not sandbox.path("/usr/gnemul").exists(), \
        f"register made links for QEMU, which the tests name on the command line:\n{said}"
    recorded = record_lines(sandbox) or []
    expected = sorted(
        ([f"directory {Path(RECORD).parent}"] if case["ours"] else [])
        + [
            f"handler {name} {h['interpreter']} {h['flags']} {h['magic']} {h['mask']}"
            for name, h in handlers.items()
            if name in case["ours"]
        ]
    )
    assert sorted(recorded) == expected, "the record was not what register made"

    said = sandbox.run(emulation, "remove").stdout
    assert_owners_untouched(sandbox, owners, said)
    assert set(sandbox.handlers()) == set(owners), f"remove left handlers of ours:\n{said}"
    assert not sandbox.path(str(Path(RECORD).parent)).exists(), f"remove left the record:\n{said}"

    said = sandbox.run(emulation, "remove").stdout
    assert "nothing to undo" in said, said
    assert_owners_untouched(sandbox, owners, said)


def test_a_kernel_that_runs_the_loader_gets_no_handler_unless_asked(sandbox, emulation):
    said = sandbox.run(emulation).stdout
    if "registered velloran-i386" in said:
        # A kernel that runs no 32-bit x86 code: the one road left.
        assert set(sandbox.handlers()) == {"velloran-i386"}, said
        return
    assert sandbox.handlers() == {}, said
    assert "i386 programs run here already, natively: nothing registered" in said, said
    assert record_lines(sandbox) is None, said


def test_remove_without_a_record_touches_nothing(sandbox, emulation):
    owners = owner_setup(sandbox, [OWNER_I386_NAMED_LIKE_OURS])
    sandbox.run("mkdir", "-p", str(Path(OLD_LINK).parent))
    sandbox.link(OLD_LINK, OLD_LINK_TARGET)
    said = sandbox.run(emulation, "remove").stdout
    assert_owners_untouched(sandbox, owners, said, [(OLD_LINK, OLD_LINK_TARGET)])
    assert "nothing to undo" in said, said


def test_remove_leaves_what_the_owner_changed_since(sandbox, emulation):
    sandbox.run(emulation, env=ALWAYS_I386)
    # The owner takes over the project's handler's name. Links that an earlier version of the
    # scripts recorded: one still as made, one the owner pointed elsewhere, in a folder the
    # scripts made, where the owner keeps notes.
    sandbox.run("sh", "-c", f"echo -1 >{BINFMT}/velloran-i386")
    sandbox.register_handler(r":velloran-i386:E::i386::/usr/local/bin/run-i386:")
    folder = str(Path(OLD_LINK).parent)
    sandbox.run("mkdir", folder)
    record(sandbox, "directory", folder)
    for name in ("qemu-arm", "qemu-s390x"):
        sandbox.link(f"{folder}/{name}", OLD_LINK_TARGET)
        record(sandbox, "link", f"{folder}/{name}", OLD_LINK_TARGET)
    sandbox.run("rm", f"{folder}/qemu-s390x")
    sandbox.link(f"{folder}/qemu-s390x", "/srv/s390x-root")
    sandbox.run("touch", f"{folder}/owners-notes")
    # Two apt sources recorded as install-deps records its own; the owner edits one.
    sources = "/etc/apt/sources.list.d"
    for name in ("kept", "edited"):
        text = f"Types: deb\nURIs: http://mirror.test/{name}\n"
        sandbox.run("sh", "-c", f"printf '%s' '{text}' >{sources}/{name}.sources")
        record(sandbox, "apt-source", f"{sources}/{name}.sources",
               hashlib.sha256(text.encode()).hexdigest())
    sandbox.run("sh", "-c", f"echo 'Suites: sid' >>{sources}/edited.sources")
    owners = {"velloran-i386": sandbox.handlers()["velloran-i386"]}
    owner_links = [(f"{folder}/qemu-s390x", "/srv/s390x-root")]

    said = sandbox.run(emulation, "remove").stdout
    assert_owners_untouched(sandbox, owners, said, owner_links)
    assert set(sandbox.handlers()) == {"velloran-i386"}, said
    assert sandbox.readlink(f"{folder}/qemu-arm") is None, said
    assert sandbox.path(f"{folder}/owners-notes").exists(), said
    assert not sandbox.path(f"{sources}/kept.sources").exists(), said
    assert sandbox.path(f"{sources}/edited.sources").exists(), said
    for what in (
        "left the handler velloran-i386",
        f"left {folder}/qemu-s390x",
        f"left the folder {folder}",
        f"left the apt source {sources}/edited.sources",
    ):
        assert what in said, f"remove did not say it {what}:\n{said}"


def test_handlers_only_as_ci_removes_and_gets_them_back(sandbox, emulation):
    sandbox.run(emulation, env=ALWAYS_I386)
    record_file = record_lines(sandbox)
    assert record_file, "register made no record"

    # CI, before its run: this machine's handler goes, the rest of its record stays.
    sandbox.run(emulation, "remove", "--handlers")
    assert sandbox.handlers() == {}
    assert record_lines(sandbox) == [line for line in record_file
                                     if not line.startswith("handler ")]

    # After it: registered again, recorded again, nothing recorded twice.
    sandbox.run(emulation, env=ALWAYS_I386)
    assert sorted(record_lines(sandbox)) == sorted(record_file)

    # A root's record, elsewhere: its handlers are this kernel's, and go; the rest is the
    # root's, and neither it nor the record here are this command's to touch.
    sandbox.run("cp", RECORD, "/var/lib/root-record")
    refused = sandbox.run(emulation, "remove", "--record", "/var/lib/root-record", check=False)
    assert refused.returncode != 0, refused.stdout
    sandbox.run(emulation, "remove", "--handlers", "--record", "/var/lib/root-record")
    assert sandbox.handlers() == {}
    assert sorted(record_lines(sandbox)) == sorted(record_file)

    said = sandbox.run(emulation, "remove").stdout
    assert record_lines(sandbox) is None, said

"""What scripts/emulation does to a machine: `remove` undoes exactly what the record says the
project's scripts made, while it is still what they made, and nothing that was there before,
whatever its name, interpreter or flags. Each test runs in a sandbox of its own (conftest.py).
"""

import hashlib
import subprocess
from pathlib import Path

import pytest

from harness import machines

pytestmark = pytest.mark.root

REPO = Path(__file__).resolve().parents[2]
BINFMT = "/proc/sys/fs/binfmt_misc"
RECORD = "/var/lib/velloran/changes"
ALWAYS_I386 = {"VELLORAN_I386_EMULATION": "always"}

# A handler that another tool registers for 64-bit ARM, as QEMU's own qemu-binfmt-conf.sh
# does with --credential yes --persistent yes (flags CF, which the kernel shows as OCF).
OWNER_AARCH64 = (
    r":qemu-aarch64:M::\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00"
    r":\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
    r":/usr/bin/qemu-aarch64:CF"
)
# The same for 32-bit ARM, under the name of the project's own handler, as the project's
# earlier scripts left it on a machine without a record: a name is no proof of ownership.
OWNER_ARM_NAMED_LIKE_OURS = (
    r":velloran-arm:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00"
    r":\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
    r":/usr/bin/qemu-arm:CF"
)


def triplets():
    """processor -> GNU triplet, for the processors whose C library QEMU is pointed at."""
    return {row["name"]: row["triplet"] for row in machines.processors() if row["triplet"] != "-"}


def prefix(processor):
    """QEMU's default prefix for that processor's libraries, as its emulator says."""
    said = subprocess.run([f"qemu-{processor}", "-h"], capture_output=True, text=True).stdout
    for line in said.splitlines():
        if line.startswith("QEMU_LD_PREFIX"):
            return line.split("=", 1)[1].strip()
    pytest.fail(f"qemu-{processor} -h names no QEMU_LD_PREFIX")


def record_lines(sandbox):
    record = sandbox.path(RECORD)
    if not record.exists():
        return None
    return [line for line in record.read_text().splitlines() if not line.startswith("#")]


def owner_setup(sandbox, handlers, links):
    """Registers the owner's handlers and makes the owner's prefix links; returns both as they
    are then, to compare with later."""
    for registration in handlers:
        sandbox.register_handler(registration)
    for processor in links:
        sandbox.link(prefix(processor), f"/usr/{triplets()[processor]}")
    return sandbox.handlers(), {prefix(p): sandbox.readlink(prefix(p)) for p in links}


def assert_owners_untouched(sandbox, handlers, links, said):
    now = sandbox.handlers()
    lost = [f"handler {name}" for name, fields in handlers.items() if now.get(name) != fields]
    lost += [f"link {path}" for path, target in links.items() if sandbox.readlink(path) != target]
    assert not lost, f"the owner's {', '.join(lost)} removed or changed; the script said:\n{said}"


CASES = {
    # Nothing of the owner's: every handler, link and folder is the project's.
    "fresh machine": dict(
        handlers=[],
        links=[],
        ours={"velloran-i386", "velloran-aarch64", "velloran-arm", "velloran-s390x"},
        our_links={"aarch64", "arm", "s390x"},
    ),
    # The owner's aarch64 handler does the job and is used; the owner's links are used too.
    "owner's qemu-aarch64 (OCF) and prefix links": dict(
        handlers=[OWNER_AARCH64],
        links=["aarch64", "arm"],
        ours={"velloran-i386", "velloran-arm", "velloran-s390x"},
        our_links={"s390x"},
    ),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_remove_undoes_what_register_recorded_and_nothing_else(sandbox, emulation, case):
    owners, owner_links = owner_setup(sandbox, case["handlers"], case["links"])

    said = sandbox.run(emulation, env=ALWAYS_I386).stdout
    handlers = sandbox.handlers()
    assert set(handlers) == set(owners) | case["ours"], said
    for name in owners:
        assert f"through {name}" in said, f"register did not say it used {name}:\n{said}"
    folder = str(Path(prefix("s390x")).parent)
    made_folder = not case["links"]
    recorded = record_lines(sandbox) or []
    expected = sorted(
        [f"directory {Path(RECORD).parent}"]
        + ([f"directory {folder}"] if made_folder else [])
        + [
            f"handler {name} {h['interpreter']} {h['flags']} {h['magic']} {h['mask']}"
            for name, h in handlers.items()
            if name in case["ours"]
        ]
        + [f"link {prefix(p)} /usr/{triplets()[p]}" for p in case["our_links"]]
    )

    said = sandbox.run(emulation, "remove").stdout
    assert_owners_untouched(sandbox, owners, owner_links, said)
    assert set(sandbox.handlers()) == set(owners), f"remove left handlers of ours:\n{said}"
    for processor in case["our_links"]:
        assert sandbox.readlink(prefix(processor)) is None, f"remove left {prefix(processor)}"
    assert not sandbox.path(str(Path(RECORD).parent)).exists(), f"remove left the record:\n{said}"
    if made_folder:
        assert not sandbox.path(folder).exists(), f"remove left {folder}, which it made:\n{said}"
    else:
        assert sandbox.path(folder).exists(), f"remove took the owner's {folder}:\n{said}"
    assert sorted(recorded) == expected, "the record was not what register made"

    said = sandbox.run(emulation, "remove").stdout
    assert "nothing to undo" in said, said
    assert_owners_untouched(sandbox, owners, owner_links, said)


def test_remove_without_a_record_touches_nothing(sandbox, emulation):
    owners, owner_links = owner_setup(
        sandbox, [OWNER_AARCH64, OWNER_ARM_NAMED_LIKE_OURS], ["aarch64", "arm", "s390x"]
    )
    said = sandbox.run(emulation, "remove").stdout
    assert_owners_untouched(sandbox, owners, owner_links, said)
    assert "nothing to undo" in said, said


def test_remove_leaves_what_the_owner_changed_since(sandbox, emulation):
    sandbox.run(emulation)
    folder = str(Path(prefix("arm")).parent)
    # The owner takes over the project's arm link, its s390x handler's name and its folder.
    sandbox.run("rm", prefix("arm"))
    sandbox.link(prefix("arm"), "/srv/arm-root")
    sandbox.run("sh", "-c", f"echo -1 >{BINFMT}/velloran-s390x")
    sandbox.register_handler(r":velloran-s390x:E::s390x::/usr/local/bin/run-s390x:")
    sandbox.run("touch", f"{folder}/owners-notes")
    # Two apt sources recorded as install-deps records its own; the owner edits one.
    sources = "/etc/apt/sources.list.d"
    for name in ("kept", "edited"):
        text = f"Types: deb\nURIs: http://mirror.test/{name}\n"
        sandbox.run("sh", "-c", f"printf '%s' '{text}' >{sources}/{name}.sources")
        sandbox.run(
            "bash", "-c", '. "$1"; record apt-source "$2" "$3"', "record",
            str(REPO / "scripts" / "lib.sh"), f"{sources}/{name}.sources",
            hashlib.sha256(text.encode()).hexdigest(),
        )
    sandbox.run("sh", "-c", f"echo 'Suites: sid' >>{sources}/edited.sources")
    owners = {"velloran-s390x": sandbox.handlers()["velloran-s390x"]}
    owner_links = {prefix("arm"): "/srv/arm-root"}

    said = sandbox.run(emulation, "remove").stdout
    assert_owners_untouched(sandbox, owners, owner_links, said)
    assert set(sandbox.handlers()) == {"velloran-s390x"}, said
    assert sandbox.readlink(prefix("aarch64")) is None, said
    assert sandbox.readlink(prefix("s390x")) is None, said
    assert sandbox.path(f"{folder}/owners-notes").exists(), said
    assert not sandbox.path(f"{sources}/kept.sources").exists(), said
    assert sandbox.path(f"{sources}/edited.sources").exists(), said
    for what in (
        "left the handler velloran-s390x",
        f"left {prefix('arm')}",
        f"left the folder {folder}",
        f"left the apt source {sources}/edited.sources",
    ):
        assert what in said, f"remove did not say it {what}:\n{said}"


def test_handlers_only_as_ci_removes_and_gets_them_back(sandbox, emulation):
    sandbox.run(emulation)
    links = {p: sandbox.readlink(prefix(p)) for p in triplets()}
    record = record_lines(sandbox)
    assert record, "register made no record"

    # CI, before its run: this machine's handlers go, its links and their record stay.
    sandbox.run(emulation, "remove", "--handlers")
    assert sandbox.handlers() == {}
    assert {p: sandbox.readlink(prefix(p)) for p in triplets()} == links
    assert record_lines(sandbox) == [line for line in record if not line.startswith("handler ")]

    # After it: registered again, recorded again, the links not recorded twice.
    sandbox.run(emulation)
    assert sorted(record_lines(sandbox)) == sorted(record)

    # A root's record, elsewhere: its handlers are this kernel's, and go; its links are
    # the root's, and neither they nor the record here are this command's to touch.
    sandbox.run("cp", RECORD, "/var/lib/root-record")
    refused = sandbox.run(emulation, "remove", "--record", "/var/lib/root-record", check=False)
    assert refused.returncode != 0, refused.stdout
    sandbox.run(emulation, "remove", "--handlers", "--record", "/var/lib/root-record")
    assert sandbox.handlers() == {}
    assert {p: sandbox.readlink(prefix(p)) for p in triplets()} == links

    said = sandbox.run(emulation, "remove").stdout
    assert all(sandbox.readlink(prefix(p)) is None for p in triplets()), said
    assert record_lines(sandbox) is None, said

"""The builds that the checks read and run, given on the command line, and what the checks
share: a namespace pair for each check, the context of each end-to-end case
(harness/cases.py), and the things made once for a whole run (the copy of the program that
user 65534 can reach, Wine's prefixes), also when pytest-xdist runs the checks in several
processes.
"""

import contextlib
import fcntl
import os
import pathlib
import re
import shutil
import tempfile

import pytest

from harness import builds, cases, machines, netns, user

ROOT = pathlib.Path(__file__).resolve().parent.parent


def pytest_addoption(parser):
    group = parser.getgroup("velloran", "the builds to check")
    group.addoption("--native-build", metavar="DIR",
                    help="the Linux build whose programs run end to end, and whose test host "
                         "answers every build (scripts/test: build/asan)")
    group.addoption("--release-build", metavar="DIR",
                    help="the plain optimised Linux build (build/release)")
    group.addoption("--processor-build", metavar="DIR", action="append", default=[],
                    help="a Linux build for another processor (build/linux-aarch64, ...), run "
                         "under QEMU; repeatable")
    group.addoption("--windows-build", metavar="DIR", action="append", default=[],
                    help="a Windows build (build/mingw-i686, build/mingw-x86_64); repeatable")
    group.addoption("--other-target-build", metavar="DIR",
                    help="a build with another built-in target host")


# ---- things made once for the whole run ----

SESSION_DIR = "VELLORAN_TEST_SESSION_DIR"


def pytest_configure(config):
    config.velloran_case_modules = set()  # the modules whose cases a test collects
    # The controlling process (not a pytest-xdist worker) makes the run's folder; workers
    # inherit its name. User 65534 must be able to enter it.
    if not hasattr(config, "workerinput"):
        folder = tempfile.mkdtemp(prefix="velloran-checks.")
        os.chmod(folder, 0o755)
        os.environ[SESSION_DIR] = folder
        config.velloran_session_dir = folder


def pytest_unconfigure(config):
    folder = getattr(config, "velloran_session_dir", None)
    if folder:
        shutil.rmtree(folder, ignore_errors=True)


@contextlib.contextmanager
def _locked(name):
    with open(pathlib.Path(os.environ[SESSION_DIR]) / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def made_once(name, make):
    """The path of NAME in the run's folder, made by MAKE(path) by whichever process asks
    first; the others wait for it."""
    path = pathlib.Path(os.environ[SESSION_DIR]) / name
    with _locked(name):
        if not (path.parent / f"{name}.done").exists():
            make(path)
            (path.parent / f"{name}.done").touch()
    return path


# ---- the builds ----

def _build(config, option):
    value = config.getoption(option)
    return pathlib.Path(value).resolve() if value else None


def subjects(config):
    """The builds given to this run, by name, with the row (builds.ROWS) each belongs to."""
    found = {}
    native = _build(config, "native_build")
    if native:
        target = builds.cache_value(native, "VELLORAN_TARGET_HOST")
        found["native"] = ("native", native / "velloran", target, native)
        found["unprivileged"] = ("unprivileged", native / "velloran", target, native)
    other = _build(config, "other_target_build")
    if other:
        found["other-target"] = ("other-target", other / "velloran",
                                 builds.cache_value(other, "VELLORAN_TARGET_HOST"), other)
    for value in config.getoption("processor_build"):
        build = pathlib.Path(value).resolve()
        processor = machines.processor_of(build / "velloran")
        found[processor] = ("other-processor", build / "velloran",
                            builds.cache_value(build, "VELLORAN_TARGET_HOST"), build)
    for value in config.getoption("windows_build"):
        # Read only where Windows builds are given: a run of the other checks needs no
        # pefile.
        import pefile
        from harness import pe
        build = pathlib.Path(value).resolve()
        exe = build / "velloran.exe"
        found[f"wine{pe.bits(pefile.PE(exe, fast_load=True))}"] = (
            "wine", exe, builds.cache_value(build, "VELLORAN_TARGET_HOST"), build)
    return found


def linux_builds(config, runs):
    """The plain optimised Linux builds given: this processor's and the others'. RUNS: the
    check runs their programs, so that one for another processor needs QEMU."""
    found = []
    for value in [config.getoption("release_build")] + config.getoption("processor_build"):
        if value:
            build = pathlib.Path(value).resolve()
            emulated = runs and machines.emulator(build / "velloran")
            found.append(pytest.param(build, id=machines.processor_of(build / "velloran"),
                                      marks=[pytest.mark.qemu] if emulated else []))
    return found


def windows_builds(config, runs):
    """The Windows builds given. RUNS: the check runs their programs, under Wine."""
    return [pytest.param(pathlib.Path(value).resolve(), id=pathlib.Path(value).resolve().name,
                         marks=[pytest.mark.wine] if runs else [])
            for value in config.getoption("windows_build")]


def case_params(config, module):
    """The end-to-end cases that MODULE registers, for every build given of their rows: one
    (build, case) each, marked with what its row needs."""
    params = []
    for name, (row, *_) in subjects(config).items():
        marks = [pytest.mark.root, *(getattr(pytest.mark, n) for n in builds.ROWS[row].needs)]
        for each in cases.of_module(module):
            if row in each.rows:
                params.append(pytest.param((name, each.name), id=f"{name}-{each.name}",
                                           marks=marks))
    return params


def pytest_generate_tests(metafunc):
    """A check that takes `context` runs once for every build given and every case of the
    check's module that runs in that build's row (harness/cases.py); one that takes
    `linux_build` once for each plain Linux build, `windows_build` for each Windows build. A
    check marked root runs the programs of those builds: a build for another processor is then
    marked qemu, a Windows build wine."""
    runs = metafunc.definition.get_closest_marker("root") is not None
    if "linux_build" in metafunc.fixturenames:
        metafunc.parametrize("linux_build", linux_builds(metafunc.config, runs))
    if "windows_build" in metafunc.fixturenames:
        metafunc.parametrize("windows_build", windows_builds(metafunc.config, runs))
    if "context" in metafunc.fixturenames:
        module = metafunc.module.__name__
        metafunc.config.velloran_case_modules.add(module)
        metafunc.parametrize("context", case_params(metafunc.config, module), indirect=True)


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    """A module of end-to-end cases whose registrations are faulty fails its collection,
    naming each fault, as an import error would."""
    outcome = yield
    result = outcome.get_result()
    if isinstance(collector, pytest.Module) and result.passed:
        module = collector.obj.__name__
        faults = cases.faults(module, module in collector.config.velloran_case_modules)
        if faults:
            result.outcome, result.result = "failed", []
            result.longrepr = "the end-to-end cases:\n  " + "\n  ".join(faults)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A case that fails keeps its scratch folder, and its report says where it is."""
    outcome = yield
    result = outcome.get_result()
    context = getattr(item, "velloran_context", None)
    if context is not None and result.failed and not context.kept:
        result.sections.append(("scratch logs", f"kept in {context.keep()}"))


def _unprivileged_copy(program):
    def make(path):
        path.mkdir()
        user.reachable_copy(program, path)
    return made_once("unprivileged", make) / "velloran"


def _wine_subject(name, exe, target):
    from harness import wine  # only where a Windows build is given
    bits = 32 if name == "wine32" else 64
    starts, why = wine.loader_starts(bits)
    if not starts:
        # A machine that runs no 32-bit code, where the emulation did not take either.
        pytest.skip(f"Wine's {bits}-bit loader does not start on this machine: {why}")

    def make(path):
        with netns.namespace() as ns:
            ns.run(wine.template_command(path, bits))
    # Making a prefix takes seconds, which would also count against the runs' bounds.
    template = made_once(f"{name}-template", make)
    return builds.Subject(name, "wine", exe, target, wine.command(exe, bits, template),
                          direct=False)


def _subject(config, name):
    """The build NAME of this run as the checks run it."""
    row, program, target, build = subjects(config)[name]
    if not program.exists():
        pytest.fail(f"{program} does not exist: build it first")
    if name == "unprivileged":
        copy = _unprivileged_copy(program)
        return builds.Subject(
            "unprivileged", row, copy, target,
            user.without_privilege(copy),
            sysctls=(("net.ipv4.ping_group_range", builds.EVERY_GROUP),))
    if row == "wine":
        return _wine_subject(name, program, target)
    return builds.Subject(name, row, program, target, [*machines.emulator(program), program])


@pytest.fixture
def context(request, pair):
    """The world of one end-to-end case: its build, its namespaces, its checks, and a scratch
    folder that is removed unless the case fails."""
    name, case_name = request.param
    subject = _subject(request.config, name)
    given = {option: _build(request.config, option)
             for option in ("native_build", "release_build", "other_target_build")}
    scratch = pathlib.Path(tempfile.mkdtemp(
        prefix=f"velloran-{re.sub(r'[^A-Za-z0-9_.-]+', '-', request.node.name).strip('-')}."))
    try:
        the_context = cases.Context(cases.REGISTERED[case_name], subject, pair, given, scratch)
    except BaseException:
        shutil.rmtree(scratch, ignore_errors=True)
        raise
    request.node.velloran_context = the_context
    yield the_context
    the_context.remove()


def _given(request, option):
    build = _build(request.config, option)
    if not build:
        pytest.skip(f"no --{option.replace('_', '-')} given")
    return build


@pytest.fixture
def native_build(request):
    return _given(request, "native_build")


@pytest.fixture
def release_build(request):
    return _given(request, "release_build")


@pytest.fixture
def pair():
    with netns.pair() as the_pair:
        yield the_pair


@pytest.fixture
def namespace():
    with netns.namespace() as ns:
        yield ns

"""Anyone who rebuilds a release gets the same bytes. The release's files made from the
checkout (the tarball, the amd64 .deb that dpkg-buildpackage built, the x86_64 .rpm of the
release build and the ZIP archives of both Windows builds) are made a second time from a copy
of the checkout at another path (git's data included, the build folders left out, every
file's time the copy's own), with nothing set by the user, and compared byte for byte; the
.deb is rebuilt from the copy's own tarball and source package, without its tests (a build
profile must not change a package). A build from the tarball, where there is no git, stamps
the change log's time and gives the program of a build from git, byte for byte. A difference
is named, with diffoscope's account of it where diffoscope is installed."""

import concurrent.futures
import hashlib
import os
import shutil
import subprocess
import tarfile
import tempfile
from pathlib import Path

import pytest

from harness.commands import quietly
from harness.source import ROOT, versions
from release_files import debian_build

# dpkg-buildpackage's clean and build as the checkout's owner; the rebuilds take minutes on two
# processors, all of them in the first check's fixture.
pytestmark = [pytest.mark.root, pytest.mark.timeout(1800)]


def cpack(build, generator, into, log):
    with tempfile.TemporaryDirectory(dir=into.parent) as out:
        quietly(["cpack", "-G", generator, "--config", Path(build) / "CPackConfig.cmake",
                 "-B", out], log)
        for made in Path(out).iterdir():
            if made.suffix in (".rpm", ".zip"):
                shutil.move(made, into / made.name)


def debian_package(source, into, log, env):
    """The source's tarball, its source package, and its amd64 .deb without the tests."""
    folder = into.parent / "debian"
    quietly([source / "packaging/release", "tarball", folder], log)
    upstream, _ = versions()
    tarball = folder / f"velloran-{upstream}.tar.gz"
    quietly([source / "packaging/release", "deb", tarball, folder / "amd64"], log, env=env)
    shutil.copy(tarball, into)
    shutil.copy(debian_build(folder / "amd64").deb, into)
    return tarball


@pytest.fixture(scope="module")
def rebuilt(request):
    """The release's files as the checkout made them (first) and from the copy (second), and
    the program of a release build from the tarball, beside the checkout's."""
    release = request.config.getoption("release_build")
    windows = request.config.getoption("windows_build")
    debs = request.config.getoption("deb_dir")
    if not (release and len(windows) == 2 and debs):
        pytest.skip("give --release-build, both --windows-build and the amd64 --deb-dir")
    deb = debian_build(debs[0])
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    with tempfile.TemporaryDirectory(prefix="velloran-rebuild.") as work:
        work = Path(work)
        first, second = work / "first", work / "second"
        first.mkdir()
        second.mkdir()
        copy = work / "elsewhere" / "velloran-rebuilt"
        copy.mkdir(parents=True)
        # The copy, at a path of another length, its files as new as the copy.
        packed = subprocess.run(["tar", "-C", ROOT, "--exclude=./build", "-cf", "-", "."],
                                capture_output=True, check=True).stdout
        subprocess.run(["tar", "-C", copy, "-xmf", "-"], input=packed, check=True)

        def rebuild_release():
            log = work / "release.log"
            quietly(["cmake", "--preset", "release", "-DVELLORAN_TESTS=OFF",
                     "-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON"], log, cwd=copy, env=env)
            quietly(["cmake", "--build", "--preset", "release", "--target", "velloran"], log,
                    cwd=copy, env=env)
            cpack(copy / "build/release", "RPM", second, log)

        def rebuild_windows(preset):
            log = work / f"{preset}.log"
            quietly(["cmake", "--preset", preset], log, cwd=copy, env=env)
            quietly(["cmake", "--build", "--preset", preset], log, cwd=copy, env=env)
            cpack(copy / "build" / preset, "ZIP", second, log)

        def from_tarball():
            """The copy's tarball unpacked, without git, and its release build's program."""
            log = work / "tarball.log"
            tarball = debian_package(copy, second, work / "debian.log", env)
            with tarfile.open(tarball) as archive:
                archive.extractall(work / "unpacked")
            tree = next((work / "unpacked").iterdir())
            quietly(["cmake", "-S", tree, "-B", tree / "build", "-DCMAKE_BUILD_TYPE=Release",
                     "-DVELLORAN_TESTS=OFF"], log, cwd=tree, env=env)
            quietly(["cmake", "--build", tree / "build", "--target", "velloran"], log, env=env)
            return tree / "build"

        shutil.copy(deb.deb, first)
        subprocess.run([ROOT / "packaging/release", "tarball", first], check=True,
                       capture_output=True)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            jobs = [pool.submit(cpack, release, "RPM", first, work / "first.log")]
            jobs += [pool.submit(cpack, build, "ZIP", first, work / "first.log")
                     for build in windows]
            jobs += [pool.submit(rebuild_release)]
            jobs += [pool.submit(rebuild_windows, p) for p in ("mingw-i686", "mingw-x86_64")]
            tarball_build = pool.submit(from_tarball)
            for job in jobs:
                job.result()
            tarball_build = tarball_build.result()
        checkout_builds = {Path(b).name: Path(b).resolve() for b in [release, *windows]}
        yield first, second, Path(release), tarball_build, copy, checkout_builds


@pytest.mark.parametrize("build", ["release", "mingw-i686", "mingw-x86_64"])
def test_the_same_time_stamped(rebuilt, build):
    """The checkout's build and the copy's took the same time to stamp into what they pack."""
    *_, copy, checkout_builds = rebuilt
    assert (checkout_builds[build] / "source_date_epoch.txt").read_text() == \
        (copy / "build" / build / "source_date_epoch.txt").read_text()


def test_the_same_files(rebuilt):
    first, second, *_ = rebuilt
    names = sorted(p.name for p in first.iterdir())
    upstream, full = versions()
    assert names == sorted([f"velloran-{upstream}.tar.gz", f"velloran_{full}_amd64.deb",
                            f"velloran-{upstream}-1.x86_64.rpm",
                            f"velloran-{upstream}-win32.zip", f"velloran-{upstream}-win64.zip"])
    assert names == sorted(p.name for p in second.iterdir())


def why_different(a, b):
    why = subprocess.run(["cmp", a, b], capture_output=True, text=True).stdout
    if shutil.which("diffoscope"):
        done = subprocess.run(["timeout", "300", "diffoscope", "--no-progress", "--text", "-",
                               a, b], capture_output=True, text=True)
        why = "\n".join((done.stdout + done.stderr).splitlines()[:80])
    return why


@pytest.mark.parametrize("kind", ["tar.gz", "deb", "rpm", "win32.zip", "win64.zip"])
def test_the_same_bytes_when_rebuilt_elsewhere(rebuilt, kind):
    first, second, *_ = rebuilt
    found = [p for p in first.iterdir() if p.name.endswith(kind)]
    assert len(found) == 1, f"no {kind} among {[p.name for p in first.iterdir()]}"
    a, b = found[0], second / found[0].name
    assert b.exists(), f"the copy made no {b.name}"
    print(f"sha256 {a.name}: checkout {hashlib.sha256(a.read_bytes()).hexdigest()}, "
          f"copy {hashlib.sha256(b.read_bytes()).hexdigest()}")
    assert a.read_bytes() == b.read_bytes(), f"{a.name} differs:\n{why_different(a, b)}"


def test_a_build_from_the_tarball(rebuilt):
    """No git: the change log's time, and the program of the checkout's build, byte for
    byte (the Linux program carries no time; the packages' file times are the change log's
    where the checkout's are the last commit's, unless SOURCE_DATE_EPOCH says otherwise)."""
    _, _, release, tarball_build, *_ = rebuilt
    said = subprocess.run(["cmake", "-L", "-N", tarball_build], capture_output=True, text=True)
    assert said.returncode == 0
    log_time = subprocess.run(
        ["cmake", f"-DSOURCE_DIR={tarball_build.parent}", "-P",
         ROOT / "cmake/source_date_epoch.cmake"], capture_output=True, text=True,
        env={k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}).stderr
    assert "(the latest entry of packaging/debian/changelog)" in log_time
    assert (tarball_build / "source_date_epoch.txt").read_text().strip() == log_time.split()[0]
    a, b = release / "velloran", tarball_build / "velloran"
    assert a.read_bytes() == b.read_bytes(), f"the programs differ:\n{why_different(a, b)}"

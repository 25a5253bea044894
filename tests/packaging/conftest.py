"""What the package checks read: the folders where dpkg-buildpackage built the Debian packages
(each holds the .deb, the .changes and the tree it built in, with its build folder), and the
builds whose RPM packages CPack makes."""

import pathlib

import pytest

from release_files import debian_build


def pytest_addoption(parser):
    group = parser.getgroup("velloran-packages", "the packages to check")
    group.addoption("--deb-dir", metavar="DIR", action="append", default=[],
                    help="a folder where dpkg-buildpackage built the Debian package for one "
                         "architecture (scripts/test: build/debian/amd64); repeatable")
    group.addoption("--rpm-build", metavar="DIR", action="append", default=[],
                    help="a Linux build whose RPM package CPack makes (build/release, "
                         "build/linux-aarch64); repeatable")


def pytest_generate_tests(metafunc):
    if "deb_build" in metafunc.fixturenames:
        folders = metafunc.config.getoption("deb_dir")
        metafunc.parametrize("deb_build", [pytest.param(f, id=pathlib.Path(f).name)
                                           for f in folders], indirect=True, scope="module")
    if "rpm_build" in metafunc.fixturenames:
        metafunc.parametrize("rpm_build", [pytest.param(b, id=pathlib.Path(b).name)
                                           for b in metafunc.config.getoption("rpm_build")],
                             indirect=True, scope="module")


@pytest.fixture(scope="module")
def deb_build(request):
    return debian_build(request.param)


@pytest.fixture(scope="module")
def rpm_build(request):
    return pathlib.Path(request.param).resolve()

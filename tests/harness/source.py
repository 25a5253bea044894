"""The checkout the checks (and packaging/release) read: its top folder, its version, its manual
page as built."""

import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def versions():
    """The program's version and the change log's whole version (cmake/version.cmake)."""
    said = subprocess.run(["cmake", f"-DSOURCE_DIR={ROOT}", "-P", ROOT / "cmake" / "version.cmake"],
                          capture_output=True, text=True, check=True)
    upstream, full = said.stderr.split()
    return upstream, full


# The built-in host of a build that keeps the default (CMakeLists.txt).
DEFAULT_TARGET_HOST = "one.one.one.one"


def manual_page(version=None, host=DEFAULT_TARGET_HOST):
    """The manual page as a build installs it: its heading names the version, its text the
    build's built-in host."""
    return (ROOT / "docs" / "velloran.1").read_text().replace(
        "@PROJECT_VERSION@", version or versions()[0]).replace("@VELLORAN_TARGET_HOST@", host)

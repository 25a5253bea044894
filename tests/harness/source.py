"""The checkout the checks read: its top folder, its version, its manual page as built."""

import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def versions():
    """The program's version and the change log's whole version (cmake/version.cmake)."""
    said = subprocess.run(["cmake", f"-DSOURCE_DIR={ROOT}", "-P", ROOT / "cmake" / "version.cmake"],
                          capture_output=True, text=True, check=True)
    upstream, full = said.stderr.split()
    return upstream, full


def manual_page(version=None):
    """The manual page as a build installs it: its heading names the version."""
    return (ROOT / "docs" / "velloran.1").read_text().replace(
        "@PROJECT_VERSION@", version or versions()[0])

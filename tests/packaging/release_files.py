"""What the package checks share: the folder of one dpkg-buildpackage run (and, from the
harness, the checkout, its version and its manual page as built)."""

import dataclasses
import pathlib
import re
import subprocess


@dataclasses.dataclass(frozen=True)
class DebianBuild:
    """One dpkg-buildpackage run: its package, its .changes, and its build folder."""
    folder: pathlib.Path
    architecture: str
    deb: pathlib.Path
    changes: pathlib.Path
    tree: pathlib.Path  # the unpacked source, debian/ beside it
    build: pathlib.Path  # debhelper's build folder in it (obj-TRIPLET)


def debian_build(folder):
    folder = pathlib.Path(folder).resolve()
    debs = sorted(folder.glob("velloran_*_*.deb"))
    if len(debs) != 1:
        raise FileNotFoundError(f"{folder}: want one velloran_VERSION_ARCH.deb, found "
                                f"{[d.name for d in debs]}")
    deb = debs[0]
    architecture = re.fullmatch(r"velloran_[^_]+_([a-z0-9]+)\.deb", deb.name).group(1)
    changes = folder / (deb.name[:-len(".deb")] + ".changes")
    trees = [t for t in folder.glob("velloran-*") if (t / "debian" / "control").exists()]
    if len(trees) != 1:
        raise FileNotFoundError(f"{folder}: want one unpacked source tree with debian/")
    triplet = subprocess.run(["dpkg-architecture", f"-a{architecture}", "-qDEB_HOST_MULTIARCH"],
                             capture_output=True, text=True, check=True).stdout.strip()
    return DebianBuild(folder, architecture, deb, changes, trees[0],
                       trees[0] / f"obj-{triplet}")

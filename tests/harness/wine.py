"""Windows programs under Wine, each run with a Wine prefix and a Wine server of its own.

Wine's sockets are opened by its server, in the network namespace the server runs in. So a run
refuses to start anywhere but inside a named network namespace, and starts its server there
itself. Run inside one (`ip netns exec NS ...`), the command line stands for the program:

    /usr/bin/python3 tests/harness/wine.py run [--bits 64] [--template DIR]
        [--windows-version VERSION] [--debug CHANNELS] PROGRAM.exe [ARGS...]
    /usr/bin/python3 tests/harness/wine.py make-template [--bits 64] DIR

`run` passes the program's standard output through byte for byte, and its exit status. A
prefix copied from a template (made once with `make-template`) saves the seconds that making
one takes. `--bits 64` asks for Wine's 64-bit loader by its own name: Debian's `wine` starts
the 32-bit loader first, even for a 64-bit program, so a machine that runs no 32-bit code runs
a 64-bit program only that way. Wine's own messages go to a log of their own, shown whenever a
step fails.

Wine starting up takes seconds (under emulation, on a loaded machine, more): a caller that
times the program measures from the program's own first line, never from this start.

The tests build argv with `command()` and `template_command()` and run it in a namespace.
Only the standard library here: the command line runs without the harness package.
"""

from __future__ import annotations

import argparse
import contextlib
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import NoReturn, Sequence

# Run as a script too: the harness is found from its folder's parent.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from harness.commands import exit_status, signal_status  # noqa: E402

# What Wine starts up within: its server listening, wineboot making a prefix.
# Where Wine makes its servers' folders when TMPDIR is not set.
SERVER_BASE = Path("/tmp")
START_TIMEOUT_S = 60

# Wine's programs of a prefix are only ever read, so a copy links them; every other file (the
# registry, settings) gets one of its own, since Wine may rewrite it.
_SHARED_SUFFIXES = (".dll", ".exe", ".nls", ".sys", ".drv")

# Debian keeps the 64-bit loader out of PATH.
_WINE64_DIRS = ("/usr/lib/wine", "/usr/lib/wine64", "/opt/wine-stable/bin")


def loader(bits: int) -> str | None:
    """The path of Wine's loader for a program of `bits` (32 or 64), or None without one."""
    if bits == 64:
        found = shutil.which("wine64") or shutil.which("wine64", path=os.pathsep.join(_WINE64_DIRS))
        if found:
            return found
    return shutil.which("wine")


def loader_starts(bits: int) -> tuple[bool, str]:
    """Whether Wine's loader for `bits` starts on this machine, and if not, why.

    A machine may run no 32-bit code at all (a kernel built or booted without it, a hypervisor
    without it): the 32-bit loader starts there only under a registered user-mode emulation.
    """
    path = loader(bits)
    if path is None or shutil.which("wineserver") is None:
        return False, "Wine is not installed"
    done = subprocess.run([path, "--version"], capture_output=True, text=True, check=False)
    if done.returncode != 0:
        return False, (done.stderr.strip() or f"exit status {done.returncode}")
    return True, ""


def _script_argv(verb: str, bits: int) -> list[str]:
    argv = [sys.executable, str(Path(__file__).resolve()), verb]
    if bits == 64:
        argv += ["--bits", "64"]
    return argv


def command(exe: str | os.PathLike, bits: int, template: str | os.PathLike | None = None,
            windows_version: str | None = None, debug: str | None = None) -> list[str]:
    """The argv that stands for the Windows program `exe` (32- or 64-bit) inside a namespace:
    its arguments follow. `template` names a prefix made by `template_command`; without one,
    each run makes a prefix, which takes seconds. `windows_version` is the version Wine
    reports to the program (winxp, win2003, vista, win7, win10, ...). `debug` sets Wine's
    debugging channels for the program's run (WINEDEBUG), whose trace then goes to standard
    error with the program's own."""
    argv = _script_argv("run", bits)
    if template is not None:
        argv += [f"--template={template}"]
    if windows_version is not None:
        argv += [f"--windows-version={windows_version}"]
    if debug is not None:
        argv += [f"--debug={debug}"]  # its value may begin with "-"
    return argv + ["--", str(exe)]


def template_command(template: str | os.PathLike, bits: int) -> list[str]:
    """The argv that makes a Wine prefix in `template` for `command`, inside a namespace."""
    return _script_argv("make-template", bits) + [str(template)]


class _Failed(Exception):
    """A step of Wine's start failed; the message names it."""


class _Wine:
    """One prefix, its own server and work folder, all thrown away at the end."""

    def __init__(self, bits: int, template: Path | None) -> None:
        self.loader = loader(bits)
        if self.loader is None:
            raise _Failed(f"no Wine loader for {bits}-bit programs is installed")
        # Wine writes whatever it keeps under HOME: ours. Its server's socket goes into a
        # folder of its own that it makes under /tmp and names in the prefix (TMPDIR would
        # move it, but Wine 10's server then crashes as it starts, freeing that name).
        self.work = Path(tempfile.mkdtemp(prefix="velloran-wine."))
        self.log_path = self.work / "wine.log"
        self.log = open(self.log_path, "ab")
        # A copy of a template lies beside it, where its files can be linked.
        self.prefix_home = self.work
        if template is not None:
            self.prefix_home = Path(tempfile.mkdtemp(prefix=template.name + ".",
                                                     dir=template.parent))
        self.prefix = self.prefix_home / "prefix"
        self.server: subprocess.Popen | None = None
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                            "XDG_CACHE_HOME", "TMPDIR")}
        env.update({
            # Only Wine's errors, and those only into the log.
            "WINEDEBUG": "-all,err+all",
            # No window, no installer of Wine's Mono or Gecko, no menu entries.
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
            "HOME": str(self.work),
            "WINEPREFIX": str(self.prefix),
        })
        if bits == 64:
            # The loader Wine starts its further programs with (wineboot's among them).
            env["WINELOADER"] = self.loader
        self.env = env

    def close(self) -> None:
        self.stop_server()
        self.forget_server_folder()
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(self.prefix_home, ignore_errors=True)

    def start_server(self) -> None:
        """Starts the server in this namespace and returns once it listens: a client started
        sooner could find the server's folder named in the prefix before the server made it,
        and give up. The server holds none of our streams, so that a reader of our standard
        output never waits for it; should we be killed, it ends once its last client has."""
        self.server = subprocess.Popen(
            ["wineserver", "-f", "-p5"], stdin=subprocess.DEVNULL, stdout=self.log,
            stderr=self.log, env=self.env)
        deadline = time.monotonic() + START_TIMEOUT_S
        named = self.prefix / "wineserver"
        while time.monotonic() < deadline:
            try:
                folder = named.read_text().strip()
            except FileNotFoundError:
                folder = ""  # not there until the server has written it
            if folder and glob.glob(str(SERVER_BASE / folder / "server-*" / "socket")):
                return
            status = self.server.poll()
            if status is not None:
                self.server = None
                raise _Failed(f"the Wine server ended before it listened (exit status {status})")
            time.sleep(0.02)
        raise _Failed(f"the Wine server did not listen within {START_TIMEOUT_S} s")

    def stop_server(self) -> None:
        if self.server is None:
            return
        # Gone already, when it outlived no client: its status says nothing about the run.
        subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL, stdout=self.log,
                       stderr=self.log, env=self.env, check=False)
        try:
            self.server.wait(timeout=START_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.server = None

    def forget_server_folder(self) -> None:
        """The server's folder, and the file in the prefix that names it: a copy of a prefix
        needs its own. Only once the server has ended."""
        named = self.prefix / "wineserver"
        try:
            folder = named.read_text().strip()
        except (FileNotFoundError, NotADirectoryError):
            return
        if folder.startswith("wine-") and "/" not in folder:
            shutil.rmtree(SERVER_BASE / folder, ignore_errors=True)
        named.unlink(missing_ok=True)

    def copy_template(self, template: Path) -> None:
        def link_or_copy(source: str, target: str) -> None:
            if source.lower().endswith(_SHARED_SUFFIXES):
                os.link(source, target)
            else:
                shutil.copy2(source, target)
        # Symbolic links as they are: the drive letters are links.
        shutil.copytree(template, self.prefix, symlinks=True, copy_function=link_or_copy)
        self.forget_server_folder()

    def wine(self, *args: str, what: str) -> None:
        """A Wine command of the set-up, its messages into the log."""
        try:
            done = subprocess.run([self.loader, *args], stdin=subprocess.DEVNULL,
                                  stdout=self.log, stderr=self.log, env=self.env,
                                  timeout=START_TIMEOUT_S * 2, check=False)
        except subprocess.TimeoutExpired as error:
            raise _Failed(f"{what} did not end within {START_TIMEOUT_S * 2} s") from error
        if done.returncode != 0:
            raise _Failed(f"{what} failed (exit status {done.returncode})")

    def show_log(self) -> None:
        self.log.flush()
        text = self.log_path.read_bytes()
        if text:
            sys.stderr.buffer.write(f"wine.py: Wine's messages ({self.log_path}):\n".encode())
            for line in text.splitlines(keepends=True):
                sys.stderr.buffer.write(b"  " + line)
            sys.stderr.buffer.flush()


def _in_named_namespace() -> bool:
    done = subprocess.run(["ip", "netns", "identify", str(os.getpid())], capture_output=True,
                          text=True, check=False)
    return done.returncode == 0 and done.stdout.strip() != ""


@contextlib.contextmanager
def _wine(bits: int, template: Path | None):
    """One Wine of its own for the block; a step that fails shows Wine's messages."""
    wine = _Wine(bits, template)
    try:
        yield wine
    except _Failed as failure:
        print(f"wine.py: {failure}", file=sys.stderr)
        wine.show_log()
        raise SystemExit(1) from None
    finally:
        wine.close()


def _make_template(bits: int, target: Path) -> int:
    with _wine(bits, None) as wine:
        wine.prefix.mkdir(parents=True)
        wine.start_server()
        wine.wine("wineboot", "--init", what="wineboot --init")
        wine.stop_server()
        wine.forget_server_folder()
        shutil.rmtree(target, ignore_errors=True)
        shutil.move(str(wine.prefix), str(target))
        return 0


def _run(bits: int, template: Path | None, version: str | None, debug: str | None,
         program: str, args: Sequence[str]) -> int:
    with _wine(bits, template) as wine:
        if template is not None:
            wine.copy_template(template)
        wine.prefix.mkdir(parents=True, exist_ok=True)
        wine.start_server()
        if template is None:
            wine.wine("wineboot", "--init", what="wineboot --init")
        if version is not None:
            wine.wine("reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/d", version, "/f",
                      what="setting the Windows version")
        # Standard output straight through; standard error, Wine's errors among it, held
        # back and passed on afterwards, after Wine's other messages when the run fails.
        with open(wine.work / "program.err", "w+b") as errors:
            env = dict(wine.env, WINEDEBUG=debug) if debug is not None else wine.env
            status = subprocess.run([wine.loader, program, *args], stdin=subprocess.DEVNULL,
                                    stderr=errors, env=env, check=False).returncode
            wine.stop_server()
            if status != 0:
                print(f"wine.py: {program} ended with exit status {status}", file=sys.stderr)
                wine.show_log()
            errors.seek(0)
            shutil.copyfileobj(errors, sys.stderr.buffer)
            sys.stderr.buffer.flush()
        return exit_status(status)


def _terminated(signum: int, _frame: object) -> NoReturn:
    # Through the finally clauses, which stop the server and remove the prefix; a second
    # signal must not cut them short.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    raise SystemExit(signal_status(signum))


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="wine.py", description="Runs a Windows program under Wine with a prefix and a "
        "Wine server of its own, inside the named network namespace this runs in.")
    verbs = parser.add_subparsers(dest="verb", required=True)
    run = verbs.add_parser("run", help="run PROGRAM, standing for it")
    make = verbs.add_parser("make-template", help="make a prefix in DIR for --template")
    for verb in (run, make):
        verb.add_argument("--bits", type=int, choices=(32, 64), default=32,
                          help="64: Wine's 64-bit loader by its own name (default: wine)")
    run.add_argument("--template", type=Path, help="copy the prefix made by make-template")
    run.add_argument("--windows-version", default=os.environ.get("VELLORAN_WINE_VERSION"),
                     help="the version Wine reports (winxp, win7, ...); by default "
                     "VELLORAN_WINE_VERSION's, if set")
    run.add_argument("--debug", metavar="CHANNELS",
                     help="Wine's debugging channels for the program's run (WINEDEBUG)")
    run.add_argument("program", nargs="?")
    run.add_argument("args", nargs=argparse.REMAINDER)
    make.add_argument("dir", type=Path)
    # After "--", the program and its arguments exactly as given, a "--" of theirs included.
    argv = list(sys.argv[1:] if argv is None else argv)
    tail = None
    if "--" in argv:
        argv, tail = argv[:argv.index("--")], argv[argv.index("--") + 1:]
    options = parser.parse_args(argv)
    if options.verb == "run":
        if tail:
            if options.program is not None:
                parser.error("the program is named both before and after --")
            options.program, options.args = tail[0], tail[1:]
        if options.program is None:
            parser.error("name the program to run")

    if not _in_named_namespace():
        print("wine.py: not inside a named network namespace; refusing to start a Wine server",
              file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, _terminated)
    signal.signal(signal.SIGINT, _terminated)
    try:
        if options.verb == "make-template":
            return _make_template(options.bits, options.dir.resolve())
        template = options.template.resolve() if options.template else None
        return _run(options.bits, template, options.windows_version, options.debug,
                    options.program, options.args)
    except _Failed as failure:  # before there was anything to clean up
        print(f"wine.py: {failure}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())

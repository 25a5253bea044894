"""Running a command as the checks, the benchmarks and the project's Python scripts run it:
its messages kept until it fails, its end by a signal reported as a shell reports it, and a
compile command turned into the preprocessor's."""

import subprocess
import tempfile


def signal_status(number):
    """The exit status that a shell gives a process that signal NUMBER ended."""
    return 128 + number


def exit_status(returncode):
    """A subprocess's return code (negative: the signal that ended it) as a shell's status."""
    return returncode if returncode >= 0 else signal_status(-returncode)


class Failed(RuntimeError):
    """A command that quietly ran failed; the message names it, its status and what it
    wrote."""


# What a failure shows of a log that many commands write to: its end.
_LOG_TAIL = 6000


def quietly(argv, log=None, **kwargs):
    """Runs ARGV (its words made strings), no input, with what it writes to both streams kept
    in a file: a scratch one, or appended to LOG. Shown only when it fails: raises Failed with
    everything it wrote, or the end of LOG."""
    argv = [str(a) for a in argv]
    with (open(log, "ab") if log else tempfile.TemporaryFile()) as out:
        status = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, **kwargs).returncode
        if status == 0:
            return
        if log:
            out.close()
            with open(log, "rb") as written:
                said = written.read()[-_LOG_TAIL:]
        else:
            out.seek(0)
            said = out.read()
    raise Failed(f"{' '.join(argv)} failed (status {status}); it wrote:\n"
                 f"{said.decode(errors='replace')}")


def preprocessor_command(command, *options, compiler=None):
    """The compile command COMMAND (a list, the compiler first) made to run the preprocessor
    alone with OPTIONS, writing its text to the standard output and no file: no object, no
    dependency file. COMPILER in place of the command's own."""
    argv, skip = [compiler or command[0]], False
    for word in command[1:]:
        if skip:
            skip = False
        elif word in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif word not in ("-c", "-MD", "-MMD"):
            argv.append(word)
    return argv + ["-E", *options, "-o", "-"]

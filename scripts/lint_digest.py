"""The digest of what clang-tidy reads for one unit, so that a unit it found clean is not read
again while none of that changes.

The digest covers the tool (its version, the .clang-tidy files, the arguments the lint gives
it), the unit's compile command, its preprocessed text, and the bytes of every file that the
preprocessing read. The raw bytes count and not only the preprocessed text: comments and
spacing matter to some checks, and NOLINT is a comment.
"""

import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

# The checks' harness holds what the scripts and the checks share.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))
from harness.commands import preprocessor_command  # noqa: E402

# The preprocessor's line markers name each file it entered: `# 12 "path/to/file.h" 2`.
_LINE_MARKER = re.compile(rb'^# [0-9]+ "(.*)"', re.M)


def load_compile_commands(path):
    """The entries of a compile_commands.json, by the real path of each unit."""
    with open(path, encoding="utf-8") as source:
        entries = json.load(source)
    return {os.path.realpath(os.path.join(e["directory"], e["file"])): e for e in entries}


def compile_arguments(entry):
    """The unit's compile command as a list, whichever form the database uses."""
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def preprocess_command(entry):
    """The compile command turned into clang++ -E writing to standard output. clang-tidy parses
    with clang, so the preprocessing that it sees is clang's, whatever compiled the build."""
    return preprocessor_command(compile_arguments(entry), compiler="clang++")


def tool_identity(version, config_paths, arguments):
    """What the tool contributes to every digest: its version text, each .clang-tidy file's
    name and bytes, and the arguments it is run with."""
    identity = hashlib.sha256()
    identity.update(version.encode() + b"\0")
    for path in sorted(config_paths):
        with open(path, "rb") as config:
            identity.update(path.encode() + b"\0" + config.read() + b"\0")
    for argument in arguments:
        identity.update(argument.encode() + b"\0")
    return identity.digest()


def unit_digest(entry, tool):
    """The hex digest of one unit, or None when it cannot be preprocessed (such a unit is read
    on every run). Returns the preprocessed length too, a rough measure of its cost."""
    run = subprocess.run(preprocess_command(entry), cwd=entry["directory"],
                         capture_output=True, check=False)
    if run.returncode != 0:
        return None, 0
    digest = hashlib.sha256(tool)
    digest.update(json.dumps(compile_arguments(entry)).encode() + b"\0")
    digest.update(run.stdout)
    for name in sorted(set(_LINE_MARKER.findall(run.stdout))):
        path = os.path.join(entry["directory"], name.decode(errors="surrogateescape"))
        # Markers also name "<built-in>" and "<command line>", which are no files.
        if os.path.isfile(path):
            with open(path, "rb") as read:
                digest.update(b"\0" + name + b"\0" + read.read())
    return digest.hexdigest(), len(run.stdout)

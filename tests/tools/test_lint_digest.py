"""The lint's digest of a unit: it changes with everything that clang-tidy reads for the unit,
and with nothing else, so that a unit found clean is read again exactly when it could have
changed. A scratch compile database and a small C++ unit, preprocessed by clang++ as the lint
does."""

import json
import os
import shlex
import subprocess

import pytest

import lint_digest

UNIT = '#include "outer.h"\n\nint Answer() { return Outer(); }\n'
OUTER = '#include "inner.h"\n\ninline int Outer() { return Inner() + 1; }\n'
INNER = ("#ifdef EXTRA\ninline int Extra() { return 1; }\n#endif\n"
         "inline int Inner() { return 41; }\n")
UNREAD = "inline int Unread() { return 0; }\n"
CONFIG = "Checks: '-*,bugprone-*'\n"
VERSION = "Debian LLVM version 14.0.6\n"
ARGUMENTS = ["-p", "build", "--quiet"]


class Scratch:
    """A unit that includes a header that includes another, one header nobody includes, a
    .clang-tidy, and the unit's compile command, each changed as a case asks."""

    def __init__(self, top):
        self.top = top
        for name, text in {"src/unit.cpp": UNIT, "src/outer.h": OUTER, "src/inner.h": INNER,
                           "src/unread.h": UNREAD, ".clang-tidy": CONFIG}.items():
            self.write(name, text)
        self.command = ["clang++", "-std=c++20", "-Isrc", "-Wall", "-o", "unit.o", "-c",
                        "src/unit.cpp"]
        self.version = VERSION
        self.arguments = list(ARGUMENTS)
        self.arguments_form = False

    def write(self, name, text):
        path = self.top / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def append(self, name, text):
        with open(self.top / name, "a", encoding="utf-8") as file:
            file.write(text)

    def entry(self):
        entry = {"directory": str(self.top), "file": "src/unit.cpp"}
        if self.arguments_form:
            entry["arguments"] = self.command
        else:
            entry["command"] = shlex.join(self.command)
        database = self.top / "compile_commands.json"
        database.write_text(json.dumps([entry]))
        return lint_digest.load_compile_commands(database)[
            os.path.realpath(self.top / "src/unit.cpp")]

    def digest(self):
        tool = lint_digest.tool_identity(self.version, [str(self.top / ".clang-tidy")],
                                         self.arguments)
        key, length = lint_digest.unit_digest(self.entry(), tool)
        assert key is not None, "the scratch unit could not be preprocessed"
        assert length > 0
        return key

    def preprocessed(self):
        entry = self.entry()
        return subprocess.run(lint_digest.preprocess_command(entry), cwd=entry["directory"],
                              capture_output=True, check=True).stdout


@pytest.fixture(name="scratch")
def scratch_fixture(tmp_path):
    return Scratch(tmp_path)


def _set(attribute, value):
    return lambda s: setattr(s, attribute, value)


# What clang-tidy reads: each change must give the unit another digest. Those marked
# `hidden` leave the preprocessed text as it was (a comment, a warning flag, the tool), so
# only the digest's other parts can see them.
READ = {
    "the unit's code": (lambda s: s.write("src/unit.cpp", UNIT.replace("Outer()", "Outer() + 1")),
                        False),
    "a NOLINT comment in the unit": (lambda s: s.append("src/unit.cpp", "// NOLINT\n"), True),
    "a comment in the header it includes": (lambda s: s.append("src/outer.h", "// why\n"), True),
    "a comment in a header that header includes": (lambda s: s.append("src/inner.h", "//\n"),
                                                   True),
    "the code of that innermost header": (lambda s: s.write("src/inner.h",
                                                            INNER.replace("41", "42")), False),
    "a warning flag of the compile command": (lambda s: s.command.insert(4, "-Wextra"), True),
    "a macro of the compile command": (lambda s: s.command.insert(4, "-DEXTRA"), False),
    "the clang-tidy version": (_set("version", "Debian LLVM version 15.0.7\n"), True),
    "the .clang-tidy config": (lambda s: s.append(".clang-tidy", "WarningsAsErrors: '*'\n"),
                               True),
    "the arguments given to clang-tidy": (_set("arguments", ARGUMENTS + ["--checks=-*"]), True),
}

# What clang-tidy does not read, or the same command written the database's other way.
NOT_READ = {
    "nothing": lambda s: None,
    "a header it does not include": lambda s: s.append("src/unread.h", "inline int More();\n"),
    "the compile command written as arguments": _set("arguments_form", True),
}


@pytest.mark.parametrize("what", READ)
def test_digest_changes_with_what_clang_tidy_reads(scratch, what):
    change, hidden = READ[what]
    before, text_before = scratch.digest(), scratch.preprocessed()
    change(scratch)
    assert (scratch.preprocessed() == text_before) == hidden, \
        f"the case is wrong: {what} should {'not ' if hidden else ''}change the preprocessed text"
    assert scratch.digest() != before, f"the digest stayed the same when {what} changed"


@pytest.mark.parametrize("what", NOT_READ)
def test_digest_stays_when_nothing_read_changes(scratch, what):
    before = scratch.digest()
    NOT_READ[what](scratch)
    assert scratch.digest() == before, f"the digest changed with {what}"


def test_unit_that_cannot_be_preprocessed_has_no_digest(scratch):
    """Such a unit has no digest and is read on every run, whatever the cache holds."""
    scratch.write("src/unit.cpp", '#include "missing.h"\n')
    tool = lint_digest.tool_identity(VERSION, [], ARGUMENTS)
    assert lint_digest.unit_digest(scratch.entry(), tool) == (None, 0)


def test_preprocessing_is_clangs_without_compiling_or_writing_the_object(scratch):
    scratch.command[0] = "/usr/bin/g++"
    command = lint_digest.preprocess_command(scratch.entry())
    assert command[0] == "clang++"
    assert command[-3:] == ["-E", "-o", "-"]
    assert "-c" not in command and "unit.o" not in command
    assert command[1:-3] == ["-std=c++20", "-Isrc", "-Wall", "src/unit.cpp"]

"""An ordinary user's run, as the checks and the package's own test make it: user and group
65534 through setpriv, with or without the raw-socket capability within reach, and a copy of
the program that such a user can reach."""

import os
import shutil

# nobody, and its group.
ID = 65534
AS_USER = ["setpriv", f"--reuid={ID}", f"--regid={ID}", "--clear-groups"]
# No capability at all and an empty bounding set, as a container that drops every capability.
NO_CAPABILITY = ["--inh-caps=-all", "--bounding-set=-all"]
# net_raw out of the bounding set, as in a container that drops it: no file capability can
# grant it then.
NET_RAW_UNBOUND = ["--bounding-set=-net_raw"]
# Root without the raw-socket capability: out of the bounding set, and out of the inheritable
# set too, which its execve would otherwise carry over.
ROOT_WITHOUT_NET_RAW = ["setpriv", "--inh-caps=-net_raw", *NET_RAW_UNBOUND]


def without_privilege(program, setpriv="setpriv"):
    """The command line that runs PROGRAM as the user with no capability at all (SETPRIV: the
    tool, where PATH is not searched)."""
    return [setpriv, *AS_USER[1:], *NO_CAPABILITY, program]


def reachable_copy(program, folder):
    """PROGRAM copied into FOLDER (which exists) as FOLDER/velloran, the folder and the copy
    such that the user can enter, read and run them, wherever the build lies."""
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, "velloran")
    shutil.copy2(program, copy)
    os.chmod(copy, 0o755)
    return copy

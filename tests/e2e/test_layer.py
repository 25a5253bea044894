"""The Linux layer's own tests that need root: GoogleTest programs of the native build, run in
throwaway namespaces."""

import os
import subprocess

import pytest

from harness import netns

pytestmark = pytest.mark.root


def _gtest(ns, program, test_filter=None, env=None):
    argv = [program] + ([f"--gtest_filter={test_filter}"] if test_filter else [])
    done = ns.run(argv, check=False, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                  text=True)
    assert done.returncode == 0, f"{program.name} {test_filter or ''} failed:\n{done.stdout}"


def test_exchange(native_build, pair):
    """One echo exchange over the real layer against the peer's kernel: answered with the
    peer's time-to-live, then with the peer's echo switched off, timed out."""
    program = native_build / "tests" / "exchange_net_test"
    env = dict(os.environ, VELLORAN_PEER=netns.PEER_ADDR, VELLORAN_PEER_TTL="77")
    pair.peer.sysctl("net.ipv4.ip_default_ttl", 77)
    _gtest(pair.prober, program, "KernelPeer.Answers", env)
    pair.peer.sysctl("net.ipv4.icmp_echo_ignore_all", 1)
    _gtest(pair.prober, program, "KernelPeer.StaysSilent", env)


def test_privileges_as_root(native_build, namespace):
    """Raising the raw-socket capability, as the machine's own root: it opens raw sockets, so
    in a namespace, though it sends nothing."""
    _gtest(namespace, native_build / "tests" / "posix_privileges_test")

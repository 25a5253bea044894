"""The modules under test live beside the programs that use them (the lint's in scripts/, the
seeds' converter in tests/fuzz/, the benchmark's arithmetic in bench/), in folders that are no
packages: the tests import them from there."""

import sys
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(TOP / "scripts"), str(TOP / "tests" / "fuzz"), str(TOP / "bench")]

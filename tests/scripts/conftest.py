"""Shared fixtures for the scripts' own tests: the sentinels of every test that removes anything."""
import pathlib
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
from sentinels import sentinels  # noqa: E402,F401 (the fixture, for every test here)

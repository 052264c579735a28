"""Shared fixtures for the release tests: the sentinels planted around every folder release.sh may empty."""
import pathlib
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
from sentinels import Sentinels, sentinels  # noqa: E402,F401 (the fixture, for every test here)

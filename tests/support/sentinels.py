"""Sentinels: files of known bytes planted around what a test removes, checked byte for byte after.

Every test that deletes anything (an uninstall, a script run, a prune) plants them beside the
target, in the folder above it and in a sibling folder, and in each guarded folder it points
near; the fixture checks them all when the test ends. Planting is confined to the test's own
scratch folder: a Wine prefix's own profile folders are links to the machine's home directory,
so a path that leaves the scratch folder (by text or through a link) fails instead of being written.
"""
import os
import pathlib

import pytest


class Sentinels:
    def __init__(self, scratch):
        self.root = pathlib.Path(scratch).resolve()
        self.planted = {}  # path -> bytes

    def _inside(self, path):
        path = pathlib.Path(path)
        # The folder the file goes into, resolved through every link: it must be ours.
        real = path.parent.resolve()
        return (real == self.root or self.root in real.parents) and not path.is_symlink()

    def plant(self, path):
        """A file at `path` (its folder must exist); returns the path."""
        path = pathlib.Path(path)
        if not self._inside(path):
            raise AssertionError(f"a sentinel outside the test's scratch folder {self.root}: {path}")
        data = f"sentinel {len(self.planted)}: {path}\r\n".encode() + bytes([0, 1, 0xFF])
        path.write_bytes(data)
        self.planted[path] = data
        return path

    def around(self, target):
        """A file beside `target`, one in the folder above that, and one in a sibling folder of
        `target` (made here); those that would lie outside the scratch folder are left out."""
        target = pathlib.Path(target)
        parent = target.parent
        if self._inside(parent / "x"):
            self.plant(parent / "sentinel-beside.txt")
            sibling = parent / "sentinel-sibling"
            sibling.mkdir(exist_ok=True)
            self.plant(sibling / "keep.txt")
        if parent != self.root and self._inside(parent.parent / "x"):
            self.plant(parent.parent / "sentinel-above.txt")
        return self

    def inside(self, folder):
        """A file directly in `folder` (a guarded folder a test points near); returns self."""
        self.plant(pathlib.Path(folder) / "sentinel-guarded.txt")
        return self

    def damage(self):
        """What happened to the sentinels: one line per one that is gone or changed."""
        lines = []
        for path, data in self.planted.items():
            if not os.path.lexists(path):
                lines.append(f"gone: {path}")
            elif path.is_symlink() or not path.is_file() or path.read_bytes() != data:
                lines.append(f"changed: {path}")
        return lines

    def check(self):
        damage = self.damage()
        assert not damage, "sentinels damaged:\n  " + "\n  ".join(damage)


@pytest.fixture
def sentinels(tmp_path):
    """Sentinels planted by the test (sentinels.around(target), sentinels.inside(folder)), checked
    byte for byte when it ends (tests/support/sentinels.py)."""
    planted = Sentinels(tmp_path)
    yield planted
    planted.check()

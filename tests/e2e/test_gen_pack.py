"""The benchmark's pack generator (bench/gen_pack.py): its "changed bytes" are the yardstick of the
delta rows, so a pack read back by a reader of its own must show each change to be exactly what it
claims, and the figure must be the packed bytes that really differ.
"""
import hashlib
import struct
import sys

import pytest

from conftest import REPO

sys.path.insert(0, str(REPO / "bench"))
import gen_pack  # noqa: E402

SIZE = 24 * gen_pack.MIB


def read_pack(path):
    """{name: (offset, bytes)}, the header and the directory, checking what the format promises."""
    data = path.read_bytes()
    magic, version, major, minor, patch, flags, base, directory = struct.unpack_from("<4sIIIIIQQ", data)
    assert (magic, version, (major, minor, patch)) == (b"GDPC", 3, gen_pack.ENGINE)
    count, = struct.unpack_from("<I", data, directory)
    at, files = directory + 4, {}
    for _ in range(count):
        length, = struct.unpack_from("<I", data, at)
        name = data[at + 4:at + 4 + length].rstrip(b"\0").decode()
        offset, size = struct.unpack_from("<QQ", data, at + 4 + length)
        md5 = data[at + 20 + length:at + 36 + length]
        at += 40 + length
        content = data[base + offset:base + offset + size]
        assert (base + offset) % 16 == 0, name
        assert hashlib.md5(content).digest() == md5, name
        files[name] = (base + offset, content)
    assert at == len(data), "the directory ends the pack"
    assert list(files) == sorted(files), "the directory is sorted by path"
    return files, data[:base], data[directory:]


@pytest.fixture(scope="module")
def packs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("packs")
    generator = gen_pack.Generator(7, SIZE)
    generator.write_old(folder / "old.pck")
    changed = {kind: generator.write_changed(kind, folder / f"{kind}.pck")[1] for kind in gen_pack.CHANGES}
    return folder, changed


def middle_third(offset, size):
    return size // 4 <= offset <= size * 3 // 4


# (change, why) -> what the new pack must show against the old: files changed in place (by suffix),
# added, removed, and a check of each changed file's bytes
CASES = [
    ("texture-resized", dict(changed={".ctex": 1}, added=0, removed=0, middle=True,
                             each=lambda old, new: len(new) != len(old))),
    ("script-edited", dict(changed={".gd": 1}, added=0, removed=0, middle=False,
                           each=lambda old, new: len(new) == len(old) + 37)),
    ("asset-inserted", dict(changed={}, added=1, removed=0, middle=True, each=None)),
    ("asset-removed", dict(changed={}, added=0, removed=1, middle=True, each=None)),
    ("content-patch", dict(changed={".ctex": 5, ".gd": 40}, added=0, removed=0, middle=False, each=None)),
    ("scripts-poked", dict(changed={".gd": 300}, added=0, removed=0, middle=False,
                           each=lambda old, new: len(new) == len(old)
                           and 1 <= sum(a != b for a, b in zip(old, new)) <= 4)),
]


@pytest.mark.parametrize("kind,want", CASES, ids=[c[0] for c in CASES])
def test_each_change_is_what_it_says_and_its_changed_bytes_are_the_packed_bytes_that_differ(packs, kind, want):
    folder, changed = packs
    old, old_header, old_directory = read_pack(folder / "old.pck")
    new, new_header, new_directory = read_pack(folder / f"{kind}.pck")
    in_place = [n for n in new if n in old and new[n][1] != old[n][1]]
    added = [n for n in new if n not in old]
    removed = [n for n in old if n not in new]
    suffixes = {}
    for name in in_place:
        suffix = "." + name.rsplit(".", 1)[-1]
        suffixes[suffix] = suffixes.get(suffix, 0) + 1
    assert suffixes == want["changed"]
    assert (len(added), len(removed)) == (want["added"], want["removed"])
    if kind == "asset-inserted":
        assert len(new[added[0]][1]) == 2 * gen_pack.MIB
    if want["each"]:
        for name in in_place:
            assert want["each"](old[name][1], new[name][1]), name
    if want["middle"]:
        name = (in_place or added or removed)[0]
        pack, file = (old, "old.pck") if name in removed else (new, f"{kind}.pck")
        where, size = pack[name][0], (folder / file).stat().st_size
        assert middle_third(where, size), f"{kind} at {where} of {size}"
    # what an ideal update fetches: every new or changed file, padded, and the parts that differ
    expected = sum(-(-len(new[n][1]) // 16) * 16 for n in in_place + added)
    expected += len(new_directory) if new_directory != old_directory else 0
    expected += len(new_header) if new_header != old_header else 0
    assert changed[kind] == expected


def test_the_same_seed_and_size_give_the_same_bytes_and_another_seed_others(tmp_path):
    for seed, name in ((7, "a.pck"), (7, "b.pck"), (8, "c.pck")):
        gen_pack.Generator(seed, SIZE).write_old(tmp_path / name)
    a, b, c = ((tmp_path / n).read_bytes() for n in ("a.pck", "b.pck", "c.pck"))
    assert a == b
    assert a != c
    assert abs(len(a) - SIZE) < 64 * gen_pack.KIB, "the pack has the size asked for"

"""A site on a full disk, or one the publisher may not write to: the run says what it needs (the
bytes to write and the bytes free; the folder it needs write access to), keeps the system's words,
and leaves the site as it was. The disks are small tmpfs mounts of the test's own (root only)."""
import os
import subprocess

import pytest

from conftest import make_export, run_publish, served, snapshot, temp_files


def mount(*args):
    subprocess.run(["mount", *map(str, args)], check=True, capture_output=True)


@pytest.fixture
def mounts():
    """Mounts made by a test (mount(...) with the mount point last), taken down at teardown."""
    made = []

    def make(*args):
        mount(*args)
        made.append(args[-1])

    yield make
    for point in reversed(made):
        subprocess.run(["umount", "-l", str(point)], capture_output=True)


@pytest.fixture
def small_disk(tmp_path, mounts):
    if os.geteuid() != 0:
        pytest.skip("mounting a small disk needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    mounts("-t", "tmpfs", "-o", "size=2m", "tmpfs", disk)
    return disk


@pytest.fixture
def site_on_small_disk(small_disk, tmp_path, sentinels):
    site = small_disk / "site"
    v1 = make_export(tmp_path / "v1", {"windows/quillmoth.exe": b"MZ one", "data.pak": b"pack one " * 100})
    assert run_publish("release", v1, site, "--version", "1").returncode == 0
    objects = site / "updates" / "objects"
    sentinels.around(objects / ".publish-00000000").inside(objects)
    return site


def test_a_full_disk_names_the_bytes_needed_and_free(site_on_small_disk, tmp_path):
    site = site_on_small_disk
    big = 3 * 1024 * 1024  # more than the whole disk
    export = make_export(tmp_path / "v2", {"windows/quillmoth.exe": b"MZ one", "level.pak": os.urandom(big)})
    before = snapshot(site)
    result = run_publish("release", export, site, "--version", "2", "--quiet")
    assert result.returncode == 1, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    free = os.statvfs(site).f_bavail * os.statvfs(site).f_frsize
    assert f"this release needs up to {big} bytes for its new objects" in lines[0]
    assert f"the disk has {free} bytes free" in lines[0]
    assert "No space left on device" in lines[0]  # the system's own words
    assert temp_files(site) == []
    assert snapshot(site) == before
    assert served(site)[0]["version"] == "1"


@pytest.mark.parametrize("read_only, named", [
    # The whole disk: the first write is the lock, in the publisher's state folder.
    ("", ".quillmoth-publish"),
    # Only the objects folder (a read-only bind mount): the copy's first temporary file there.
    ("updates/objects", "updates/objects"),
], ids=["whole-site", "objects-folder"])
def test_a_read_only_site_names_the_folder_it_needs_to_write(site_on_small_disk, tmp_path, mounts, read_only,
                                                            named):
    site = site_on_small_disk
    export = make_export(tmp_path / "v2", {"windows/quillmoth.exe": b"MZ two"})
    before = snapshot(site)
    if read_only:
        mounts("--bind", site / read_only, site / read_only)
        mount("-o", "remount,bind,ro", site / read_only)
    else:
        mount("-o", "remount,ro", site.parent)
    result = run_publish("release", export, site, "--version", "2", "--quiet")
    assert result.returncode == 1, result.stderr
    assert result.stderr.startswith(f"quillmoth-publish: site folder {site / named} cannot be written (read-only, or "
                                    "not permitted): the publisher needs write access to it (")
    assert result.stderr.endswith(": Read-only file system)\n")  # the system's own words
    assert len(result.stderr.splitlines()) == 1
    if not read_only:
        mount("-o", "remount,rw", site.parent)
    assert snapshot(site) == before

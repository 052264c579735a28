"""-uninstall of an install holding a chain of folders as deep as Wine can name, under Wine: listed
with its count and removed; past what Wine can name, left in place. The chains are made and
removed here relative to the level above (dir_fd), never by full path and without recursion."""
import os

import pytest

from conftest import to_windows_path

NAME = "d" * 15  # as in tests/windows/deep_tree_test.cpp: about 250 levels reach Wine's limit
WINE_LIMIT = 4000  # bytes of Unix path, with room below Linux's 4,096


def open_folder(name, dir_fd=None):
    return os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=dir_fd)


def make_chain(root, depth, file_levels):
    os.mkdir(root)
    fd = open_folder(root)
    try:
        for level in range(depth):
            os.mkdir(NAME, dir_fd=fd)
            below = open_folder(NAME, dir_fd=fd)
            os.close(fd)
            fd = below
            if level in file_levels:
                f = os.open("f", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
                os.write(f, b"level %d" % level)
                os.close(f)
    finally:
        os.close(fd)


def down_to_the_bottom(root):
    """The deepest level's descriptor and how many levels lie below the root."""
    fd = open_folder(root)
    levels = 0
    while True:
        try:
            below = open_folder(NAME, dir_fd=fd)
        except OSError:
            return fd, levels
        os.close(fd)
        fd, levels = below, levels + 1


def what_is_left(root):
    """The levels of the chain still there, and whether the deepest holds its file."""
    if not os.path.lexists(root):
        return 0, False
    fd, levels = down_to_the_bottom(root)
    try:
        return levels, "f" in os.listdir(fd)
    finally:
        os.close(fd)


def remove_chain(root):
    """Down the chain, then back up by "..", emptying each level on the way."""
    if not os.path.lexists(root):
        return
    fd, levels = down_to_the_bottom(root)
    for level in range(levels, -1, -1):
        for name in os.listdir(fd):
            if name != NAME:
                os.unlink(name, dir_fd=fd)
        up = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = up
        if level > 0:
            os.rmdir(NAME, dir_fd=fd)
    os.close(fd)
    os.rmdir(root)


@pytest.fixture
def deep_install(tmp_path, sentinels):
    """An install folder (its marker file and a chain "deep" below it), an empty roaming folder,
    and sentinels around the install; the chain is removed at the end whatever happened."""
    install = tmp_path / "games" / "quillmoth" / "client"
    install.mkdir(parents=True)
    (install / "quillmoth.exe").write_bytes(b"x" * 1000)
    appdata = tmp_path / "roaming"
    appdata.mkdir()
    sentinels.around(install)
    chain = install / "deep"
    yield install, appdata, chain
    remove_chain(chain)


def uninstall(run_launcher, tmp_path, install, appdata):
    return run_launcher(
        ["-uninstall", "-y", "-dir", to_windows_path(install)],
        cwd=tmp_path,
        win_env={"APPDATA": to_windows_path(appdata)},
        timeout=300,
    )


def test_a_chain_as_deep_as_wine_can_name_is_counted_and_removed(run_launcher, tmp_path, deep_install):
    install, appdata, chain = deep_install
    depth = (WINE_LIMIT - len(os.fsencode(chain))) // (len(NAME) + 1)
    assert depth > 200
    make_chain(chain, depth, {0, depth // 2, depth - 1})
    result = uninstall(run_launcher, tmp_path, install, appdata)
    assert result.returncode == 0, result.stderr.decode()
    assert "4 files" in result.stdout.decode()  # the marker file and the chain's three
    assert not install.exists()


def test_a_chain_past_what_wine_can_name_is_left_in_place(run_launcher, tmp_path, deep_install):
    install, appdata, chain = deep_install
    depth = (WINE_LIMIT - len(os.fsencode(chain))) // (len(NAME) + 1) + 20
    make_chain(chain, depth, {0, depth - 1})
    result = uninstall(run_launcher, tmp_path, install, appdata)
    assert result.returncode == 1
    assert "left in place" in result.stderr.decode()
    assert what_is_left(chain) == (depth, True)

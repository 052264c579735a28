"""The test command's own world (scripts/lib/test-world.sh): a marked folder emptied at every start,
home, configuration, cache and temporary folders inside it, and an environment that holds only what
it sets. It empties a folder, so every case checks what lies around it byte for byte."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
from s3_gateway import Gateway  # noqa: E402
MARK = ".made-by-test-sh"

# A machine's environment as the issue of a new machine found it, and worse.
HOSTILE = {
    "PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": "/nonexistent-home", "LANG": "tr_TR.UTF-8", "LC_ALL": "tr_TR.UTF-8",
    "LC_CTYPE": "tr_TR.UTF-8", "TMPDIR": "/nonexistent-tmp", "WINEPREFIX": "/nonexistent-wine", "QUILLMOTH_SERVER": "http://x",
    "QUILLMOTH_DIR": "C:\\x", "SSL_CERT_FILE": "/missing.pem", "CURL_CA_BUNDLE": "/missing.pem", "AWS_CA_BUNDLE": "/missing.pem",
    "RCLONE_CONFIG": "/missing.conf", "https_proxy": "http://127.0.0.1:9", "PYTEST_ADDOPTS": "-x", "CI": "true",
}


def enter(world, env=None, before=""):
    """Enters the world in a shell of its own and prints the environment it left, one line each."""
    script = (f'{before}die() {{ printf "test: %s\\n" "$*" >&2; exit 1; }}; source "{REPO}/scripts/lib/test-world.sh"; '
              f'enter_test_world "{world}" && env -0')
    return subprocess.run(["/bin/bash", "-c", script], capture_output=True, env=env or HOSTILE, timeout=60)


def environment(result):
    pairs = (entry.split("=", 1) for entry in result.stdout.decode().split("\0") if entry)
    return {name: value for name, value in pairs if name not in ("PWD", "SHLVL", "_", "OLDPWD")}


def test_the_environment_holds_only_what_the_world_sets(tmp_path):
    world = tmp_path / "test-world"
    result = enter(world)
    assert result.returncode == 0, result.stderr
    assert environment(result) == {
        "CI": "true", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
        "HOME": f"{world}/home", "XDG_CONFIG_HOME": f"{world}/config", "XDG_CACHE_HOME": f"{world}/cache",
        "TMPDIR": f"{world}/tmp", "QUILLMOTH_WINEPREFIX": f"{world}/wineprefix",
        "USER": environment(result)["USER"], "LOGNAME": environment(result)["USER"],
    }
    assert sorted(p.name for p in world.iterdir()) == [MARK, "cache", "config", "home", "tmp"]


def test_every_user_may_enter_the_worlds_folders_whatever_the_callers_mask(tmp_path):
    # The POSIX tests run cases as nobody in folders below tmp/: a mask of 077 would lock them out.
    world = tmp_path / "test-world"
    assert enter(world, before="umask 077; ").returncode == 0
    for folder in (world, world / "home", world / "tmp"):
        assert folder.stat().st_mode & 0o777 == 0o755, folder


def test_a_marked_world_is_emptied_and_nothing_around_it_or_behind_its_links(tmp_path, sentinels):
    world = tmp_path / "build" / "test-world"
    world.mkdir(parents=True)
    assert enter(world).returncode == 0  # marks it
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    sentinels.plant(outside / "kept.txt")
    (world / "tmp" / "pytest-of-root" / "pytest-7").mkdir(parents=True)
    (world / "tmp" / "pytest-of-root" / "pytest-7" / "left.txt").write_text("an earlier run")
    (world / "home" / "Documents").symlink_to(outside)  # as a Wine prefix's profile links do
    (world / "home" / "file-link").symlink_to(outside / "kept.txt")
    sentinels.around(world)
    result = enter(world)
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in world.iterdir()) == [MARK, "cache", "config", "home", "tmp"]
    assert list((world / "home").iterdir()) == [] and list((world / "tmp").iterdir()) == []


@pytest.mark.parametrize("make, said", [
    # Somebody's folder that happens to have the name: never emptied.
    (lambda w: (w.mkdir(), (w / "notes.txt").write_text("mine")), "holds files that this script did not put there"),
    # A link to a folder: never followed, never emptied.
    (lambda w: (w.parent.joinpath("real").mkdir(), w.symlink_to(w.parent / "real")), "is not a folder"),
    # A mark that is a link is no mark.
    (lambda w: (w.mkdir(), (w / "x").write_text("mine"), (w / MARK).symlink_to(w / "x")), "did not put there"),
])
def test_a_folder_the_script_did_not_make_is_refused_and_left_as_it_was(tmp_path, sentinels, make, said):
    world = tmp_path / "test-world"
    make(world)
    for path in sorted(world.rglob("*")) if world.is_dir() and not world.is_symlink() else []:
        if path.is_file() and not path.is_symlink():
            sentinels.planted[path] = path.read_bytes()
    sentinels.around(world)
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    result = enter(world)
    assert result.returncode == 1
    assert said in result.stderr.decode()
    assert result.stdout == b""  # the environment was never touched either
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before


def test_a_gateway_left_running_by_a_killed_run_is_stopped_before_the_world_is_emptied():
    # Its run folder as the e2e fixture makes it, in the world's tmp/; the world in a scratch folder
    # of a short path (the daemons' admin sockets live in their folder).
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="tw-"))
    try:
        world = scratch / "w"
        assert enter(world).returncode == 0
        gateway = Gateway(world / "tmp" / "gw-left").start()
        pids = gateway.pids()
        result = enter(world)
        assert result.returncode == 0, result.stderr
        assert not (world / "tmp" / "gw-left").exists()
        for pid in pids.values():
            stat = pathlib.Path(f"/proc/{pid}/stat")
            assert not stat.exists() or stat.read_text().rsplit(")", 1)[1].split()[0] == "Z", pid
    finally:
        if (scratch / "w" / "tmp" / "gw-left").exists():
            Gateway(scratch / "w" / "tmp" / "gw-left").stop()
        shutil.rmtree(scratch)

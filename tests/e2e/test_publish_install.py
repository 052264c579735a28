"""A release made by quillmoth-publish (the native build, and the Windows build under Wine), served as
the folder it is, installed by the launcher under Wine; then a second release that changes one file,
of which the launcher fetches that one file only."""
import json
import os
import pathlib
import subprocess

import pytest

from conftest import BUILD_DIR, REPO, to_windows_path, wine_env
from prune_support import digest, object_path, plant_in_site, sharing_a_folder_with, write_history

PUBLISH = pathlib.Path(os.environ.get("QUILLMOTH_PUBLISH", REPO / "build" / "host" / "quillmoth-publish"))


def publish(build, export, site, version):
    """Runs `release` with the native publisher or, for "windows", its Windows build under Wine."""
    if build == "native":
        if not PUBLISH.exists():
            pytest.fail(f"{PUBLISH} is missing: build the host preset first (or set QUILLMOTH_PUBLISH)")
        command, env = [str(PUBLISH), "release", str(export), str(site)], None
    else:
        exe = BUILD_DIR / "quillmoth-publish.exe"
        if not exe.exists():
            pytest.fail(f"{exe} is missing: build the windows preset first")
        command, env = ["wine", str(exe), "release", to_windows_path(export), to_windows_path(site)], wine_env()
    result = subprocess.run([*command, "--version", version], capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("build", ["native", "windows"])
def test_the_launcher_installs_a_published_release_and_fetches_only_what_changed(
        build, run_launcher, update_server, fake_game, tmp_path):
    export = tmp_path / "export"
    files = {
        "windows/quillmoth.exe": fake_game,
        "windows/quillmoth.pck": b"pack 1 " * 50000,
        "windows/music/theme.ogg": b"ogg",  # installed as theme.ogg, directly in the install directory
        "linux/quillmoth.x86_64": b"ELF",  # another platform's: never fetched
        "BUILD_INFO.txt": b"build 1",
    }
    for name, data in files.items():
        (export / name).parent.mkdir(parents=True, exist_ok=True)
        (export / name).write_bytes(data)
    site = tmp_path / "site"
    publish(build, export, site, "1.0")
    update_server.serve_folder(site)
    install = tmp_path / "games" / "client"
    args = ["-server", update_server.url, "-dir", to_windows_path(install), "-update-only"]

    result = run_launcher(args)
    assert result.returncode == 0, result.stderr
    assert b"Quillmoth build 1.0\n" in result.stdout and b"Downloading 3 file(s)" in result.stdout
    assert {p.name: p.read_bytes() for p in install.iterdir()} == {
        "quillmoth.exe": fake_game, "quillmoth.pck": files["windows/quillmoth.pck"], "theme.ogg": b"ogg"}

    (export / "windows/quillmoth.pck").write_bytes(b"pack 2 " * 50000)
    report = publish(build, export, site, "1.1")
    assert "  A player on 1.0 downloads 1 file(s), 0.3 MB\n" in report
    seen = len(update_server.requests)
    result = run_launcher(args)
    assert result.returncode == 0, result.stderr
    assert b"Quillmoth build 1.1\n" in result.stdout and b"Downloading 1 file(s), 0.3 MB" in result.stdout
    fetched = [r.path for r in update_server.requests[seen:]]
    assert len(fetched) == 2 and fetched[0] == "/updates/manifest.json"
    assert fetched[1].startswith("/updates/objects/")
    assert (install / "quillmoth.pck").read_bytes() == b"pack 2 " * 50000


def test_the_windows_publisher_prunes_an_object_folder_without_the_objects_it_keeps(tmp_path, sentinels):
    # The kept release's object and the pruned one's lie in one folder: the pruned one goes, the
    # folder and everything else in it stay. (tests/publisher has the same case for the native build.)
    exe = BUILD_DIR / "quillmoth-publish.exe"
    if not exe.exists():
        pytest.fail(f"{exe} is missing: build the windows preset first")
    kept = b"pack of 2"
    pruned = sharing_a_folder_with(kept)
    site = tmp_path / "site"
    for version, pack in (("1", pruned), ("2", kept)):
        export = tmp_path / f"export-{version}"
        (export / "windows").mkdir(parents=True)
        (export / "windows/quillmoth.exe").write_bytes(b"MZ")
        (export / "windows/a.pck").write_bytes(pack)
        publish("windows", export, site, version)
    assert object_path(site, pruned).parent == object_path(site, kept).parent
    write_history(site, [(20, "published", "1"), (20, "current", "1"), (10, "published", "2"), (10, "current", "2")])
    plant_in_site(sentinels, site, pruned)
    result = subprocess.run(["wine", str(exe), "prune", to_windows_path(site), "--keep", "1"],
                            capture_output=True, text=True, timeout=120, env=wine_env())
    assert result.returncode == 0, result.stderr
    assert "Dropped:\n  1\n" in result.stdout
    assert not object_path(site, pruned).exists()
    manifest = json.loads((site / "updates/manifest.json").read_text())
    assert manifest["version"] == "2"
    for entry in manifest["files"]:
        data = (site / entry["url"].lstrip("/")).read_bytes()
        assert (len(data), digest(data)) == (entry["size"], entry["sha256"]), entry["name"]
    assert {entry["sha256"] for entry in manifest["files"]} == {digest(b"MZ"), digest(kept)}


def snapshot(root):
    """Every entry under `root`: relative path -> bytes, or None for a folder."""
    return {str(p.relative_to(root)): None if p.is_dir() else p.read_bytes() for p in sorted(root.rglob("*"))}


@pytest.mark.parametrize("event", [0, 1, 2], ids=["ctrl-c", "ctrl-break", "console-close"])
def test_the_windows_publisher_stopped_by_a_console_event_leaves_the_site_as_it_was(event, tmp_path, sentinels):
    # The event arrives once the copy's temporary objects are there (ctrl_event.exe delivers it as the
    # system does): the run takes them back, lets the lock go, and says what the site still serves.
    exe = BUILD_DIR / "quillmoth-publish.exe"
    site = tmp_path / "site"
    first = tmp_path / "v1"
    (first / "windows").mkdir(parents=True)
    (first / "windows" / "quillmoth.exe").write_bytes(b"MZ one")
    publish("windows", first, site, "1")
    objects = site / "updates" / "objects"
    sentinels.around(objects / ".publish-00000000").inside(objects)
    export = tmp_path / "v2"
    (export / "windows").mkdir(parents=True)
    (export / "windows" / "quillmoth.exe").write_bytes(b"MZ two")
    block = os.urandom(1 << 20)
    for i in range(3):
        with open(export / f"level{i}.pak", "wb") as out:
            for _ in range(40):
                out.write(block)
    before = snapshot(site)
    result = subprocess.run(
        ["wine", str(BUILD_DIR / "ctrl_event.exe"), to_windows_path(objects) + "\\.publish-*", str(event), "--",
         str(exe), "release", to_windows_path(export), to_windows_path(site), "--version", "2"],
        capture_output=True, text=True, timeout=300, env=wine_env())
    assert result.returncode not in (124, 125, 126, 127), result
    if event == 2:
        # The console's close ends the process once the handler returns, after the run has unwound.
        assert result.returncode != 0, result
    else:
        assert result.returncode == 130, result
        assert result.stderr.splitlines()[-1] == "quillmoth-publish: interrupted; the site still serves release 1"
    assert list(objects.glob(".publish-*")) == []
    assert snapshot(site) == before
    publish("windows", export, site, "2")  # the lock was let go

"""A publisher killed at any moment leaves a site that serves a whole release, the old one or the
new one, and the next run cleans up and completes. The kill comes from strace, at the Nth rename
the publisher makes (before that rename happens), so the product carries no hook for it.

A release that brings K new objects renames, in order: the K objects, the record of the values the
site wrote, the archived manifest, the history (published), manifest.json.gz, manifest.json, the
history (current)."""
import shutil

import pytest

from conftest import run_publish, served, snapshot, temp_files

NEW = {"windows/quillmoth.pck": b"pack 2", "windows/extra.dll": b"dll 2", "linux/quillmoth.x86_64": b"ELF 2"}
K = len(NEW)
POINTS = {  # rename killed -> what the site serves afterwards (manifest.json, manifest.json.gz)
    2: ("1", "1"),  # after the first object
    K + 1: ("1", "1"),  # all objects in place, killed at the record
    K + 2: ("1", "1"),  # the value recorded, killed at the archive
    K + 3: ("1", "1"),  # after the archive
    K + 5: ("1", "2"),  # between the two manifests
    K + 6: ("2", "2"),  # after both manifests, before the history says so
}


@pytest.fixture(scope="module")
def sites(tmp_path_factory):
    """A site serving release 1, and the export of release 2."""
    root = tmp_path_factory.mktemp("crash")
    from conftest import make_export
    base = {"windows/quillmoth.exe": b"MZ", "windows/quillmoth.pck": b"pack 1", "linux/quillmoth.x86_64": b"ELF 1"}
    v1 = make_export(root / "v1", base)
    v2 = make_export(root / "v2", {**base, **NEW})
    site = root / "site"
    assert run_publish("release", v1, site, "--version", "1").returncode == 0
    return root, site, v2


@pytest.mark.parametrize("kill_at", sorted(POINTS))
def test_a_killed_release_leaves_a_whole_site_and_the_next_run_completes(sites, tmp_path, kill_at):
    root, base_site, v2 = sites
    site = tmp_path / "site"
    shutil.copytree(base_site, site)
    strace = ["strace", "-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
              "-e", f"inject=rename,renameat,renameat2:signal=SIGKILL:when={kill_at}"]
    killed = run_publish("release", v2, site, "--version", "2", wrapper=strace)
    assert killed.returncode != 0 and "is published" not in killed.stdout, killed.stdout + killed.stderr

    plain, coded = served(site)  # each manifest a whole release: every object there, digests right
    assert (plain["version"], coded["version"]) == POINTS[kill_at]

    result = run_publish("release", v2, site, "--version", "2")
    assert result.returncode == 0, result.stderr
    assert temp_files(site) == []
    plain, coded = served(site)
    assert plain == coded and plain["version"] == "2"
    assert (site / "updates/manifest.json").read_bytes() == (site / "updates/releases/2.json").read_bytes()
    if kill_at <= K + 2:  # no archive yet: a new publication, over what the killed run left
        assert "Release 2 is published and current." in result.stdout
    elif kill_at < K + 6:
        assert result.stdout.endswith("Release 2 was already published with this content; it is current now (it was 1).\n")
    # prune can date the release whatever moment the kill came at
    history = (site / ".quillmoth-publish/history.json").read_text()
    assert '"event":"published","version":"2"' in history


def test_a_killed_promote_leaves_a_whole_site(sites, tmp_path):
    root, base_site, v2 = sites
    site = tmp_path / "site"
    shutil.copytree(base_site, site)
    assert run_publish("release", v2, site, "--version", "2").returncode == 0
    before = snapshot(site)
    strace = ["strace", "-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
              "-e", "inject=rename,renameat,renameat2:signal=SIGKILL:when=2"]
    assert run_publish("promote", site, "1", wrapper=strace).returncode != 0
    plain, coded = served(site)
    assert (plain["version"], coded["version"]) == ("2", "1")
    assert run_publish("promote", site, "1").returncode == 0
    plain, coded = served(site)
    assert plain == coded and plain["version"] == "1"
    assert temp_files(site) == []
    assert set(snapshot(site)) == set(before)  # nothing left behind, nothing lost

"""`promote` (a rollback that first checks every object) and `prune` (the keep rules on a site whose
history the test writes, with times relative to now)."""
import gzip
import json
import time

import pytest

from conftest import check_complete, make_export, run_publish, served, sha256, snapshot
from prune_support import plant_in_site, sharing_a_folder_with, write_history


def publish_releases(tmp_path, site, versions):
    """Releases that share the game and differ in one pack each: {version: that pack's digest}."""
    digests = {}
    for version in versions:
        pack = f"pack of {version}".encode()
        export = make_export(tmp_path / f"export-{version}", {"windows/quillmoth.exe": b"MZ", "windows/a.pck": pack})
        result = run_publish("release", export, site, "--version", version)
        assert result.returncode == 0, result.stderr
        digests[version] = sha256(pack)
    return digests


def object_path(site, digest):
    return site / "updates/objects" / digest[:2] / digest


def test_promote_switches_back_only_to_a_whole_release(tmp_path):
    site = tmp_path / "site"
    packs = publish_releases(tmp_path, site, ["1", "2", "3"])

    result = run_publish("promote", site, "1")
    assert (result.returncode, result.stdout) == (0, "Release 1 is current now (it was 3).\n")
    plain, coded = served(site)
    assert plain == coded and plain["version"] == "1"
    assert (site / "updates/manifest.json").read_bytes() == (site / "updates/releases/1.json").read_bytes()
    assert json.loads((site / ".quillmoth-publish/history.json").read_text())["events"][-1]["version"] == "1"

    before = snapshot(site)
    result = run_publish("promote", site, "1")
    assert (result.returncode, result.stdout) == (0, "Release 1 is already current: nothing changed.\n")
    assert snapshot(site) == before

    object_path(site, packs["2"]).unlink()
    object_path(site, packs["3"]).write_bytes(b"cut")
    before = snapshot(site)
    for version, problem in [
        ("2", f"windows/a.pck: its object updates/objects/{packs['2'][:2]}/{packs['2']} is missing"),
        ("3", f"windows/a.pck: its object updates/objects/{packs['3'][:2]}/{packs['3']} holds 3 bytes, not 9"),
    ]:
        result = run_publish("promote", site, version)
        assert result.returncode == 1
        assert result.stderr == (f"quillmoth-publish: release {version} cannot be made current: the site lacks some "
                                 f"of its objects\nquillmoth-publish: {problem}\n")
        assert snapshot(site) == before
    result = run_publish("promote", site, "9")
    assert result.stderr == "quillmoth-publish: no release 9 in this site (updates/releases/9.json is missing)\n"
    assert snapshot(site) == before


@pytest.fixture
def history_site(tmp_path, sentinels):
    """Releases 1 to 5, each current from its publication on (5 never was), then a rollback to 2
    three days ago: the site serves 2. Sentinels lie in the site's folders and around release 1's pack."""
    site = tmp_path / "site"
    packs = publish_releases(tmp_path, site, ["1", "2", "3", "4", "5"])
    plant_in_site(sentinels, site, b"pack of 1")
    assert run_publish("promote", site, "2").returncode == 0
    write_history(site, [(40, "published", "1"), (40, "current", "1"), (30, "published", "2"), (30, "current", "2"),
                         (20, "published", "3"), (20, "current", "3"), (10, "published", "4"), (10, "current", "4"),
                         (9, "published", "5"), (3, "current", "2")])
    return site, packs


def archives(site):
    return sorted(p.stem for p in (site / "updates/releases").glob("*.json"))


def test_prune_keeps_the_current_the_newest_and_the_recently_current(history_site):
    site, packs = history_site
    before = snapshot(site)
    result = run_publish("prune", site, "--dry-run")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("Kept:\n"
                             "  2  (current)\n"
                             "  3  (among the 3 most recently published)\n"
                             "  4  (among the 3 most recently published)\n"
                             "  5  (among the 3 most recently published)\n"
                             "Would drop:\n"
                             "  1\n"
                             "Would delete 1 archived manifest(s) and 1 object(s), 0.0 MB; nothing deleted "
                             "(--dry-run).\n")
    assert snapshot(site) == before

    assert run_publish("prune", site).returncode == 0
    assert archives(site) == ["2", "3", "4", "5"]
    assert not object_path(site, packs["1"]).exists()
    assert not object_path(site, packs["1"]).parent.exists() or any(object_path(site, packs["1"]).parent.iterdir())
    served(site)

    # 4 was current until three days ago: kept by --min-age 7, not by 0.
    result = run_publish("prune", site, "--keep", "1", "--min-age", "0")
    assert result.returncode == 0, result.stderr
    assert "Dropped:\n  3\n  4\n" in result.stdout
    assert archives(site) == ["2", "5"]
    assert [v for v in packs if object_path(site, packs[v]).exists()] == ["2", "5"]
    for version in ("2", "5"):
        assert run_publish("promote", site, version).returncode == 0  # whole, both of them
    assert run_publish("promote", site, "4").returncode == 1


def within_one_second_from_now():
    """Waits for the next second when less than half of this one is left: what runs next (a history
    written, one prune) then shares its second."""
    fraction = time.time() % 1
    if fraction > 0.5:
        time.sleep(1 - fraction)


@pytest.mark.parametrize("rollback", [False, True], ids=["in-turn", "rolled-back"])
def test_prune_min_age_0_right_after_releases_made_current_within_one_second_keeps_only_the_current(
        tmp_path, sentinels, rollback):
    site = tmp_path / "site"
    packs = publish_releases(tmp_path, site, ["1", "2", "3", "4", "5"])
    plant_in_site(sentinels, site, b"pack of 1")  # and around release 1's pack
    for version in ("2", "3", "4", "5"):
        sentinels.around(object_path(site, packs[version]))
    events = [(0, event, v) for v in packs for event in ("published", "current")]
    current = "5"
    if rollback:
        assert run_publish("promote", site, "3").returncode == 0
        events.append((0, "current", "3"))
        current = "3"
    within_one_second_from_now()
    write_history(site, events)  # all in this second, as the releases of a fast pipeline are
    result = run_publish("prune", site, "--keep", "1", "--min-age", "0")
    assert result.returncode == 0, result.stderr
    kept = {current: "current", "5": "current" if current == "5" else "among the 1 most recently published"}
    assert result.stdout.startswith("Kept:\n" + "".join(f"  {v}  ({why})\n" for v, why in sorted(kept.items())) +
                                    "Dropped:\n" + "".join(f"  {v}\n" for v in packs if v not in kept)), result.stdout
    assert archives(site) == sorted(kept)
    assert [v for v in packs if object_path(site, packs[v]).exists()] == sorted(kept)
    served(site)


def test_prune_keeps_what_the_compressed_manifest_serves_between_two_switches(history_site):
    site, packs = history_site
    # A switch to 5 that was cut short: manifest.json.gz serves it, manifest.json still 2.
    (site / "updates/manifest.json.gz").write_bytes(gzip.compress((site / "updates/releases/5.json").read_bytes()))
    result = run_publish("prune", site, "--keep", "0", "--min-age", "0")
    assert result.returncode == 0, result.stderr
    assert "  5  (served as manifest.json.gz)\n" in result.stdout
    assert archives(site) == ["2", "5"]
    served(site)


def test_prune_leaves_the_kept_objects_that_share_a_folder_with_pruned_ones(tmp_path, sentinels):
    kept = b"pack of 2"
    pruned = sharing_a_folder_with(kept)
    site = tmp_path / "site"
    for version, pack in (("1", pruned), ("2", kept)):
        export = make_export(tmp_path / f"export-{version}", {"windows/quillmoth.exe": b"MZ", "windows/a.pck": pack})
        assert run_publish("release", export, site, "--version", version).returncode == 0
    assert object_path(site, sha256(pruned)).parent == object_path(site, sha256(kept)).parent
    write_history(site, [(20, "published", "1"), (20, "current", "1"), (10, "published", "2"), (10, "current", "2")])
    plant_in_site(sentinels, site, pruned)
    result = run_publish("prune", site, "--keep", "1")
    assert result.returncode == 0, result.stderr
    assert "Dropped:\n  1\n" in result.stdout
    assert not object_path(site, sha256(pruned)).exists()
    check_complete(site, (site / "updates/releases/2.json").read_bytes())
    served(site)

"""The memo of update costs in the publisher's state folder (.quillmoth-publish/update-costs.json):
a cache of what every archived release costs its players, so that a release does not decode each
archived manifest again. What release and status report never depends on it: with the memo as the
previous runs left it, damaged, foreign or stale, the report is byte for byte the one a site
without a memo gets, and a change to what a price depends on (an archive's bytes, an index object)
is priced anew."""
import hashlib
import json
import random
import re
import shutil

import pytest

from conftest import make_export, run_publish, snapshot
from pe_fixture import write_launcher

KIB = 1024
MIB = 1024 * KIB
EXE = "windows/quillmoth.exe"
PACK = "windows/quillmoth.pck"
NOTES = "windows/notes.txt"
MEMO = ".quillmoth-publish/update-costs.json"


def noise(seed, size):
    return random.Random(seed).randbytes(size)


# Three releases of a pack with a chunk index: 2 changes a chunk of 1, 3 inserts bytes into 2, so
# that a player on each fetches other ranges; the notes (below the size that gets an index, and large
# enough to show in the reports' tenths of a MB) change with every release.
P1 = noise(1, 3 * MIB)
P2 = P1[:MIB] + noise(2, 64 * KIB) + P1[MIB + 64 * KIB:]
P3 = P2[:2 * MIB] + noise(3, 200 * KIB) + P2[2 * MIB:]
RELEASES = {
    "1": {EXE: b"MZ", PACK: P1, NOTES: noise(11, 300 * KIB)},
    "2": {EXE: b"MZ", PACK: P2, NOTES: noise(12, 300 * KIB)},
    "3": {EXE: b"MZ", PACK: P3, NOTES: noise(13, 300 * KIB)},
}


def release(export, site, version):
    result = run_publish("release", export, site, "--version", version, "--index-min-size", "1M")
    assert result.returncode == 0, result.stderr
    return result.stdout


def status(site):
    result = run_publish("status", site)
    assert result.returncode == 0, result.stderr
    # The two sites of a comparison are made a second apart, or not.
    return re.sub(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", "TIME", result.stdout.replace(str(site), "SITE"))


def archive(site, version):
    return site / "updates/releases" / f"{version}.json"


def value_of(site, version):
    value, _ = json.JSONDecoder().raw_decode(archive(site, version).read_text())
    return value


def index_object(site, version, name):
    digest = next(f["chunks"]["sha256"] for f in value_of(site, version)["files"] if f["name"] == name)
    return site / "updates/objects" / digest[:2] / digest


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """A site of releases 1 to 3 as the publisher left it, its memo included; the export of 3 (the
    next release publishes it again); a small site of other releases (its memo a foreign one); and
    what release 4 reports on an untouched copy."""
    root = tmp_path_factory.mktemp("memo")
    site = root / "site"
    for version, files in RELEASES.items():
        release(make_export(root / f"export-{version}", files), site, version)
    assert (site / MEMO).is_file()
    other = root / "other"
    for version in ("a", "b"):
        release(make_export(root / f"other-{version}", {EXE: b"MZ", NOTES: f"other {version}".encode()}), other,
                version)
    untouched = root / "untouched"
    shutil.copytree(site, untouched)
    before = status(untouched)
    after = release(root / "export-3", untouched, "4")
    return {"site": site, "export": root / "export-3", "other": other, "status": before, "release": after}


def edit_archive(site, version, change):
    """Rewrites the archived manifest `version` (unsigned: its value and a newline) with `change` applied."""
    value = value_of(site, version)
    change(value)
    archive(site, version).write_text(json.dumps(value) + "\n")


def notes_of(version):
    def change(value):
        for f in value["files"]:
            if f["name"] == NOTES:
                text = RELEASES[version][NOTES]
                f["size"], f["sha256"] = len(text), hashlib.sha256(text).hexdigest()
                f["url"] = f"/updates/objects/{f['sha256'][:2]}/{f['sha256']}"
    return change


def altered_price(site):
    text = (site / MEMO).read_text()
    at = text.index("[", text.index('"costs":{"')) + 1
    assert text[at] == "2"
    (site / MEMO).write_text(text[:at] + "3" + text[at + 1:])


def damage_index(site):
    path = index_object(site, "1", PACK)
    path.write_bytes(bytes(len(path.read_bytes())))


# (what is done to the site, whether the reports then differ from the untouched site's): in every
# case, what release and status report is what a site without a memo gets.
CASES = {
    # The memo as the runs of 1 to 3 left it.
    "as left": (lambda w, site: None, False),
    # Damaged: read as none, and written whole again.
    "memo not JSON": (lambda w, site: (site / MEMO).write_text('{"format": '), False),
    "memo cut short": (lambda w, site: (site / MEMO).write_bytes((site / MEMO).read_bytes()[:-40]), False),
    # Damaged into other valid JSON: a price of 3 files where there were 2.
    "memo's price altered": (lambda w, site: altered_price(site), False),
    # Another site's memo: none of its releases is this site's.
    "memo of another site": (lambda w, site: shutil.copyfile(w["other"] / MEMO, site / MEMO), False),
    # An archive written again with the same release in other bytes, as a new signature writes it.
    "archive rewritten": (lambda w, site: edit_archive(site, "1", lambda value: None), False),
    # An archive that now names other notes (an edit by hand, or another signing): its bytes are
    # another key, so a player on 1 is priced anew (one file less to fetch).
    "archive edited": (lambda w, site: edit_archive(site, "1", notes_of("3")), True),
    # The index that lets a player on 1 build the pack from ranges, lost or damaged: the pack is
    # fetched whole from 1, though nothing in the manifests changed.
    "index of 1 lost": (lambda w, site: index_object(site, "1", PACK).unlink(), True),
    "index of 1 damaged": (lambda w, site: damage_index(site), True),
    # An archive gone (pruned): its line goes, and its summary leaves the memo.
    "archive of 2 gone": (lambda w, site: archive(site, "2").unlink(), True),
}


@pytest.mark.parametrize("change, differs", CASES.values(), ids=CASES.keys())
def test_the_reports_with_the_memo_are_those_without_it(world, tmp_path, change, differs):
    with_memo, without = tmp_path / "with", tmp_path / "without"
    shutil.copytree(world["site"], with_memo)
    change(world, with_memo)
    shutil.copytree(with_memo, without, symlinks=True)
    (without / MEMO).unlink()

    reported = status(with_memo)
    assert reported == status(without)
    assert (reported != world["status"]) == differs
    published = release(world["export"], with_memo, "4")
    assert published == release(world["export"], without, "4")
    assert (published != world["release"]) == differs
    # Each run leaves a memo of the releases archived when it started, whatever it found.
    for site in (with_memo, without):
        memo, _ = json.JSONDecoder().raw_decode((site / MEMO).read_text())
        versions = sorted(entry["version"] for entry in memo["releases"].values())
        assert versions == sorted(p.stem for p in (site / "updates/releases").iterdir() if p.stem != "4")
    # And status reads the memo that release left: the same report again.
    assert status(with_memo) == status(without)


def test_status_and_dry_runs_write_no_memo(world, tmp_path):
    site = tmp_path / "site"
    shutil.copytree(world["site"], site)
    (site / MEMO).unlink()
    before = snapshot(site)
    assert status(site) == world["status"]
    result = run_publish("release", world["export"], site, "--version", "4", "--index-min-size", "1M", "--dry-run")
    assert result.returncode == 0, result.stderr
    assert snapshot(site) == before


def test_status_refuses_a_kept_release_whose_objects_cannot_be_told_as_without_the_memo(world, tmp_path):
    site = tmp_path / "site"
    shutil.copytree(world["site"], site)

    def elsewhere(value):
        value["files"][0]["url"] = "https://elsewhere.example/a"
    edit_archive(site, "1", elsewhere)
    release(world["export"], site, "4")  # its memo now knows archive 1 as it is
    without = tmp_path / "without"
    shutil.copytree(site, without)
    (without / MEMO).unlink()
    refused = [run_publish("status", s) for s in (site, without)]
    assert [r.returncode for r in refused] == [1, 1]
    assert refused[0].stderr.replace(str(site), "SITE") == refused[1].stderr.replace(str(without), "SITE")
    assert "cannot tell what release 1 needs: " in refused[0].stderr


def test_a_release_without_indexes_leaves_in_the_memo_what_status_shows(tmp_path):
    """Without chunk indexes a release needs nothing of the model's reading of an archive (its
    launcher, its objects) and makes it on the side, for the memo: status, which shows both, finds
    them there."""
    site = tmp_path / "site"
    for version, launcher in (("1", (0, 2, 0, 0)), ("2", None), ("3", (0, 3, 0, 0))):
        export = make_export(tmp_path / f"export-{version}", {EXE: b"MZ", NOTES: noise(int(version), 300 * KIB)})
        extra = ["--launcher", write_launcher(tmp_path / f"launcher-{version}.exe", launcher)] if launcher else []
        result = run_publish("release", export, site, "--version", version, "--no-index", *extra)
        assert result.returncode == 0, result.stderr
    memo, _ = json.JSONDecoder().raw_decode((site / MEMO).read_text())
    assert [s["modelRead"] for s in memo["releases"].values()] == [True, True]
    without = tmp_path / "without"
    shutil.copytree(site, without)
    (without / MEMO).unlink()
    reported = status(site)
    assert reported == status(without)
    assert "  1  published just now; launcher 0.2.0.0; kept" in reported
    assert "  2  published just now; launcher 0.2.0.0; kept" in reported

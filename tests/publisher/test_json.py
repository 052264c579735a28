"""--json: one JSON document on standard output and nothing else, the human report on standard error;
the document agrees with that report and with the site; a refusal is a document too, with the exit
status unchanged."""
import json
import re
import shutil
import subprocess

import pytest

from conftest import PUBLISH, make_export, read_manifest, sha256, snapshot
from conftest import run_publish as run_publish_with_progress
from prune_support import write_history
from test_exit_status import CLOSED, held_lock, wrong_digest_copy

MB = 1024 * 1024

# Three releases: 2 and 3 share c.pck, so a player on 2 downloads less than one on 1.
RELEASES = {
    "1": {"windows/quillmoth.exe": b"MZ", "windows/a.pck": b"1" * 100_000},
    "2": {"windows/quillmoth.exe": b"MZ", "windows/a.pck": b"2" * 200_000, "windows/c.pck": b"c" * 250_000},
    "3": {"windows/quillmoth.exe": b"MZ", "windows/a.pck": b"3" * 300_000, "windows/c.pck": b"c" * 250_000},
}


def run_publish(*args, **kwargs):
    """A run whose standard error holds the words alone: the documents are compared with them, and
    progress lines (which also go to standard error under --json) would only come between."""
    return run_publish_with_progress(*args, *(["--quiet"] if "--json" in args else []), **kwargs)


def test_progress_under_json_keeps_to_standard_error(tmp_path):
    site = tmp_path / "site"
    result = run_publish_with_progress("release", export_of(tmp_path, "1"), site, "--version", "1", "--json")
    assert result.returncode == 0, result.stderr
    assert document(result, "release")["version"] == "1"
    assert result.stderr.startswith("hashing and copying: started, "), result.stderr
    assert "\nhashing and copying: done, " in result.stderr


def megabytes(n):
    return f"{n / MB:.1f} MB"


def export_of(tmp_path, version):
    return make_export(tmp_path / f"export-{version}", RELEASES[version])


def publish(tmp_path, site, version, *extra):
    result = run_publish("release", export_of(tmp_path, version), site, "--version", version, *extra)
    assert result.returncode == 0, result.stderr
    return result


def document(result, command, ok=True):
    """The one document standard output holds (json.loads refuses anything after it), its common fields checked."""
    doc = json.loads(result.stdout)
    assert doc["ok"] is ok and doc["command"] == command, doc
    return doc


def manifest_of(site, version=None):
    path = "updates/manifest.json" if version is None else f"updates/releases/{version}.json"
    return read_manifest((site / path).read_bytes())


def files_of(manifest):
    return sorted((f["name"], f["size"], f["sha256"]) for f in manifest["files"])


def objects_on_disk(site):
    return {p.name: p.stat().st_size for p in (site / "updates/objects").glob("*/*") if p.is_file()}


@pytest.fixture(scope="module")
def key(tmp_path_factory):
    path = tmp_path_factory.mktemp("key") / "release.pem"
    result = run_publish("keygen", path)
    assert result.returncode == 0, result.stderr
    return path, result.stdout.strip()


def check_release(doc, stderr, site, version, dry_run):
    """A release's document against its human report and, after a run, the site it made."""
    assert doc["version"] == version and doc["dryRun"] is dry_run and doc["current"] is True
    expected = sorted((n, len(d), sha256(d)) for n, d in RELEASES[version].items())
    assert sorted((f["name"], f["size"], f["sha256"]) for f in doc["files"]) == expected
    if not dry_run:
        assert files_of(manifest_of(site)) == expected
    total = sum(f[1] for f in expected)
    costs = {c["from"]: (c["files"], c["bytes"]) for c in doc["costs"]}
    assert costs[None] == (len(expected), total)
    assert doc["costs"][-1]["from"] is None
    if doc["alreadyPublished"]:
        return costs  # its report is one line: nothing new was hashed into objects
    assert f"  {len(expected)} file(s), {megabytes(total)} in the release\n" in stderr
    verb = "would be written" if dry_run else "written"
    assert f"  {doc['objectsWritten']} new object(s) {verb}, {megabytes(doc['objectBytes'])}\n" in stderr
    if doc["was"] is not None:
        files, size = costs[doc["was"]]
        assert f"  A player on {doc['was']} downloads {files} file(s), {megabytes(size)}\n" in stderr
    return costs


def release_new(tmp_path, site, key):
    publish(tmp_path, site, "1")
    publish(tmp_path, site, "2")
    before = objects_on_disk(site)
    result = run_publish("release", export_of(tmp_path, "3"), site, "--version", "3", "--json")
    doc = document(result, "release")
    costs = check_release(doc, result.stderr, site, "3", dry_run=False)
    assert result.stderr.startswith("Release 3 is published and current.\n")
    assert doc["was"] == "2" and doc["alreadyPublished"] is False and doc["changed"] is True
    assert doc["signature"] is None and doc["leftOut"] == []
    # Only a.pck is new; c.pck and the game are shared with 2, and a.pck differs from 1's too.
    new = {k: v for k, v in objects_on_disk(site).items() if k not in before}
    assert (doc["objectsWritten"], doc["objectBytes"]) == (len(new), sum(new.values())) == (1, 300_000)
    assert costs == {"1": (2, 550_000), "2": (1, 300_000), None: (3, 550_002)}


def release_dry_run(tmp_path, site, key):
    publish(tmp_path, site, "1")
    before = snapshot(site)
    result = run_publish("release", export_of(tmp_path, "2"), site, "--version", "2", "--dry-run", "--json")
    doc = document(result, "release")
    assert snapshot(site) == before
    check_release(doc, result.stderr, site, "2", dry_run=True)
    assert (doc["objectsWritten"], doc["objectBytes"]) == (2, 450_000)
    assert result.stderr.endswith("Nothing written (--dry-run).\n")


def release_signed(tmp_path, site, key):
    result = run_publish("release", export_of(tmp_path, "1"), site, "--version", "1", "--sign-key", key[0],
                         "--expires-days", "30", "--json")
    doc = document(result, "release")
    check_release(doc, result.stderr, site, "1", dry_run=False)
    served = manifest_of(site)
    assert doc["signature"] == {"keys": [key[1]], "signed": served["signed"], "siteSigned": None,
                                "expires": served["expires"]}
    assert f"signed with {key[1][:18]}\u2026 on {served['signed']}; expires on {served['expires']}" in result.stderr


def release_again(tmp_path, site, key):
    publish(tmp_path, site, "1")
    before = snapshot(site)
    result = run_publish("release", export_of(tmp_path, "1"), site, "--version", "1", "--json")
    doc = document(result, "release")
    assert snapshot(site) == before
    check_release(doc, result.stderr, site, "1", dry_run=False)
    assert doc["alreadyPublished"] is True and doc["changed"] is False and doc["was"] is None
    assert result.stderr == "Release 1 is already published with this content, and current: nothing changed.\n"


def promote(tmp_path, site, key):
    publish(tmp_path, site, "1")
    publish(tmp_path, site, "2")
    result = run_publish("promote", site, "1", "--json")
    doc = document(result, "promote")
    assert doc == {"ok": True, "command": "promote", "version": "1", "changed": True, "was": "2", "signature": None,
                   "expired": None}
    assert manifest_of(site)["version"] == "1"
    assert result.stderr == "Release 1 is current now (it was 2).\n"


def promote_signed(tmp_path, site, key):
    publish(tmp_path, site, "1", "--sign-key", key[0])
    publish(tmp_path, site, "2", "--sign-key", key[0], "--no-expiry")
    newest = manifest_of(site)["signed"]
    result = run_publish("promote", site, "1", "--sign-key", key[0], "--json")
    doc = document(result, "promote")
    served = manifest_of(site)
    assert served["version"] == doc["version"] == "1" and doc["was"] == "2"
    assert doc["signature"] == {"keys": [key[1]], "signed": served["signed"], "siteSigned": newest, "expires": None}
    assert "expires" not in served and doc["expired"] is None


def prune(tmp_path, site, key, dry_run=False):
    for version in RELEASES:
        publish(tmp_path, site, version)
    write_history(site, [(30, "published", "1"), (30, "current", "1"), (20, "published", "2"), (20, "current", "2"),
                         (10, "published", "3"), (10, "current", "3")])
    before = objects_on_disk(site)
    extra = ["--dry-run"] if dry_run else []
    result = run_publish("prune", site, "--keep", "1", "--min-age", "7", "--json", *extra)
    doc = document(result, "prune")
    # 1 and 2 go, with their a.pck; 2's c.pck stays, as 3 names it.
    assert doc["dryRun"] is dry_run and doc["manifests"] == ["1", "2"]
    assert [k["version"] for k in doc["kept"]] == ["3"]
    gone = {sha256(RELEASES["1"]["windows/a.pck"]): 100_000, sha256(RELEASES["2"]["windows/a.pck"]): 200_000}
    assert (doc["objects"], doc["bytes"]) == (len(gone), sum(gone.values()))
    after = objects_on_disk(site)
    assert after == (before if dry_run else {k: v for k, v in before.items() if k not in gone})
    assert sorted(p.stem for p in (site / "updates/releases").glob("*.json")) == (["1", "2", "3"] if dry_run else ["3"])
    summary = f"2 archived manifest(s) and 2 object(s), {megabytes(300_000)}"
    assert (f"Would delete {summary}; nothing deleted" if dry_run else f"Deleted {summary}.") in result.stderr


def resign(tmp_path, site, key):
    publish(tmp_path, site, "1", "--sign-key", key[0], "--expires-days", "10")
    newest = manifest_of(site)["signed"]
    result = run_publish("resign", site, "--sign-key", key[0], "--expires-days", "90", "--json")
    doc = document(result, "resign")
    served = manifest_of(site)
    assert doc["version"] == "1"
    assert doc["signature"] == {"keys": [key[1]], "signed": served["signed"], "siteSigned": newest,
                                "expires": served["expires"]}
    assert result.stderr.startswith("Release 1 is signed anew and current.\n")


def status(tmp_path, site, key):
    publish(tmp_path, site, "1")
    publish(tmp_path, site, "2", "--sign-key", key[0], "--no-expiry")
    result = run_publish("status", site, "--json")
    doc = document(result, "status")
    served = manifest_of(site)
    current = doc["current"]
    assert (current["version"], current["files"], current["bytes"]) == ("2", 3, 450_002)
    assert current["signature"] == {"keys": [{"key": key[1], "valid": True}], "signed": served["signed"],
                                    "expires": None, "secondsLeft": None}
    assert [(a["version"], a["pruneWouldDrop"]) for a in doc["archived"]] == [("1", False), ("2", False)]
    # Without chunk indexes, the figures with ranges are the whole files'.
    assert doc["archived"][0]["toCurrent"] == {"files": 2, "bytes": 450_000, "rangedBytes": 450_000, "rangedFiles": 0,
                                               "reusedBytes": 0}
    assert doc["newPlayer"] == {"files": 3, "bytes": 450_002, "rangedBytes": 450_002, "rangedFiles": 0,
                                "reusedBytes": 0}
    on_disk = objects_on_disk(site)
    assert (doc["objects"], doc["objectBytes"]) == (len(on_disk), sum(on_disk.values()))
    assert doc["site"] == str(site) and doc["anotherRunHolds"] is False
    assert f"  a player on 1 downloads 2 file(s), {megabytes(450_000)}\n" in result.stderr
    assert f"  a new player downloads 3 file(s), {megabytes(450_002)}\n" in result.stderr


# Each row: the scenario (it runs its command with --json and checks the document), and why.
ROWS = [
    (release_new, "a new release: its files, the objects written, the costs from each archived release"),
    (release_dry_run, "a dry run: what would be written, and the site unchanged"),
    (release_signed, "a signed release: the key, the signing time and the expiry the manifest carries"),
    (release_again, "the same export again: nothing changed"),
    (promote, "a rollback: the release it replaced"),
    (promote_signed, "a signed rollback: signed anew, no expiry"),
    (prune, "prune: the manifests and objects that went, as the disk shows"),
    (lambda t, s, k: prune(t, s, k, dry_run=True), "prune --dry-run: what would go, nothing gone"),
    (resign, "resign: the new signature"),
    (status, "status: the current release, its signature, the kept releases and the costs"),
]


@pytest.mark.parametrize("scenario, why", ROWS, ids=[f"{i}-{r[1].split(':')[0]}" for i, r in enumerate(ROWS)])
def test_each_commands_document_agrees_with_its_report_and_the_site(tmp_path, key, scenario, why):
    scenario(tmp_path, tmp_path / "site", key)


def test_verify_documents_a_whole_release_with_its_cache_warnings(tmp_path, serve):
    site = tmp_path / "site"
    publish(tmp_path, site, "1")
    base = serve(site)
    result = run_publish("verify", base, "--json")
    assert result.returncode == 0, result.stderr
    doc = document(result, "verify")
    assert (doc["baseUrl"], doc["version"], doc["files"], doc["bytes"]) == (base, "1", 2, 100_002)
    assert doc["objects"] == 2 and doc["problems"] == [] and doc["signatureChecked"] is False
    # A plain server sends no Cache-Control: a warning each for the manifest and the objects.
    warnings = [line.removeprefix("warning: ") for line in result.stderr.splitlines() if line.startswith("warning: ")]
    assert doc["warnings"] == warnings and len(warnings) == 2
    assert "Release 1 is whole" in result.stderr


def run_raw(*args):
    """Runs the publisher keeping bytes that are not UTF-8 (as lone surrogates), which a text run refuses."""
    return subprocess.run([str(PUBLISH), *map(str, args)], capture_output=True, text=True, errors="surrogateescape",
                          timeout=120, input="")


def as_utf8(text):
    """`text` as a JSON writer that replaces what is not UTF-8 has it."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def missing_object(site, tmp_path):
    """A copy of `site` without the object of windows/a.pck."""
    copy = tmp_path / "partial"
    shutil.copytree(site / "updates", copy / "updates")
    entry = [f for f in manifest_of(copy)["files"] if f["name"] == "windows/a.pck"][0]
    (copy / entry["url"].lstrip("/")).unlink()
    return copy


# Each row: why, how the refusal is made (the site, the scratch folder, the server fixture) -> the
# run, the exit status, and the problems the document lists (patterns, matched whole, in order).
REFUSALS = [
    ("a version published with other content", lambda site, tmp, serve: run_publish(
        "release", make_export(tmp / "other", {"windows/quillmoth.exe": b"other"}), site, "--version", "1", "--json"),
     1, [{"problem": r"release 1 is already published with other content .*"},
         {"problem": r"  not in the published release: .*|  other content than published: .*"},
         {"problem": r"  .*"}]),
    ("promote of a release the site never had", lambda site, tmp, serve: run_publish(
        "promote", site, "9", "--json"), 1, [{"problem": r"no release 9 in this site .*"}]),
    ("status of a folder that is no site", lambda site, tmp, serve: run_publish(
        "status", tmp, "--json"), 1, [{"problem": r".* is no update site: .*"}]),
    ("a path that is not UTF-8: its byte becomes U+FFFD, the document stays JSON", lambda site, tmp, serve: run_raw(
        "status", tmp / "caf\udce9", "--json"), 1, [{"problem": ".*caf\ufffd.*"}]),
    ("a site another run holds: retry later", "lock", 75, [{"problem": r"site .* is in use by another publisher .*"}]),
    ("verify of a file the server lacks: the file and its problem", lambda site, tmp, serve: run_publish(
        "verify", serve(missing_object(site, tmp)), "--json"), 1,
     [{"file": "windows/a.pck", "problem": r"HTTP 404 from http://.*"}]),
    ("verify of a wrong byte", lambda site, tmp, serve: run_publish(
        "verify", serve(wrong_digest_copy(site, tmp)), "--json"), 1,
     [{"file": "windows/a.pck", "problem": r"SHA-256 [0-9a-f]{16}\.\.\. where the manifest says [0-9a-f]{16}\.\.\."}]),
    ("verify of a server that refuses the connection: retry later", lambda site, tmp, serve: run_publish(
        "verify", CLOSED, "--json"), 75,
     [{"problem": r"manifest: GET http://127\.0\.0\.1:1/updates/manifest\.json: .*"}]),
]


@pytest.mark.parametrize("why, make, exit_status, problems", REFUSALS, ids=[r[0].split(":")[0] for r in REFUSALS])
def test_a_refusal_is_a_document_with_the_exit_status_and_the_problems(tmp_path, serve, sentinels, why, make,
                                                                        exit_status, problems):
    site = tmp_path / "site"
    publish(tmp_path, site, "1")
    sentinels.around(site / "updates/manifest.json")
    before = snapshot(site)
    if make == "lock":
        held = held_lock(site)
        try:
            result = run_publish("release", export_of(tmp_path, "2"), site, "--version", "2", "--json")
        finally:
            held.close()
    else:
        result = make(site, tmp_path, serve)
    assert result.returncode == exit_status, (why, result.stderr)
    doc = json.loads(result.stdout)
    assert doc["ok"] is False and doc["exitStatus"] == exit_status, (why, doc)
    assert len(doc["problems"]) == len(problems), (why, doc)
    for got, wanted in zip(doc["problems"], problems):
        assert set(got) == set(wanted), (why, got)
        for field, pattern in wanted.items():
            assert re.fullmatch(pattern, got[field], re.DOTALL), (why, field, got)
    # Standard error keeps the problems as a log shows them, one a line.
    errors = [as_utf8(line.removeprefix("quillmoth-publish: ")) for line in result.stderr.splitlines()
              if line.startswith("quillmoth-publish: ")]
    if "file" in problems[0]:
        assert errors == [f"{p['file']}: {p['problem']}" for p in doc["problems"]], why
    else:
        assert errors == [p["problem"] for p in doc["problems"]], why
    assert snapshot(site) == before, why


def test_a_usage_error_stays_text_on_standard_error():
    result = run_publish("status", "--json", "a", "b")
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.startswith("quillmoth-publish: status: wants SITE, got 2 argument(s)\n\nUsage:\n")

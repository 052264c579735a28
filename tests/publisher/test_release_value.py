"""What the publisher keeps of a release value it does not interpret, and the objects it checks
before a manifest becomes current.

A site whose archived and current value carries keys the publisher does not know (at the top, before
and after "files", and in entries) goes through a republication of the same export, prune, verify and
deploy: the value's bytes stay as written, and every object it names stays. And a release whose
object was lost or cut short writes it again from the export; promote, which has no export, refuses."""
import gzip
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import PUBLISH, check_complete, make_export, read_manifest, run_publish, served, sha256, snapshot

from prune_support import plant_in_site, write_history

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from nginx_server import Nginx  # noqa: E402

GAME = {"windows/quillmoth.exe": b"MZ game", "windows/quillmoth.pck": b"pack 1 " * 500,
        "windows/donn\u00e9es/\u00e9t\u00e9.bin": b"map"}
# Keys a later publisher (or another tool) may add: every kind of JSON value, escapes, text outside
# ASCII, blanks inside a value.
TOP_BEFORE = ',"channel":"b\\u00eata \\"x\\"","build":{"n":7,"tags":["a", "\u00e9"],"ok":true,"none":null}'
TOP_AFTER = ',"notes":{"en":"line\\nbreak","ja":"\u65e5\u672c"},"ratio":-1.5e-3'
ENTRY_KEYS = ',"parts":[{"at":0,"size":3}, {"at":3,"size":4}],"mode":420,"tag":"\\u00e9\u00e9"'


def object_path(site, digest):
    return site / "updates/objects" / digest[:2] / digest


def publish(export, site, version):
    result = run_publish("release", export, site, "--version", version)
    assert result.returncode == 0, result.stderr
    return result


def with_unknown_keys(value_bytes):
    """The publisher's value with TOP_BEFORE before "files", TOP_AFTER after it and ENTRY_KEYS in every
    entry, in the publisher's own form (one entry a line)."""
    text = value_bytes.decode()
    head, files = text.split(',"files":[', 1)
    assert files.endswith("]}")
    entries = files[:-2]
    entries = entries.replace('"},\n', '"' + ENTRY_KEYS + '},\n').replace('"}\n', '"' + ENTRY_KEYS + '}\n')
    return (head + TOP_BEFORE + ',"files":[' + entries + "]" + TOP_AFTER + "}").encode()


@pytest.fixture
def keyed_site(tmp_path):
    """A site release made (0.9, then 1.0), whose archived 1.0 was then written by hand with unknown
    keys and made current by publishing the same export again. Returns (site, export, value bytes)."""
    site = tmp_path / "site"
    publish(make_export(tmp_path / "old", {**GAME, "windows/quillmoth.pck": b"pack 0.9 " * 300}), site, "0.9")
    export = make_export(tmp_path / "export", GAME)
    publish(export, site, "1.0")
    archive = site / "updates/releases/1.0.json"
    published = archive.read_bytes()
    assert published.endswith(b"]}\n")
    value = with_unknown_keys(published[:-1])
    assert read_manifest(value + b"\n")["channel"] == 'b\u00eata "x"'  # well-formed JSON
    archive.write_bytes(value + b"\n")
    republished = publish(export, site, "1.0")
    assert "it is current now" in republished.stdout
    return site, export, value


def check_kept(site, value):
    """The site serves and archives `value` byte for byte, and holds every object it names whole."""
    file = value + b"\n"
    assert (site / "updates/releases/1.0.json").read_bytes() == file
    assert (site / "updates/manifest.json").read_bytes() == file
    assert gzip.decompress((site / "updates/manifest.json.gz").read_bytes()) == file
    plain, coded = served(site)  # every object there, with its size and digest
    assert plain == coded and len(plain["files"]) == len(GAME)


def republish(site, export, value, tmp_path, sentinels):
    result = publish(export, site, "1.0")
    assert result.stdout == "Release 1.0 is already published with this content, and current: nothing changed.\n"


def prune(site, export, value, tmp_path, sentinels):
    old = read_manifest((site / "updates/releases/0.9.json").read_bytes())
    old_pack = next(f["sha256"] for f in old["files"] if f["name"] == "windows/quillmoth.pck")
    plant_in_site(sentinels, site, GAME["windows/quillmoth.pck"])
    sentinels.around(object_path(site, old_pack))
    write_history(site, [(20, "published", "0.9"), (20, "current", "0.9"), (10, "published", "1.0"),
                         (10, "current", "1.0")])
    result = run_publish("prune", site, "--keep", "1", "--min-age", "1")
    assert result.returncode == 0, result.stderr
    assert "  0.9\n" in result.stdout and "Deleted 1 archived manifest(s) and 1 object(s)" in result.stdout
    assert not object_path(site, old_pack).exists()


def verify(site, export, value, tmp_path, sentinels):
    with Nginx(site, tmp_path / "nginx") as nginx:
        result = run_publish("verify", nginx.url)
    assert result.returncode == 0, result.stderr + result.stdout
    assert f"{len(GAME)} file(s)" in result.stdout and "Release 1.0 is whole" in result.stdout


def deploy(site, export, value, tmp_path, sentinels):
    target = tmp_path / "target"
    result = run_publish("deploy", site, target)
    assert result.returncode == 0, result.stderr
    check_kept(target, value)


ROUND_TRIP = [
    ("republication of the same export serves the archive as written", republish),
    ("prune keeps every object the kept value names", prune),
    ("verify reads the served value and changes nothing", verify),
    ("deploy copies the value as it is and its objects", deploy),
]


@pytest.mark.parametrize("why,command", ROUND_TRIP, ids=[r[1].__name__ for r in ROUND_TRIP])
def test_keys_the_publisher_does_not_interpret_stay_byte_for_byte(keyed_site, tmp_path, sentinels, why, command):
    site, export, value = keyed_site
    check_kept(site, value)
    command(site, export, value, tmp_path, sentinels)
    check_kept(site, value)


# Damage done to one object of a site holding 1.0 and, current, 2.0 (each with a pack of its own),
# then a command. "lost" removes the object, "cut" leaves its first bytes.
OBJECTS = [
    ("a new version whose export still holds the file of a lost object writes it again",
     "2.0", "lost", ["release", "3.0"], 2),
    ("a new version replaces an object cut short (same name and size in the export)",
     "2.0", "cut", ["release", "3.0"], 2),
    ("the same version again writes its lost object again and stays current",
     "2.0", "lost", ["release", "2.0"], 1),
    ("the same version again replaces its object cut short",
     "2.0", "cut", ["release", "2.0"], 1),
    ("the same version, no longer current, is repaired and made current",
     "1.0", "lost", ["release", "1.0"], 1),
    ("promote has no export: it refuses, the site as it was",
     "1.0", "lost", ["promote", "1.0"], None),
]


@pytest.mark.parametrize("why,version,damage,command,written", OBJECTS, ids=[r[0] for r in OBJECTS])
def test_no_manifest_is_made_current_before_its_objects_are_there(tmp_path, sentinels, why, version, damage,
                                                                  command, written):
    site = tmp_path / "site"
    packs = {"1.0": b"pack 1.0 " * 400, "2.0": b"pack 2.0 " * 400}
    exports = {v: make_export(tmp_path / f"export-{v}", {**GAME, "windows/quillmoth.pck": pack})
               for v, pack in packs.items()}
    for v in packs:
        publish(exports[v], site, v)
    target = object_path(site, sha256(packs[version]))
    sentinels.around(target)
    if damage == "lost":
        target.unlink()
    else:
        target.write_bytes(packs[version][:100])
    # Every other object, as the system sees it: none of them is written again.
    others = {p: (p.stat().st_ino, p.stat().st_mtime_ns, p.read_bytes())
              for p in (site / "updates/objects").rglob("*") if p.is_file() and p != target}
    before = snapshot(site)

    if command[0] == "release":
        export = exports["2.0"] if command[1] == "3.0" else exports[command[1]]
        if command[1] == "3.0":  # the same pack, another game file
            (export / "windows/quillmoth.exe").write_bytes(b"MZ game 3")
        result = run_publish("release", export, site, "--version", command[1])
    else:
        result = run_publish(*command[:1], site, *command[1:])

    if written is None:
        assert result.returncode == 1
        assert result.stderr == (f"quillmoth-publish: release {version} cannot be made current: the site lacks some "
                                 f"of its objects\nquillmoth-publish: windows/quillmoth.pck: its object "
                                 f"{target.relative_to(site).as_posix()} is missing\n")
        assert snapshot(site) == before
        return
    assert result.returncode == 0, result.stderr
    assert target.read_bytes() == packs[version]
    if command[1] == "3.0":
        assert f"  {written} new object(s) written" in result.stdout
    else:
        assert f"  {written} object(s) the site lacked or held cut short written again" in result.stdout
    plain, coded = served(site)  # every object of what is served now is there whole
    assert plain == coded and plain["version"] == command[1]
    assert {p: (p.stat().st_ino, p.stat().st_mtime_ns, p.read_bytes()) for p in others} == others
    # Run again: nothing left to repair.
    again = run_publish("release", export, site, "--version", command[1])
    assert again.returncode == 0, again.stderr
    assert "written again" not in again.stdout


def test_deploy_refuses_before_the_manifests_when_the_target_lacks_an_object(tmp_path, sentinels):
    site, target = tmp_path / "site", tmp_path / "target"
    publish(make_export(tmp_path / "export", GAME), site, "1.0")
    pack = object_path(target, sha256(GAME["windows/quillmoth.pck"]))
    # An rclone whose moves into the objects folder lose one object and still exit with 0, as a copy
    # that skipped a file would.
    rclone = shutil.which("rclone")
    bin_folder = tmp_path / "bin"
    bin_folder.mkdir()
    (bin_folder / "rclone").write_text(f"""#!/usr/bin/python3
import os, subprocess, sys
code = subprocess.run([{rclone!r}] + sys.argv[1:]).returncode
if sys.argv[1] == "move" and sys.argv[3].endswith("updates/objects") and os.path.exists({str(pack)!r}):
    os.unlink({str(pack)!r})
sys.exit(code)
""")
    (bin_folder / "rclone").chmod(0o755)
    pack.parent.mkdir(parents=True)
    sentinels.around(pack)
    env = {**os.environ, "PATH": f"{bin_folder}:{os.environ['PATH']}"}
    result = subprocess.run([str(PUBLISH), "deploy", str(site), str(target)], capture_output=True, text=True,
                            env=env, timeout=120)
    assert result.returncode == 1
    lines = [line for line in result.stderr.splitlines() if line.startswith("quillmoth-publish: ")]
    assert lines[:2] == [
        "quillmoth-publish: deploy step 1 of 4 (objects the target lacks) failed: the target lacks 1 object(s) "
        "of release 1.0 after the copy:",
        f"quillmoth-publish:   {pack.relative_to(target).as_posix()}: not on the target"]
    assert not (target / "updates/manifest.json").exists() and not (target / "updates/manifest.json.gz").exists()
    # The real rclone finishes the job.
    result = run_publish("deploy", site, target)
    assert result.returncode == 0, result.stderr
    assert (target / "updates/manifest.json").read_bytes() == (site / "updates/manifest.json").read_bytes()
    check_complete(target, (target / "updates/manifest.json").read_bytes())


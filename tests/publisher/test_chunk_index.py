"""Chunk indexes: written by release for the files big enough, as content-addressed objects named
by their entries; kept by republication and prune as the objects they are; checked by verify (and
re-cut by verify --deep); and the cost report they make possible, with its warnings."""
import hashlib
import json
import os
import random
import re
import shutil
import struct
import tempfile

import pytest

from chunk_index import chunk_cuts
from conftest import make_export, run_publish, served, sha256, snapshot
from prune_support import write_history

KIB = 1024
MIB = 1024 * KIB
HEADER = struct.Struct("<4sIIIIQ32sQ")  # magic, version, min, avg, max, file size, file SHA-256, count
ENTRY = struct.Struct("<I16s")
EXE = "windows/quillmoth.exe"
PACK = "windows/quillmoth.pck"


def noise(seed, size):
    return random.Random(seed).randbytes(size)


def parse_index(data):
    magic, version, low, avg, high, size, digest, count = HEADER.unpack_from(data)
    chunks = [ENTRY.unpack_from(data, HEADER.size + i * ENTRY.size) for i in range(count)]
    assert len(data) == HEADER.size + count * ENTRY.size
    return {"magic": magic, "version": version, "sizes": (low, avg, high), "size": size, "sha256": digest.hex(),
            "chunks": chunks}


def encode_index(size, digest_hex, chunks):
    out = HEADER.pack(b"QMCI", 1, 16 * KIB, 64 * KIB, 256 * KIB, size, bytes.fromhex(digest_hex), len(chunks))
    return out + b"".join(ENTRY.pack(length, cid) for length, cid in chunks)


def object_file(site, digest):
    return site / "updates/objects" / digest[:2] / digest


def manifest_of(site):
    value, _ = json.JSONDecoder().raw_decode((site / "updates/manifest.json").read_text())
    return value


def entries(site):
    return {e["name"]: e for e in manifest_of(site)["files"]}


def check_index(site, entry, data):
    """The entry names its index right after "url", as an object of the site; the index's header is
    the file's, its chunks add up to the file, each id is its bytes' digest, each length as the
    chunker's sizes allow, and they are the chunks the chunker cuts the file into. Returns the
    index's bytes."""
    assert list(entry) == ["name", "size", "sha256", "url", "chunks"]
    ref = entry["chunks"]
    assert list(ref) == ["url", "sha256", "size"]
    assert ref["url"] == f"/updates/objects/{ref['sha256'][:2]}/{ref['sha256']}"
    raw = object_file(site, ref["sha256"]).read_bytes()
    assert (len(raw), sha256(raw)) == (ref["size"], ref["sha256"])
    index = parse_index(raw)
    assert (index["magic"], index["version"], index["sizes"]) == (b"QMCI", 1, (16 * KIB, 64 * KIB, 256 * KIB))
    assert (index["size"], index["sha256"]) == (len(data), sha256(data))
    at = 0
    for n, (length, cid) in enumerate(index["chunks"]):
        assert 0 < length <= 256 * KIB
        assert length >= 16 * KIB or n == len(index["chunks"]) - 1
        assert hashlib.sha256(data[at:at + length]).digest()[:16] == cid, f"chunk {n}"
        at += length
    assert at == len(data)
    with tempfile.NamedTemporaryFile() as copy:
        copy.write(data)
        copy.flush()
        cuts = chunk_cuts(copy.name)
    assert [(length, cid.hex()) for length, cid in index["chunks"]] == [(n, digest[:32]) for n, digest in cuts]
    return raw


def release(export, site, version, *options):
    result = run_publish("release", export, site, "--version", version, "--quiet", *options)
    assert result.returncode == 0, result.stderr
    return result


FILES = {EXE: b"MZ game", PACK: noise(1, 3 * MIB), "windows/small.pck": noise(2, 200 * KIB), "windows/empty.dat": b""}

# Each row: why, the options -> the files that get an index.
THRESHOLDS = [
    ("the default, 16 MiB: no file here is that big", [], set()),
    ("1 MiB: the 3 MiB pack only", ["--index-min-size", "1M"], {PACK}),
    ("the pack's own size in bytes: at least the threshold gets one", ["--index-min-size", str(3 * MIB)], {PACK}),
    ("one byte more than the pack", ["--index-min-size", str(3 * MIB + 1)], set()),
    ("a K suffix", ["--index-min-size=100K"], {PACK, "windows/small.pck"}),
    ("0: every file, the empty one too (an index of no chunk)", ["--index-min-size", "0"], set(FILES)),
    ("--no-index", ["--no-index"], set()),
]


@pytest.mark.parametrize("why,options,indexed", THRESHOLDS, ids=[row[0] for row in THRESHOLDS])
def test_release_writes_an_index_for_each_file_of_the_threshold(tmp_path, serve, why, options, indexed):
    site = tmp_path / "site"
    release(make_export(tmp_path / "export", FILES), site, "1", *options)
    listed = entries(site)
    assert {name for name, e in listed.items() if "chunks" in e} == indexed
    for name in indexed:
        check_index(site, listed[name], FILES[name])
    served(site)
    # The launcher's view of it: every object and index whole, each indexed file cut as its index says.
    result = run_publish("verify", serve(site), "--deep", "--quiet")
    assert result.returncode == 0, result.stdout + result.stderr
    if indexed:
        assert f"  {len(indexed)} chunk index(es) read as the launcher reads them, each file cut into the chunks " \
               "its index lists.\n" in result.stdout


def test_usage_errors_of_the_index_options():
    for args, problem in [
        (["--index-min-size", "1.5M"], 'release: --index-min-size wants a size in bytes (a K, M or G suffix allowed), '
                                       'not "1.5M"'),
        (["--index-min-size", "-1"], 'not "-1"'),
        (["--index-min-size", "99999999999G"], 'not "99999999999G"'),
        (["--index-min-size", "1M", "--no-index"], "release: --index-min-size and --no-index ask for opposite things"),
    ]:
        result = run_publish("release", "export", "site", "--version", "1", *args)
        assert result.returncode == 2 and problem in result.stderr, result.stderr
    assert run_publish("prune", "site", "--no-index").returncode == 2


def test_republishing_keeps_the_index(tmp_path):
    site = tmp_path / "site"
    pack = noise(3, 3 * MIB)
    first = make_export(tmp_path / "e1", {EXE: b"MZ 1", PACK: pack})
    release(first, site, "1", "--index-min-size", "1M")
    ref = entries(site)[PACK]["chunks"]
    index_file = object_file(site, ref["sha256"])
    index_bytes = check_index(site, entries(site)[PACK], pack)
    seen = os.stat(index_file)

    # The same pack in a new release: the same index, its object not written again.
    release(make_export(tmp_path / "e2", {EXE: b"MZ 2", PACK: pack}), site, "2", "--index-min-size", "1M")
    assert entries(site)[PACK]["chunks"] == ref
    after = os.stat(index_file)
    assert (after.st_ino, after.st_mtime_ns) == (seen.st_ino, seen.st_mtime_ns)

    # The same version again: nothing changes, the archived value byte for byte.
    archived = (site / "updates/releases/1.json").read_bytes()
    result = run_publish("release", first, site, "--version", "1", "--index-min-size", "1M")
    assert result.returncode == 0, result.stderr
    assert (site / "updates/releases/1.json").read_bytes() == archived

    # An index lost from the site is made again from the export, the same bytes under the same name.
    index_file.unlink()
    third = make_export(tmp_path / "e3", {EXE: b"MZ 3", PACK: pack})
    release(third, site, "3", "--index-min-size", "1M")
    assert entries(site)[PACK]["chunks"] == ref
    assert index_file.read_bytes() == index_bytes

    # And by a republication of the same version, which then serves it whole again.
    index_file.unlink()
    archived = (site / "updates/releases/3.json").read_bytes()
    result = run_publish("release", third, site, "--version", "3")
    assert result.returncode == 0, result.stderr
    assert "  1 object(s) the site lacked or held cut short written again, 0.0 MB\n" in result.stdout
    assert index_file.read_bytes() == index_bytes
    assert (site / "updates/releases/3.json").read_bytes() == archived
    served(site)


def test_prune_keeps_the_index_a_kept_release_names_and_only_that(tmp_path, sentinels):
    site = tmp_path / "site"
    old_pack, new_pack = noise(4, 2 * MIB), noise(5, 2 * MIB)
    for version, exe, pack in (("1", b"MZ 1", old_pack), ("2", b"MZ 2", new_pack), ("3", b"MZ 3", new_pack)):
        release(make_export(tmp_path / f"e{version}", {EXE: exe, PACK: pack}), site, version, "--index-min-size", "1M")
        if version == "1":
            old_index = entries(site)[PACK]["chunks"]["sha256"]
    kept_index = entries(site)[PACK]["chunks"]["sha256"]
    kept_bytes = object_file(site, kept_index).read_bytes()
    write_history(site, [(30, "published", "1"), (30, "current", "1"), (20, "published", "2"), (20, "current", "2"),
                         (10, "published", "3"), (10, "current", "3")])
    for folder in (site, site / "updates", site / "updates/releases", site / "updates/objects"):
        sentinels.inside(folder)
    sentinels.around(object_file(site, old_index))
    sentinels.around(object_file(site, kept_index))

    result = run_publish("prune", site, "--keep", "1", "--min-age", "0")
    assert result.returncode == 0, result.stderr
    assert not object_file(site, old_index).exists()
    assert not object_file(site, sha256(old_pack)).exists()
    assert object_file(site, kept_index).read_bytes() == kept_bytes
    check_index(site, entries(site)[PACK], new_pack)
    served(site)


def damaged_copy(site, tmp_path, damage):
    """A copy of `site` with `damage(copy, manifest value, pack entry)` done to it, its manifest written
    back (unsigned, as the launcher reads any)."""
    copy = tmp_path / "copy"
    shutil.copytree(site, copy)
    value = manifest_of(copy)
    entry = next(e for e in value["files"] if e["name"] == PACK)
    damage(copy, value, entry)
    (copy / "updates/manifest.json").write_text(json.dumps(value) + "\n")
    return copy


def put_index(site, entry, raw):
    """`raw` as an object of `site`, named by the entry as its index."""
    digest = sha256(raw)
    object_file(site, digest).parent.mkdir(parents=True, exist_ok=True)
    object_file(site, digest).write_bytes(raw)
    entry["chunks"] = {"url": f"/updates/objects/{digest[:2]}/{digest}", "sha256": digest, "size": len(raw)}


def reindexed(change):
    """Damage: the pack's index rewritten by `change(index)` -> (size, sha256 hex, chunks), as a right
    object (its size and digest as the entry says)."""
    def damage(site, value, entry):
        index = parse_index(object_file(site, entry["chunks"]["sha256"]).read_bytes())
        put_index(site, entry, encode_index(*change(index)))
    return damage


def truncated(site, value, entry):
    path = object_file(site, entry["chunks"]["sha256"])
    path.write_bytes(path.read_bytes()[:-20])


def flipped(site, value, entry):
    path = object_file(site, entry["chunks"]["sha256"])
    raw = bytearray(path.read_bytes())
    raw[HEADER.size + 3] ^= 1
    path.write_bytes(bytes(raw))


def last_longer(index):
    chunks = list(index["chunks"])
    chunks[-1] = (chunks[-1][0] + 1, chunks[-1][1])
    return index["size"] + 1, index["sha256"], chunks


def last_shorter(index):
    chunks = list(index["chunks"])
    chunks[-1] = (chunks[-1][0] - 1, chunks[-1][1])
    return index["size"], index["sha256"], chunks


# Each row: why, the damage -> what verify says of it.
DAMAGED = [
    ("an index cut short", truncated, r"updates/objects/../\w+: \d+ bytes where the manifest says \d+"),
    ("a byte of an index changed", flipped, r"updates/objects/../\w+: SHA-256 \w+\.\.\. where the manifest says \w+\.\.\."),
    ("a header giving the file another size (its lengths adding up to it)", reindexed(last_longer),
     r"chunk index of windows/quillmoth\.pck \(updates/objects/../\w+\): its header gives the file 3145729 bytes "
     r"where the manifest says 3145728"),
    ("a header giving the file another digest", reindexed(lambda i: (i["size"], "ab" * 32, i["chunks"])),
     r"chunk index of windows/quillmoth\.pck \(.*\): its header gives the file another SHA-256 than the "
     r"manifest's"),
    ("lengths that do not add up to the file", reindexed(last_shorter),
     r"chunk index of windows/quillmoth\.pck \(.*\): not a chunk index the launcher reads: .*"),
]


@pytest.fixture(scope="module")
def indexed_site(tmp_path_factory):
    root = tmp_path_factory.mktemp("indexed")
    site = root / "site"
    pack = noise(6, 3 * MIB)
    release(make_export(root / "export", {EXE: b"MZ", PACK: pack}), site, "1", "--index-min-size", "1M")
    return site, pack


@pytest.mark.parametrize("why,damage,said", DAMAGED, ids=[row[0] for row in DAMAGED])
def test_verify_catches_a_damaged_index(indexed_site, tmp_path, serve, why, damage, said):
    site, _ = indexed_site
    result = run_publish("verify", serve(damaged_copy(site, tmp_path, damage)), "--quiet")
    assert result.returncode == 1, result.stdout + result.stderr
    assert re.search("^quillmoth-publish: " + said + "$", result.stderr, re.M), result.stderr


def test_verify_deep_catches_an_object_changed_under_a_right_index(indexed_site, tmp_path, serve):
    site, pack = indexed_site
    at = 2 * MIB + 12345
    changed = pack[:at] + bytes([pack[at] ^ 0xFF]) + pack[at + 1:]
    index = parse_index(object_file(site, entries(site)[PACK]["chunks"]["sha256"]).read_bytes())
    starts = [0]
    for length, _ in index["chunks"]:
        starts.append(starts[-1] + length)
    first = next(n for n in range(len(index["chunks"])) if starts[n] <= at < starts[n + 1])

    def damage(copy, value, entry):
        # The object, its digest and the index's header all say the changed file; the chunks do not.
        digest = sha256(changed)
        object_file(copy, digest).parent.mkdir(parents=True, exist_ok=True)
        object_file(copy, digest).write_bytes(changed)
        entry["sha256"], entry["url"] = digest, f"/updates/objects/{digest[:2]}/{digest}"
        put_index(copy, entry, encode_index(len(changed), digest, index["chunks"]))

    base = serve(damaged_copy(site, tmp_path, damage))
    shallow = run_publish("verify", base, "--quiet")
    assert shallow.returncode == 0, shallow.stdout + shallow.stderr
    deep = run_publish("verify", base, "--deep", "--quiet", "--json")
    assert deep.returncode == 1, deep.stdout + deep.stderr
    problem = (f"chunk {first + 1} of {len(index['chunks'])} (at byte {starts[first]}) is not the one its object "
               "cuts there")
    assert f"quillmoth-publish: chunk index of {PACK} (" in deep.stderr and problem + "\n" in deep.stderr, deep.stderr
    assert {"file": PACK, "problem": "chunk index: " + problem} in json.loads(deep.stdout)["problems"]


def costs_of(doc):
    return {c["from"]: c for c in doc["costs"]}


def test_the_cost_report_of_a_mid_file_edit_and_its_dry_run(tmp_path):
    site = tmp_path / "site"
    pack = noise(7, 6 * MIB)
    release(make_export(tmp_path / "e1", {EXE: b"MZ", PACK: pack}), site, "1", "--index-min-size", "1M")
    edited = pack[:3 * MIB] + b"a new script" + pack[3 * MIB + 12:]
    export = make_export(tmp_path / "e2", {EXE: b"MZ", PACK: edited})
    before = snapshot(site)
    dry = run_publish("release", export, site, "--version", "2", "--index-min-size", "1M", "--dry-run", "--json")
    assert dry.returncode == 0, dry.stderr
    assert snapshot(site) == before
    result = run_publish("release", export, site, "--version", "2", "--index-min-size", "1M", "--json")
    assert result.returncode == 0, result.stderr
    doc = json.loads(result.stdout)
    assert costs_of(json.loads(dry.stdout)) == costs_of(doc)

    index = entries(site)[PACK]["chunks"]
    from_1 = costs_of(doc)["1"]
    assert (from_1["files"], from_1["bytes"], from_1["rangedFiles"]) == (1, 6 * MIB, 1)
    # A chunk or two around the edit, and the index: far less than the pack.
    assert index["size"] < from_1["rangedBytes"] <= index["size"] + 2 * 256 * KIB
    assert from_1["reusedBytes"] + from_1["rangedBytes"] - index["size"] == 6 * MIB
    assert costs_of(doc)[None] == {"from": None, "files": 2, "bytes": 6 * MIB + 2, "rangedBytes": 6 * MIB + 2,
                                   "rangedFiles": 0, "reusedBytes": 0}
    assert {f["name"]: f["chunks"] for f in doc["files"]} == {
        EXE: None, PACK: {"sha256": index["sha256"], "size": index["size"]}}
    assert doc["warnings"] == []
    line = (f"  With ranges a player on 1 fetches {from_1['rangedBytes'] / MIB:.1f} MB instead of "
            f"{6 * MIB / MIB:.1f} MB (1 file(s) from ranges, {from_1['reusedBytes'] / MIB:.1f} MB reused)\n")
    assert line in result.stderr
    assert f"  With ranges a new player fetches {(6 * MIB + 2) / MIB:.1f} MB (whole files)\n" in result.stderr


# Each row: why, how the pack changes -> the warning's pattern (matched whole, after "warning: ").
SCATTERING = [
    ("an export that writes other bytes for the same content: the same size, every chunk new",
     lambda pack: noise(99, len(pack)),
     r"windows/quillmoth\.pck: \d+ of its \d+ chunks differ from release 1 while its size changed from 6291456 to "
     r"6291456 bytes: the sign of an export that does not write the same bytes for the same content "
     r"\(see docs/small-updates\.md\)"),
    ("a byte changed every 200 KiB: the ranges merge into the whole file",
     lambda pack: bytes(b ^ 0xFF if i % (200 * KIB) == 100 * KIB else b for i, b in enumerate(pack)),
     r"windows/quillmoth\.pck: a player on 1 fetches 6\.0 MB for \d+\.\d MB of changed chunks: the changes are "
     r"scattered across the file \(see docs/small-updates\.md\)"),
]


@pytest.mark.parametrize("why,change,warning", SCATTERING, ids=[row[0] for row in SCATTERING])
def test_release_warns_of_changes_scattered_across_a_file(tmp_path, why, change, warning):
    site = tmp_path / "site"
    pack = noise(8, 6 * MIB)
    release(make_export(tmp_path / "e1", {EXE: b"MZ", PACK: pack}), site, "1", "--index-min-size", "1M")
    result = run_publish("release", make_export(tmp_path / "e2", {EXE: b"MZ", PACK: change(pack)}), site,
                         "--version", "2", "--index-min-size", "1M", "--json")
    assert result.returncode == 0, result.stderr
    doc = json.loads(result.stdout)
    assert len(doc["warnings"]) == 1 and re.fullmatch(warning, doc["warnings"][0]), doc["warnings"]
    assert "warning: " + doc["warnings"][0] + "\n" in result.stderr
    served(site)


def test_promote_refuses_a_release_whose_index_the_site_lost(tmp_path):
    site = tmp_path / "site"
    pack = noise(9, 2 * MIB)
    release(make_export(tmp_path / "e1", {EXE: b"MZ 1", PACK: pack}), site, "1", "--index-min-size", "1M")
    index = entries(site)[PACK]["chunks"]["sha256"]
    release(make_export(tmp_path / "e2", {EXE: b"MZ 2", PACK: noise(10, 2 * MIB)}), site, "2", "--index-min-size", "1M")
    object_file(site, index).write_bytes(b"cut")
    before = snapshot(site)
    result = run_publish("promote", site, "1")
    assert result.returncode == 1
    assert (f"quillmoth-publish: the chunk index of {PACK}: its object updates/objects/{index[:2]}/{index} holds "
            "3 bytes, not " in result.stderr), result.stderr
    assert snapshot(site) == before


def test_resign_and_promote_carry_the_index_byte_for_byte(tmp_path):
    site = tmp_path / "site"
    key = tmp_path / "release.pem"
    assert run_publish("keygen", key).returncode == 0
    pack = noise(11, 2 * MIB)
    release(make_export(tmp_path / "e1", {EXE: b"MZ 1", PACK: pack}), site, "1", "--index-min-size", "1M",
            "--sign-key", key)
    chunks = entries(site)[PACK]["chunks"]
    release(make_export(tmp_path / "e2", {EXE: b"MZ 2", PACK: pack}), site, "2", "--index-min-size", "1M",
            "--sign-key", key)
    for args in (["promote", site, "1", "--sign-key", key], ["resign", site, "--sign-key", key, "--no-expiry"]):
        result = run_publish(*args)
        assert result.returncode == 0, result.stderr
        text = (site / "updates/manifest.json").read_text()
        assert ',"chunks":' + json.dumps(chunks, separators=(",", ":")) + "}" in text
        check_index(site, entries(site)[PACK], pack)


def test_status_reports_the_costs_with_ranges_that_release_reported(tmp_path):
    # Three releases of one pack, each edited in another place: status prices the way from 1 and
    # from 2 to the current 3 as release 3 did, with ranges, reading each index object once.
    site = tmp_path / "site"
    pack = noise(11, 6 * MIB)
    second = pack[:2 * MIB] + b"a new script" + pack[2 * MIB + 12:]
    third = second[:4 * MIB] + b"another fix" + second[4 * MIB + 11:]
    release(make_export(tmp_path / "e1", {EXE: b"MZ", PACK: pack}), site, "1", "--index-min-size", "1M")
    release(make_export(tmp_path / "e2", {EXE: b"MZ", PACK: second}), site, "2", "--index-min-size", "1M")
    published = run_publish("release", make_export(tmp_path / "e3", {EXE: b"MZ", PACK: third}), site, "--version", "3",
                            "--index-min-size", "1M", "--json")
    assert published.returncode == 0, published.stderr
    costs = costs_of(json.loads(published.stdout))
    assert costs["1"]["rangedBytes"] < costs["1"]["bytes"] and costs["2"]["rangedFiles"] == 1, costs

    before = snapshot(site)
    trace = tmp_path / "opened"
    strace = ["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=open,openat", "-e", "status=successful"]
    shown = run_publish("status", site, "--json", wrapper=strace, env={"ASAN_OPTIONS": "detect_leaks=0"})
    assert shown.returncode == 0, shown.stderr
    assert snapshot(site) == before
    doc = json.loads(shown.stdout)
    fields = ("files", "bytes", "rangedBytes", "rangedFiles", "reusedBytes")
    to_current = {a["version"]: a["toCurrent"] for a in doc["archived"]}
    for version in ("1", "2"):
        assert to_current[version] == {k: costs[version][k] for k in fields}, version
    assert to_current["3"] == {"files": 0, "bytes": 0, "rangedBytes": 0, "rangedFiles": 0, "reusedBytes": 0}
    assert doc["newPlayer"] == {k: costs[None][k] for k in fields}
    for version in ("1", "2"):
        c = costs[version]
        line = (f"  a player on {version} downloads 1 file(s), {c['bytes'] / MIB:.1f} MB; with ranges "
                f"{c['rangedBytes'] / MIB:.1f} MB (1 file(s) from ranges, {c['reusedBytes'] / MIB:.1f} MB reused)\n")
        assert line in shown.stderr, shown.stderr
    # Each index object opened once, although release 3's is planned against both older releases.
    for version in ("1", "2", "3"):
        digest = read_archived(site, version)[PACK]["chunks"]["sha256"]
        opened = [line for line in trace.read_text().splitlines() if digest in line]
        assert len(opened) == 1, (version, opened)


def read_archived(site, version):
    value, _ = json.JSONDecoder().raw_decode((site / "updates/releases" / f"{version}.json").read_text())
    return {e["name"]: e for e in value["files"]}

"""A changed file built from the install and byte ranges, end to end under Wine.

An entry with a "chunks" key names its chunk index: the launcher copies the chunks the install
already holds and fetches the rest as ranges of the file's own object, on one session. Every doubt
(an index or a range that is not what was asked for, a chunk or a final digest that is wrong) ends
in the whole-file download, once, with one line that says why; the file installed is always the
release's, and nothing else in the install changes.

The indexes are written by tests/support/chunk_index.py from the chunker's own cuts (chunk_cuts,
built by the host preset).
"""
import gzip
import hashlib
import json
import random
import re
import sys

import pytest

from conftest import REPO, to_windows_path
from nginx_server import Nginx
from update_server import Route

sys.path.insert(0, str(REPO / "tests" / "support"))
from chunk_index import chunk_cuts, chunks_key, encode, index_of  # noqa: E402

# The progress line, as tests/e2e/test_download.py reads it.
PROGRESS = re.compile(rb"\r  (.{28,}?) +(\d+\.\d)%  +(\d+\.\d)/(-?\d+\.\d) MB  +(\d+\.\d) MB/s")
MiB = 1 << 20


def digest(data):
    return hashlib.sha256(data).hexdigest()


def pseudo_random(size, seed):
    return random.Random(seed).randbytes(size)


def update(run_launcher, base, install, **kwargs):
    return run_launcher(["-server", base, "-dir", to_windows_path(install), "-update-only"], **kwargs)


def head(version, install, count, size):
    return (f"Quillmoth build {version}\n  installed in {to_windows_path(install)}\n"
            f"Downloading {count} file(s), {size / MiB:.1f} MB\n").encode()


def tail(version, install):
    return f"Up to date at build {version} ({to_windows_path(install)}). Not launching.\n".encode()


def meter_line(line, complete):
    """True when `line` holds meter prints alone for one file, the last at 100% when `complete`."""
    prints = PROGRESS.findall(line)
    if not prints or line != b"".join(m.group(0) for m in PROGRESS.finditer(line)):
        return False
    _, percent, done, total, _ = prints[-1]
    return not complete or (percent == b"100.0" and done == total)


def assert_output(stdout, before, after, expected):
    """stdout is `before`, then one line per item of `expected`, then `after`. An item is
    ("meter", label, complete) for a progress line, or the exact text of a line (its "\\n" left out)."""
    assert stdout.startswith(before) and stdout.endswith(after), stdout
    lines = stdout[len(before):len(stdout) - len(after)].split(b"\n")
    assert lines[-1] == b"", stdout
    lines = lines[:-1]
    assert len(lines) == len(expected), stdout
    for line, want in zip(lines, expected):
        if isinstance(want, tuple):
            _, label, complete = want
            assert meter_line(line, complete), (line, want)
            assert PROGRESS.findall(line)[-1][0].strip() == label.encode(), line
        else:
            assert line == want.encode(), (line, want)


def asked_range(request):
    """(first, last) of a recorded request's Range header, or None."""
    for name, value in request.headers:
        if name.lower() == "range":
            first, last = re.fullmatch(r"bytes=(\d+)-(\d+)", value).groups()
            return int(first), int(last)
    return None


def reuse_line(local, size, index_size, ranges):
    """The line after a built file, from the ranges the server was asked for."""
    fetched = sum(last - first + 1 for first, last in ranges)
    return f"  {(size - fetched) / MiB:.1f} MB of {local} reused from the install, {(index_size + fetched) / MiB:.1f} MB fetched"


def offsets(cuts):
    out, at = [], 0
    for length, _ in cuts:
        out.append(at)
        at += length
    return out


class Pack:
    """An old pack (installed) and the new one: the same size, 48 KiB in the middle rewritten."""

    def __init__(self, tmp_path):
        self.old = pseudo_random(3 * MiB, 1)
        edit = 3 * MiB // 2
        self.new = self.old[:edit] + pseudo_random(48 * 1024, 2) + self.old[edit + 48 * 1024:]
        (tmp_path / "new.pck").write_bytes(self.new)
        (tmp_path / "old.pck").write_bytes(self.old)
        self.index, self.cuts = index_of(tmp_path / "new.pck")
        self.old_cuts = chunk_cuts(tmp_path / "old.pck")

    def chunk_at(self, offset):
        return offsets(self.cuts).index(offset)


@pytest.fixture(scope="module")
def pack(tmp_path_factory):
    return Pack(tmp_path_factory.mktemp("pack"))


def ranged(body, fault=None):
    """The route of an object that answers "Range: bytes=first-last" with 206, those bytes and their
    Content-Range; `fault(first, last, body)` -> (status, headers, bytes) answers them otherwise
    (None: rightly after all)."""

    def respond(headers):
        match = re.fullmatch(r"bytes=(\d+)-(\d+)", (headers.get("Range") or "").strip())
        if match is None:
            return Route(body=body)
        first, last = int(match[1]), int(match[2])
        answer = fault(first, last, body) if fault is not None else None
        if answer is not None:
            status, extra, part = answer
            return Route(status=status, headers=extra, body=part)
        if first > last or first >= len(body):
            return Route(status=416, headers=[("Content-Range", f"bytes */{len(body)}")])
        last = min(last, len(body) - 1)
        return Route(status=206, headers=[("Content-Range", f"bytes {first}-{last}/{len(body)}")],
                     body=body[first:last + 1])

    return {"respond": respond}


def flip_first_byte(first, last, body):
    part = bytearray(body[first:last + 1])
    part[0] ^= 0xFF
    return 206, [("Content-Range", f"bytes {first}-{last}/{len(body)}")], bytes(part)


TAIL = 1000  # the bytes at the end of the old pack that a row changes while the launcher waits


def flip_tail(path):
    with open(path, "r+b") as f:
        f.seek(-TAIL, 2)
        tail = f.read()
        f.seek(-TAIL, 2)
        f.write(bytes(b ^ 0xFF for b in tail))


def cut_in_half(path):
    with open(path, "r+b") as f:
        f.truncate(f.seek(0, 2) // 2)


def gzip_coded(first, last, body):
    return 206, [("Content-Range", f"bytes {first}-{last}/{len(body)}"), ("Content-Encoding", "gzip")], \
        gzip.compress(body[first:last + 1])


# Each row: what the server does wrong, the reason the launcher gives (None: no line), and how the
# file's object travels: "ranges" (the file built from the install and ranges), "whole" (one plain
# GET), "one 200" (the range request alone, answered with the whole file, which is installed),
# "range then whole" (a range, then one plain GET).
FALLBACKS = [
    ("good", {}, None, "ranges"),
    ("no chunks key", {"no_key": True}, None, "whole"),
    ("unknown index version", {"index": lambda p: encode(p.cuts, len(p.new), digest(p.new), version=2)},
     "chunk index version 2", "whole"),
    ("index size mismatch", {"size": lambda p: len(p.index) + 1},
     "chunk index size mismatch (got {n} bytes, want {n1})", "whole"),
    ("index digest mismatch", {"sha256": lambda p: digest(p.index + b"x")}, "chunk index digest mismatch", "whole"),
    ("index parse failure", {"index": lambda p: encode(p.cuts[:-1], len(p.new), digest(p.new))},
     "chunk index: the chunks add up to {short} bytes, not the file's {size}", "whole"),
    ("header for another file", {"index": lambda p: encode(p.cuts, len(p.new), digest(p.old))},
     "chunk index is for another file", "whole"),
    ("range answered 200", {"range": lambda first, last, body: (200, [], body)},
     "range answered with HTTP 200", "one 200"),
    ("416", {"range": lambda first, last, body: (416, [("Content-Range", f"bytes */{len(body)}")], b"")},
     "range answered with HTTP 416", "range then whole"),
    ("500", {"range": lambda first, last, body: (500, [], b"broken\n")}, "range answered with HTTP 500",
     "range then whole"),
    ("Content-Range mismatch",
     {"range": lambda first, last, body: (206, [("Content-Range", "bytes 0-9/100")], body[first:last + 1])},
     "Content-Range bytes 0-9/100 does not match", "range then whole"),
    ("content coding gzip", {"range": gzip_coded}, "content coding gzip", "range then whole"),
    ("a chunk that differs from its id", {"range": flip_first_byte}, "chunk {chunk} differs from its index",
     "range then whole"),
    # The old pack's own chunks under the new pack's size and digest: everything is copied, and only
    # the final digest can tell.
    ("final digest mismatch: an index that lies consistently",
     {"index": lambda p: encode(p.old_cuts, len(p.new), digest(p.new))},
     "checksum mismatch (got {old16}, want {new16})", "whole"),
    # The old pack changed after it was read for chunks, before its last chunks were copied (while
    # the launcher waits for the range): the bytes copied are not the ones found.
    ("final digest mismatch: a source changed between scan and copy", {"touch": flip_tail},
     "checksum mismatch (got {touched16}, want {new16})", "range then whole"),
    ("a source cut short between scan and copy", {"touch": cut_in_half}, "data.pck changed while it was read",
     "range then whole"),
]


@pytest.mark.parametrize("row", FALLBACKS, ids=[r[0] for r in FALLBACKS])
def test_every_doubt_ends_in_the_whole_download(row, run_launcher, update_server, pack, tmp_path, sentinels):
    why, fault, reason, travel = row
    install = tmp_path / "games" / "client"
    install.mkdir(parents=True)
    index = fault["index"](pack) if "index" in fault else pack.index
    key = chunks_key(index, "/objects/index")
    if "size" in fault:
        key["size"] = fault["size"](pack)
    if "sha256" in fault:
        key["sha256"] = fault["sha256"](pack)
    entry = {"name": "windows/data.pck", "size": len(pack.new), "sha256": digest(pack.new), "url": "/objects/pack"}
    if not fault.get("no_key"):
        entry["chunks"] = key
    readme = {"name": "windows/readme.txt", "size": 5, "sha256": digest(b"hello"), "url": "/objects/readme"}
    update_server.set_manifest({"version": "2", "files": [readme, entry]})
    update_server.route("/objects/index", body=index)
    range_fault = fault.get("range")
    if "touch" in fault:
        def range_fault(first, last, body):
            fault["touch"](install / "data.pck")
    update_server.route("/objects/pack", **ranged(pack.new, range_fault))
    update_server.route("/objects/readme", body=b"hello")

    (install / "data.pck").write_bytes(pack.old)
    (install / "readme.txt").write_bytes(b"hello")
    sentinels.around(install / "data.pck")
    before = {p.name for p in install.iterdir()}

    result = update(run_launcher, update_server.url, install)
    assert result.returncode == 0, (why, result.stderr)
    assert result.stderr == b""

    bodies = update_server.requests_for("/objects/pack")
    ranges = [asked_range(r) for r in bodies]
    if reason:
        reason = reason.format(n=len(index), n1=len(index) + 1, old16=digest(pack.old)[:16],
                               new16=digest(pack.new)[:16], size=len(pack.new),
                               short=len(pack.new) - pack.cuts[-1][0],
                               chunk=ranges[0] and pack.chunk_at(ranges[0][0]),
                               touched16=digest(pack.new[:-TAIL] + bytes(b ^ 0xFF for b in pack.new[-TAIL:]))[:16])
        said = f"  data.pck: {reason}; downloading the whole file"
    meter = ("meter", "data.pck", True)
    broken_meter = ("meter", "data.pck", False)  # a build cut short: its line ends where it stopped
    if travel == "ranges":
        expected = [meter, reuse_line("data.pck", len(pack.new), len(index), ranges)]
    elif why.startswith("final digest mismatch"):  # built in full, then judged
        expected = [meter, said, meter]
    elif travel == "whole":
        expected = [said, meter] if reason else [meter]
    else:
        expected = [broken_meter, said, meter]
    assert_output(result.stdout, head("2", install, 1, len(pack.new)), tail("2", install), expected)

    # How the object travelled, and the index fetched once (never without a key).
    assert len(update_server.requests_for("/objects/index")) == (0 if fault.get("no_key") else 1)
    if travel == "ranges":
        assert ranges and None not in ranges
        assert sum(last - first + 1 for first, last in ranges) < len(pack.new) // 4
        edit = 3 * MiB // 2
        assert any(first <= edit <= last for first, last in ranges), ranges
    elif travel == "whole":
        assert ranges == [None]
    elif travel == "one 200":
        assert len(ranges) == 1 and ranges[0] is not None
    else:
        assert len(ranges) == 2 and ranges[0] is not None and ranges[1] is None, ranges

    assert (install / "data.pck").read_bytes() == pack.new
    assert (install / "readme.txt").read_bytes() == b"hello"
    assert {p.name for p in install.iterdir()} == before  # no .dl- left, nothing added


def test_a_check_run_fetches_no_index_and_says_what_it_always_said(run_launcher, update_server, pack, tmp_path):
    entry = {"name": "windows/data.pck", "size": len(pack.new), "sha256": digest(pack.new), "url": "/objects/pack"}
    outputs = []
    install = tmp_path / "client"
    install.mkdir()
    (install / "data.pck").write_bytes(pack.old)
    for with_key in (False, True):
        if with_key:
            entry["chunks"] = chunks_key(pack.index, "/objects/index")
        update_server.set_manifest({"version": "2", "files": [entry]})
        result = run_launcher(["-server", update_server.url, "-dir", to_windows_path(install), "-check"])
        assert result.returncode == 0, result.stderr
        outputs.append(result.stdout)
    assert outputs[0] == outputs[1]
    assert outputs[1] == head("2", install, 1, len(pack.new)) + (
        "  would fetch " + "windows/data.pck".ljust(28) + f" {len(pack.new) / MiB:8.1f} MB\n").encode()
    assert [r.path for r in update_server.requests] == ["/updates/manifest.json"] * 2
    assert (install / "data.pck").read_bytes() == pack.old


def test_a_pack_split_in_two_is_built_from_the_old_one(run_launcher, update_server, tmp_path, sentinels):
    old = pseudo_random(4 * MiB, 3)
    half = 2 * MiB + 12345  # not on a chunk's edge
    files = {"data2.pck": old[half:], "data.pck": old[:half]}
    entries = []
    for local, data in files.items():  # data2.pck first: it is built while data.pck is still the old pack
        (tmp_path / local).write_bytes(data)
        index, _ = index_of(tmp_path / local)
        update_server.route(f"/objects/{local}.index", body=index)
        update_server.route(f"/objects/{local}", **ranged(data))
        entries.append({"name": f"windows/{local}", "size": len(data), "sha256": digest(data),
                        "url": f"/objects/{local}", "chunks": chunks_key(index, f"/objects/{local}.index")})
    update_server.set_manifest({"version": "3", "files": entries})
    install = tmp_path / "client"
    install.mkdir()
    (install / "data.pck").write_bytes(old)
    sentinels.around(install / "data.pck")

    result = update(run_launcher, update_server.url, install)
    assert result.returncode == 0, result.stderr
    expected = []
    for local, data in files.items():
        ranges = [asked_range(r) for r in update_server.requests_for(f"/objects/{local}")]
        assert None not in ranges, (local, ranges)
        # The cut lies inside one chunk of the old pack: at most that chunk's bytes, and the chunks
        # cut anew at the new file's edge, are fetched.
        assert sum(last - first + 1 for first, last in ranges) <= 512 * 1024, (local, ranges)
        assert len(update_server.requests_for(f"/objects/{local}.index")) == 1, local
        index_size = entries[list(files).index(local)]["chunks"]["size"]
        expected += [("meter", local, True), reuse_line(local, len(data), index_size, ranges)]
    assert_output(result.stdout, head("3", install, 2, 4 * MiB), tail("3", install), expected)
    for local, data in files.items():
        assert (install / local).read_bytes() == data, local
    assert sorted(p.name for p in install.iterdir()) == ["data.pck", "data2.pck", "sentinel-beside.txt",
                                                         "sentinel-sibling"]


def test_a_link_in_the_install_is_never_a_source(run_launcher, update_server, pack, tmp_path, sentinels):
    # Wine shows a Unix link to a file as the file it opens; read through it, the old pack elsewhere
    # would give every chunk. Nothing is reused: the plan fetches the whole file, with nothing to say.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "old.pck"
    target.write_bytes(pack.old)
    update_server.set_manifest({"version": "2", "files": [
        {"name": "windows/data.pck", "size": len(pack.new), "sha256": digest(pack.new), "url": "/objects/pack",
         "chunks": chunks_key(pack.index, "/objects/index")}]})
    update_server.route("/objects/index", body=pack.index)
    update_server.route("/objects/pack", **ranged(pack.new))
    install = tmp_path / "client"
    install.mkdir()
    (install / "data.pck").symlink_to(target)
    sentinels.around(install / "data.pck").inside(elsewhere)

    result = update(run_launcher, update_server.url, install)
    assert result.returncode == 0, result.stderr
    assert_output(result.stdout, head("2", install, 1, len(pack.new)), tail("2", install),
                  [("meter", "data.pck", True)])
    assert [asked_range(r) for r in update_server.requests_for("/objects/pack")] == [None]
    assert not (install / "data.pck").is_symlink() and (install / "data.pck").read_bytes() == pack.new
    assert target.read_bytes() == pack.old


def write_site(site, version, files):
    """A site as the publisher lays it out: objects named by their digest, and the manifest. files:
    {local: (data, index or None)}."""
    entries = []
    for local, (data, index) in files.items():
        entry = {"name": f"windows/{local}", "size": len(data), "sha256": digest(data)}
        for blob, key in ((data, "url"), (index, "chunks")):
            if blob is None:
                continue
            path = site / "updates" / "objects" / digest(blob)[:2] / digest(blob)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(blob)
            url = "/" + path.relative_to(site).as_posix()
            entry[key] = url if key == "url" else chunks_key(blob, url)
        entries.append(entry)
    manifest = site / "updates" / "manifest.json"
    manifest.parent.mkdir(parents=True, exist_ok=True)
    manifest.write_text(json.dumps({"version": version, "files": entries}))


def test_nginx_serves_only_the_changed_ranges_of_a_64_mib_pack(run_launcher, tmp_path, sentinels):
    old = pseudo_random(64 * MiB, 4)
    edit = 40 * MiB + 777
    new = old[:edit] + b"a new script " * 1000 + old[edit + 5000:]  # 5000 bytes become 13000
    (tmp_path / "new.pck").write_bytes(new)
    index, _ = index_of(tmp_path / "new.pck")
    site = tmp_path / "site"
    write_site(site, "2", {"data.pck": (new, index)})
    install = tmp_path / "client"
    install.mkdir()
    (install / "data.pck").write_bytes(old)
    sentinels.around(install / "data.pck")

    with Nginx(site, tmp_path / "nginx") as nginx:
        result = update(run_launcher, nginx.url, install, timeout=300)
        log, connections = nginx.requests(), nginx.connections()
    assert result.returncode == 0, result.stderr
    pack_url = f"/updates/objects/{digest(new)[:2]}/{digest(new)}"
    index_url = f"/updates/objects/{digest(index)[:2]}/{digest(index)}"
    print("\nnginx:", *zip(log, connections), sep="\n  ")
    assert [(r.path, r.status) for r in log] == [(c.path, c.status) for c in connections]
    assert [(r.path, r.status, c.range) for r, c in zip(log[:2], connections)] == [
        ("/updates/manifest.json", 200, "-"), (index_url, 200, "-")]
    assert log[1].bytes == len(index)
    body = list(zip(log[2:], connections[2:]))
    assert body and all(r.path == pack_url and r.status == 206 and c.range != "-" for r, c in body), log
    ranges = [tuple(map(int, re.fullmatch(r"bytes=(\d+)-(\d+)", c.range).groups())) for _, c in body]
    assert [r.bytes for r, _ in body] == [last - first + 1 for first, last in ranges]
    # The index and the ranges on one kept-alive connection.
    assert len({c.connection for c in connections[1:]}) == 1, connections
    fetched = sum(r.bytes for r, _ in body)
    # The edit and the chunks around it: never more than a few of the largest chunks.
    assert fetched <= 4 * 256 * 1024, ranges
    assert all(first <= edit + 13000 and last >= edit - 256 * 1024 for first, last in ranges), ranges
    assert_output(result.stdout, head("2", install, 1, len(new)), tail("2", install),
                  [("meter", "data.pck", True), reuse_line("data.pck", len(new), len(index), ranges)])
    assert (install / "data.pck").read_bytes() == new
    assert sorted(p.name for p in install.iterdir()) == ["data.pck", "sentinel-beside.txt", "sentinel-sibling"]

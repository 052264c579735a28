"""Every body is bounded by its size, end to end under Wine.

A keyed launcher (the release keys of tests/e2e/test_signed_releases.py) holds a file to the size
its signed manifest names: a body that runs past it is stopped one byte past it, an answer whose
uncoded Content-Length names another size is refused before any temporary file is made, a negative
size is refused before anything is asked, and a range answered with an endless 200 is held the
same. The launcher without keys lets the digest alone decide, but stops at the size + 64 MiB +
size/8 that no honest release comes near. Each refused run leaves the install byte for byte as it
was (sentinels beside, above and next to it), no ".dl-" file, and the server is asked for nothing
after the refusal.
"""
import gzip
import hashlib
import json
import sys
import threading
import time

import pytest

from conftest import REPO, run_windows, to_windows_path
from test_chunked_update import Pack
from test_signed_releases import keyed_launcher, release_keys  # noqa: F401 (fixtures)
from update_server import Route

sys.path.insert(0, str(REPO / "tests" / "support"))
import p256  # noqa: E402
from chunk_index import chunks_key  # noqa: E402

MiB = 1 << 20
SIZE = 759616  # the game file of the report that a server answered with 400 MiB of zeros
ZEROS = bytes(64 * 1024)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def signed(manifest, key):
    """The manifest as the publisher serves it signed by `key`: its value, then the signature block."""
    text = json.dumps(manifest, separators=(",", ":")).encode()
    block = {"signatures": [{"key": p256.key_text(key), "sig": p256.sign(text, key)}]}
    return text + b"\n" + json.dumps(block).encode() + b"\n"


class Endless:
    """A body that never ends (`piece` again and again), counting what it sent."""

    def __init__(self, piece=ZEROS):
        self.piece, self.sent = piece, 0

    def __call__(self):
        while True:
            self.sent += len(self.piece)
            yield self.piece


class TempWatch:
    """Polls `folder` while a run goes on: the largest ".dl-" file seen in it."""

    def __init__(self, folder):
        self.folder, self.largest = folder, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _watch(self):
        while not self._stop.is_set():
            try:
                for p in self.folder.iterdir():
                    if p.name.startswith(".dl-"):
                        self.largest = max(self.largest, p.stat().st_size)
            except OSError:
                pass
            time.sleep(0.005)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def snapshot(root):
    """Every file under `root` with its bytes, but the uninstall script every run writes beside the install."""
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file() and p.name != "Uninstall Quillmoth.bat"}


@pytest.fixture
def install(tmp_path, sentinels):
    """An install holding an old copy of the game's pack, with sentinels around it and in it."""
    folder = tmp_path / "games" / "client"
    folder.mkdir(parents=True)
    (folder / "quillmoth.pck").write_bytes(b"the old pack")
    sentinels.around(folder).around(folder / "quillmoth.pck")
    return folder


def update(launcher, server, folder):
    with TempWatch(folder) as watch:
        result = run_windows(launcher, ["-server", server.url, "-dir", to_windows_path(folder), "-update-only"])
    return result, watch.largest


def refused(result, name, reason):
    assert result.returncode == 1, result.stdout
    assert result.stderr.decode() == f"\nquillmoth-launcher: downloading {name}: {reason}\n"


# The report's case and its kin: a signed 759,616-byte pack whose URL answers otherwise. Each row:
# what the route does, what the launcher says, and whether the body was streamed into a temporary
# file (then its progress line is ended by one line break) or refused before any was made.
SIGNED_PAST_SIZE = [
    ("no Content-Length, zeros without end", {}, f"size mismatch (got more than {SIZE} bytes, want {SIZE})",
     True),
    ("a Content-Length above the size", {"headers": [("Content-Length", str(400 * MiB))]},
     f"size mismatch (Content-Length {400 * MiB}, want {SIZE})", False),
    ("a Content-Length below the size", {"headers": [("Content-Length", "1000")]},
     f"size mismatch (Content-Length 1000, want {SIZE})", False),
    # gzip members of 64 MiB of zeros each, 64 KiB coded: the bound counts what they decode to.
    ("gzip-coded, endless once decoded", {"gzip": True}, f"size mismatch (got more than {SIZE} bytes, want {SIZE})",
     True),
]


@pytest.mark.parametrize("row", SIGNED_PAST_SIZE, ids=[r[0] for r in SIGNED_PAST_SIZE])
def test_a_keyed_launcher_holds_a_body_to_its_signed_size(row, keyed_launcher, release_keys, update_server, install,
                                                          tmp_path):
    why, fault, reason, streamed = row
    game = b"MZ" + bytes(SIZE - 2)
    readme = b"read me\n"
    update_server.set_manifest(signed({"version": "2", "files": [
        {"name": "windows/readme.txt", "size": len(readme), "sha256": digest(readme), "url": "/objects/readme"},
        {"name": "windows/quillmoth.pck", "size": SIZE, "sha256": digest(game), "url": "/objects/pack"}]},
        release_keys["a"][0]))
    update_server.route("/objects/readme", body=readme)
    if fault.get("gzip"):
        body = Endless(gzip.compress(bytes(64 * MiB)))
        update_server.route("/objects/pack", stream=body, headers=[("Content-Encoding", "gzip")])
    else:
        body = Endless()
        update_server.route("/objects/pack", stream=body, headers=fault.get("headers", []))
    before = snapshot(tmp_path / "games")

    result, largest = update(keyed_launcher, update_server, install)
    refused(result, "windows/quillmoth.pck", reason)
    # The readme before it is installed; the pack stays the old one, and no temporary file is left.
    after = snapshot(tmp_path / "games")
    assert after.pop("client/readme.txt") == readme
    assert after == before, why
    assert largest <= SIZE, why  # nothing past the size ever reached the disk
    # The launcher stopped reading at once: what the server got out is the socket buffers' worth.
    assert body.sent < SIZE + 32 * MiB, (why, body.sent)
    # The readme's progress line, then the pack's ended by one line break; or none for the pack,
    # when no temporary file was made.
    lines = result.stdout.split(b"Downloading 2 file(s), 0.7 MB\n")[1].split(b"\n")
    assert [b"readme.txt" in lines[0], b"quillmoth.pck" in lines[1]] == [True, streamed], result.stdout
    assert lines[1:] == ([lines[1], b""] if streamed else [b""]), result.stdout
    assert [r.path for r in update_server.requests][-1] == "/objects/pack"


def test_a_keyed_entry_with_a_negative_size_is_refused_before_it_is_asked_for(keyed_launcher, release_keys,
                                                                               update_server, install, tmp_path):
    update_server.set_manifest(signed({"version": "2", "files": [
        {"name": "windows/quillmoth.pck", "size": -1, "sha256": digest(b""), "url": "/objects/pack"}]},
        release_keys["a"][0]))
    update_server.route("/objects/pack", body=b"")
    before = snapshot(tmp_path / "games")
    result, _ = update(keyed_launcher, update_server, install)
    refused(result, "windows/quillmoth.pck", "the manifest gives it a negative size (-1 bytes)")
    assert snapshot(tmp_path / "games") == before
    assert [r.path for r in update_server.requests] == ["/updates/manifest.json"]


@pytest.fixture(scope="module")
def pack(tmp_path_factory):
    return Pack(tmp_path_factory.mktemp("pack"))


@pytest.mark.parametrize("keyed", [True, False], ids=["keyed", "keyless"])
def test_a_range_answered_with_an_endless_200_is_held_to_the_same_bound(keyed, request, build_dir, update_server, pack,
                                                                        install, tmp_path):
    size = len(pack.new)
    entry = {"name": "windows/quillmoth.pck", "size": size, "sha256": digest(pack.new), "url": "/objects/pack",
             "chunks": chunks_key(pack.index, "/objects/index")}
    manifest = {"version": "2", "files": [entry]}
    if keyed:
        launcher = request.getfixturevalue("keyed_launcher")
        update_server.set_manifest(signed(manifest, request.getfixturevalue("release_keys")["a"][0]))
        reason, limit = f"size mismatch (got more than {size} bytes, want {size})", size
    else:
        launcher = build_dir / "quillmoth-launcher.exe"
        update_server.set_manifest(manifest)
        limit = size + 64 * MiB + size // 8
        reason = f"the body runs past {limit} bytes, far more than the manifest's size of {size} bytes"
    update_server.route("/objects/index", body=pack.index)
    body = Endless()
    update_server.route("/objects/pack", respond=lambda headers: Route(stream=body) if headers.get("Range")
                        else Route(body=pack.new))
    (install / "quillmoth.pck").write_bytes(pack.old)
    before = snapshot(tmp_path / "games")

    result, largest = update(launcher, update_server, install)
    refused(result, "windows/quillmoth.pck", reason)
    assert snapshot(tmp_path / "games") == before
    assert largest <= limit
    assert body.sent < limit + 32 * MiB, body.sent
    # The doubt is told, and the answer it came with is the download: no second request.
    assert b"  quillmoth.pck: range answered with HTTP 200; downloading the whole file\n" in result.stdout
    assert result.stdout.endswith(b"\n") and b"quillmoth.pck" in result.stdout.split(b"\n")[-2]
    assert [r.path for r in update_server.requests].count("/objects/pack") == 1


def test_a_launcher_without_keys_stops_an_endless_body_at_its_bound(run_launcher, build_dir, update_server, install,
                                                                    tmp_path):
    # A small size: the bound is 64 MiB and a little, and the digest would decide below it.
    update_server.set_manifest({"version": "2", "files": [
        {"name": "windows/quillmoth.pck", "size": 100, "sha256": digest(b"x" * 100), "url": "/objects/pack"}]})
    body = Endless()
    update_server.route("/objects/pack", stream=body)
    before = snapshot(tmp_path / "games")
    started = time.monotonic()
    result, largest = update(build_dir / "quillmoth-launcher.exe", update_server, install)
    seconds = time.monotonic() - started
    limit = 100 + 64 * MiB + 12
    refused(result, "windows/quillmoth.pck",
            f"the body runs past {limit} bytes, far more than the manifest's size of 100 bytes")
    assert snapshot(tmp_path / "games") == before
    assert largest <= limit
    assert limit < body.sent < limit + 32 * MiB, body.sent
    print(f"\n[body limit] an endless body stopped at {limit} bytes in {seconds:.1f} s")
    # Below the bound, a body longer than its size is still installed when its digest matches.
    data = b"y" * 1000
    update_server.set_manifest({"version": "3", "files": [
        {"name": "windows/quillmoth.pck", "size": 100, "sha256": digest(data), "url": "/objects/pack"}]})
    update_server.route("/objects/pack", body=data)
    result, _ = update(build_dir / "quillmoth-launcher.exe", update_server, install)
    assert result.returncode == 0, result.stderr
    assert (install / "quillmoth.pck").read_bytes() == data

"""verify against a server in other hands: every body is held to the size its manifest names, and the
manifest itself to 64 MiB, however long the server would go on sending."""
import gzip

import pytest

from conftest import QuietHandler, read_manifest, run_publish

MiB = 1 << 20


class Endless:
    """A body that never ends (`piece` again and again, after `first`), counting what it sent."""

    def __init__(self, piece=bytes(64 * 1024), first=b"", headers=()):
        self.piece, self.first, self.headers, self.sent = piece, first, list(headers), 0

    def chunks(self):
        if self.first:
            yield self.first
        while True:
            yield self.piece


class SiteHandler(QuietHandler):
    """A site's folder as it is, but the paths of `endless` (path -> Endless) answer without end."""

    endless = {}

    def do_GET(self):
        body = self.endless.get(self.path)
        if body is None:
            return super().do_GET()
        self.send_response(200)
        for name, value in body.headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            for chunk in body.chunks():
                self.wfile.write(chunk)
                body.sent += len(chunk)
        except OSError:
            pass  # the client went away: what verify is meant to do


def endless_at(endless):
    """A handler of the site whose paths in `endless` (path -> Endless) answer without end."""
    return type("Handler", (SiteHandler,), {"endless": endless})


@pytest.fixture
def site(game, tmp_path):
    folder = tmp_path / "site"
    assert run_publish("release", game(), folder, "--version", "1").returncode == 0
    return folder


def pack_entry(site):
    return next(f for f in read_manifest((site / "updates/manifest.json").read_bytes())["files"]
                if f["name"] == "windows/quillmoth.pck")


# Each row: how the object's endless body comes, and the problems verify names beside the size.
ENDLESS_OBJECTS = [
    ("no Content-Length", Endless(), []),
    ("a Content-Length of 400 MiB", Endless(headers=[("Content-Length", str(400 * MiB))]), []),
    # gzip members of 64 MiB of zeros each: the bound counts what they decode to.
    ("gzip-coded, endless once decoded", Endless(gzip.compress(bytes(64 * MiB)), headers=[("Content-Encoding", "gzip")]),
     ["sent with Content-Encoding: gzip (an object must be sent as it is stored)"]),
]


@pytest.mark.parametrize("why,body,also", ENDLESS_OBJECTS, ids=[row[0] for row in ENDLESS_OBJECTS])
def test_verify_stops_an_endless_object_one_byte_past_its_size(site, serve, why, body, also):
    entry = pack_entry(site)
    base = serve(site, endless_at({entry["url"]: body}))
    result = run_publish("verify", base, "--quiet", timeout=60)
    assert result.returncode == 1, result.stderr
    size = entry["size"]
    problems = "; ".join(also + [f"more than {size} bytes where the manifest says {size}; not read further"])
    assert f"quillmoth-publish: windows/quillmoth.pck: {problems}\n" in result.stderr, result.stderr
    assert "Release 1 is not whole: 1 of 5 file(s) fail the check.\n" in result.stdout
    # It stopped reading there: the server got out what the socket buffers hold, no more.
    assert body.sent < size + 32 * MiB, body.sent


def test_verify_reads_no_more_than_64_MiB_of_a_manifest(site, serve):
    # A manifest that could go on for ever: blanks inside its list of files.
    body = Endless(b" " * 65536, first=b'{"version": "1", "files": [')
    base = serve(site, endless_at({"/updates/manifest.json": body}))
    result = run_publish("verify", base, "--quiet", timeout=60)
    assert result.returncode == 1, result.stderr
    assert result.stderr == (f"quillmoth-publish: manifest: GET {base}/updates/manifest.json: larger than 64 MiB, "
                             "not a manifest\n")
    assert body.sent < 64 * MiB + 32 * MiB, body.sent


class ForbiddingHandler(QuietHandler):
    """A site's folder as a private bucket serves it: the paths in `forbidden` (an object never
    uploaded, or uploaded without a public ACL) answer 403 AccessDenied, as S3 does to an
    anonymous read of either."""

    forbidden = set()

    def do_GET(self):
        if self.path not in self.forbidden:
            return super().do_GET()
        body = b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>AccessDenied</Code></Error>'
        self.send_response(403)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def test_verify_tells_a_403_from_a_bucket_apart_from_a_wrong_digest(site, serve):
    files = {f["name"]: f for f in read_manifest((site / "updates/manifest.json").read_bytes())["files"]}
    pack, info = files["windows/quillmoth.pck"], files["BUILD_INFO.txt"]
    flipped = site / pack["url"].lstrip("/")
    flipped.chmod(0o644)
    flipped.write_bytes(b"Pack" + flipped.read_bytes()[4:])
    handler = type("Handler", (ForbiddingHandler,), {"forbidden": {info["url"]}})
    base = serve(site, handler)
    result = run_publish("verify", base, "--quiet", timeout=60)
    handler.forbidden.add("/updates/manifest.json")
    manifest = run_publish("verify", base, "--quiet", timeout=60)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [
        f"quillmoth-publish: BUILD_INFO.txt: not readable (HTTP 403): missing, or not public ({base}{info['url']})",
        f"quillmoth-publish: windows/quillmoth.pck: SHA-256 {result.stderr.split('SHA-256 ')[1][:19]} where the manifest "
        f"says {pack['sha256'][:16]}...",
    ]
    assert manifest.returncode == 1
    assert manifest.stderr == (f"quillmoth-publish: manifest: GET {base}/updates/manifest.json: not readable "
                               "(HTTP 403): missing, or not public\n")

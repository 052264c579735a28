"""Players under load through the CDN stand-in and the real bucket, while releases are published,
deployed and pruned one after another: a client of the tests' own does what the launcher does (the
manifest, then each changed file whole, or through its chunk index as byte ranges of the new object
with the chunks it already holds), checking every body against its digest. No request may meet a
missing object, no body may fail its digest, and every player ends on one whole release.

The quick form runs in the test command. The full form (QUILLMOTH_SERVING_FULL=1, scripts/serving-full.sh):
the load at its full size, a 500 MB object and 1,000 small files through the bucket and the CDN,
and the manifest overwritten in the bucket under read load."""
import hashlib
import http.client
import json
import os
import random
import shutil
import sys
import threading
import time

import pytest

from conftest import REPO
from prune_support import plant_in_site, write_history
from test_bucket_cdn import bucket_sentinels  # noqa: F401 (the fixture)
from test_bucket_cdn import FRESHNESS, MiB, deploy, deployed, prune_target, pseudo_random, served_files, sha
from test_serving import publisher, write_export

sys.path.insert(0, str(REPO / "tests" / "support"))
from cdn_server import Cdn  # noqa: E402
from chunk_index import decode  # noqa: E402

FULL = os.environ.get("QUILLMOTH_SERVING_FULL") == "1"
full_only = pytest.mark.skipif(not FULL, reason="the full form: QUILLMOTH_SERVING_FULL=1 (scripts/serving-full.sh)")


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.bytes = 0
        self.ranges = 0
        self.errors = []

    def add(self, body_bytes, ranged=False):
        with self.lock:
            self.requests += 1
            self.ranges += ranged
            self.bytes += body_bytes

    def error(self, text):
        with self.lock:
            self.errors.append(text)


class Player:
    """One player: a kept-alive connection to the CDN and the files of the release it holds."""

    def __init__(self, host, port, tally, seed):
        self.host, self.port, self.tally = host, port, tally
        self.random = random.Random(seed)
        self.connection = None
        self.version = None
        self.files = {}  # name -> (entry, bytes)
        self.indexes = {}  # url -> an index fetched and checked

    def get(self, path, byte_range=None):
        for attempt in range(2):  # a kept-alive connection the server closed is opened again, once
            if self.connection is None:
                self.connection = http.client.HTTPConnection(self.host, self.port, timeout=60)
            try:
                self.connection.request("GET", path, headers={"Range": f"bytes={byte_range[0]}-{byte_range[1]}"}
                                        if byte_range else {})
                answer = self.connection.getresponse()
                body = answer.read()
                self.tally.add(len(body), ranged=byte_range is not None)
                return answer.status, answer.getheader("Content-Range"), body
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                self.connection.close()
                self.connection = None
                if attempt:
                    raise
        raise AssertionError("unreachable")

    def fetch_whole(self, entry, url=None):
        status, _, body = self.get(url or entry["url"])
        if status != 200:
            raise Failure(f"{entry.get('name', url)}: HTTP {status} for {url or entry['url']}")
        if len(body) != entry["size"] or sha(body) != entry["sha256"]:
            raise Failure(f"{entry.get('name', url)}: a body of {len(body)} bytes that fails its digest")
        return body

    def index(self, chunks):
        if chunks["url"] not in self.indexes:
            self.indexes[chunks["url"]] = self.fetch_whole(chunks, chunks["url"])
        return self.indexes[chunks["url"]]

    def fetch_by_ranges(self, entry, old_entry, old_bytes):
        """The launcher's way with a changed file: its new index, the chunks the old file holds
        (by the old index), and a byte range of the new object for each other chunk."""
        index = self.index(entry["chunks"])
        old_index = self.index(old_entry["chunks"])
        held = {digest: (offset, length) for offset, length, digest in decode(old_index)}
        parts = []
        for offset, length, digest in decode(index):
            if digest in held and hashlib.sha256(old_bytes[held[digest][0]:held[digest][0] + length]).digest()[:16] == digest:
                start = held[digest][0]
                parts.append(old_bytes[start:start + length])
                continue
            status, content_range, body = self.get(entry["url"], (offset, offset + length - 1))
            if status != 206 or content_range != f"bytes {offset}-{offset + length - 1}/{entry['size']}":
                raise Failure(f"{entry['name']}: range {offset}-{offset + length - 1}: HTTP {status} {content_range}")
            if hashlib.sha256(body).digest()[:16] != digest:
                raise Failure(f"{entry['name']}: the chunk at {offset} fails its digest")
            parts.append(body)
        data = b"".join(parts)
        if sha(data) != entry["sha256"]:
            raise Failure(f"{entry['name']}: built from ranges, fails its digest")
        return data

    def round(self):
        """One run of the launcher: the manifest, then every file that differs from what it holds."""
        status, _, body = self.get("/updates/manifest.json")
        if status != 200:
            raise Failure(f"manifest: HTTP {status}")
        manifest = json.loads(body)
        files = {}
        for entry in manifest["files"]:
            held = self.files.get(entry["name"])
            if held and held[0]["sha256"] == entry["sha256"]:
                files[entry["name"]] = held
            elif held and "chunks" in entry and "chunks" in held[0]:
                files[entry["name"]] = (entry, self.fetch_by_ranges(entry, *held))
            else:
                files[entry["name"]] = (entry, self.fetch_whole(entry))
        self.version, self.files = manifest["version"], files


class Failure(Exception):
    pass


def play(player, stop, deadline):
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            player.round()
        except Exception as failure:  # noqa: BLE001 (every failure is the finding, counted below)
            player.tally.error(f"{type(failure).__name__}: {failure}")
        time.sleep(player.random.uniform(0, 0.3))


def release_files(version, seed):
    pack = bytearray(pseudo_random(2 * MiB, seed))
    # Each release rewrites one region of the pack: a player on the previous one fetches ranges.
    start = (int(version.split(".")[1]) * 300_000) % (2 * MiB - 4096)
    pack[start:start + 4096] = pseudo_random(4096, int(version.replace(".", "")))
    return {
        "windows/quillmoth.exe": b"MZ stand-in game",
        "windows/quillmoth.pck": bytes(pack),
        "windows/config.txt": f"config of {version}\n".encode() * 50,
        "BUILD_INFO.txt": f"build {version}".encode(),
    }


def run_load(gateway, bucket_path, tmp_path, players, releases, sentinels=None):
    """Publishes 0.8 and 0.9 (current 20 and 10 days ago) and 1.0, then runs `players` players through
    the CDN while each of `releases` is published, deployed and pruned in turn."""
    site, export = tmp_path / "site", tmp_path / "export"
    for version in ("0.8", "0.9", "1.0"):
        shutil.rmtree(export, ignore_errors=True)
        write_export(export, release_files(version, 7))
        assert publisher("release", export, site, "--version", version, "--index-min-size", "1M", "--quiet").returncode == 0
    write_history(site, [(20, "published", "0.8"), (20, "current", "0.8"), (10, "published", "0.9"),
                         (10, "current", "0.9"), (0.01, "published", "1.0"), (0.01, "current", "1.0")])
    if sentinels:
        # Around the object that prune takes (0.8's pack), and in every folder of the site.
        plant_in_site(sentinels, site, release_files("0.8", 7)["windows/quillmoth.pck"])
    assert deploy(gateway, site, bucket_path, "--quiet").returncode == 0
    tally, stop = Tally(), threading.Event()
    with Cdn(gateway.endpoint, "/" + bucket_path, tmp_path / "cdn") as cdn:
        crowd = [Player("127.0.0.1", cdn.port, tally, n) for n in range(players)]
        deadline = time.monotonic() + 600
        threads = [threading.Thread(target=play, args=(p, stop, deadline), daemon=True) for p in crowd]
        started = time.monotonic()
        for thread in threads:
            thread.start()
        time.sleep(2)
        for version in releases:
            shutil.rmtree(export)
            write_export(export, release_files(version, 7))
            result = publisher("release", export, site, "--version", version, "--index-min-size", "1M", "--quiet")
            assert result.returncode == 0, result.stderr
            result = deploy(gateway, site, bucket_path, "--quiet")
            assert result.returncode == 0, result.stderr
            # prune's defaults: the releases current in the last 7 days stay, so every player's too.
            result = publisher("prune", site, "--keep", "1", "--quiet")
            assert result.returncode == 0, result.stderr
            prune_target(gateway, site, bucket_path)
            time.sleep(1)
        time.sleep(FRESHNESS)
        stop.set()
        for thread in threads:
            thread.join(timeout=120)
        # One more run each, past the manifest's freshness: every player on the last release.
        for player in crowd:
            try:
                player.round()
            except Exception as failure:  # noqa: BLE001
                tally.error(f"last round: {type(failure).__name__}: {failure}")
        seconds = time.monotonic() - started
    print(f"\n{players} players, {tally.requests} requests ({tally.ranges} of them ranges), {tally.bytes / 1e6:.0f} MB through the CDN in "
          f"{seconds:.0f} s, {len(tally.errors)} errors; releases {', '.join(releases)} published, deployed and pruned")
    for line in tally.errors[:20]:
        print("  ", line)
    assert tally.errors == [] and tally.ranges > 0
    last = json.loads((site / "updates/manifest.json").read_bytes())
    whole = {e["name"]: e["sha256"] for e in last["files"]}
    assert all(p.version == last["version"] and {n: sha(d) for n, (_, d) in p.files.items()} == whole for p in crowd)
    # prune took what no player needed: the releases current more than 7 days ago, from both.
    assert "releases/0.8.json" not in deployed(gateway, bucket_path)
    assert deployed(gateway, bucket_path) == served_files(site)
    return tally


def test_players_under_load_never_miss_an_object_while_releases_are_deployed_and_pruned(
        gateway, bucket_path, bucket_sentinels, tmp_path, sentinels):
    run_load(gateway, bucket_path, tmp_path, players=1000 if FULL else 200, releases=["1.1", "1.2", "1.3"],
             sentinels=sentinels)


@full_only
def test_a_500_mb_object_and_1000_small_files_go_through_the_bucket_and_the_cdn(gateway, bucket_path, make_cdn,
                                                                                 cdn_tls, tmp_path):
    export = tmp_path / "export"
    files = {f"windows/levels/{n:04}.txt": f"level {n}\n".encode() * (n % 7 + 1) for n in range(1000)}
    files["windows/quillmoth.exe"] = b"MZ stand-in game"
    write_export(export, files)
    with open(export / "windows/quillmoth.pck", "wb") as out:
        for n in range(50):
            out.write(pseudo_random(10 * 1000 * 1000, n))
    site = tmp_path / "site"
    started = time.monotonic()
    assert publisher("release", export, site, "--version", "1.0", "--quiet").returncode == 0
    result = deploy(gateway, site, bucket_path)
    assert result.returncode == 0, result.stderr
    deployed_in = time.monotonic() - started
    assert deployed(gateway, bucket_path) == served_files(site)
    cdn = make_cdn(bucket_path)
    started = time.monotonic()
    checked = publisher("verify", cdn.url, "--deep", env={"SSL_CERT_FILE": str(cdn_tls[1])}, timeout=1800)
    assert checked.returncode == 0, checked.stderr
    assert "Release 1.0 is whole" in checked.stdout
    print(f"\npublished and deployed 1,002 files (500 MB) in {deployed_in:.0f} s; verified through a cold CDN in "
          f"{time.monotonic() - started:.0f} s")


@full_only
def test_the_manifest_overwritten_in_the_bucket_is_never_read_half_written(gateway, bucket_path, tmp_path):
    # Two manifests of 4 MB each, written over each other while readers fetch it from the bucket.
    versions = [json.dumps({"version": v, "files": [], "padding": v * 2_000_000}).encode() for v in ("A", "B")]
    digests = {sha(v) for v in versions}
    for n, body in enumerate(versions):
        (tmp_path / f"manifest-{n}").write_bytes(body)
    key = f"{gateway.remote}:{bucket_path}/updates/manifest.json"
    gateway.rclone("copyto", tmp_path / "manifest-0", key)
    tally, stop = Tally(), threading.Event()
    host, port = gateway.endpoint.removeprefix("http://").split(":")
    path = f"/{bucket_path}/updates/manifest.json"

    def read():
        connection = http.client.HTTPConnection(host, int(port), timeout=60)
        while not stop.is_set():
            connection.request("GET", path)
            answer = connection.getresponse()
            body = answer.read()
            tally.add(len(body))
            if answer.status != 200 or sha(body) not in digests:
                tally.error(f"HTTP {answer.status}, {len(body)} bytes, not one of the two manifests")

    readers = [threading.Thread(target=read, daemon=True) for _ in range(16)]
    for reader in readers:
        reader.start()
    for n in range(40):
        gateway.rclone("copyto", tmp_path / f"manifest-{(n + 1) % 2}", key)
    stop.set()
    for reader in readers:
        reader.join(timeout=60)
    print(f"\n40 overwrites under {tally.requests} reads: {len(tally.errors)} errors")
    assert tally.errors == [] and tally.requests > 40

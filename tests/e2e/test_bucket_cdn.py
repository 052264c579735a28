"""The whole release path through a real bucket and a real cache: quillmoth-publish deploys to the S3
gateway's private bucket (rclone's S3 backend, provider Ceph, a remote defined in rclone's
environment, objects public-read, the bucket private), nginx with deploy/cdn's locations caches it,
`verify` judges what the CDN serves, and the launcher under Wine installs, updates with its chunk
index and byte ranges (cold cache and warm), and updates itself through it. A new release reaches
players within the manifest's second at the edge, an archived release that prune keeps stays
reachable, and a CDN that does no ranges still gives a correct update.

Every folder deploy or prune touches holds sentinels, and so does the bucket: objects beside,
above and next to the deployed path, checked byte for byte; the site and the bucket are listed
before and after every refusal."""
import hashlib
import json
import pathlib
import random
import re
import shutil
import ssl
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from conftest import run_windows, to_windows_path
from prune_support import plant_in_site
from test_self_update import NAME as LAUNCHER_NAME, app, next_launcher  # noqa: F401 (fixtures)
from test_serving import publisher, write_export

MiB = 1 << 20
# The edge keeps a manifest for 1 s, counted in whole seconds: between one and two.
FRESHNESS = 2.1
OBJECT_HEADERS = ("public, max-age=31536000, immutable", "application/octet-stream")
MANIFEST_HEADERS = ("no-cache", "application/json")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def pseudo_random(size, seed):
    return random.Random(seed).randbytes(size)


def publish(export, site, version, *extra):
    result = publisher("release", export, site, "--version", version, "--index-min-size", "1M", "--quiet", *extra)
    assert result.returncode == 0, result.stderr
    return result.stdout


def deploy(gateway, site, path, *extra, env=None):
    return publisher("deploy", site, f"{gateway.remote}:{path}", *extra, env=gateway.rclone_env(env))


def served_files(site):
    """What the site serves: {path below updates/: size}."""
    updates = pathlib.Path(site) / "updates"
    return {p.relative_to(updates).as_posix(): p.stat().st_size for p in updates.rglob("*")
            if p.is_file() and "sentinel" not in p.relative_to(updates).as_posix()}


def deployed(gateway, path):
    """What the bucket holds below PATH/updates/ (its sentinels aside): {path below updates/: size}."""
    prefix = path.split("/", 1)[1] + "/updates/"
    return {k.removeprefix(prefix): v for k, v in gateway.listing().items() if k.startswith(prefix) and "sentinel" not in k}


def get(url, range_=None, cafile=None, method="GET"):
    """(status, headers, body) of one request; errors are answers too."""
    context = ssl.create_default_context(cafile=str(cafile)) if cafile else None
    request = urllib.request.Request(url, method=method, headers={"Range": range_} if range_ else {})
    try:
        with urllib.request.urlopen(request, timeout=30, context=context) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


class BucketSentinels:
    """Objects planted in the bucket beside the deployed path's updates/, above it and in a sibling
    path, each checked byte for byte (as tests/support/sentinels.py does for folders)."""

    def __init__(self, gateway, path, scratch):
        self.gateway, self.planted = gateway, {}
        bucket, name = path.split("/", 1)
        for n, key in enumerate([f"{name}/sentinel-beside.txt", f"{name}/updates/sentinel-inside.txt",
                                 f"{name}-sibling/keep.txt", "sentinel-above.txt"]):
            data = f"sentinel {n}: {key}\r\n".encode() + bytes([0, 1, 0xFF])
            (scratch / f"sentinel-{n}").write_bytes(data)
            gateway.rclone("copyto", scratch / f"sentinel-{n}", f"{gateway.remote}:{bucket}/{key}")
            self.planted[f"{bucket}/{key}"] = data

    def check(self):
        for key, data in self.planted.items():
            got = subprocess.run(["/usr/bin/rclone", "--config=", "cat", f"{self.gateway.remote}:{key}"],
                                 capture_output=True, env=self.gateway.rclone_env(), timeout=60)
            assert (got.returncode, got.stdout) == (0, data), f"bucket sentinel changed or gone: {key}"


@pytest.fixture
def bucket_sentinels(gateway, bucket_path, tmp_path):
    planted = BucketSentinels(gateway, bucket_path, tmp_path)
    yield planted
    planted.check()


def export_files(fake_game, pack):
    return {
        "windows/quillmoth.exe": fake_game,
        "windows/quillmoth.pck": pack,
        "windows/readme.txt": b"Quillmoth\n" * 200,  # compressible: an edge that gzips would gzip it
        "linux/quillmoth.x86_64": b"ELF",
        "BUILD_INFO.txt": b"build 1",
    }


def installed(install):
    return {p.name: p.read_bytes() for p in install.iterdir() if p.is_file() and not p.name.startswith("sentinel")}


def slices(first, last):
    """The CDN's 1 MiB slices that cover bytes first..last."""
    return set(range(first // MiB, last // MiB + 1))


def test_a_release_goes_through_the_bucket_and_the_cdn_to_the_launcher(
        gateway, bucket_path, bucket_sentinels, make_cdn, cdn_tls, run_launcher, fake_game, tmp_path, sentinels):
    pack = pseudo_random(6 * MiB, 1)
    export = write_export(tmp_path / "export", export_files(fake_game, pack))
    site = tmp_path / "site"
    publish(export, site, "1.0")
    plant_in_site(sentinels, site, pack)

    origin_seen = len(gateway.requests())
    result = deploy(gateway, site, bucket_path)
    assert result.returncode == 0, result.stderr
    assert f"(S3 bucket {gateway.bucket} path {bucket_path.split('/', 1)[1]})" in result.stdout, result.stdout
    assert deployed(gateway, bucket_path) == served_files(site)  # updates/ alone: no state, no temporary name
    # Each file has the headers nginx would give it, from the bucket itself; the bucket's listing is
    # its owner's alone, while what deploy wrote is anyone's to read.
    bucket_url = f"{gateway.endpoint}/{bucket_path}"
    for name, headers in [("manifest.json", MANIFEST_HEADERS), (f"objects/{sha(pack)[:2]}/{sha(pack)}", OBJECT_HEADERS)]:
        status, got, _ = get(f"{bucket_url}/updates/{name}", method="HEAD")
        assert (status, got["Cache-Control"], got["Content-Type"]) == (200, *headers), name
    assert get(f"{gateway.endpoint}/{gateway.bucket}/")[0] == 403

    cdn = make_cdn(bucket_path)
    cafile = cdn_tls[1]
    install = tmp_path / "client"
    args = ["-server", cdn.url, "-dir", to_windows_path(install), "-update-only"]
    result = run_launcher(args)
    assert result.returncode == 0, result.stderr
    assert b"Quillmoth build 1.0\n" in result.stdout
    files = export_files(fake_game, pack)
    assert installed(install) == {"quillmoth.exe": fake_game, "quillmoth.pck": pack, "readme.txt": files["windows/readme.txt"]}
    pack_key = f"/{bucket_path}/updates/objects/{sha(pack)[:2]}/{sha(pack)}"
    # Cold: the edge fetched the pack from the bucket once, in its six slices.
    fetched = [r for r in gateway.requests()[origin_seen:] if r.path == pack_key and r.method == "GET"]
    assert sorted(r.range for r in fetched) == sorted(f"bytes={n * MiB}-{n * MiB + MiB - 1}" for n in range(6)), fetched
    assert all(r.status == 206 and r.user == "anonymous" for r in fetched), fetched
    origin_seen = len(gateway.requests())
    by_launcher = {r.path for r in cdn.requests() if r.path.startswith("/updates/objects/")}

    # verify on the CDN's URL: every object, with the headers as the bucket keeps them.
    checked = publisher("verify", cdn.url, env={"SSL_CERT_FILE": str(cafile)})
    assert checked.returncode == 0, checked.stderr
    assert "Release 1.0 is whole" in checked.stdout and "warning" not in checked.stdout, checked.stdout
    assert f'Cache-Control of objects: "{OBJECT_HEADERS[0]}" (6 of 6)' in checked.stdout, checked.stdout
    # Warm: what the launcher fetched comes from the edge alone; only what it never asks for (another
    # platform's file, the release's own BUILD_INFO.txt, the pack's chunk index) from the bucket.
    every = {f"/updates/{name}" for name in served_files(site) if name.startswith("objects/")}
    from_bucket = {r.path.removeprefix("/" + bucket_path) for r in gateway.requests()[origin_seen:]
                   if "/updates/objects/" in r.path}
    assert by_launcher < every and from_bucket == every - by_launcher, (by_launcher, from_bucket)

    # Release 1.1 changes a few bytes in the middle of the pack: the launcher builds it from the
    # install and ranges of the new object, which the CDN fetches from the bucket slice by slice.
    shutil.copytree(install, tmp_path / "second-client")
    edit = 3 * MiB + 12345
    pack2 = pack[:edit] + b"Quillmoth release 1.1" + pack[edit + 21:]
    (export / "windows/quillmoth.pck").write_bytes(pack2)
    (export / "BUILD_INFO.txt").write_bytes(b"build 2")
    publish(export, site, "1.1")
    result = deploy(gateway, site, bucket_path)
    assert result.returncode == 0, result.stderr
    time.sleep(FRESHNESS)  # the edge keeps the manifest for a second
    pack2_path = f"/updates/objects/{sha(pack2)[:2]}/{sha(pack2)}"
    seen, origin_seen = len(cdn.requests()), len(gateway.requests())
    result = run_launcher(args)
    assert result.returncode == 0, result.stderr
    assert b"Quillmoth build 1.1\n" in result.stdout and b"reused" in result.stdout, result.stdout
    assert installed(install)["quillmoth.pck"] == pack2
    ranges = [r for r in cdn.requests()[seen:] if r.path == pack2_path]
    assert ranges and all(r.status == 206 and r.range != "-" and r.cache == "MISS" for r in ranges), ranges
    asked = set().union(*(slices(*map(int, re.fullmatch(r"bytes=(\d+)-(\d+)", r.range).groups())) for r in ranges))
    origin = [r for r in gateway.requests()[origin_seen:] if r.path == f"/{bucket_path}{pack2_path}"]
    # From the bucket: the slices the ranges cover, once each, and never the whole object.
    assert sorted(int(r.range.split("=")[1].split("-")[0]) // MiB for r in origin) == sorted(asked), origin
    assert all(r.status == 206 and r.bytes <= MiB for r in origin), origin
    print(f"\nranges {[r.range for r in ranges]}; from the bucket {[r.range for r in origin]}")

    # Warm: another player on 1.0 gets the same ranges from the edge alone.
    origin_seen, seen = len(gateway.requests()), len(cdn.requests())
    result = run_launcher(["-server", cdn.url, "-dir", to_windows_path(tmp_path / "second-client"), "-update-only"])
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "second-client" / "quillmoth.pck").read_bytes() == pack2
    warm = [r for r in cdn.requests()[seen:] if r.path == pack2_path]
    assert warm and all(r.status == 206 and r.cache == "HIT" for r in warm), warm
    assert not [r for r in gateway.requests()[origin_seen:] if r.path == f"/{bucket_path}{pack2_path}"]


def test_the_launcher_updates_itself_through_the_bucket_and_the_cdn(
        gateway, bucket_path, make_cdn, app, next_launcher, fake_game, tmp_path):
    folder, launcher = app
    newer, newer_version = next_launcher
    export = write_export(tmp_path / "export", {"windows/quillmoth.exe": fake_game})
    (export / "launcher").mkdir()
    shutil.copyfile(newer, export / "launcher" / LAUNCHER_NAME)
    site = tmp_path / "site"
    publish(export, site, "4.0")
    result = deploy(gateway, site, bucket_path)
    assert result.returncode == 0, result.stderr
    cdn = make_cdn(bucket_path)
    install = tmp_path / "client"
    result = run_windows(launcher, ["-server", cdn.url, "-dir", to_windows_path(install), "-update-only"])
    assert result.returncode == 0, result.stderr
    assert f"Updating the launcher to {newer_version}\n".encode() in result.stdout, result.stdout
    assert launcher.read_bytes() == newer.read_bytes()
    assert installed(install) == {"quillmoth.exe": fake_game}


def manifest_version(body):
    return json.loads(body)["version"]


def test_a_new_release_reaches_players_through_the_cdn_within_the_manifests_second(
        gateway, bucket_path, make_cdn, cdn_tls, run_launcher, fake_game, tmp_path):
    export = write_export(tmp_path / "export", {"windows/quillmoth.exe": fake_game, "BUILD_INFO.txt": b"build 1"})
    site = tmp_path / "site"
    publish(export, site, "1.0")
    assert deploy(gateway, site, bucket_path).returncode == 0
    cdn = make_cdn(bucket_path)
    manifest = f"{cdn.url}/updates/manifest.json"
    cafile = cdn_tls[1]

    status, headers, body = get(manifest, cafile=cafile)
    assert (status, manifest_version(body)) == (200, "1.0")
    etag = headers["ETag"]
    get(manifest, cafile=cafile)
    time.sleep(FRESHNESS)
    # Past its second the edge asks the bucket again; the bucket's 304 carries neither ETag nor
    # Cache-Control, and players still get both, as the bucket first sent them.
    status, headers, body = get(manifest, cafile=cafile)
    assert (status, headers["ETag"], headers["Cache-Control"], manifest_version(body)) == (200, etag, "no-cache", "1.0")
    assert [r.cache for r in cdn.requests() if r.path == "/updates/manifest.json"] == ["MISS", "HIT", "REVALIDATED"]
    assert [r.status for r in gateway.requests() if r.path == f"/{bucket_path}/updates/manifest.json"
            and r.user == "anonymous"] == [200, 304]

    (export / "BUILD_INFO.txt").write_bytes(b"build 2")
    publish(export, site, "1.1")
    get(manifest, cafile=cafile)  # the edge holds 1.0 again, for a second
    result = deploy(gateway, site, bucket_path)
    assert result.returncode == 0, result.stderr
    time.sleep(FRESHNESS)
    # No purge: the next request after the second is the new release, for the launcher too.
    status, _, body = get(manifest, cafile=cafile)
    assert (status, manifest_version(body)) == (200, "1.1")
    result = run_launcher(["-server", cdn.url, "-dir", to_windows_path(tmp_path / "client"), "-update-only"])
    assert result.returncode == 0, result.stderr
    assert b"Quillmoth build 1.1\n" in result.stdout


# The commands docs/deploying.md gives to remove from the target what prune removed from the site.
def prune_target(gateway, site, path):
    for folder, flags in (("releases", ["--checksum"]), ("objects", ["--immutable", "--size-only"])):
        gateway.rclone("sync", site / "updates" / folder, f"{gateway.remote}:{path}/updates/{folder}", *flags,
                       "--exclude", ".publish-*")


def test_prune_keeps_an_archived_release_reachable_through_the_cdn_while_its_window_lasts(
        gateway, bucket_path, bucket_sentinels, make_cdn, cdn_tls, fake_game, tmp_path, sentinels):
    export = write_export(tmp_path / "export", {"windows/quillmoth.exe": fake_game, "windows/quillmoth.pck": b"pack 1.0"})
    site = tmp_path / "site"
    for version in ("1.0", "1.1", "1.2"):
        (export / "windows/quillmoth.pck").write_bytes(f"pack {version}".encode())
        publish(export, site, version)
        assert deploy(gateway, site, bucket_path).returncode == 0
    plant_in_site(sentinels, site, b"pack 1.0")
    cdn = make_cdn(bucket_path)
    cafile = cdn_tls[1]
    old = json.loads((site / "updates/releases/1.0.json").read_bytes())
    old_pack = next(f["url"] for f in old["files"] if f["name"] == "windows/quillmoth.pck")

    def reachable():
        return (get(f"{cdn.url}/updates/releases/1.0.json", cafile=cafile)[0],
                get(f"{cdn.url}{old_pack}", cafile=cafile)[0])

    assert reachable() == (200, 200)
    # The defaults keep every release current in the last 7 days: 1.0 stays, on the site and the bucket.
    before = (served_files(site), deployed(gateway, bucket_path))
    pruned = publisher("prune", site, "--keep", "1")
    assert pruned.returncode == 0, pruned.stderr
    prune_target(gateway, site, bucket_path)
    assert (served_files(site), deployed(gateway, bucket_path)) == before
    time.sleep(FRESHNESS)
    assert reachable() == (200, 200)

    # Outside the window it goes from both. The edge keeps the object it holds (objects are
    # immutable: no purge is needed for them) but asks the bucket for the manifest again.
    pruned = publisher("prune", site, "--keep", "1", "--min-age", "0")
    assert pruned.returncode == 0, pruned.stderr
    prune_target(gateway, site, bucket_path)
    assert deployed(gateway, bucket_path) == served_files(site)
    assert "releases/1.0.json" not in served_files(site)
    time.sleep(FRESHNESS)
    assert reachable() == (403, 200)
    assert get(f"{gateway.endpoint}/{bucket_path}{old_pack}")[0] == 403


def test_a_cdn_that_does_no_ranges_still_gives_a_correct_update(
        gateway, bucket_path, make_cdn, run_launcher, fake_game, tmp_path):
    pack = pseudo_random(3 * MiB, 2)
    export = write_export(tmp_path / "export", {"windows/quillmoth.exe": fake_game, "windows/quillmoth.pck": pack})
    site = tmp_path / "site"
    publish(export, site, "1.0")
    assert deploy(gateway, site, bucket_path).returncode == 0
    install = tmp_path / "client"
    install.mkdir()
    (install / "quillmoth.exe").write_bytes(fake_game)
    (install / "quillmoth.pck").write_bytes(pack)
    pack2 = pack[:MiB] + b"changed" + pack[MiB + 7:]
    (export / "windows/quillmoth.pck").write_bytes(pack2)
    publish(export, site, "1.1")
    assert deploy(gateway, site, bucket_path).returncode == 0

    cdn = make_cdn(bucket_path, extra="        max_ranges 0;")
    result = run_launcher(["-server", cdn.url, "-dir", to_windows_path(install), "-update-only"])
    assert result.returncode == 0, result.stderr
    assert b"  quillmoth.pck: range answered with HTTP 200; downloading the whole file\n" in result.stdout, result.stdout
    assert (install / "quillmoth.pck").read_bytes() == pack2
    pack2_path = f"/updates/objects/{sha(pack2)[:2]}/{sha(pack2)}"
    answered = [(r.status, r.range != "-") for r in cdn.requests() if r.path == pack2_path]
    assert answered == [(200, True)], cdn.requests()


def test_verify_and_deploy_refusals_on_the_bucket_change_nothing_and_say_what_is_wrong(
        gateway, bucket_path, bucket_sentinels, make_cdn, cdn_tls, fake_game, tmp_path, sentinels):
    pack = b"pack 1 " * 40000
    export = write_export(tmp_path / "export", export_files(fake_game, pack))
    site = tmp_path / "site"
    publish(export, site, "1.0")
    assert deploy(gateway, site, bucket_path).returncode == 0
    plant_in_site(sentinels, site, pack)
    manifest = json.loads((site / "updates/manifest.json").read_bytes())
    urls = {f["name"]: f["url"] for f in manifest["files"]}

    # One object gone from the bucket, another overwritten with other bytes of its size.
    gateway.rclone("deletefile", f"{gateway.remote}:{bucket_path}{urls['BUILD_INFO.txt']}")
    (tmp_path / "flipped").write_bytes(b"Pack" + pack[4:])
    gateway.rclone("copyto", tmp_path / "flipped", f"{gateway.remote}:{bucket_path}{urls['windows/quillmoth.pck']}")
    before = (served_files(site), deployed(gateway, bucket_path))
    cdn = make_cdn(bucket_path)
    checked = publisher("verify", cdn.url, "--quiet", env={"SSL_CERT_FILE": str(cdn_tls[1])})
    assert checked.returncode == 1
    assert checked.stderr.splitlines() == [
        f"quillmoth-publish: BUILD_INFO.txt: not readable (HTTP 403): missing, or not public ({cdn.url}"
        f"{urls['BUILD_INFO.txt']})",
        f"quillmoth-publish: windows/quillmoth.pck: SHA-256 {sha(b'Pack' + pack[4:])[:16]}... where the manifest "
        f"says {sha(pack)[:16]}...",
    ], checked.stderr
    assert (served_files(site), deployed(gateway, bucket_path)) == before

    # A deploy of a site that lost an object (a disk's fault) stops before any manifest goes up.
    (export / "windows/quillmoth.pck").write_bytes(b"pack 2 " * 40000)
    publish(export, site, "1.1")
    lost = site / urls["BUILD_INFO.txt"].lstrip("/")
    lost.unlink()
    before = (served_files(site), deployed(gateway, bucket_path))
    refused = deploy(gateway, site, bucket_path)
    assert refused.returncode == 1, refused.stdout + refused.stderr
    assert refused.stderr == (
        "quillmoth-publish: release 1.1 cannot be deployed: the site lacks some of its objects\n"
        f"quillmoth-publish: BUILD_INFO.txt: its object {urls['BUILD_INFO.txt'].lstrip('/')} is missing\n")
    assert (served_files(site), deployed(gateway, bucket_path)) == before
    assert get(f"{gateway.endpoint}/{bucket_path}/updates/manifest.json")[2] == \
        (site / "updates/releases/1.0.json").read_bytes()

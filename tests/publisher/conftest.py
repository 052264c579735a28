"""Shared helpers for the publisher's tests: the built program, exports made on the spot, and a
site's whole state as one value, so that "left byte for byte as it was" is one comparison."""
import functools
import gzip
import hashlib
import http.server
import json
import os
import pathlib
import stat
import subprocess
import sys
import threading

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
from sentinels import sentinels  # noqa: E402,F401 (the fixture, for every test here)
PUBLISH = pathlib.Path(os.environ.get("QUILLMOTH_PUBLISH", REPO / "build" / "host" / "quillmoth-publish"))
TEMP_PREFIX = ".publish-"


@pytest.fixture(autouse=True)
def own_home(tmp_path_factory, monkeypatch):
    """Every program a test starts, rclone above all, gets a HOME and an XDG_CONFIG_HOME of the
    test's own, both empty, and none of the machine's RCLONE_ settings or AWS_CA_BUNDLE: whatever
    configuration rclone finds is what the test put there. Returns (home, config home)."""
    world = tmp_path_factory.mktemp("home")
    home, config = world / "home", world / "config"
    home.mkdir()
    config.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(config))
    for name in list(os.environ):
        if name.startswith("RCLONE_") or name == "AWS_CA_BUNDLE":
            monkeypatch.delenv(name)
    return home, config


def alias_remote(name, folder):
    """rclone.conf text defining the remote `name` as the local `folder` ("name:live" is folder/live)."""
    return f"[{name}]\ntype = alias\nremote = {folder}\n"


def run_publish(*args, timeout=120, wrapper=(), stdin="", env=None):
    """Runs the publisher; returns the CompletedProcess with text output. `stdin` is what it reads
    on standard input (nothing by default: never the test runner's own); `env`, variables set over ours."""
    if not PUBLISH.exists():
        pytest.fail(f"{PUBLISH} is missing: build the host preset first (or set QUILLMOTH_PUBLISH)")
    return subprocess.run([*wrapper, str(PUBLISH), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, input=stdin, env=None if env is None else {**os.environ, **env})


def make_export(root, files):
    """A game export: {path: bytes or str}, folders made as needed."""
    root = pathlib.Path(root)
    root.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data.encode() if isinstance(data, str) else data)
    return root


def snapshot(root):
    """Every entry under `root` (the root itself included): path -> kind and bytes or link target.
    None when the root does not exist."""
    root = pathlib.Path(root)
    if not os.path.lexists(root):
        return None
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = pathlib.Path(folder) / name
            mode = os.lstat(path).st_mode
            key = str(path.relative_to(root))
            if stat.S_ISLNK(mode):
                out[key] = ("link", os.readlink(path))
            elif stat.S_ISDIR(mode):
                out[key] = ("dir",)
            else:
                out[key] = ("file", path.read_bytes())
    return out


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def read_manifest(data):
    """The first JSON value of a manifest file."""
    value, _ = json.JSONDecoder().raw_decode(data.decode())
    return value


def check_complete(site, text):
    """`text` (a manifest file's bytes) names a release the site can serve whole: every object is
    there with the size and the digest the manifest gives. Returns the manifest."""
    site = pathlib.Path(site)
    manifest = read_manifest(text)
    assert manifest["files"], "a release with no file"
    for entry in manifest["files"]:
        assert entry["url"] == f"/updates/objects/{entry['sha256'][:2]}/{entry['sha256']}"
        data = (site / entry["url"].lstrip("/")).read_bytes()
        assert len(data) == entry["size"] and sha256(data) == entry["sha256"], entry["name"]
    return manifest


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    """A folder served as it is, without a line per request on standard error."""

    def log_message(self, *args):
        pass


@pytest.fixture
def serve():
    """serve(folder, handler=QuietHandler) -> the base URL of a plain HTTP server of `folder` on
    loopback, answered by `handler` (a class), for this test only."""
    servers = []

    def start(folder, handler=QuietHandler):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(handler, directory=str(folder)))
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return f"http://127.0.0.1:{server.server_address[1]}"

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


def served(site):
    """What the site serves: (manifest.json's manifest, manifest.json.gz's manifest or None), each
    checked to be a complete release."""
    site = pathlib.Path(site)
    json_bytes = (site / "updates/manifest.json").read_bytes()
    plain = check_complete(site, json_bytes)
    gz_path = site / "updates/manifest.json.gz"
    coded = check_complete(site, gzip.decompress(gz_path.read_bytes())) if gz_path.exists() else None
    return plain, coded


def temp_files(site):
    return sorted(str(p.relative_to(site)) for p in pathlib.Path(site).rglob(TEMP_PREFIX + "*"))


@pytest.fixture
def game(tmp_path):
    """A small export the launcher can install, and a function that makes variants of it."""
    base = {
        "windows/quillmoth.exe": b"MZ game",
        "windows/quillmoth.pck": b"pack " * 1000,
        "windows/donn\u00e9es/\u00e9t\u00e9 map.bin": b"map",  # folders and names outside ASCII
        "linux/quillmoth.x86_64": b"ELF game",
        "BUILD_INFO.txt": b"build 1",
    }

    def make(name="export", changes=None):
        """The base export with `changes` ({path: bytes, or None to leave the file out})."""
        files = dict(base)
        for path, value in (changes or {}).items():
            if value is None:
                files.pop(path, None)
            else:
                files[path] = value
        return make_export(tmp_path / name, files)

    make.files = base
    return make

"""Signed releases under Wine: a launcher built with two release keys (quillmoth-launcher-test-keys,
with keys that keygen makes at test time and keeps in the build folder) installs what either key
signed and refuses everything else with nothing written and no game started; the ordinary launcher
installs a signed release exactly as an unsigned one. And the build refuses a malformed key."""
import json
import os
import pathlib
import re
import subprocess
import sys
import time

import pytest

from conftest import REPO, run_windows, to_windows_path

sys.path.insert(0, str(REPO / "tests" / "support"))
import p256  # noqa: E402

PUBLISH = pathlib.Path(os.environ.get("QUILLMOTH_PUBLISH", REPO / "build" / "host" / "quillmoth-publish"))
LIMIT = 64 << 20


def publish(*args):
    if not PUBLISH.exists():
        pytest.fail(f"{PUBLISH} is missing: build the host preset first (or set QUILLMOTH_PUBLISH)")
    result = subprocess.run([str(PUBLISH), *map(str, args)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.fixture(scope="session")
def release_keys(build_dir):
    """{"a", "b": the keys built in, "c": one the launcher does not know} -> (key file, P256 text).
    Made once per build folder and kept there (never in the tree), so that a second run rebuilds
    nothing."""
    folder = build_dir / "test-keys"
    folder.mkdir(parents=True, exist_ok=True)
    keys = {}
    for name in "abc":
        pem = folder / f"{name}.pem"
        if not pem.exists():
            publish("keygen", pem)
        keys[name] = (pem, p256.key_text(pem))
    return keys


@pytest.fixture(scope="session")
def keyed_launcher(build_dir, release_keys):
    """The launcher built with keys a and b (the build's quillmoth-launcher-test-keys target)."""
    setting = f"{release_keys['a'][1]};\n{release_keys['b'][1]}\n"  # over lines, as a list in a file may be
    listed = build_dir / "test-release-keys.txt"
    if not listed.exists() or listed.read_text() != setting:
        listed.write_text(setting)
    started = time.monotonic()
    built = subprocess.run(["cmake", "--build", str(build_dir), "--target", "quillmoth-launcher-test-keys", "-j", "2"],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stdout[-3000:]
    print(f"\nkeyed launcher: built in {time.monotonic() - started:.1f} s")
    return build_dir / "quillmoth-launcher-test-keys.exe"


@pytest.fixture
def site(tmp_path, fake_game):
    """publish(**signing) -> a published site folder of a small release with the stand-in game."""
    export = tmp_path / "export"
    for name, data in {"windows/quillmoth.exe": fake_game, "windows/quillmoth.pck": b"pack " * 1000,
                       "linux/quillmoth.x86_64": b"ELF"}.items():
        (export / name).parent.mkdir(parents=True, exist_ok=True)
        (export / name).write_bytes(data)

    def make(*signing, name="site"):
        publish("release", export, tmp_path / name, "--version", "1.0", *signing)
        return tmp_path / name

    return make


def run(launcher, server, install, *extra):
    return run_windows(launcher, ["-server", server.url, "-dir", to_windows_path(install), *extra])


def installed(install):
    return {p.name: p.read_bytes() for p in install.iterdir()}


def test_a_keyed_launcher_installs_what_either_key_signed(keyed_launcher, release_keys, update_server, site,
                                                          tmp_path):
    for name, signing in (("a", ["--expires-days", "30"]), ("b", [])):  # the second key, and an expiry ahead
        folder = site("--sign-key", release_keys[name][0], *signing, name=f"site-{name}")
        update_server.serve_folder(folder)
        install = tmp_path / f"install-{name}"
        result = run(keyed_launcher, update_server, install, "-update-only")
        assert result.returncode == 0, result.stderr
        assert b"Quillmoth build 1.0\n" in result.stdout and b"Downloading 2 file(s)" in result.stdout
        assert sorted(installed(install)) == ["quillmoth.exe", "quillmoth.pck"]


def re_sign(path, key, change):
    """Rewrites the manifest file at `path`: its value changed by `change(dict)`, signed by `key`."""
    value = p256.split_manifest(path.read_bytes())[0]
    manifest = change(json.loads(value))
    text = json.dumps(manifest, separators=(",", ":")).encode()
    block = {"signatures": [{"key": p256.key_text(key), "sig": p256.sign(text, key)}]}
    path.write_bytes(text + b"\n" + json.dumps(block).encode() + b"\n")


def change_one_digest(path, keys):
    data = path.read_bytes()
    value, _ = p256.split_manifest(data)
    digest = json.loads(value)["files"][0]["sha256"]
    path.write_bytes(data.replace(digest.encode(), b"0" * 64, 1))


REFUSED = {
    # name: (signing key or None, what is done to the published manifest, the error after the context)
    "one digest changed after signing": ("a", change_one_digest, "manifest signature: not signed by a trusted key "
                                         "(the signature by {a} does not match the manifest)"),
    "unsigned": (None, None, "manifest signature: not signed by a trusted key (the manifest carries no signature)"),
    "signed by an unknown key": ("c", None, "manifest signature: not signed by a trusted key "
                                 "(signed only by keys this launcher does not know: {c})"),
    "expired": ("a", lambda p, keys: re_sign(p, keys["a"][0], lambda m: {"version": m["version"],
                                                                          "expires": "2020-01-01T00:00:00Z",
                                                                          "files": m["files"]}),
                "manifest expired on 2020-01-01T00:00:00Z"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_keyed_launcher_refuses_with_nothing_written_and_no_game_started(keyed_launcher, release_keys,
                                                                           update_server, site, tmp_path, case):
    key, change, error = REFUSED[case]
    folder = site(*(["--sign-key", release_keys[key][0]] if key else []))
    manifest = folder / "updates/manifest.json"
    if change:
        change(manifest, release_keys)
    update_server.serve_folder(folder)
    games = tmp_path / "games"
    result = run(keyed_launcher, update_server, games / "client")  # a full run: it would start the game
    assert result.returncode == 1, result.stdout
    short = {name: k[1][:18] + "\u2026" for name, k in release_keys.items()}
    assert result.stderr.decode() == (f"\nquillmoth-launcher: fetching manifest from {update_server.url}: "
                                      f"{error.format(**short)}\n  Is the api running?  curl {update_server.url}/health\n")
    assert result.stdout == b""
    assert not games.exists()
    assert [r.path for r in update_server.requests] == ["/updates/manifest.json"]


def test_a_keyed_launcher_reads_a_body_of_up_to_64_MiB(keyed_launcher, release_keys, update_server, site,
                                                       tmp_path):
    signed = (site("--sign-key", release_keys["a"][0]) / "updates/manifest.json").read_bytes()
    update_server.serve_folder(tmp_path / "site")
    for size, outcome in ((LIMIT, 0), (LIMIT + 1, 1)):
        update_server.set_manifest(signed + b" " * (size - len(signed)))  # blanks after the signature block
        games = tmp_path / f"games-{size}"
        result = run(keyed_launcher, update_server, games / "client", "-update-only")
        assert result.returncode == outcome, result.stderr
        if outcome:
            assert b": manifest: larger than 64 MiB\n" in result.stderr
            assert not games.exists()


def test_the_ordinary_launcher_installs_a_signed_release_as_an_unsigned_one(run_launcher, release_keys,
                                                                            update_server, site, tmp_path):
    outputs = {}
    for name, signing in (("plain", []), ("signed", ["--sign-key", release_keys["a"][0], "--expires-days", "1"])):
        update_server.serve_folder(site(*signing, name=name))
        install = tmp_path / name / "client"
        result = run_launcher(["-server", update_server.url, "-dir", to_windows_path(install), "-update-only"])
        assert result.returncode == 0, result.stderr
        # The report without the progress lines (their speeds differ from run to run).
        report = re.sub(rb"\r[^\r\n]*", b"", result.stdout).replace(to_windows_path(install).encode(), b"DIR")
        outputs[name] = (report, installed(install))
    assert outputs["signed"] == outputs["plain"]


def test_the_build_refuses_a_malformed_release_key(release_keys, tmp_path):
    good = release_keys["a"][1]
    flipped = good[:40] + ("A" if good[40] != "A" else "B") + good[41:]
    cases = [
        # (the setting, the configure's message after "QUILLMOTH_RELEASE_KEYS: release key N (...) ")
        (f"{good};{flipped}", "2", "is not a point of the P-256 curve (a character changed?)"),
        (good[:-1], "1", 'is not canonical base64 after "P256:"'),
        ("P256:" + "A" * 86 + "==", "1", "holds 64 bytes, not the 65 of an uncompressed P-256 point"),
        (good.replace("P256:", "p256:"), "1", 'does not begin with "P256:"'),
    ]
    script = REPO / "tools/gen_release_keys.py"
    for setting, number, problem in cases:
        (tmp_path / "list").write_text(setting)
        result = subprocess.run([sys.executable, str(script), tmp_path / "list", tmp_path / "out.inc"],
                                capture_output=True, text=True)
        assert result.returncode == 1 and problem in result.stderr and f"release key {number} (" in result.stderr
        assert not (tmp_path / "out.inc").exists()
    (tmp_path / "list").write_text(f" {good} ;\n;")
    assert subprocess.run([sys.executable, str(script), tmp_path / "list", tmp_path / "out.inc"]).returncode == 0
    assert f'kReleaseKeys = "{good}";' in (tmp_path / "out.inc").read_text()
    # And a real configure stops there, before anything is built.
    result = subprocess.run(["cmake", "-S", REPO, "-B", tmp_path / "build", "-G", "Ninja",
                             f"-DQUILLMOTH_RELEASE_KEYS={good};{flipped}"], capture_output=True, text=True)
    message = " ".join(result.stderr.split())  # CMake wraps its messages
    assert result.returncode != 0
    assert f"QUILLMOTH_RELEASE_KEYS: release key 2 ({good[:18]}\u2026) is not a point of the P-256 curve" in message

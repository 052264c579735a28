"""Signed releases: keygen, release, promote and resign with --sign-key and --expires-days. What
the publisher signs is checked with the openssl tool (tests/support/p256.py), not with its own code."""
import base64
import datetime
import gzip
import json
import os
import stat
import sys

import pytest

from conftest import REPO, read_manifest, run_publish, snapshot

sys.path.insert(0, str(REPO / "tests" / "support"))
import p256  # noqa: E402


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Two keys made by keygen: {name: (key file, its P256 text)}."""
    folder = tmp_path_factory.mktemp("keys")
    out = {}
    for name in ("a", "b"):
        path = folder / f"{name}.pem"
        result = run_publish("keygen", path)
        assert result.returncode == 0, result.stderr
        out[name] = (path, result.stdout.strip())
    return out


def signed_parts(data):
    """A signed manifest file's first value and its signatures [(key, sig)], in the exact layout."""
    value, rest = p256.split_manifest(data)
    assert rest.startswith(b"\n") and rest.endswith(b"}\n") and rest.count(b"\n") == 2, rest
    block = json.loads(rest)
    assert list(block) == ["signatures"]
    return value, [(s["key"], s["sig"]) for s in block["signatures"]]


def served_bytes(site, version):
    """manifest.json, checked to be the bytes of the archive and of manifest.json.gz."""
    data = (site / "updates/manifest.json").read_bytes()
    assert (site / f"updates/releases/{version}.json").read_bytes() == data
    assert gzip.decompress((site / "updates/manifest.json.gz").read_bytes()) == data
    return data


def publish(*args):
    result = run_publish(*args)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_keygen_makes_a_key_only_its_owner_reads_and_prints_its_public_key(keys, tmp_path):
    path, text = keys["a"]
    assert text == p256.key_text(path)  # the point of the key in the file, by openssl
    assert len(base64.b64decode(text[5:])) == 65
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert path.read_text().startswith("-----BEGIN PRIVATE KEY-----\n")
    before = path.read_bytes()
    result = run_publish("keygen", path)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr == f"quillmoth-publish: key file {path} exists already: a key is never overwritten\n"
    assert path.read_bytes() == before


def test_a_signed_release_signs_exactly_the_manifest_an_unsigned_one_serves(game, keys, tmp_path):
    export = game()
    publish("release", export, tmp_path / "plain", "--version", "1.0")
    plain = (tmp_path / "plain/updates/manifest.json").read_bytes()
    (key_a, text_a), (key_b, text_b) = keys["a"], keys["b"]

    report = publish("release", export, tmp_path / "signed", "--version", "1.0", "--sign-key", key_a)
    assert report.endswith(f"  A new player downloads 3 file(s), 0.0 MB\n  signed with {text_a[:18]}\u2026\n")
    data = served_bytes(tmp_path / "signed", "1.0")
    value, signatures = signed_parts(data)
    assert value + b"\n" == plain  # the same release gives the same value, signed or not
    assert [k for k, _ in signatures] == [text_a]
    assert p256.verify(value, signatures[0][1], text_a)
    assert not p256.verify(value.replace(b'"1.0"', b'"1.1"'), signatures[0][1], text_a)

    # Two keys (a change of keys under way): one signature each, in the order given.
    publish("release", export, tmp_path / "both", "--version", "1.0", "--sign-key", key_a, "--sign-key", key_b)
    value, signatures = signed_parts(served_bytes(tmp_path / "both", "1.0"))
    assert [k for k, _ in signatures] == [text_a, text_b]
    assert all(p256.verify(value, s, k) for k, s in signatures)


def test_an_expiry_is_signed_with_the_release(game, keys, tmp_path):
    key, text = keys["a"]
    start = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    publish("release", game(), tmp_path / "site", "--version", "1.0", "--sign-key", key, "--expires-days", "30")
    value, [(_, sig)] = signed_parts(served_bytes(tmp_path / "site", "1.0"))
    manifest = json.loads(value)
    assert list(manifest) == ["version", "expires", "files"]
    expires = datetime.datetime.strptime(manifest["expires"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    assert datetime.timedelta(days=30) <= expires - start <= datetime.timedelta(days=30, seconds=60)
    assert p256.verify(value, sig, text)


def test_the_same_release_again_is_already_published_whatever_its_signature(game, keys, tmp_path):
    site, export = tmp_path / "site", game()
    key_a, key_b = keys["a"][0], keys["b"][0]
    publish("release", export, site, "--version", "1", "--sign-key", key_a)
    before = snapshot(site)
    # Signed by the same key already, and unsigned republication serves it as it is.
    for extra in (["--sign-key", key_a], []):
        assert publish("release", export, site, "--version", "1", *extra) == (
            "Release 1 is already published with this content, and current: nothing changed.\n")
        assert snapshot(site) == before
    # Another key: the same value, signed anew in the archive and the manifests alike.
    value = signed_parts(served_bytes(site, "1"))[0]
    report = publish("release", export, site, "--version", "1", "--sign-key", key_b)
    assert report.startswith("Release 1 was already published with this content and current; its manifest is signed anew.\n")
    new_value, [(key, _)] = signed_parts(served_bytes(site, "1"))
    assert (new_value, key) == (value, keys["b"][1])
    events = json.loads((site / ".quillmoth-publish/history.json").read_text())["events"]
    assert [e["event"] for e in events] == ["published", "current"]  # the same release stayed current
    # Other content is still other content.
    result = run_publish("release", game("v2", {"windows/quillmoth.pck": b"2"}), site, "--version", "1",
                         "--sign-key", key_a)
    assert result.returncode == 1 and "already published with other content" in result.stderr


def test_resign_and_promote_sign_the_same_release_anew(game, keys, tmp_path):
    site = tmp_path / "site"
    (key_a, text_a), (key_b, text_b) = keys["a"], keys["b"]
    publish("release", game("v1"), site, "--version", "1", "--sign-key", key_a)
    publish("release", game("v2", {"windows/quillmoth.pck": b"2"}), site, "--version", "2", "--sign-key", key_a)
    value_2 = signed_parts(served_bytes(site, "2"))[0]

    # A new expiry with the new key: the release itself unchanged, the pointer and archive alike.
    report = publish("resign", site, "--sign-key", key_b, "--expires-days", "7")
    assert report.startswith(f"Release 2 is signed anew and current.\n  signed with {text_b[:18]}\u2026, expires on ")
    value, [(key, sig)] = signed_parts(served_bytes(site, "2"))
    manifest = json.loads(value)
    assert key == text_b and p256.verify(value, sig, text_b) and "expires" in manifest
    del manifest["expires"]
    assert manifest == json.loads(value_2)
    # Without --expires-days the expiry goes: the value is the release's own again.
    publish("resign", site, "--sign-key", key_b)
    assert signed_parts(served_bytes(site, "2"))[0] == value_2

    # A rollback signed with the new key; the old archive takes the new bytes too.
    assert publish("promote", site, "1", "--sign-key", key_b).startswith("Release 1 is current now (it was 2).\n  signed with")
    value, [(key, sig)] = signed_parts(served_bytes(site, "1"))
    assert key == text_b and p256.verify(value, sig, text_b) and json.loads(value)["version"] == "1"


def test_an_expired_release_promoted_without_a_key_says_so(game, keys, tmp_path):
    site = tmp_path / "site"
    key = keys["a"][0]
    publish("release", game("v1"), site, "--version", "1")
    publish("release", game("v2", {"windows/quillmoth.pck": b"2"}), site, "--version", "2")
    # Release 1's archive as a release signed long ago with an expiry that has passed.
    value = read_manifest((site / "updates/releases/1.json").read_bytes())
    value = {"version": value["version"], "expires": "2020-01-01T00:00:00Z", "files": value["files"]}
    text = json.dumps(value, separators=(",", ":")).encode()
    (site / "updates/releases/1.json").write_bytes(
        text + b"\n" + json.dumps({"signatures": [{"key": keys["a"][1], "sig": p256.sign(text, key)}]}).encode() + b"\n")
    report = publish("promote", site, "1")
    assert report == ("Release 1 is current now (it was 2).\n"
                      "Note: this manifest expired on 2020-01-01T00:00:00Z; launchers with release keys refuse it. "
                      "Sign it anew: resign SITE --sign-key KEYFILE [--expires-days N].\n")


BAD_KEYS = {
    "missing": (None, "no such file"),
    "not a key": (b"hello\n", "not a private key in PEM (keygen makes one)"),
    "a public key": ("public", "not a private key in PEM (keygen makes one)"),
}


@pytest.mark.parametrize("kind", list(BAD_KEYS))
def test_a_missing_or_malformed_key_is_refused_before_the_site_is_touched(game, keys, tmp_path, kind):
    content, problem = BAD_KEYS[kind]
    bad = tmp_path / "bad.pem"
    if content == "public":
        bad.write_bytes(p256._openssl("pkey", "-in", str(keys["a"][0]), "-pubout"))
    elif content is not None:
        bad.write_bytes(content)
    site = tmp_path / "site"
    publish("release", game("v1"), site, "--version", "1")
    publish("release", game("v2", {"windows/quillmoth.pck": b"2"}), site, "--version", "2")
    commands = [
        ("release", game("v3", {"windows/quillmoth.pck": b"3"}), site, "--version", "3"),
        ("release", game("v3"), tmp_path / "new-site", "--version", "3"),  # a site that does not exist yet
        ("promote", site, "1"),
        ("resign", site),
    ]
    for command in commands:
        target = command[2] if command[0] == "release" else command[1]
        before = snapshot(target)
        result = run_publish(*command, "--sign-key", keys["a"][0], "--sign-key", bad)
        assert result.returncode == 1, result.stdout
        assert result.stderr == f"quillmoth-publish: signing key {bad}: {problem}\n"
        assert snapshot(target) == before

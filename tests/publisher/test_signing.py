"""Signed releases: keygen, release, promote and resign with --sign-key and --expires-days. What
the publisher signs is checked with the openssl tool (tests/support/p256.py), not with its own code."""
import base64
import datetime
import gzip
import hashlib
import json
import os
import re
import shutil
import stat
import sys
import time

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


TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"


def parse_time(text):
    assert re.fullmatch(TIME, text), text
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)


def without_signing(value):
    """A value's bytes without its "expires" and "signed" keys: what a signing may change."""
    return re.sub(rb'"(expires|signed)":"[^"]*",', b"", value)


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
    assert re.search(f"  A new player downloads 3 file\\(s\\), 0.0 MB\n  signed with {re.escape(text_a[:18])}\u2026 "
                     f"on ({TIME}); no expiry\n$", report), report
    data = served_bytes(tmp_path / "signed", "1.0")
    value, signatures = signed_parts(data)
    # The same release gives the same value, signed or not, but for the time of signing, right
    # before "files"; the report names that time.
    signed_at = json.loads(value)["signed"]
    assert signed_at in report
    assert value.replace(b'"signed":"' + signed_at.encode() + b'",', b"") + b"\n" == plain
    assert list(json.loads(value)) == ["version", "signed", "files"]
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
    assert list(manifest) == ["version", "expires", "signed", "files"]
    expires = parse_time(manifest["expires"])
    assert datetime.timedelta(days=30) <= expires - start <= datetime.timedelta(days=30, seconds=60)
    assert expires - parse_time(manifest["signed"]) == datetime.timedelta(days=30)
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
    assert (without_signing(new_value), key) == (without_signing(value), keys["b"][1])
    assert parse_time(json.loads(new_value)["signed"]) >= parse_time(json.loads(value)["signed"])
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
    newest = json.loads(value_2)["signed"]
    assert re.match(f"Release 2 is signed anew and current.\n  signed with {re.escape(text_b[:18])}\u2026 on {TIME} "
                    f"\\(the site's newest: {newest}\\); expires on {TIME} \\(7 days\\)\n$", report), report
    value, [(key, sig)] = signed_parts(served_bytes(site, "2"))
    manifest = json.loads(value)
    assert key == text_b and p256.verify(value, sig, text_b) and "expires" in manifest
    assert without_signing(value) == without_signing(value_2)
    # With --no-expiry the expiry goes: the value is the release's own again, signed at its time.
    publish("resign", site, "--sign-key", key_b, "--no-expiry")
    assert without_signing(signed_parts(served_bytes(site, "2"))[0]) == without_signing(value_2)
    assert "expires" not in json.loads(signed_parts(served_bytes(site, "2"))[0])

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
    copy = tmp_path / "copy"  # the same site, promoted with --json
    shutil.copytree(site, copy)
    report = publish("promote", site, "1")
    note = ("Note: this manifest expired on 2020-01-01T00:00:00Z; launchers with release keys refuse it. "
            "Sign it anew: resign SITE --sign-key KEYFILE [--expires-days N].\n")
    assert report == "Release 1 is current now (it was 2).\n" + note
    # The note is in the document too: the expiry that has passed, null while none has.
    unchanged = run_publish("promote", copy, "2", "--json")
    assert unchanged.returncode == 0 and json.loads(unchanged.stdout)["expired"] is None, unchanged.stderr
    promoted = run_publish("promote", copy, "1", "--json")
    assert promoted.returncode == 0, promoted.stderr
    assert json.loads(promoted.stdout)["expired"] == "2020-01-01T00:00:00Z"
    assert promoted.stderr == report
    # Promoted again while it is current, it says so again.
    again = run_publish("promote", copy, "1", "--json")
    assert json.loads(again.stdout)["expired"] == "2020-01-01T00:00:00Z"
    assert again.stderr == "Release 1 is already current: nothing changed.\n" + note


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


# --- A key from standard input (--sign-key -) -----------------------------------------------------

def test_a_key_piped_in_signs_as_its_file_does(game, keys, tmp_path):
    """A CI job passes its secret on standard input, so the key is never written to its disk."""
    (key_a, text_a), (key_b, text_b) = keys["a"], keys["b"]
    site = tmp_path / "site"
    publish_piped = run_publish("release", game(), site, "--version", "1", "--sign-key", "-",
                                stdin=key_a.read_text())
    assert publish_piped.returncode == 0, publish_piped.stderr
    value, signatures = signed_parts(served_bytes(site, "1"))
    assert [k for k, _ in signatures] == [text_a]
    assert p256.verify(value, signatures[0][1], text_a)
    # Beside a key file, in the order given; resign reads it the same way.
    result = run_publish("resign", site, "--sign-key", key_b, "--sign-key=-", stdin=key_a.read_text())
    assert result.returncode == 0, result.stderr
    value, signatures = signed_parts(served_bytes(site, "1"))
    assert [k for k, _ in signatures] == [text_b, text_a]
    assert all(p256.verify(value, sig, key) for key, sig in signatures)


PIPED_REFUSALS = {
    # why: (the --sign-key values, standard input (None: a good key), status, the first line of standard error)
    "standard input read twice": (["-", "-"], None, 2,
                                  "quillmoth-publish: release: --sign-key - given twice: standard input holds one key"),
    "nothing piped in": (["-"], "", 1,
                         "quillmoth-publish: signing key on standard input (--sign-key -): the input is empty; "
                         "pipe the key file's contents in"),
    "not a key": (["-"], "hello\n", 1,
                  "quillmoth-publish: signing key on standard input (--sign-key -): not a private key in PEM "
                  "(keygen makes one)"),
}


@pytest.mark.parametrize("why", list(PIPED_REFUSALS))
def test_a_key_from_standard_input_is_refused_before_the_site_is_touched(game, keys, tmp_path, why):
    values, stdin, status, first_line = PIPED_REFUSALS[why]
    site = tmp_path / "site"
    publish("release", game("v1"), site, "--version", "1")
    before = snapshot(site)
    args = [a for v in values for a in ("--sign-key", v)]
    result = run_publish("release", game("v2", {"windows/quillmoth.pck": b"2"}), site, "--version", "2", *args,
                         stdin=keys["a"][0].read_text() if stdin is None else stdin)
    assert result.returncode == status, why
    if status == 2:  # a usage error goes on with the usage
        assert result.stderr.startswith(first_line + "\n\nUsage:\n"), result.stderr
    else:
        assert result.stderr == first_line + "\n"
    assert snapshot(site) == before, why


# --- What resign and promote may sign again -------------------------------------------------------

def copy_updates(source, target):
    """What `rclone copy SOURCE/updates TARGET/updates` does to a folder target: every file copied over."""
    shutil.copytree(source / "updates", target / "updates", dirs_exist_ok=True)


def tamper(updates, key=None):
    """A copy of a site's updates/ whose manifests (served and archived) install other bytes as
    windows/quillmoth.exe (an object of the same size put beside the others), each then signed by
    `key` (a key file), or left unsigned, or (key "studio's") with its old signature kept."""
    evil = b"MZ evil"
    digest = hashlib.sha256(evil).hexdigest()
    (updates / "objects" / digest[:2]).mkdir(exist_ok=True)
    (updates / "objects" / digest[:2] / digest).write_bytes(evil)
    exe = hashlib.sha256(b"MZ game").hexdigest().encode()
    for path in [updates / "manifest.json", *sorted((updates / "releases").glob("*.json"))]:
        value, rest = p256.split_manifest(path.read_bytes())
        assert value.count(exe) == 2  # the digest and the url
        value = value.replace(exe[:2] + b"/" + exe, digest[:2].encode() + b"/" + exe).replace(exe, digest.encode())
        if key == "studio's":
            data = value + rest
        elif key is None:
            data = value + b"\n"
        else:
            block = {"signatures": [{"key": p256.key_text(key), "sig": p256.sign(value, key)}]}
            data = value + b"\n" + json.dumps(block, separators=(",", ":")).encode() + b"\n"
        path.write_bytes(data)
    (updates / "manifest.json.gz").write_bytes(gzip.compress((updates / "manifest.json").read_bytes()))


RESTORES = {
    # row: (how the copy is changed, whether the site's state folder is kept, refused without --key,
    #       refused with the studio's --key)
    "tampered, signed by another key": ("b", True, True, True),
    "tampered, unsigned": (None, True, True, True),
    "tampered, the studio's signature kept": ("studio's", True, True, True),
    "as it was, the state folder kept": ("as it was", True, False, False),
    "as it was, into a new folder": ("as it was", False, True, False),
}


@pytest.mark.parametrize("row", list(RESTORES))
def test_a_site_restored_from_its_target_signs_again_only_what_the_studio_made(game, keys, tmp_path, sentinels, row):
    change, state_kept, refused_alone, refused_with_key = RESTORES[row]
    (studio, studio_text), (other, _) = keys["a"], keys["b"]
    site, target = tmp_path / "site", tmp_path / "target"
    publish("release", game("v1"), site, "--version", "1", "--sign-key", studio)
    publish("release", game("v2", {"windows/quillmoth.pck": b"2"}), site, "--version", "2", "--sign-key", studio)
    copy_updates(site, target)  # a deploy to a folder target
    if change != "as it was":
        tamper(target / "updates", other if change == "b" else change)
    if not state_kept:  # restored into a new folder: only updates/ comes back
        site = tmp_path / "restored"
    copy_updates(target, site)
    sentinels.around(site)

    before = snapshot(site)
    result = run_publish("resign", site, "--sign-key", studio)
    if refused_alone:
        assert result.returncode == 1, result.stdout
        assert result.stderr == (
            "quillmoth-publish: release 2: this site has no record of writing its manifest (it may have been "
            "restored from a copy, or changed there), so it is not signed again; publish the release from its "
            "export with release (under a new version), or, for a site made before that record existed, give the "
            "key that signed it: --key P256:...\n")
        assert snapshot(site) == before
        # promote --sign-key judges an archive by the same rule.
        result = run_publish("promote", site, "1", "--sign-key", studio)
        assert result.returncode == 1, result.stdout
        assert result.stderr.startswith("quillmoth-publish: release 1: this site has no record of writing its "
                                        "manifest")
        assert snapshot(site) == before
    else:
        assert result.returncode == 0, result.stderr
    if refused_alone:
        result = run_publish("resign", site, "--sign-key", studio, "--key", studio_text)
        if refused_with_key:
            assert result.returncode == 1, result.stdout
            assert result.stderr.startswith("quillmoth-publish: release 2: no key given with --key signed its "
                                            "manifest, and this site has no record of writing it")
            assert snapshot(site) == before
        else:
            assert result.returncode == 0, result.stderr
    if not refused_with_key:
        value, [(key, sig)] = signed_parts(served_bytes(site, "2"))
        assert key == studio_text and p256.verify(value, sig, studio_text)
        assert hashlib.sha256(b"MZ evil").hexdigest().encode() not in value
        # Signed once, the value is the site's own again: no --key needed from here on.
        publish("resign", site, "--sign-key", studio)


# --- How long a signature lasts -------------------------------------------------------------------

EXPIRY_STEPS = [
    # (why, the command after the site, the days the served value lasts (None: no expiry), the
    #  report's words on it, the policy file afterwards)
    ("a release with --expires-days records it as the site's policy",
     ["release", "v1", "--version", "1", "--expires-days", "7"], 7, r"expires on {E} \(7 days\)", "expires-days 7\n"),
    ("a release without a choice takes the policy",
     ["release", "v2", "--version", "2"], 7, r"expires on {E} \(7 days, the site's policy\)", "expires-days 7\n"),
    ("resign without a choice keeps the expiry",
     ["resign"], 7, r"expires on {E} \(7 days, the site's policy\)", "expires-days 7\n"),
    ("a rollback keeps the policy, signed anew",
     ["promote", "1"], 7, r"expires on {E} \(7 days, the site's policy\)", "expires-days 7\n"),
    ("another length, asked", ["resign", "--expires-days", "30"], 30, r"expires on {E} \(30 days\)", "expires-days 30\n"),
    ("--no-expiry drops it, and says so", ["resign", "--no-expiry"], None, r"no expiry", "no-expiry\n"),
    ("and it stays dropped", ["promote", "2"], None, r"no expiry \(the site's policy\)", "no-expiry\n"),
]


def test_an_expiry_is_kept_dropped_or_added_only_as_asked(game, keys, tmp_path):
    site = tmp_path / "site"
    key, text = keys["a"]
    exports = {"v1": game("v1"), "v2": game("v2", {"windows/quillmoth.pck": b"2"})}
    served_before = None
    for why, step, days, words, policy in EXPIRY_STEPS:
        command, rest = step[0], [str(exports.get(a, a)) for a in step[1:]]
        if command == "release":
            args = [command, rest[0], site, *rest[1:]]
        else:
            args = [command, site, *rest]
        if served_before is not None:
            time.sleep(1.1)  # so that every signing time is later than the one before
        report = publish(*args, "--sign-key", key)
        value, [(_, sig)] = signed_parts((site / "updates/manifest.json").read_bytes())
        assert p256.verify(value, sig, text), why
        manifest = json.loads(value)
        signed_at = parse_time(manifest["signed"])
        if days is None:
            assert "expires" not in manifest, why
            assert re.search(f"; {words}\n", report), (why, report)
        else:
            assert parse_time(manifest["expires"]) - signed_at == datetime.timedelta(days=days), why
            assert re.search("; " + words.replace("{E}", re.escape(manifest["expires"])) + "\n", report), (why, report)
        assert (site / ".quillmoth-publish/signing-policy").read_text() == policy, why
        if served_before is not None:
            assert signed_at > served_before, why  # what is served now was signed later than what it replaced
        served_before = signed_at


def test_a_site_with_no_policy_neither_drops_nor_guesses_an_expiry(game, keys, tmp_path, sentinels):
    site = tmp_path / "site"
    key = keys["a"][0]
    publish("release", game("v1"), site, "--version", "1", "--sign-key", key, "--expires-days", "7")
    publish("release", game("v2", {"windows/quillmoth.pck": b"2"}), site, "--version", "2", "--sign-key", key,
            "--expires-days", "7")
    # A site from before the policy was kept.
    sentinels.around(site)
    (site / ".quillmoth-publish/signing-policy").unlink()
    expires = {v: json.loads(signed_parts(served_bytes(site, v) if v == "2" else
                                          (site / f"updates/releases/{v}.json").read_bytes())[0])["expires"]
               for v in ("1", "2")}
    before = snapshot(site)
    for command, version in ((["resign", site], "2"), (["promote", site, "1"], "1")):
        result = run_publish(*command, "--sign-key", key)
        assert result.returncode == 1, result.stdout
        assert result.stderr == (f"quillmoth-publish: release {version} expires on {expires[version]} and this site "
                                 "has no signing policy recorded yet: say --expires-days N or --no-expiry\n")
        assert snapshot(site) == before
    # Said once, it is the policy.
    assert "(7 days)" in publish("resign", site, "--sign-key", key, "--expires-days", "7")
    assert (site / ".quillmoth-publish/signing-policy").read_text() == "expires-days 7\n"
    assert "(7 days, the site's policy)" in publish("promote", site, "1", "--sign-key", key)


# --- The signing time, the record, and rollbacks of signed sites ----------------------------------

def records(site):
    """The site's record of the values it wrote: [(digest, time, version)]."""
    path = site / ".quillmoth-publish/signed-values"
    return [tuple(line.split(" ", 2)) for line in path.read_text().splitlines()] if path.exists() else []


def test_every_value_written_is_recorded_and_only_signed_ones_carry_a_signing_time(game, keys, tmp_path):
    site = tmp_path / "site"
    key = keys["a"][0]
    v1, v2 = game("v1"), game("v2", {"windows/quillmoth.pck": b"2"})
    rows = [
        # (why, the command, whether a new value is written, whether it is signed)
        ("an unsigned release", ["release", v1, site, "--version", "1"], True, False),
        ("a signed release", ["release", v2, site, "--version", "2", "--sign-key", key], True, True),
        ("republished as it was: nothing written", ["release", v2, site, "--version", "2", "--sign-key", key],
         False, True),
        ("republished without a key: nothing written", ["release", v2, site, "--version", "2"], False, True),
        ("an unsigned release signed by a rollback, through the record", ["promote", site, "1", "--sign-key", key],
         True, True),
        ("resigned", ["resign", site, "--sign-key", key, "--expires-days", "3"], True, True),
        ("republished with the same keys and policy: nothing written",
         ["release", v1, site, "--version", "1", "--sign-key", key], False, True),
        ("and with that policy said again", ["release", v1, site, "--version", "1", "--sign-key", key,
                                             "--expires-days", "3"], False, True),
    ]
    for why, command, written, signed in rows:
        before, recorded = snapshot(site), records(site)
        publish(*command)
        data = (site / "updates/manifest.json").read_bytes()
        value = p256.split_manifest(data)[0]
        manifest = json.loads(value)
        if not written:
            assert snapshot(site) == before, why
            continue
        assert records(site)[:-1] == recorded, why  # one line added
        digest, at, version = records(site)[-1]
        assert (digest, version) == (hashlib.sha256(value).hexdigest(), manifest["version"]), why
        parse_time(at)
        if signed:
            assert parse_time(manifest["signed"]) == parse_time(at), why
            assert list(manifest)[-2:] == ["signed", "files"], why
        else:
            assert "signed" not in manifest and data == value + b"\n", why


def test_a_signed_site_is_rolled_back_only_with_a_new_signature(game, keys, tmp_path):
    site = tmp_path / "site"
    key = keys["a"][0]
    v1 = game("v1")
    publish("release", v1, site, "--version", "1")
    publish("release", game("v2", {"windows/quillmoth.pck": b"2"}), site, "--version", "2", "--sign-key", key)
    before = snapshot(site)
    message = ("quillmoth-publish: this site serves a signed manifest: release 1 must be signed anew to be made "
               "current (promote SITE 1 --sign-key KEYFILE), as launchers with release keys refuse a manifest signed "
               "earlier than the one they installed\n")
    for command in (["promote", site, "1"], ["release", v1, site, "--version", "1"]):
        result = run_publish(*command, "--quiet")  # the refusal alone on standard error
        assert (result.returncode, result.stderr) == (1, message), command
        assert snapshot(site) == before
    assert publish("promote", site, "1", "--sign-key", key).startswith("Release 1 is current now (it was 2).\n")
    # Already current: nothing to sign, with a key or without.
    before = snapshot(site)
    for extra in ([], ["--sign-key", key]):
        assert publish("promote", site, "1", *extra) == "Release 1 is already current: nothing changed.\n"
        assert snapshot(site) == before


def serve_signed_at(site, key, signed):
    """Rewrites the manifest the site serves (both files) as its release signed by `key` at `signed`:
    what a signing machine whose clock ran ahead would have left."""
    path = site / "updates/manifest.json"
    value = p256.split_manifest(path.read_bytes())[0]
    value = re.sub(rb'"signed":"[^"]*"', b'"signed":"' + signed.encode() + b'"', value)
    block = {"signatures": [{"key": p256.key_text(key), "sig": p256.sign(value, key)}]}
    path.write_bytes(value + b"\n" + json.dumps(block, separators=(",", ":")).encode() + b"\n")
    (site / "updates/manifest.json.gz").write_bytes(gzip.compress(path.read_bytes()))


def utc(seconds_from_now=0):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + seconds_from_now))


def test_a_publisher_whose_clock_is_behind_the_sites_signing_time_signs_nothing(game, keys, tmp_path):
    (key, text), (other, other_text) = keys["a"], keys["b"]
    site = tmp_path / "site"
    v1, v2 = game("v1"), game("v2", {"windows/quillmoth.pck": b"2"})
    publish("release", v1, site, "--version", "1", "--sign-key", key)
    publish("release", v2, site, "--version", "2", "--sign-key", key)
    ahead = utc(3600)  # a signing machine an hour ahead served this; a day ahead would be far ahead
    serve_signed_at(site, key, ahead)
    before = snapshot(site)
    commands = [
        # (why, the command): every way to sign, a dry run and another key included
        ("a new release", ["release", game("v3", {"windows/quillmoth.pck": b"3"}), site, "--version", "3",
                           "--sign-key", key]),
        ("its dry run", ["release", game("v3"), site, "--version", "3", "--sign-key", key, "--dry-run"]),
        ("another key", ["release", game("v3"), site, "--version", "3", "--sign-key", other]),
        ("a republication signed anew", ["release", v2, site, "--version", "2", "--sign-key", other]),
        ("a rollback", ["promote", site, "1", "--sign-key", key]),
        ("a new signature", ["resign", site, "--sign-key", key, "--key", text]),
    ]
    for why, command in commands:
        started = utc()
        result = run_publish(*command, "--quiet")
        ended = utc()
        assert result.returncode == 1, (why, result.stdout)
        found = re.fullmatch(
            f"quillmoth-publish: this computer's clock reads ({TIME}), earlier than {ahead}, when the release this "
            "site serves was signed: launchers with release keys that installed it would refuse a release signed "
            "now. Set the clock right \\(timedatectl set-ntp true, or date -u -s 'YYYY-MM-DD hh:mm:ss' with the "
            f"time in UTC\\), or wait until it is past {ahead}, and run again\n", result.stderr)
        assert found and started <= found.group(1) <= ended, (why, result.stderr)
        assert snapshot(site) == before, why
    # Unsigned, a release is no signature's business: it is published (and a launcher with keys
    # refuses it, as it refuses every unsigned one).
    publish("release", game("v3", {"windows/quillmoth.pck": b"3"}), site, "--version", "3")


def test_a_site_signed_far_ahead_of_the_publishers_clock_is_signed_after_at_its_own_time(game, keys, tmp_path):
    key, text = keys["a"]
    site = tmp_path / "site"
    publish("release", game("v1"), site, "--version", "1", "--sign-key", key)
    future = "2099-12-31T23:59:59Z"
    note = ("Note: the release this site served was signed 2099-12-31T23:59:59Z, more than a day past this "
            f"computer's clock \\(({TIME})\\), so this one is signed at its own time. Launchers that installed that "
            "release before they held signing times to their own clock refuse every release signed earlier: "
            'docs/signing.md, "A signing time from the future", says how their players recover. If it is this '
            "computer's clock that is wrong, set it and sign again\n")
    rows = [
        # (why, the command, the version served afterwards)
        ("a new release", ["release", game("v2", {"windows/quillmoth.pck": b"2"}), site, "--version", "2",
                           "--sign-key", key], "2"),
        ("a rollback", ["promote", site, "1", "--sign-key", key], "1"),
        ("a new signature", ["resign", site, "--sign-key", key, "--key", text], "1"),
    ]
    for why, command, version in rows:
        serve_signed_at(site, key, future)
        started = utc()
        result = run_publish(*command, "--json")
        ended = utc()
        assert result.returncode == 0, (why, result.stderr)
        served = json.loads(p256.split_manifest((site / "updates/manifest.json").read_bytes())[0])
        assert served["version"] == version and started <= served["signed"] <= ended, why
        # The report names both times, and points to the recovery.
        assert re.search(f"signed with {re.escape(text[:18])}\u2026 on {served['signed']} \\(the site's newest: "
                         f"{future}\\); no expiry\n{note}", result.stderr), (why, result.stderr)
        assert json.loads(result.stdout)["signature"] == {"keys": [text], "signed": served["signed"],
                                                          "siteSigned": future, "expires": None}, why
    # The recovery the note points to is there.
    assert "## A signing time from the future" in (REPO / "docs/signing.md").read_text()


UNKNOWN_TOP = b'"channel":{"name":"beta","weights":[1,2.5e3,null]},"note":"caf\\u00e9 \xc3\xa9t\xc3\xa9",'
UNKNOWN_ENTRY = b',"parts":[{"at":0,"sha256":"00"}],"x-mode":"0755"'


def with_unknown_keys(value):
    """A value as a later publisher might write it: keys this one does not know at the top and in
    every entry, in the publisher's own layout."""
    assert value.startswith(b'{"version":')
    at = value.index(b',') + 1
    value = value[:at] + UNKNOWN_TOP + value[at:]
    return re.sub(rb'("url":"[^"]*")\}', rb"\1" + UNKNOWN_ENTRY + rb"}", value)


def test_resign_and_promote_keep_every_key_they_do_not_know(game, keys, tmp_path):
    site = tmp_path / "site"
    key, text = keys["a"]
    publish("release", game("v1"), site, "--version", "1")
    publish("release", game("v2", {"windows/quillmoth.pck": b"2"}), site, "--version", "2")
    # Release 1 with unknown keys, signed by the studio (the record knows only what the publisher wrote).
    value = with_unknown_keys(p256.split_manifest((site / "updates/releases/1.json").read_bytes())[0])
    assert value.count(b'"x-mode"') == 5 and UNKNOWN_TOP in value
    block = {"signatures": [{"key": text, "sig": p256.sign(value, key)}]}
    (site / "updates/releases/1.json").write_bytes(value + b"\n" + json.dumps(block).encode() + b"\n")

    steps = [
        (("promote", site, "1", "--sign-key", key, "--key", text, "--expires-days", "5"), "1"),  # vouched by --key
        (("resign", site, "--sign-key", key), "1"),  # by the record from here on
        (("resign", site, "--sign-key", key, "--no-expiry"), "1"),
        (("promote", site, "2", "--sign-key", key), "2"),
        (("promote", site, "1", "--sign-key", key), "1"),
    ]
    for step, version in steps:
        publish(*step)
        served_value = p256.split_manifest(served_bytes(site, version))[0]
        assert "signed" in json.loads(served_value), step
        if version == "1":
            assert without_signing(served_value) == value, step  # byte for byte but for expires and signed

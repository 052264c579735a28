"""A launcher shipped with a release: `release --launcher` or the export's launcher/, the manifest's
"launcher" key and its object, the rules against the current release's launcher, and what promote,
resign, prune, verify and status do with it. The executables are tiny PE32+ images made by
tests/support/pe_fixture.py: the real launcher is built for Windows only."""
import json
import re
import shutil

import pytest

from conftest import REPO, check_complete, make_export, read_manifest, run_publish, sha256, snapshot
from pe_fixture import pe_image, write_launcher
from prune_support import plant_in_site, write_history

import sys

sys.path.insert(0, str(REPO / "tests" / "support"))
import p256  # noqa: E402

GAME = {"windows/quillmoth.exe": b"MZ game", "windows/a.pck": b"pack " * 100}
V2 = pe_image((0, 2, 0, 0))
EXPORT_LAUNCHER = "launcher/quillmoth-launcher.exe"


def publish(export, site, version, *extra):
    result = run_publish("release", export, site, "--version", version, *extra)
    assert result.returncode == 0, result.stderr
    return result


def served_value(site):
    data = (site / "updates/manifest.json").read_bytes()
    return data, read_manifest(data)


def launcher_text(data):
    """The "launcher" member's exact bytes in a manifest file."""
    found = re.search(rb'"launcher":\{[^}]*\}', data)
    return found.group(0) if found else None


def object_file(site, digest):
    return site / "updates/objects" / digest[:2] / digest


def check_launcher(site, image, version):
    """The served manifest names `image` as launcher `version`, its object holding exactly its bytes."""
    data, value = served_value(site)
    digest = sha256(image)
    assert value["launcher"] == {"version": version, "size": len(image), "sha256": digest,
                                 "url": f"/updates/objects/{digest[:2]}/{digest}"}
    assert object_file(site, digest).read_bytes() == image
    # Beside "version", before "files": the published form (release_value.h).
    assert list(value)[:2] == ["version", "launcher"] and list(value)[-1] == "files"
    return data, value


@pytest.fixture(scope="module")
def key(tmp_path_factory):
    path = tmp_path_factory.mktemp("key") / "release.pem"
    result = run_publish("keygen", path)
    assert result.returncode == 0, result.stderr
    return path, result.stdout.strip()


@pytest.mark.parametrize("source", ["--launcher", "export"])
def test_a_release_ships_its_launcher_as_an_object_its_manifest_names(tmp_path, key, source):
    if source == "export":
        export = make_export(tmp_path / "export", {**GAME, EXPORT_LAUNCHER: V2})
        extra = []
    else:
        export = make_export(tmp_path / "export", GAME)
        extra = ["--launcher", write_launcher(tmp_path / "build/quillmoth-launcher.exe")]
    site = tmp_path / "site"
    result = publish(export, site, "1", "--sign-key", key[0], "--json", *extra)
    doc = json.loads(result.stdout)
    assert doc["launcher"] == {"version": "0.2.0.0", "size": len(V2), "sha256": sha256(V2), "from": source}
    shown = EXPORT_LAUNCHER if source == "export" else "--launcher"
    assert f"  Launcher 0.2.0.0 ({shown}, 0.0 MB): players' launchers update themselves to it\n" in result.stderr
    data, value = check_launcher(site, V2, "0.2.0.0")
    check_complete(site, data)
    # The launcher/ folder is never a release file; the game's files are all there.
    assert sorted(f["name"] for f in value["files"]) == sorted(GAME)
    assert doc["objectsWritten"] == len(GAME) + 1
    # The signature covers the key: the signed value is the manifest's first value, launcher included.
    signed, rest = p256.split_manifest(data)
    [signature] = json.loads(rest)["signatures"]
    assert signature["key"] == key[1] and p256.verify(signed, signature["sig"], key[1])
    assert launcher_text(signed) is not None
    assert not p256.verify(signed.replace(sha256(V2).encode(), sha256(b"other").encode()), signature["sig"], key[1])


def test_the_option_wins_over_the_exports_launcher_and_says_so(tmp_path):
    v3 = pe_image((0, 3, 0, 0))
    export = make_export(tmp_path / "export", {**GAME, EXPORT_LAUNCHER: V2})
    result = publish(export, tmp_path / "site", "1", "--launcher", write_launcher(tmp_path / "l.exe", (0, 3, 0, 0)))
    check_launcher(tmp_path / "site", v3, "0.3.0.0")
    assert not object_file(tmp_path / "site", sha256(V2)).exists()
    assert (f"warning: the export's {EXPORT_LAUNCHER} is not shipped: --launcher {tmp_path / 'l.exe'} is\n"
            in result.stdout)


# Against release 1, which ships launcher 0.2.0.0 (V2). Each row: why, the launcher given for release 2
# (None: none), extra options, and what release 2's manifest names afterwards ("kept": release 1's
# entry, byte for byte), with the warning expected.
OTHER_BYTES_V2 = pe_image((0, 2, 0, 0), tail=b"rebuilt")
RULES = [
    ("no launcher keeps the current release's", None, [], "kept", None),
    ("the same launcher keeps the entry", V2, [], "kept", None),
    ("the same version with other bytes keeps the entry and warns", OTHER_BYTES_V2, [], "kept",
     "warning: launcher {path}: version 0.2.0.0 as the current release's launcher, but other bytes; players keep "
     "that one (raise the launcher's version to ship these bytes)\n"),
    ("a newer one replaces it", pe_image((0, 2, 0, 1)), [], "0.2.0.1", None),
    ("newer by number, not by text", pe_image((0, 10, 0, 0)), [], "0.10.0.0", None),
    ("an older one with --allow-older-launcher", pe_image((0, 1, 9, 9)), ["--allow-older-launcher"], "0.1.9.9", None),
]


@pytest.mark.parametrize("why,image,extra,named,warning", RULES, ids=[r[0] for r in RULES])
def test_the_launcher_against_the_current_releases(tmp_path, why, image, extra, named, warning):
    site = tmp_path / "site"
    publish(make_export(tmp_path / "e1", {**GAME, EXPORT_LAUNCHER: V2}), site, "1")
    first = launcher_text(served_value(site)[0])
    args = list(extra)
    path = tmp_path / "build/launcher.exe"
    if image is not None:
        path.parent.mkdir()
        path.write_bytes(image)
        args += ["--launcher", path]
    export = make_export(tmp_path / "e2", {**GAME, "windows/a.pck": b"pack 2"})
    dry = run_publish("release", export, site, "--version", "2", "--dry-run", "--json", *args)
    assert dry.returncode == 0, dry.stderr
    result = publish(export, site, "2", "--json", *args)
    doc = json.loads(result.stdout)
    assert json.loads(dry.stdout)["launcher"] == doc["launcher"]
    data, value = served_value(site)
    check_complete(site, data)
    if named == "kept":
        assert launcher_text(data) == first
        assert doc["launcher"]["from"] == "current" and doc["launcher"]["version"] == "0.2.0.0"
        assert "  Launcher 0.2.0.0, as release 1 ships it\n" in result.stderr
        if image is not None and image != V2:
            assert not object_file(site, sha256(image)).exists()
    else:
        check_launcher(site, image, named)
        assert doc["launcher"] == {"version": named, "size": len(image), "sha256": sha256(image), "from": "--launcher"}
    warnings = [w for w in doc["warnings"] if w.startswith("launcher")]
    assert warnings == ([warning.format(path=path)[len("warning: "):-1]] if warning else [])
    if warning:
        assert warning.format(path=path) in result.stderr


def refused_cases():
    # (why, how to give the launcher: (export changes, --launcher file bytes or None), the line)
    return [
        ("an older launcher", ({}, pe_image((0, 1, 0, 0))),
         "launcher {path}: version 0.1.0.0 is older than 0.2.0.0, the launcher of the current release 1 (players "
         "would go back to it); pass --allow-older-launcher to ship it anyway"),
        ("not a Windows executable", ({}, b"#!/bin/sh\necho launcher\n"),
         "launcher {path}: not a Windows executable (no MZ header)"),
        ("an empty file", ({}, b""), "launcher {path}: not a Windows executable (no MZ header)"),
        ("a 32-bit executable", ({}, pe_image((0, 3, 0, 0), machine=0x14C, pe32plus=False)),
         "launcher {path}: not a Windows x86-64 executable (its machine is 0x014c, not 0x8664)"),
        ("no version record", ({}, pe_image((0, 3, 0, 0), version_record=False)),
         "launcher {path}: no version record (it has no resources)"),
        ("an export's launcher without a version record",
         ({EXPORT_LAUNCHER: pe_image((0, 3, 0, 0), version_record=False)}, None),
         f"launcher {EXPORT_LAUNCHER}: no version record (it has no resources)"),
        ("anything else in the export's launcher/", ({EXPORT_LAUNCHER: pe_image((0, 3, 0, 0)),
                                                      "launcher/helper.dll": b"MZ dll"}, None),
         'launcher/helper.dll: launcher/ holds the launcher shipped with the release, "quillmoth-launcher.exe" '
         "alone (anything else there would reach no player)"),
        ("a launcher under another name in launcher/", ({"launcher/Quillmoth-Launcher.exe": pe_image((0, 3, 0, 0))},
                                                        None),
         'launcher/Quillmoth-Launcher.exe: launcher/ holds the launcher shipped with the release, '
         '"quillmoth-launcher.exe" alone (anything else there would reach no player)'),
        ("the launcher folder in another letter case", ({"Launcher/quillmoth-launcher.exe": pe_image((0, 3, 0, 0))},
                                                         None),
         "Launcher/quillmoth-launcher.exe: the launcher ships from launcher/ in exactly that letter case"),
    ]


REFUSED = refused_cases()


@pytest.mark.parametrize("why,given,line", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_refused_launcher_leaves_the_site_as_it_was(tmp_path, why, given, line):
    site = tmp_path / "site"
    publish(make_export(tmp_path / "e1", {**GAME, EXPORT_LAUNCHER: V2}), site, "1")
    changes, image = given
    export = make_export(tmp_path / "e2", {**GAME, "windows/a.pck": b"pack 2", **changes})
    args = []
    path = tmp_path / "launcher.exe"
    if image is not None:
        path.write_bytes(image)
        args = ["--launcher", path]
    before = snapshot(site)
    for dry in ([], ["--dry-run"]):
        result = run_publish("release", export, site, "--version", "2", *dry, *args)
        assert result.returncode == 1, result.stdout
        assert result.stderr == f"quillmoth-publish: {line.format(path=path)}\n", why
        assert snapshot(site) == before


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Three keys made by keygen: {name: (key file, its P256 text)}."""
    folder = tmp_path_factory.mktemp("keys")
    out = {}
    for name in "abc":
        result = run_publish("keygen", folder / f"{name}.pem")
        assert result.returncode == 0, result.stderr
        out[name] = (folder / f"{name}.pem", result.stdout.strip())
    return out


def short(text):
    return text[:18] + "\u2026"


# A launcher shipped with release 2 against the keys the release is signed with. Each row: why, the
# keys the launcher trusts (names, joined as QUILLMOTH_RELEASE_KEYS joins them; None: it carries no
# list), the keys the release is signed with, and the refusal or the warning ("warning: ...").
KEYS_RULES = [
    ("a keyed launcher on an unsigned release", "a", "",
     "launcher {path} trusts only releases signed by its release keys ({a}), and this release is not signed: players "
     "who take it would refuse every release from then on. Sign it (--sign-key KEYFILE), or ship a launcher built "
     "without release keys"),
    ("a launcher with another key", "b", "a",
     "launcher {path} trusts none of the keys this release is signed with ({a}; it trusts {b}): players who take it "
     "would refuse every release from then on. Sign it with one of its keys as well (--sign-key), or ship a launcher "
     "built with this release's key"),
    ("neither of two keys among the two signing", "a;b", "c",
     "launcher {path} trusts none of the keys this release is signed with ({c}; it trusts {a}, {b}): players who take "
     "it would refuse every release from then on. Sign it with one of its keys as well (--sign-key), or ship a "
     "launcher built with this release's key"),
    ("the right key", "a", "a", None),
    ("one of its keys among those signing (a rotation)", "b;a", "ac", None),
    ("a keyless launcher on an unsigned release", "", "", None),
    ("a keyless launcher on a signed release", "", "a",
     "warning: launcher {path} is built without release keys: it checks no signature, so players who take it "
     "install whatever the server sends, signed or not (build it with QUILLMOTH_RELEASE_KEYS)"),
    ("no list at all", None, "a",
     "warning: launcher {path} carries no list of the release keys it trusts (built before launchers carried one): "
     "whether it accepts this release is not checked"),
]


@pytest.mark.parametrize("why,trusts,signs,said", KEYS_RULES, ids=[r[0] for r in KEYS_RULES])
def test_a_launcher_that_would_refuse_its_own_release_is_never_shipped(tmp_path, keys, why, trusts, signs, said):
    site = tmp_path / "site"
    publish(make_export(tmp_path / "e1", GAME), site, "1")
    listed = None if trusts is None else ";".join(keys[name][1] for name in trusts.split(";") if name)
    path = write_launcher(tmp_path / "build/quillmoth-launcher.exe", (0, 3, 0, 0), release_keys=listed)
    signing = [arg for name in signs for arg in ("--sign-key", keys[name][0])]
    export = make_export(tmp_path / "e2", {**GAME, "windows/a.pck": b"pack 2"})
    line = said and said.format(path=path, **{name: short(key[1]) for name, key in keys.items()})
    refused = line is not None and not line.startswith("warning: ")
    before = snapshot(site)
    for dry in (["--dry-run"], []):  # a dry run judges it the same way
        result = run_publish("release", export, site, "--version", "2", "--launcher", path, "--json", *dry, *signing)
        doc = json.loads(result.stdout)
        if refused:
            assert result.returncode == 1, (why, result.stderr)
            assert doc["problems"] == [{"problem": line}], why
            assert result.stderr.endswith(f"quillmoth-publish: {line}\n"), why
            assert snapshot(site) == before, why
            continue
        assert result.returncode == 0, (why, result.stderr)
        warnings = [w for w in doc["warnings"] if w.startswith("launcher")]
        assert warnings == ([line[len("warning: "):]] if line else []), why
        if line:
            assert line + "\n" in result.stderr, why
        else:
            assert "warning: launcher" not in result.stderr, why
    if not refused:
        check_launcher(site, path.read_bytes(), "0.3.0.0")


def test_a_launcher_whose_list_of_keys_is_damaged_is_refused(tmp_path):
    site = tmp_path / "site"
    publish(make_export(tmp_path / "e1", GAME), site, "1")
    path = write_launcher(tmp_path / "l.exe", (0, 3, 0, 0), release_keys="P256:AAAA")
    before = snapshot(site)
    result = run_publish("release", make_export(tmp_path / "e2", GAME), site, "--version", "2", "--launcher", path)
    assert result.returncode == 1
    assert result.stderr == (f"quillmoth-publish: launcher {path}: its list of release keys: release key 1 (P256:AAAA) "
                             "holds 3 bytes, not the 65 of an uncompressed P-256 point\n")
    assert snapshot(site) == before


def test_a_launcher_path_that_is_no_file_is_refused(tmp_path):
    site = tmp_path / "site"
    publish(make_export(tmp_path / "e1", GAME), site, "1")
    before = snapshot(site)
    (tmp_path / "folder.exe").mkdir()
    (tmp_path / "link.exe").symlink_to(write_launcher(tmp_path / "real.exe"))
    for path, said in [(tmp_path / "missing.exe", r"stat .*missing\.exe: .*"),
                       (tmp_path / "folder.exe", re.escape(f"{tmp_path / 'folder.exe'}: not a regular file")),
                       (tmp_path / "link.exe", re.escape(f"{tmp_path / 'link.exe'}: a link (links are never "
                                                         "followed)"))]:
        result = run_publish("release", make_export(tmp_path / "e2", GAME), site, "--version", "2", "--launcher", path)
        assert result.returncode == 1
        assert re.fullmatch(f"quillmoth-publish: launcher: {said}\n", result.stderr), result.stderr
        assert snapshot(site) == before


def test_the_same_version_again_must_ship_the_same_launcher(tmp_path):
    site = tmp_path / "site"
    export = make_export(tmp_path / "e1", {**GAME, EXPORT_LAUNCHER: V2})
    publish(export, site, "1")
    result = publish(export, site, "1", "--json")
    assert json.loads(result.stdout)["launcher"]["from"] == "published"
    assert "is already published with this content, and current: nothing changed" in result.stderr
    # The object lost since is written again from the launcher given.
    object_file(site, sha256(V2)).unlink()
    publish(export, site, "1")
    assert object_file(site, sha256(V2)).read_bytes() == V2
    before = snapshot(site)
    result = run_publish("release", export, site, "--version", "1", "--quiet", "--launcher",
                         write_launcher(tmp_path / "l.exe", (0, 3, 0, 0)))
    assert result.returncode == 1
    assert result.stderr == (
        "quillmoth-publish: release 1 is already published with other content (updates/releases/1.json); publish "
        "this export under a new version\n"
        f"quillmoth-publish:   launcher {tmp_path / 'l.exe'}: other content than published\n")
    assert snapshot(site) == before


def test_promote_and_resign_carry_the_launcher_byte_for_byte(tmp_path, key):
    site = tmp_path / "site"
    publish(make_export(tmp_path / "e1", {**GAME, EXPORT_LAUNCHER: V2}), site, "1", "--sign-key", key[0])
    first = launcher_text(served_value(site)[0])
    v3 = pe_image((0, 3, 0, 0))
    publish(make_export(tmp_path / "e2", {**GAME, EXPORT_LAUNCHER: v3}), site, "2", "--sign-key", key[0])
    second = launcher_text(served_value(site)[0])
    assert first != second
    for args, wanted in [(("promote", site, "1", "--sign-key", key[0]), first),
                         (("resign", site, "--sign-key", key[0], "--expires-days", "9"), first),
                         (("promote", site, "2", "--sign-key", key[0]), second)]:
        result = run_publish(*args)
        assert result.returncode == 0, result.stderr
        data, _ = served_value(site)
        assert launcher_text(data) == wanted, args
        signed, rest = p256.split_manifest(data)
        assert p256.verify(signed, json.loads(rest)["signatures"][0]["sig"], key[1])
    # A release whose launcher object is gone is never made current again.
    object_file(site, sha256(V2)).unlink()
    before = snapshot(site)
    result = run_publish("promote", site, "1", "--sign-key", key[0])
    assert result.returncode == 1
    assert f"updates/objects/{sha256(V2)[:2]}/{sha256(V2)}" in result.stderr
    assert snapshot(site) == before


def test_prune_keeps_a_launcher_while_a_kept_release_names_it(tmp_path, sentinels):
    site = tmp_path / "site"
    v3 = pe_image((0, 3, 0, 0))
    publish(make_export(tmp_path / "e1", {**GAME, EXPORT_LAUNCHER: V2}), site, "1")
    # Release 2 ships no launcher: it keeps naming release 1's.
    publish(make_export(tmp_path / "e2", {**GAME, "windows/a.pck": b"pack 2"}), site, "2")
    publish(make_export(tmp_path / "e3", {**GAME, "windows/a.pck": b"pack 3", EXPORT_LAUNCHER: v3}), site, "3")
    write_history(site, [(30, "published", "1"), (30, "current", "1"), (20, "published", "2"), (20, "current", "2"),
                         (10, "published", "3"), (10, "current", "3")])
    plant_in_site(sentinels, site, V2)
    sentinels.around(object_file(site, sha256(v3)))
    # Release 1 goes; release 2, kept, still names launcher 0.2.0.0.
    result = run_publish("prune", site, "--keep", "2", "--min-age", "0")
    assert result.returncode == 0, result.stderr
    assert not (site / "updates/releases/1.json").exists()
    assert object_file(site, sha256(V2)).read_bytes() == V2
    # Release 2 goes too: nothing kept names it any more.
    result = run_publish("prune", site, "--keep", "1", "--min-age", "0")
    assert result.returncode == 0, result.stderr
    assert not object_file(site, sha256(V2)).exists()
    assert object_file(site, sha256(v3)).read_bytes() == v3
    check_complete(site, (site / "updates/manifest.json").read_bytes())


def test_verify_checks_the_launcher_object(tmp_path, serve):
    site = tmp_path / "site"
    publish(make_export(tmp_path / "e1", {**GAME, EXPORT_LAUNCHER: V2}), site, "1")
    result = run_publish("verify", serve(site), "--quiet")
    assert result.returncode == 0, result.stderr
    digest = sha256(V2)
    for why, damage, said in [
        ("cut short", lambda p: p.write_bytes(V2[:-1]), f"{len(V2) - 1} bytes where the manifest says {len(V2)}"),
        ("other bytes", lambda p: p.write_bytes(b"x" * len(V2)),
         f"SHA-256 {sha256(b'x' * len(V2))[:16]}... where the manifest says {sha256(V2)[:16]}..."),
        ("gone", lambda p: p.unlink(), "404"),
    ]:
        copy = tmp_path / why
        shutil.copytree(site, copy)
        damage(object_file(copy, digest))
        result = run_publish("verify", serve(copy), "--quiet", "--json")
        assert result.returncode == 1, why
        problems = json.loads(result.stdout)["problems"]
        path = f"updates/objects/{digest[:2]}/{digest}"
        assert [p["file"] for p in problems] == [path], (why, problems)
        assert said in problems[0]["problem"], (why, problems)


def test_status_shows_the_launcher_each_release_ships(tmp_path):
    site = tmp_path / "site"
    publish(make_export(tmp_path / "e1", GAME), site, "1")
    publish(make_export(tmp_path / "e2", {**GAME, EXPORT_LAUNCHER: V2}), site, "2")
    result = run_publish("status", site, "--json")
    assert result.returncode == 0, result.stderr
    doc = json.loads(result.stdout)
    assert doc["current"]["launcher"] == "0.2.0.0"
    assert {a["version"]: a["launcher"] for a in doc["archived"]} == {"1": None, "2": "0.2.0.0"}
    assert "  ships launcher 0.2.0.0\n" in result.stderr
    assert re.search(r"^  2  published just now; launcher 0\.2\.0\.0; kept", result.stderr, re.M), result.stderr
    assert re.search(r"^  1  published just now; kept", result.stderr, re.M), result.stderr


def test_deploy_uploads_the_launcher_object_before_any_manifest(tmp_path, sentinels):
    if shutil.which("rclone") is None:
        pytest.skip("rclone is not installed (scripts/setup.sh installs it)")
    site, target = tmp_path / "site", tmp_path / "target"
    publish(make_export(tmp_path / "e1", {**GAME, EXPORT_LAUNCHER: V2}), site, "1")
    target.mkdir()
    sentinels.inside(target)
    result = run_publish("deploy", site, target, "--quiet")
    assert result.returncode == 0, result.stderr
    assert object_file(target, sha256(V2)).read_bytes() == V2
    assert (target / "updates/manifest.json").read_bytes() == (site / "updates/manifest.json").read_bytes()
    check_complete(target, (target / "updates/manifest.json").read_bytes())

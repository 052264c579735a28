"""Signed releases under Wine: a launcher built with two release keys (quillmoth-launcher-test-keys,
with keys that keygen makes at test time and keeps in the build folder) installs what either key
signed and refuses everything else with nothing written and no game started; the ordinary launcher
installs a signed release exactly as an unsigned one. A keyed launcher keeps the newest signing time
it installed in .quillmoth-signed and never installs a release signed before it. And the build refuses
a malformed key."""
import hashlib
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
        # The publisher states when it signed, so the keyed launcher keeps that time beside the game.
        assert sorted(installed(install)) == [RECORD, "quillmoth.exe", "quillmoth.pck"]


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
    "a signing time that is no time": ("a", lambda p, keys: re_sign(p, keys["a"][0], lambda m: {
        "version": m["version"], "signed": "2026-12-14 23:05:00Z", "files": m["files"]}),
        'manifest: "signed" is not a UTC time like 2026-12-14T11:00:00Z: "2026-12-14 23:05:00Z"'),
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


EARLIER, LATER, LATEST = "2026-11-30T09:00:00Z", "2026-12-14T23:05:00Z", "2026-12-28T10:00:00Z"
RECORD = ".quillmoth-signed"


def serve_signed(folder, key, version, signed):
    """Rewrites the site's manifest as release `version` signed by `key` at `signed` (None: no time
    stated), placed as the publisher places it (after "expires", before "files"), with the files
    as published."""
    def change(m):
        value = {"version": version}
        if signed is not None:
            value["signed"] = signed
        value["files"] = m["files"]
        return value
    re_sign(folder / "updates/manifest.json", key, change)


def hashes(root):
    """Every file under `root` by its path, with its SHA-256: what a refused run must leave as it was."""
    return {str(p.relative_to(root)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(root.rglob("*")) if p.is_file()}


def test_the_record_follows_update_runs_and_never_check_runs(keyed_launcher, release_keys, update_server, site,
                                                             tmp_path):
    folder = site("--sign-key", release_keys["a"][0])
    update_server.serve_folder(folder)
    install = tmp_path / "games" / "client"
    key = release_keys["a"][0]
    steps = [
        # (why, version, signed, options, the record afterwards: None for none)
        ("a check run of a new install records nothing", "1.0", LATER, ["-check"], None),
        ("an update run records the time the manifest gave", "1.0", LATER, ["-update-only"], LATER),
        ("the same release again is accepted, and starts the game", "1.0", LATER, [], LATER),
        ("a check run of a later release leaves the record", "1.1", LATEST, ["-check"], LATER),
        ("an update run of the later release moves it on", "1.1", LATEST, ["-update-only"], LATEST),
        ("a release signed at the same time again", "1.1", LATEST, ["-update-only"], LATEST),
    ]
    for why, version, signed, options, record in steps:
        serve_signed(folder, key, version, signed)
        result = run(keyed_launcher, update_server, install, *options)
        assert result.returncode == 0, (why, result.stderr)
        assert result.stdout.startswith(f"Quillmoth build {version}\n".encode()), why
        assert (b"fake-game: started\n" in result.stdout) == (not options), why
        if record is None:
            assert not (install / RECORD).exists(), why
        else:
            assert (install / RECORD).read_bytes() == f"{record}\n".encode(), why


OLDER = [
    # (why, the release served: version, signed; options)
    ("signed earlier, a plain run", "0.9", EARLIER, []),
    ("signed earlier, an update-only run", "0.9", EARLIER, ["-update-only"]),
    ("signed earlier, a check run", "0.9", EARLIER, ["-check"]),
    ("signed a second earlier", "1.0", "2026-12-14T23:04:59Z", []),
    ("no time stated", "1.0", None, []),
]


def test_a_release_signed_earlier_than_the_installed_one_is_refused(keyed_launcher, release_keys, update_server, site,
                                                                    tmp_path):
    folder = site("--sign-key", release_keys["a"][0])
    update_server.serve_folder(folder)
    games = tmp_path / "games"
    install = games / "client"
    serve_signed(folder, release_keys["a"][0], "1.0", LATER)
    assert run(keyed_launcher, update_server, install, "-update-only").returncode == 0
    before = hashes(games)
    assert sorted(before) == ["Uninstall Quillmoth.bat", f"client/{RECORD}", "client/quillmoth.exe",
                              "client/quillmoth.pck"]
    for why, version, signed, options in OLDER:
        serve_signed(folder, release_keys["b"][0], version, signed)  # either trusted key
        served = len(update_server.requests)
        result = run(keyed_launcher, update_server, install, *options)
        assert result.returncode == 1, why
        shown = signed or "at no stated time"
        assert result.stderr.decode() == (f"\nquillmoth-launcher: the server offers release {version}, signed {shown}, "
                                          f"which is older than the release installed here (signed {LATER}); "
                                          "not installing it\n"), why
        assert result.stdout == b"", why  # no build lines, no game
        assert hashes(games) == before, why
        assert [r.path for r in update_server.requests[served:]] == ["/updates/manifest.json"], why


def test_an_install_without_a_record_takes_any_signed_release(keyed_launcher, run_launcher, release_keys,
                                                              update_server, site, tmp_path):
    folder = site("--sign-key", release_keys["a"][0])
    update_server.serve_folder(folder)
    # An install the launcher without keys made (or an older keyed one): it neither writes a record...
    install = tmp_path / "client"
    serve_signed(folder, release_keys["a"][0], "1.0", LATER)
    result = run_launcher(["-server", update_server.url, "-dir", to_windows_path(install), "-update-only"])
    assert result.returncode == 0, result.stderr
    assert not (install / RECORD).exists()
    # ...nor reads one: a record later than the release changes nothing for it, and stays as it was.
    (install / RECORD).write_bytes(f"{LATEST}\n".encode())
    result = run_launcher(["-server", update_server.url, "-dir", to_windows_path(install), "-update-only"])
    assert result.returncode == 0, result.stderr
    assert (install / RECORD).read_bytes() == f"{LATEST}\n".encode()
    (install / RECORD).unlink()
    # The keyed launcher takes such an install over, even from a manifest that states no time...
    serve_signed(folder, release_keys["a"][0], "0.9", None)
    result = run(keyed_launcher, update_server, install, "-update-only")
    assert result.returncode == 0, result.stderr
    assert not (install / RECORD).exists()
    # ...and records the first time it is given.
    serve_signed(folder, release_keys["a"][0], "0.8", EARLIER)
    result = run(keyed_launcher, update_server, install, "-update-only")
    assert result.returncode == 0, result.stderr
    assert (install / RECORD).read_bytes() == f"{EARLIER}\n".encode()


FUTURE = "2099-12-31T23:59:59Z"


def utc_now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def test_a_signature_from_the_future_never_freezes_an_install(keyed_launcher, release_keys, update_server, site,
                                                               tmp_path):
    """A release signed in 2099 (a signing machine's clock far ahead, or a thief's minute with the key)
    is installed, but its time is never recorded: the release signed now that follows is installed too."""
    folder = site("--sign-key", release_keys["a"][0])
    update_server.serve_folder(folder)
    key = release_keys["a"][0]
    for why, record in (("a new install", None), ("an install that recorded a time", LATER)):
        install = tmp_path / ("new" if record is None else "recorded") / "client"
        if record:
            install.mkdir(parents=True)
            (install / RECORD).write_bytes(f"{record}\n".encode())
        serve_signed(folder, key, "9.9", FUTURE)
        started = utc_now()
        result = run(keyed_launcher, update_server, install, "-update-only")
        ended = utc_now()
        assert result.returncode == 0, (why, result.stderr)
        shown = re.search(rb"\n  the release is signed 2099-12-31T23:59:59Z, later than this computer's clock "
                          rb"\((\S+)\); recorded (\S+)\nUp to date at build 9.9 ", result.stdout)
        assert shown, (why, result.stdout)
        clock, kept = shown.group(1).decode(), shown.group(2).decode()
        assert started <= clock <= ended, why
        # The record keeps its earlier time, or takes this computer's clock: never the release's.
        assert kept == (record or clock), why
        assert (install / RECORD).read_bytes() == f"{kept}\n".encode(), why

        now = utc_now()
        serve_signed(folder, key, "1.1", now)
        result = run(keyed_launcher, update_server, install, "-update-only")
        assert result.returncode == 0, (why, result.stderr)
        assert result.stdout.startswith(b"Quillmoth build 1.1\n"), why
        assert b"later than this computer's clock" not in result.stdout, why
        assert (install / RECORD).read_bytes() == f"{now}\n".encode(), why


def test_a_record_that_is_no_time_refuses_every_release_and_says_how_to_go_on(keyed_launcher, release_keys,
                                                                               update_server, site, tmp_path):
    folder = site("--sign-key", release_keys["a"][0])
    update_server.serve_folder(folder)
    serve_signed(folder, release_keys["a"][0], "1.0", LATEST)
    games = tmp_path / "games"
    install = games / "client"
    install.mkdir(parents=True)
    (install / "quillmoth.exe").write_bytes(b"old game")
    (install / RECORD).write_bytes(b"\x00\x00\x00")  # what a crash can leave
    before = hashes(games)
    result = run(keyed_launcher, update_server, install)
    record = to_windows_path(install) + "\\" + RECORD
    assert result.returncode == 1
    assert result.stderr.decode() == (f"\nquillmoth-launcher: cannot tell how recent the installed release is: {record} "
                                      'records when it was signed, but it holds "\\x00\\x00\\x00", not a UTC time '
                                      "like 2026-12-14T11:00:00Z; not installing anything. Delete that file to accept "
                                      "whichever release the server offers\n")
    assert result.stdout == b""
    assert hashes(games) == before
    # As it says: without the record the release is installed, and recorded.
    (install / RECORD).unlink()
    result = run(keyed_launcher, update_server, install, "-update-only")
    assert result.returncode == 0, result.stderr
    assert (install / RECORD).read_bytes() == f"{LATEST}\n".encode()


def test_the_uninstall_takes_the_record_with_the_install_and_never_a_record_alone(keyed_launcher, release_keys,
                                                                                  update_server, site, tmp_path,
                                                                                  sentinels):
    folder = site("--sign-key", release_keys["a"][0])
    update_server.serve_folder(folder)
    serve_signed(folder, release_keys["a"][0], "1.0", LATER)
    roaming = tmp_path / "roaming"
    roaming.mkdir()
    games = tmp_path / "games"
    install = games / "client"
    assert run(keyed_launcher, update_server, install, "-update-only").returncode == 0
    assert (install / RECORD).exists()
    sentinels.around(games).around(install).inside(roaming)
    result = run_windows(keyed_launcher, ["-uninstall", "-dir", to_windows_path(install), "-y"], cwd=tmp_path,
                         win_env={"APPDATA": to_windows_path(roaming)})
    assert result.returncode == 0, result.stderr
    assert not install.exists()

    # A folder that holds nothing but a record is no install: refused, and left byte for byte.
    alone = tmp_path / "other" / "client"
    alone.mkdir(parents=True)
    (alone / RECORD).write_bytes(f"{LATER}\n".encode())
    sentinels.around(alone).around(alone.parent)
    result = run_windows(keyed_launcher, ["-uninstall", "-dir", to_windows_path(alone), "-y"], cwd=tmp_path,
                         win_env={"APPDATA": to_windows_path(roaming)})
    assert result.returncode == 1
    assert (f"{to_windows_path(alone)} is not a Quillmoth install \u2014 it holds {RECORD}, and none of "
            "quillmoth.exe/quillmoth.x86_64/quillmoth.pck/assets.pck. Refusing to delete it") in result.stderr.decode()
    assert (alone / RECORD).read_bytes() == f"{LATER}\n".encode()
    assert [p.name for p in alone.iterdir()] == [RECORD]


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
        result = subprocess.run([sys.executable, str(script), tmp_path / "list", tmp_path / "out.rc"],
                                capture_output=True, text=True)
        assert result.returncode == 1 and problem in result.stderr and f"release key {number} (" in result.stderr
        assert not (tmp_path / "out.rc").exists()
    (tmp_path / "list").write_text(f" {good} ;\n;")
    assert subprocess.run([sys.executable, str(script), tmp_path / "list", tmp_path / "out.rc"]).returncode == 0
    assert f'QUILLMOTH_RELEASE_KEYS RCDATA\nBEGIN\n  "{good}\\n"\nEND\n' in (tmp_path / "out.rc").read_text()
    # And a real configure stops there, before anything is built.
    result = subprocess.run(["cmake", "-S", REPO, "-B", tmp_path / "build", "-G", "Ninja",
                             f"-DQUILLMOTH_RELEASE_KEYS={good};{flipped}"], capture_output=True, text=True)
    message = " ".join(result.stderr.split())  # CMake wraps its messages
    assert result.returncode != 0
    assert f"QUILLMOTH_RELEASE_KEYS: release key 2 ({good[:18]}\u2026) is not a point of the P-256 curve" in message


def test_the_publisher_ships_the_keyed_launcher_only_with_a_release_it_accepts(keyed_launcher, release_keys, site,
                                                                               tmp_path):
    """The real keyed build carries its keys where the publisher reads them: a release it would refuse
    never ships it, one signed by either of its keys does."""
    short = {name: k[1][:18] + "\u2026" for name, k in release_keys.items()}
    refusals = [
        ([], f"launcher {keyed_launcher} trusts only releases signed by its release keys ({short['a']}, {short['b']}), "
             "and this release is not signed"),
        (["--sign-key", release_keys["c"][0]],
         f"launcher {keyed_launcher} trusts none of the keys this release is signed with ({short['c']}; it trusts "
         f"{short['a']}, {short['b']})"),
    ]
    for signing, refusal in refusals:
        folder = site(name=f"site-{len(signing)}")
        result = subprocess.run([str(PUBLISH), "release", tmp_path / "export", folder, "--version", "2",
                                 "--launcher", keyed_launcher, *signing], capture_output=True, text=True, timeout=120)
        assert result.returncode == 1 and f"quillmoth-publish: {refusal}: players who take it" in result.stderr, (
            result.stderr)
        assert json.loads(p256.split_manifest((folder / "updates/manifest.json").read_bytes())[0])["version"] == "1.0"
    for name in "ab":
        folder = site("--sign-key", release_keys[name][0], name=f"signed-{name}")
        report = publish("release", tmp_path / "export", folder, "--version", "2", "--launcher", keyed_launcher,
                         "--sign-key", release_keys[name][0])
        assert "players' launchers update themselves to it" in report and "warning" not in report
        launcher = json.loads(p256.split_manifest((folder / "updates/manifest.json").read_bytes())[0])["launcher"]
        assert launcher["sha256"] == hashlib.sha256(keyed_launcher.read_bytes()).hexdigest()


def test_an_archived_release_served_again_is_refused_until_the_studio_promotes_it(keyed_launcher, release_keys,
                                                                                  update_server, fake_game, tmp_path):
    """The publisher's own signing times, end to end: every archived signed manifest is public, so a
    server in other hands can serve release 1.0 again after 1.1 fixed something; a keyed launcher
    refuses it, while the studio's own rollback (promote, which signs anew) reaches it."""
    key = release_keys["a"][0]
    export, folder = tmp_path / "export", tmp_path / "site"
    (export / "windows").mkdir(parents=True)
    (export / "windows/quillmoth.exe").write_bytes(fake_game)
    signed = {}
    for version in ("1.0", "1.1"):
        (export / "windows/quillmoth.pck").write_bytes(f"pack {version} ".encode() * 1000)
        publish("release", export, folder, "--version", version, "--sign-key", key)
        signed[version] = json.loads(p256.split_manifest((folder / "updates/manifest.json").read_bytes())[0])["signed"]
        if version == "1.0":
            while time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()) <= signed["1.0"]:
                time.sleep(0.1)  # the next signing falls in a later second
    assert signed["1.0"] < signed["1.1"]
    update_server.serve_folder(folder)
    games = tmp_path / "games"
    install = games / "client"
    assert run(keyed_launcher, update_server, install, "-update-only").returncode == 0
    assert (install / RECORD).read_bytes() == f"{signed['1.1']}\n".encode()
    before = hashes(games)

    manifest = folder / "updates/manifest.json"
    current = manifest.read_bytes()
    manifest.write_bytes((folder / "updates/releases/1.0.json").read_bytes())
    result = run(keyed_launcher, update_server, install)
    assert result.returncode == 1
    assert result.stderr.decode() == (f"\nquillmoth-launcher: the server offers release 1.0, signed {signed['1.0']}, "
                                      f"which is older than the release installed here (signed {signed['1.1']}); "
                                      "not installing it\n")
    assert result.stdout == b""
    assert hashes(games) == before

    manifest.write_bytes(current)
    while time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()) <= signed["1.1"]:
        time.sleep(0.1)
    publish("promote", folder, "1.0", "--sign-key", key)
    result = run(keyed_launcher, update_server, install, "-update-only")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(b"Quillmoth build 1.0\n")
    assert (install / "quillmoth.pck").read_bytes() == b"pack 1.0 " * 1000
    promoted = json.loads(p256.split_manifest(manifest.read_bytes())[0])["signed"]
    assert promoted > signed["1.1"] and (install / RECORD).read_bytes() == f"{promoted}\n".encode()

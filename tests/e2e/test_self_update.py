"""The launcher updates itself: a release whose manifest names a newer launcher ("launcher": version,
size, sha256, url) has it downloaded beside the running one, verified (its version record too),
swapped into its place and started with the same arguments; once the new one confirms that it runs,
it runs the whole run and its outcome is the exit status. A new launcher that does not confirm is
taken back and not tried again. Every doubt keeps the running launcher with one line, and the run
carries on as before. Copies put aside by an earlier update go on the next update run.

Each test runs copies of the launchers in its own folder: the build's own executables are never
renamed or replaced. The newer launcher is quillmoth-launcher-next, the same code with a version
record one minor version up (launcher/CMakeLists.txt); the ones that fail are stand-ins with its
version record (tests/support/fake_launcher.cpp) and its build with the tests' keys."""
import collections
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import time

import pytest

from conftest import run_windows, to_windows_path
from pe_fixture import pe_image
from test_signed_releases import keyed_launcher, release_keys  # noqa: F401 (fixtures)

NAME = "quillmoth-launcher.exe"
HANDOVER = "QUILLMOTH_LAUNCHER_HANDOVER"
PROGRESS = re.compile(r"(\r  [^\r\n]*)+\n")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def version_of(build_dir, minor_up=0):
    """The release's version (version.txt in the build folder), as the four parts of a version record."""
    parts = [int(p) for p in (build_dir / "version.txt").read_text().strip().split(".")]
    parts += [0] * (4 - len(parts))
    parts[1] += minor_up
    return ".".join(map(str, parts))


@pytest.fixture(scope="session")
def next_launcher(build_dir):
    """The launcher one minor version up (built on first use): (path, version text)."""
    built = subprocess.run(["cmake", "--build", str(build_dir), "--target", "quillmoth-launcher-next", "-j", "2"],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stdout[-3000:]
    return build_dir / "quillmoth-launcher-next.exe", version_of(build_dir, 1)


@pytest.fixture
def app(tmp_path, build_dir):
    """A copy of the ordinary launcher in a folder of its own: (folder, launcher path)."""
    folder = tmp_path / "apps" / "quillmoth"
    folder.mkdir(parents=True)
    shutil.copyfile(build_dir / NAME, folder / NAME)
    return folder, folder / NAME


def guard(sentinels, launcher, install=None):
    """Sentinels beside the launcher, above and next to its folder, and around the install."""
    sentinels.around(launcher)
    sentinels.around(launcher.parent)
    if install is not None:
        install.parent.mkdir(parents=True, exist_ok=True)
        sentinels.around(install)


def listing(folder):
    return sorted(p.name for p in folder.iterdir())


def head(version, install):
    return f"Quillmoth build {version}\n  installed in {install}\n"


def publish(server, fake_game, launcher=None, version="3.1"):
    """A release with the stand-in game; `launcher`: the manifest's "launcher" value, if any."""
    files = {"windows/quillmoth.exe": fake_game, "windows/quillmoth.pck": b"pck " * 300}
    manifest = {"version": version, "files": [
        {"name": n, "size": len(d), "sha256": sha(d), "url": "/f/" + n} for n, d in files.items()]}
    if launcher is not None:
        manifest["launcher"] = launcher
    server.set_manifest(manifest)
    for name, data in files.items():
        server.route("/f/" + name, body=data)
    return files


def launcher_value(version, data, served=None, **changes):
    """The "launcher" value for `data`, served at its content-addressed URL (as `served` when given)."""
    digest = sha(data)
    value = {"version": version, "size": len(data), "sha256": digest,
             "url": f"/updates/objects/{digest[:2]}/{digest}"}
    value.update(changes)
    return value


def serve_launcher(server, value, data):
    server.route(value["url"], body=data, headers=[("Content-Type", "application/octet-stream")])


def run(launcher, server, install, *extra, **kwargs):
    return run_windows(launcher, ["-server", server.url, "-dir", to_windows_path(install), *extra], **kwargs)


# The player may have renamed it: it knows itself by its own path, whatever its name.
@pytest.mark.parametrize("name", [NAME, "Quillmoth Launcher (\u00e9t\u00e9).EXE"])
def test_a_newer_launcher_replaces_the_running_one_and_runs_the_whole_run(
        app, next_launcher, update_server, fake_game, tmp_path, sentinels, name):
    folder, launcher = app
    launcher = launcher.rename(folder / name)
    newer, newer_version = next_launcher
    newer_bytes = newer.read_bytes()
    value = launcher_value(newer_version, newer_bytes)
    serve_launcher(update_server, value, newer_bytes)
    publish(update_server, fake_game, value)
    install = tmp_path / "games" / "client"
    guard(sentinels, launcher, install)
    before = listing(folder)

    # Arguments that need quoting, and a relative install directory: the new launcher gets both
    # exactly, and our working directory.
    connect = 'my "big" server:7777'
    result = run_windows(launcher, ["-server", update_server.url, "-dir", "games\\client", "-connect", connect],
                         cwd=tmp_path, env={"FAKE_GAME_SHOW": HANDOVER})
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    out = result.stdout.decode()
    first = head("3.1", "games\\client") + f"Updating the launcher to {newer_version}\n"
    assert out.startswith(first), out
    progress = PROGRESS.match(out, len(first))
    assert progress and f"\r  {name} " in progress.group(0), out
    # Then the new launcher's whole run, its own first lines included.
    rest = out[progress.end():]
    assert rest.startswith(head("3.1", "games\\client") + "Downloading 2 file(s)"), rest
    assert f"Launching quillmoth.exe -> {connect}\nfake-game: started\n" in rest
    assert f"arg: {connect}\n" in rest and f"cwd: {to_windows_path(install)}\n" in rest
    # The game never sees the variable that marks the hand-over.
    assert f"env {HANDOVER}: unset\n" in rest
    assert "Updating the launcher" not in rest and "Keeping launcher" not in rest
    assert launcher.read_bytes() == newer_bytes
    assert sorted((install).iterdir()) == sorted(install / n for n in ("quillmoth.exe", "quillmoth.pck"))
    # Only the aside copy is new beside it: the old launcher still ran while its successor did, so
    # the successor's run could not delete it.
    new_names = set(listing(folder)) - set(before)
    assert len(new_names) == 1 and re.fullmatch(re.escape(name) + r"\.old-\d+", new_names.pop()), new_names
    assert len(update_server.requests_for(value["url"])) == 1

    # The second run is the newer launcher's: nothing to do for itself, and the aside copy goes.
    again = run(launcher, update_server, install, env={"FAKE_GAME_SHOW": HANDOVER})
    assert again.returncode == 0, again.stderr
    assert again.stdout.decode().startswith(head("3.1", to_windows_path(install)) + "Up to date.\nLaunching")
    assert f"env {HANDOVER}: unset\n" in again.stdout.decode()
    assert launcher.read_bytes() == newer_bytes
    assert listing(folder) == before
    assert len(update_server.requests_for(value["url"])) == 1


@pytest.mark.parametrize("code, message, extra", [("3", "exit status 3", []), ("0", None, []),
                                                 ("3", None, ["-update-only"])])  # no game started
def test_the_new_launchers_outcome_is_the_exit_status(app, next_launcher, update_server, fake_game, tmp_path,
                                                      sentinels, code, message, extra):
    folder, launcher = app
    newer, newer_version = next_launcher
    newer_bytes = newer.read_bytes()
    value = launcher_value(newer_version, newer_bytes)
    serve_launcher(update_server, value, newer_bytes)
    publish(update_server, fake_game, value)
    install = tmp_path / "client"
    guard(sentinels, launcher, install)
    result = run(launcher, update_server, install, *extra, env={"FAKE_GAME_EXIT": code})
    assert result.returncode == (1 if message else 0)
    # Said once, by the new launcher; the old one adds nothing.
    assert result.stderr == (f"\nquillmoth-launcher: {message}\n".encode() if message else b"")
    if extra:
        assert result.stdout.decode().endswith(f"Up to date at build 3.1 ({to_windows_path(install)}). Not launching.\n")
        assert b"fake-game" not in result.stdout
    else:
        assert result.stdout.count(b"fake-game: started\n") == 1
    assert launcher.read_bytes() == newer_bytes


def test_a_launcher_started_with_the_handover_variable_never_hands_over(
        app, next_launcher, update_server, fake_game, tmp_path, sentinels):
    folder, launcher = app
    newer, newer_version = next_launcher
    old_bytes = launcher.read_bytes()
    value = launcher_value(newer_version, newer.read_bytes())
    serve_launcher(update_server, value, newer.read_bytes())
    publish(update_server, fake_game, value)
    install = tmp_path / "client"
    guard(sentinels, launcher, install)
    before = listing(folder)
    result = run(launcher, update_server, install, "-update-only", env={HANDOVER: "1"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().startswith(head("3.1", to_windows_path(install)) + "Downloading 2 file(s)")
    assert launcher.read_bytes() == old_bytes and listing(folder) == before
    assert update_server.requests_for(value["url"]) == []
    # And the variable is gone before the game starts, whoever set it.
    played = run(launcher, update_server, install, env={HANDOVER: "1", "FAKE_GAME_SHOW": HANDOVER})
    assert played.returncode == 0, played.stderr
    assert f"env {HANDOVER}: unset\n" in played.stdout.decode()


def wrong_digest(value, data):
    return {**value, "sha256": sha(data + b"x")}


def unstartable(value):
    return pe_image(tuple(int(p) for p in value["version"].split(".")), subsystem=3)


# name: (how the "launcher" value and served bytes (None: none) are made from the newer launcher's, the reason
# after "Keeping launcher <running>: " as a regular expression (None: no line, and nothing fetched),
# whether a progress line comes first)
DOUBTS = {
    "digest mismatch": (lambda v, d: (wrong_digest(v, d), d),
                        lambda v, d, folder: re.escape(
                            f"checksum mismatch (got {sha(d)[:16]}, want {sha(d + b'x')[:16]})"), True),
    "the object longer than its size": (lambda v, d: ({**v, "size": len(d) - 1}, d),
                                        lambda v, d, folder: re.escape(
                                            f"size mismatch (got more than {len(d) - 1} bytes, want {len(d) - 1})"),
                                        True),
    "the object shorter than its size": (lambda v, d: ({**v, "size": len(d) + 1}, d),
                                         lambda v, d, folder: re.escape(
                                             f"size mismatch (got {len(d)} bytes, want {len(d) + 1})"), True),
    "not served": (lambda v, d: (v, None),
                   lambda v, d, folder: re.escape("HTTP 404"), False),
    # The swap happens; the start fails; the new file goes and the running launcher comes back. A
    # console program with the right version record and no code: the system refuses to start it.
    "a new executable that cannot start": (
        lambda v, d: (launcher_value(v["version"], unstartable(v)), unstartable(v)),
        lambda v, d, folder: re.escape(f"fork/exec {to_windows_path(folder / NAME)}: ") + r".+", True),
    "an older version": (lambda v, d: ({**v, "version": "0.0.65535.65535"}, d), None, False),
}


@pytest.mark.parametrize("case", list(DOUBTS) + ["the same version"])
def test_every_doubt_keeps_the_running_launcher(app, next_launcher, update_server, fake_game, build_dir,
                                                tmp_path, sentinels, case):
    folder, launcher = app
    newer, newer_version = next_launcher
    old_bytes = launcher.read_bytes()
    running = version_of(build_dir)
    if case == "the same version":
        make, reason, progress = (lambda v, d: ({**v, "version": running}, d)), None, False
    else:
        make, reason, progress = DOUBTS[case]
    value, served = make(launcher_value(newer_version, newer.read_bytes()), newer.read_bytes())
    if served is not None:
        serve_launcher(update_server, value, served)
    publish(update_server, fake_game, value)
    install = tmp_path / "games" / "client"
    guard(sentinels, launcher, install)
    before = listing(folder)

    result = run(launcher, update_server, install, "-update-only")
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    out = result.stdout.decode()
    first = head("3.1", to_windows_path(install))
    normal = f"Downloading 2 file(s), {(len(fake_game) + 1200) / 1048576:.1f} MB\n"
    if reason is None:
        assert out.startswith(first + normal), out
        assert "Updating the launcher" not in out and "Keeping launcher" not in out
        assert update_server.requests_for(value["url"]) == []
    else:
        pattern = (re.escape(first + f"Updating the launcher to {value['version']}\n")
                   + (r"(\r  [^\r\n]*)+\n" if progress else "")
                   + re.escape(f"Keeping launcher {running}: ") + reason(value, newer.read_bytes(), folder)
                   + "\n" + re.escape(normal))
        assert re.match(pattern, out), out
    # The release is installed as ever, and nothing beside the launcher changed.
    assert out.endswith(f"Up to date at build 3.1 ({to_windows_path(install)}). Not launching.\n")
    assert (install / "quillmoth.exe").read_bytes() == fake_game
    assert launcher.read_bytes() == old_bytes
    assert listing(folder) == before


def test_a_launcher_folder_it_cannot_write_keeps_the_running_launcher(app, next_launcher, update_server, fake_game,
                                                                       build_dir, tmp_path, sentinels):
    folder, launcher = app
    newer, newer_version = next_launcher
    old_bytes = launcher.read_bytes()
    value = launcher_value(newer_version, newer.read_bytes())
    serve_launcher(update_server, value, newer.read_bytes())
    publish(update_server, fake_game, value)
    install = tmp_path / "games" / "client"
    guard(sentinels, launcher, install)
    before = listing(folder)
    subprocess.run(["chattr", "+i", str(folder)], check=True)  # even root cannot add a file to it
    try:
        result = run(launcher, update_server, install, "-update-only")
    finally:
        subprocess.run(["chattr", "-i", str(folder)], check=True)
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    pattern = (re.escape(head("3.1", to_windows_path(install)) + f"Updating the launcher to {newer_version}\n"
                         + f"Keeping launcher {version_of(build_dir)}: open {to_windows_path(folder)}\\.dl-")
               + r"\d+: [^\n]+\n" + re.escape(f"Downloading 2 file(s), {(len(fake_game) + 1200) / 1048576:.1f} MB\n"))
    assert re.match(pattern, out), out
    assert (install / "quillmoth.exe").read_bytes() == fake_game
    assert launcher.read_bytes() == old_bytes
    assert listing(folder) == before


def test_a_check_run_says_it_would_update_the_launcher_and_changes_nothing(
        app, next_launcher, update_server, fake_game, tmp_path, sentinels):
    folder, launcher = app
    newer, newer_version = next_launcher
    old_bytes = launcher.read_bytes()
    value = launcher_value(newer_version, newer.read_bytes())
    serve_launcher(update_server, value, newer.read_bytes())
    publish(update_server, fake_game, value)
    (folder / f"{NAME}.old-123").write_bytes(b"a stale copy")  # a check run removes nothing either
    install = tmp_path / "client"
    guard(sentinels, launcher, install)
    before = listing(folder)
    result = run(launcher, update_server, install, "-check")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == (
        head("3.1", to_windows_path(install)) + f"Would update the launcher to {newer_version}\n"
        + f"Downloading 2 file(s), {(len(fake_game) + 1200) / 1048576:.1f} MB\n"
        + "  would fetch " + "windows/quillmoth.exe".ljust(28) + f" {len(fake_game) / 1048576:8.1f} MB\n"
        + "  would fetch " + "windows/quillmoth.pck".ljust(28) + f" {1200 / 1048576:8.1f} MB\n")
    assert launcher.read_bytes() == old_bytes
    assert listing(folder) == before
    assert (folder / f"{NAME}.old-123").read_bytes() == b"a stale copy"
    assert [r.path for r in update_server.requests] == ["/updates/manifest.json"]


def test_a_keyed_launcher_refuses_an_unsigned_manifest_that_names_a_launcher(
        keyed_launcher, next_launcher, update_server, fake_game, tmp_path, sentinels):  # noqa: F811
    folder = tmp_path / "apps" / "keyed"
    folder.mkdir(parents=True)
    launcher = folder / NAME
    shutil.copyfile(keyed_launcher, launcher)
    old_bytes = launcher.read_bytes()
    newer, newer_version = next_launcher
    value = launcher_value(newer_version, newer.read_bytes())
    serve_launcher(update_server, value, newer.read_bytes())
    publish(update_server, fake_game, value)
    install = tmp_path / "client"
    guard(sentinels, launcher, install)
    before = listing(folder)
    result = run(launcher, update_server, install)
    assert result.returncode == 1
    assert result.stderr.decode() == (
        f"\nquillmoth-launcher: fetching manifest from {update_server.url}: manifest signature: not signed by a "
        f"trusted key (the manifest carries no signature)\n  Is the api running?  curl {update_server.url}/health\n")
    assert result.stdout == b""
    assert launcher.read_bytes() == old_bytes and listing(folder) == before
    assert not install.exists()
    assert [r.path for r in update_server.requests] == ["/updates/manifest.json"]


def test_an_update_run_removes_only_the_launchers_own_aside_copies(app, update_server, fake_game, tmp_path,
                                                                    sentinels):
    folder, launcher = app
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "target.bin"
    target.write_bytes(b"what a link points to\x00\xff")
    kept = {
        "notes.old-1.txt": b"notes",
        f"{NAME}.old-": b"no number",
        f"{NAME}.old-12a": b"not a number",
        f"{NAME}.old-1.txt": b"an extension",
        f"{NAME}.OLD-4": b"the mark in capitals",
        f"other.exe.old-3": b"another program's",
    }
    for name, data in kept.items():
        (folder / name).write_bytes(data)
    (folder / f"{NAME}.old-5").mkdir()  # a folder of that name
    (folder / f"{NAME}.old-5" / "inside.txt").write_bytes(b"inside")
    # A Unix link of that name: under Wine it opens as its target, and a delete would remove the target.
    os.symlink(target, folder / f"{NAME}.old-77")
    stale = {f"{NAME}.old-123": b"stale", f"{NAME.upper()}.old-9": b"stale, the name in capitals"}
    for name, data in stale.items():
        (folder / name).write_bytes(data)
    install = tmp_path / "client"
    guard(sentinels, launcher, install)
    sentinels.around(target)
    publish(update_server, fake_game)
    before = listing(folder)

    checked = run(launcher, update_server, install, "-check")
    assert checked.returncode == 0, checked.stderr
    assert listing(folder) == before  # a check run removes nothing

    result = run(launcher, update_server, install, "-update-only")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().startswith(head("3.1", to_windows_path(install)) + "Downloading 2 file(s)")
    assert listing(folder) == sorted(set(before) - set(stale))
    for name, data in kept.items():
        assert (folder / name).read_bytes() == data, name
    assert (folder / f"{NAME}.old-5" / "inside.txt").read_bytes() == b"inside"
    assert os.path.islink(folder / f"{NAME}.old-77")
    assert target.read_bytes() == b"what a link points to\x00\xff"
    # An uninstall is no update run: it leaves them too (it stops at its question here).
    for name, data in stale.items():
        (folder / name).write_bytes(data)
    run(launcher, update_server, install, "-uninstall", stdin=b"no\n")
    for name, data in stale.items():
        assert (folder / name).read_bytes() == data, name


def test_a_ctrl_c_while_the_new_launcher_runs_leaves_it_the_answer(app, next_launcher, update_server, fake_game,
                                                                   build_dir, tmp_path, sentinels):
    """The console delivers Ctrl+C to both launchers; the old one waits for the new one and ends with
    its outcome. Headless Wine delivers it to the old one alone (ctrl_event.exe), which must not end
    and leave the new one running behind it."""
    folder, launcher = app
    newer, newer_version = next_launcher
    newer_bytes = newer.read_bytes()
    value = launcher_value(newer_version, newer_bytes)
    serve_launcher(update_server, value, newer_bytes)
    publish(update_server, fake_game, value)
    pack = b"pck " * 300
    update_server.route("/f/windows/quillmoth.pck", body=pack, trickle=(100, 0.1))  # about a second under way
    install = tmp_path / "client"
    install.mkdir()
    guard(sentinels, launcher, install)
    # The game fails, so the new launcher's outcome (1) differs from what the old one would end with
    # if the event ended it (under Wine, 0).
    result = run_windows(build_dir / "ctrl_event.exe", [
        to_windows_path(install), "0", "--", str(launcher), "-server", update_server.url, "-dir",
        to_windows_path(install)], cwd=tmp_path, env={"FAKE_GAME_EXIT": "3"})
    assert result.returncode == 1, result
    assert result.stderr == b"\nquillmoth-launcher: exit status 3\n"
    assert b"fake-game: started\n" in result.stdout
    assert (install / "quillmoth.pck").read_bytes() == pack
    assert launcher.read_bytes() == newer_bytes


def test_a_launcher_shipped_by_quillmoth_publish_replaces_the_running_one(
        app, next_launcher, update_server, fake_game, tmp_path, sentinels):
    # The whole way round: the studio puts the newer launcher in the export's launcher/ folder, the
    # native publisher ships it, the site is served as the folder it is, and a player's launcher
    # takes it from the manifest the publisher wrote.
    from test_publish_install import PUBLISH
    if not PUBLISH.exists():
        pytest.fail(f"{PUBLISH} is missing: build the host preset first (or set QUILLMOTH_PUBLISH)")
    folder, launcher = app
    newer, newer_version = next_launcher
    export = tmp_path / "export"
    (export / "windows").mkdir(parents=True)
    (export / "windows" / "quillmoth.exe").write_bytes(fake_game)
    (export / "launcher").mkdir()
    shutil.copyfile(newer, export / "launcher" / NAME)
    site = tmp_path / "site"
    published = subprocess.run([str(PUBLISH), "release", str(export), str(site), "--version", "4.0", "--quiet"],
                               capture_output=True, text=True, timeout=120)
    assert published.returncode == 0, published.stderr
    update_server.serve_folder(site)
    install = tmp_path / "client"
    guard(sentinels, launcher, install)

    result = run(launcher, update_server, install, "-update-only")
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    assert out.startswith(head("4.0", to_windows_path(install)) + f"Updating the launcher to {newer_version}\n"), out
    assert out.endswith(f"Up to date at build 4.0 ({to_windows_path(install)}). Not launching.\n"), out
    assert launcher.read_bytes() == newer.read_bytes()
    # The launcher is no game file: only the game's files are installed.
    assert listing(install) == ["quillmoth.exe"]


@pytest.fixture(scope="session")
def taken_back_builds(build_dir, keyed_launcher):  # noqa: F811
    """The test builds of a hand-over that is taken back, built on first use: the newer launcher with
    the tests' keys (keyed_launcher has written them), and this version's launcher that gives a new
    one 3 s to confirm."""
    targets = {"keyed next": "quillmoth-launcher-next-test-keys", "short wait": "quillmoth-launcher-short-wait"}
    built = subprocess.run(["cmake", "--build", str(build_dir), "--target", *targets.values(), "-j", "2"],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stdout[-3000:]
    return {key: build_dir / f"{target}.exe" for key, target in targets.items()}


# program: the successor, a file in the build folder ("keyed next": the newer launcher with keys);
# how: FAKE_LAUNCHER for a stand-in; version: the manifest's (None: the newer launcher's);
# short_wait: the running launcher waits 3 s for the confirmation; shown: what the successor prints
# on standard output (None: it is never started); reason: after "Keeping launcher <running>: ", with
# {V} the manifest's version and {R} the running one's; error: what it prints on standard error.
TakenBack = collections.namedtuple("TakenBack", "program how version short_wait shown reason error",
                                   defaults=(None, None, False, "", "", None))
STARTED_NOT_CONFIRMED = "launcher {V} ended before it confirmed that it runs: "
TAKEN_BACK = {
    # What a player saw before: a launcher that exits 1 on every start, for good.
    "cannot load: it imports from a DLL that exists nowhere": TakenBack(
        "fake_launcher_missing_import.exe",
        reason=STARTED_NOT_CONFIRMED + "status 0xC0000135, a DLL it needs was not found"),
    "exits at once with code 1": TakenBack(
        "fake_launcher.exe", "exit", shown="fake-launcher: exit\n", reason=STARTED_NOT_CONFIRMED + "exit status 1"),
    "crashes": TakenBack(
        "fake_launcher.exe", "crash", shown="fake-launcher: crash\n",
        reason=STARTED_NOT_CONFIRMED + "status 0xC0000005, it crashed (access violation)"),
    "never confirms, and is ended after the wait": TakenBack(
        "fake_launcher.exe", "sleep", short_wait=True, shown="fake-launcher: sleep\n",
        reason="launcher {V} did not confirm that it runs within 3 s; it was ended"),
    # It has no key for the unsigned manifest its older one took: it would refuse every start.
    "refuses the manifest: keyed, on an unsigned site": TakenBack(
        "keyed next", reason=STARTED_NOT_CONFIRMED + "exit status 1",
        error="manifest signature: not signed by a trusted key (the manifest carries no signature)"),
    "confirms another version than its own": TakenBack(
        "fake_launcher.exe", "confirm 9.9.9.9", shown="fake-launcher: confirm 9.9.9.9\n",
        reason="launcher {V} confirmed version 9.9.9.9 instead; it was ended"),
    # The running launcher itself, labelled as a newer one: before, downloaded and swapped in on every run.
    "its version record is not the manifest's: refused before the swap": TakenBack(
        "quillmoth-launcher.exe", version="9.0.0.0", shown=None,
        reason="the downloaded launcher: its version record says {R}, not 9.0.0.0 as the manifest does"),
}


@pytest.mark.parametrize("case", list(TAKEN_BACK))
def test_a_new_launcher_that_does_not_confirm_is_taken_back_and_not_tried_again(
        app, next_launcher, taken_back_builds, update_server, fake_game, build_dir, tmp_path, sentinels, case):
    row = TAKEN_BACK[case]
    folder, launcher = app
    if row.short_wait:
        shutil.copyfile(taken_back_builds["short wait"], launcher)
    old_bytes = launcher.read_bytes()
    running = version_of(build_dir)
    successor = (taken_back_builds.get(row.program) or build_dir / row.program).read_bytes()
    version = row.version or next_launcher[1]
    value = launcher_value(version, successor)
    serve_launcher(update_server, value, successor)
    publish(update_server, fake_game, value)
    install = tmp_path / "games" / "client"
    guard(sentinels, launcher, install)
    before = listing(folder)
    env = {"FAKE_LAUNCHER": row.how} if row.how else {}

    result = run(launcher, update_server, install, "-update-only", env=env)
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    first = head("3.1", to_windows_path(install))
    normal = f"Downloading 2 file(s), {(len(fake_game) + 1200) / 1048576:.1f} MB\n"
    keeping = f"Keeping launcher {running}: " + row.reason.format(V=version, R=running) + "\n"
    pattern = (re.escape(first + f"Updating the launcher to {version}\n") + r"(\r  [^\r\n]*)+\n"
               + re.escape((row.shown or "") + keeping + normal))
    assert re.match(pattern, out), out
    if row.error:
        assert row.error in result.stderr.decode(), result.stderr
    # The release is installed as ever, by the running launcher, which keeps its name: beside it only
    # the record of the launcher it took back (no aside copy, no new file).
    assert out.endswith(f"Up to date at build 3.1 ({to_windows_path(install)}). Not launching.\n")
    assert (install / "quillmoth.exe").read_bytes() == fake_game
    assert launcher.read_bytes() == old_bytes
    record = f"{NAME}.taken-back"
    assert listing(folder) == sorted(before + [record])
    assert (folder / record).read_bytes() == (value["sha256"] + "\n").encode()
    assert len(update_server.requests_for(value["url"])) == 1

    # The next run does not fetch it again while the manifest names it, and says why; so does -check.
    again = run(launcher, update_server, install, "-update-only", env=env)
    assert again.returncode == 0, again.stderr
    not_again = f"Keeping launcher {running}: launcher {version} failed here before and is not tried again " \
                f"({record} names it)\nUp to date.\n"
    assert again.stdout.decode() == (
        first + not_again + f"Up to date at build 3.1 ({to_windows_path(install)}). Not launching.\n")
    checked = run(launcher, update_server, install, "-check", env=env)
    assert checked.returncode == 0, checked.stderr
    assert checked.stdout.decode() == first + not_again + "Nothing to do.\n"
    assert len(update_server.requests_for(value["url"])) == 1
    assert launcher.read_bytes() == old_bytes
    assert listing(folder) == sorted(before + [record])

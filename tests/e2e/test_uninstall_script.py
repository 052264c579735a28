"""The uninstall script that an update run leaves, run by Wine's cmd.exe as the player would run it.

Two lines cannot run as written under Wine. Its built-in `choice` reads nothing from a pipe, so the
script runs with that one command pointed at fake_choice.exe (same arguments), which takes its key
from standard input. And Wine's cmd.exe rejects the bare `(goto)` of the last line, so that line's
bytes are checked as they are, and the script runs with the rest of that line (the `del` of the
script itself and the `rd` of the folder above the install). Every other byte runs as written.
"""
import subprocess

import pytest

from conftest import BUILD_DIR, to_windows_path, wine_env

CHOICE = b'choice /c YN /n /m "Remove all of it? [Y/N] "\r\n'
NOTICE = b"Run this to remove Quillmoth:\r\n\r\n    quillmoth-launcher.exe -uninstall\r\n"


class Machine:
    pass


def update_run(run_launcher, server, root, install_dir, appdata):
    result = run_launcher(
        ["-server", server.url, "-dir", install_dir, "-update-only"],
        cwd=root,
        win_env={"APPDATA": appdata},
    )
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result


@pytest.fixture
def machine(tmp_path, update_server, run_launcher, fake_game, sentinels):
    """An install made by a real update run (which writes the script), plus a save folder; sentinels
    around the folder that holds the install and the script (which the script removes once empty),
    around the save folder and in the roaming folder. A test whose folder above the install stays
    plants around the install too."""
    release = tmp_path / "release"
    release.mkdir()
    (release / "quillmoth.exe").write_bytes(fake_game)
    (release / "assets.pck").write_bytes(b"pck" * 1000)
    update_server.serve_release(release)

    m = Machine()
    m.root = tmp_path
    m.games = tmp_path / "games" / "quillmoth"
    m.install = m.games / "client"
    m.appdata = tmp_path / "roaming"
    m.saves = m.appdata / "Godot" / "app_userdata" / "Quillmoth"
    m.script = m.games / "Uninstall Quillmoth.bat"
    update_run(run_launcher, update_server, tmp_path, to_windows_path(m.install), to_windows_path(m.appdata))
    m.saves.mkdir(parents=True)
    (m.saves / "settings.cfg").write_bytes(b"volume=3\n")
    sentinels.around(m.games).around(m.saves).inside(m.appdata)
    m.written = m.script.read_bytes()
    return m


def last_line(m):
    return b'(goto) 2>nul & del "%~f0" & rd "' + to_windows_path(m.games).encode() + b'" 2>nul\r\n'


def run_script(m, keys):
    """Runs the script under cmd.exe with `keys` (then line ends for the `pause`s) as its input."""
    body = m.written
    assert body.count(CHOICE) == 1 and body.endswith(last_line(m))
    fake_choice = b'"' + to_windows_path(BUILD_DIR / "fake_choice.exe").encode() + b'"'
    runnable = body.replace(CHOICE, fake_choice + CHOICE[len(b"choice"):])
    runnable = runnable[: -len(last_line(m))] + last_line(m)[len(b"(goto) 2>nul & "):]
    m.script.write_bytes(runnable)
    result = subprocess.run(
        ["wine", "cmd", "/c", to_windows_path(m.script)],
        input=keys + b"\r\n" * 4,
        capture_output=True,
        cwd=m.root,
        env=wine_env(),
        timeout=120,
    )
    return result, result.stdout.decode("utf-8", errors="replace").replace("\r\n", "\n")


def test_the_update_run_writes_the_script_beside_the_install(machine):
    m = machine
    win_install = to_windows_path(m.install)
    win_saves = to_windows_path(m.saves)
    lines = m.written.split(b"\r\n")
    assert lines[-1] == b"" and len(lines) - 1 == 44
    assert not m.written.startswith(b"\xef\xbb\xbf")
    assert lines[5] == b'if exist "' + win_install.encode() + b'\\quillmoth.exe" set FOUND=1'
    assert b"echo     " + win_saves.encode() + b"\r\n" in m.written
    assert b'rd /s /q "' + win_saves.encode() + b'" 2>nul\r\n' in m.written
    assert m.written.endswith(last_line(m))


def test_yes_removes_the_install_the_saves_the_script_and_the_empty_folder(machine):
    m = machine
    result, out = run_script(m, b"y")
    assert "Quillmoth - uninstall\n\nThis removes:\n  game client\n    " + to_windows_path(m.install) in out
    assert "Remove all of it? [Y/N] Y\n" in out
    assert "Done. Delete quillmoth-launcher.exe from your Downloads and the game is gone." in out
    assert not m.install.exists()
    assert not m.saves.exists()
    assert m.saves.parent.is_dir(), "only the game's own save folder goes"
    assert not m.script.exists(), "the script deletes itself"
    # Windows removes the emptied folder above the install with the last line's rd. Wine's cmd.exe
    # keeps the running batch file open, so the file only vanishes when cmd.exe ends, after the rd
    # has found the folder not yet empty: here the folder is left, empty.
    assert not m.games.exists() or list(m.games.iterdir()) == []
    assert m.root.is_dir()


def test_yes_keeps_a_folder_above_the_install_that_holds_something_else(machine, sentinels):
    m = machine
    notes = sentinels.plant(m.games / "notes.txt")
    notes_bytes = notes.read_bytes()
    sentinels.around(m.install)
    result, out = run_script(m, b"Y")
    assert not m.install.exists() and not m.saves.exists() and not m.script.exists()
    assert notes.read_bytes() == notes_bytes


@pytest.mark.parametrize("keys", [b"n", b"N", b"", b"x"], ids=["n", "N", "end-of-input", "other-key-then-end"])
def test_no_or_a_failing_prompt_removes_nothing(machine, sentinels, keys):
    m = machine
    sentinels.around(m.install)
    before = sorted(p.relative_to(m.root) for p in m.root.rglob("*"))
    result, out = run_script(m, keys)
    assert "Cancelled. Nothing was removed." in out
    assert "Done." not in out
    assert result.returncode == 0
    assert sorted(p.relative_to(m.root) for p in m.root.rglob("*")) == before
    assert m.script.exists()


def test_without_a_marker_file_it_reports_not_installed_and_removes_nothing(machine, sentinels):
    m = machine
    sentinels.around(m.install)
    (m.install / "quillmoth.exe").unlink()
    (m.install / "assets.pck").unlink()
    (m.install / "player-notes.txt").write_bytes(b"keep")
    before = sorted(p.relative_to(m.root) for p in m.root.rglob("*"))
    result, out = run_script(m, b"y")
    assert out.startswith(
        "Quillmoth is not installed here any more:\n    " + to_windows_path(m.install) + "\nNothing was removed.\n"
    )
    assert "Remove all of it?" not in out
    assert result.returncode == 0
    assert sorted(p.relative_to(m.root) for p in m.root.rglob("*")) == before


@pytest.mark.parametrize("folder,appdata", [("Q&A", "roaming"), ("games", "r\u00f6aming")], ids=["ampersand", "non-ascii-saves"])
def test_a_path_cmd_exe_would_misread_gets_the_notice_instead(
    tmp_path, update_server, run_launcher, fake_game, folder, appdata
):
    release = tmp_path / "release"
    release.mkdir()
    (release / "quillmoth.exe").write_bytes(fake_game)
    update_server.serve_release(release)
    parent = tmp_path / folder
    parent.mkdir()
    (parent / "Uninstall Quillmoth.bat").write_bytes(b"old script")
    update_run(run_launcher, update_server, tmp_path, to_windows_path(parent / "client"), to_windows_path(tmp_path / appdata))
    assert (parent / "Uninstall Quillmoth.txt").read_bytes() == NOTICE
    assert (parent / "Uninstall Quillmoth.bat").read_bytes() == b"old script"

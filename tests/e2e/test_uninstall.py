"""-uninstall end to end: the dialogue, the answers, locked files and links, under Wine."""
import os
import subprocess

import pytest

from conftest import BUILD_DIR, to_windows_path, wine_env

EM = "\u2014"
CLOSING = (
    f"\nDone. The only thing left is this launcher {EM} delete it and the game is gone.\n"
    "If Windows asked you to allow the game through the firewall, that rule stays until you\n"
    "remove it: Windows Security -> Firewall -> Allow an app -> quillmoth.\n"
)
WARNING = (
    "\nEverything above will be deleted, including your character's local settings.\n"
    "(Your character itself lives on the server and is not affected.)\n"
)
PAD = " " * 20


@pytest.fixture
def machine(tmp_path, sentinels):
    """A player's machine in miniature: an install with the game's files, a save folder under a
    roaming folder of the test's own, and the uninstall script beside the install. Sentinels lie
    around the folder that holds the install and the script (not beside the install: that folder goes
    when the uninstall leaves it empty), around the save folder and in the roaming folder; a test
    whose folder above the install stays plants around the install too."""
    games = tmp_path / "games" / "quillmoth"
    install = games / "client"
    install.mkdir(parents=True)
    (install / "quillmoth.exe").write_bytes(b"x" * 1048576)
    (install / "assets.pck").write_bytes(b"y" * 524288)
    (install / "docs").mkdir()
    (install / "docs" / "readme.txt").write_bytes(b"z" * 10)
    appdata = tmp_path / "roaming"
    saves = appdata / "Godot" / "app_userdata" / "Quillmoth"
    saves.mkdir(parents=True)
    (saves / "settings.cfg").write_bytes(b"s" * 100)
    script = games / "Uninstall Quillmoth.bat"
    script.write_bytes(b"@echo off\r\n")
    sentinels.around(games).around(saves).inside(appdata)

    class Machine:
        pass

    m = Machine()
    m.root, m.games, m.install, m.appdata, m.saves, m.script = tmp_path, games, install, appdata, saves, script
    m.win_install = to_windows_path(install)
    m.win_saves = to_windows_path(saves)
    return m


def uninstall(run_launcher, m, *extra, stdin=b""):
    return run_launcher(
        ["-uninstall", "-dir", m.win_install, *extra],
        stdin=stdin,
        cwd=m.root,
        win_env={"APPDATA": to_windows_path(m.appdata)},
    )


def listing(m, install_line, saves_line):
    return f"Quillmoth {EM} uninstall\n\n" + install_line + saves_line


def present(label, path, files, mb):
    return f"  {label:<20} {path}\n  {PAD} {files} files, {mb} MB\n"


def test_the_whole_dialogue_with_both_spots_present(run_launcher, machine):
    m = machine
    result = uninstall(run_launcher, m, stdin=b"yes\r\n")
    expected = (
        listing(m, present("game client", m.win_install, 3, "1.5"), present("saves and settings", m.win_saves, 1, "0.0"))
        + WARNING
        + "\nType 'yes' to remove it: \n"
        + f"  removed  {m.win_install}\n  removed  {m.win_saves}\n"
        + CLOSING
    )
    assert result.stdout.decode() == expected
    assert result.stderr == b""
    assert result.returncode == 0
    assert not m.install.exists() and not m.saves.exists()
    assert not m.script.exists()
    assert not m.games.exists()  # the folder that held the install went too, being empty
    assert (m.appdata / "Godot" / "app_userdata").exists()  # nothing above the save folder is touched


def test_nothing_present_asks_nothing_and_leaves_the_script(run_launcher, machine):
    m = machine
    for path in (m.install, m.saves):
        subprocess.run(["rm", "-rf", str(path)], check=True)
    result = uninstall(run_launcher, m, stdin=b"yes\n")
    assert result.stdout.decode() == listing(
        m, f"  {'game client':<20} (not present)\n", f"  {'saves and settings':<20} (not present)\n"
    ) + f"Nothing to remove {EM} this machine has no Quillmoth install.\n"
    assert result.returncode == 0
    assert m.script.exists()


def test_install_missing_and_saves_present_removes_only_the_saves(run_launcher, machine):
    m = machine
    subprocess.run(["rm", "-rf", str(m.install)], check=True)
    result = uninstall(run_launcher, m, "-y")
    assert result.stdout.decode() == (
        listing(m, f"  {'game client':<20} (not present)\n", present("saves and settings", m.win_saves, 1, "0.0"))
        + WARNING
        + f"\n  removed  {m.win_saves}\n"
        + CLOSING
    )
    assert result.returncode == 0
    assert not m.saves.exists() and not m.script.exists() and not m.games.exists()


@pytest.mark.parametrize(
    "answer, removes",
    [
        (b"yes\n", True),
        (b"YES\n", True),
        (b"  Yes  \n", True),
        (b"yes", True),  # at the very end of the input, without a line end
        (b"y\n", False),
        (b"yes please\n", False),
        (b"\n", False),
        (b"", False),  # no input at all
        (b"no\nyes\n", False),  # only the first line is read
    ],
)
def test_answers(run_launcher, machine, sentinels, answer, removes):
    m = machine
    sentinels.around(m.install)
    result = uninstall(run_launcher, m, stdin=answer)
    out = result.stdout.decode()
    assert result.returncode == 0
    assert "Type 'yes' to remove it: " in out
    if removes:
        assert out.endswith(CLOSING)
        assert not m.install.exists()
    else:
        assert out.endswith("Type 'yes' to remove it: Cancelled. Nothing was removed.\n")
        assert (m.install / "quillmoth.exe").exists() and (m.saves / "settings.cfg").exists() and m.script.exists()


def test_dash_y_asks_nothing_but_still_prints_the_empty_line(run_launcher, machine, sentinels):
    m = machine
    sentinels.around(m.install)
    result = uninstall(run_launcher, m, "-y", stdin=b"no\n")
    out = result.stdout.decode()
    assert "Type 'yes'" not in out
    assert WARNING + f"\n  removed  {m.win_install}\n" in out
    assert result.returncode == 0 and not m.install.exists()


def test_read_only_files_are_removed(run_launcher, machine, sentinels):
    m = machine
    sentinels.around(m.install)
    os.chmod(m.install / "assets.pck", 0o444)
    result = uninstall(run_launcher, m, "-y")
    assert result.returncode == 0, result.stderr
    assert not m.install.exists()


def test_a_locked_game_file_is_reported_and_everything_else_goes(run_launcher, machine, sentinels):
    m = machine
    sentinels.around(m.install)
    notes = sentinels.plant(m.games / "notes.txt")  # the player's own file, in the folder above
    notes_bytes = notes.read_bytes()
    holder = subprocess.Popen(
        ["wine", str(BUILD_DIR / "hold_file.exe"), to_windows_path(m.install / "quillmoth.exe")],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        env=wine_env(),
    )
    try:
        assert holder.stdout.readline() == b"holding\n"
        result = uninstall(run_launcher, m, "-y")
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    out = result.stdout.decode()
    err = result.stderr.decode()
    assert result.returncode == 1
    assert f"  removed  {m.win_install}\n" not in out
    assert out.endswith(f"  removed  {m.win_saves}\n")  # no closing lines after a failure
    assert err.startswith(f"\nquillmoth-launcher: could not remove:\n  {m.win_install}: remove {m.win_install}\\quillmoth.exe: ")
    assert err.endswith("\n  (close the game and try again)\n")
    assert sorted(p.name for p in m.install.iterdir()) == ["quillmoth.exe"]
    assert not m.saves.exists()
    assert not m.script.exists()
    assert notes.read_bytes() == notes_bytes
    sentinels.check()


def test_a_link_inside_the_install_is_never_followed(run_launcher, machine, sentinels):
    # Wine cannot make a Windows symbolic link or junction (CreateSymbolicLinkW does nothing), but a
    # Unix symbolic link made from Linux shows up as a reparse point, which is what this exercises.
    m = machine
    sentinels.around(m.install)
    outside = m.root / "outside"
    outside.mkdir()
    (outside / "sentinel.txt").write_bytes(b"keep me")
    os.symlink(outside, m.install / "linked")
    result = uninstall(run_launcher, m, "-y")
    out = result.stdout.decode()
    assert "4 files, 1.5 MB" in out  # the link counts as one entry; the folder behind it is not walked
    assert (outside / "sentinel.txt").read_bytes() == b"keep me"
    assert sorted(p.name for p in outside.iterdir()) == ["sentinel.txt"]
    assert not (m.install / "quillmoth.exe").exists()
    if result.returncode != 0:
        # Windows removes a link with RemoveDirectoryW; Wine refuses that for a Unix link, so there
        # the link stays and is reported by its own path, never by anything behind it.
        link = f"{m.win_install}\\linked"
        assert result.stderr.decode().startswith(
            f"\nquillmoth-launcher: could not remove:\n  {m.win_install}: remove {link}: "), result.stderr
        assert sorted(p.name for p in m.install.iterdir()) == ["linked"]


def everything_under(root, leaving=()):
    """Every entry under `root`, files with their bytes, except those in or at the paths `leaving`."""
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() and not p.is_symlink() else None)
            for p in root.rglob("*") if not any(p == gone or gone in p.parents for gone in leaving)}


def test_the_folder_above_keeps_another_game_and_the_players_files(run_launcher, tmp_path, sentinels):
    games = tmp_path / "games"
    install = games / "quillmoth-client"
    install.mkdir(parents=True)
    (install / "quillmoth.exe").write_bytes(b"MZ")
    appdata = tmp_path / "roaming"
    saves = appdata / "Godot" / "app_userdata" / "Quillmoth"
    saves.mkdir(parents=True)
    (saves / "settings.cfg").write_bytes(b"volume=3\n")
    (games / "other-game").mkdir()
    sentinels.plant(games / "other-game" / "game.exe")
    sentinels.plant(games / "notes.txt")
    sentinels.around(install).around(saves).inside(appdata)
    before = everything_under(tmp_path, leaving=(install, saves))
    result = run_launcher(["-uninstall", "-dir", to_windows_path(install)], stdin=b"yes\n", cwd=tmp_path,
                          win_env={"APPDATA": to_windows_path(appdata)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().endswith(CLOSING)
    assert not install.exists() and not saves.exists()
    assert everything_under(tmp_path) == before


def make_profile(root, sentinels, bare=()):
    """A user's profile at `root`, in the test's scratch folder (never the prefix's own, whose folders
    are links to the machine's home): Desktop, Documents and both AppData folders, each holding a
    sentinel unless named in `bare`; returns the variables that point there."""
    for folder in ("Desktop", "Documents", "AppData/Roaming", "AppData/Local"):
        (root / folder).mkdir(parents=True)
        if folder not in bare:
            sentinels.inside(root / folder)
    sentinels.inside(root)
    return {"USERPROFILE": to_windows_path(root), "APPDATA": to_windows_path(root / "AppData/Roaming"),
            "LOCALAPPDATA": to_windows_path(root / "AppData/Local")}


@pytest.mark.parametrize("where, emptied", [
    ("Documents/Quillmoth", False),
    ("Documents/Quillmoth", True),  # Documents held nothing else: still a guarded folder, it stays
    ("Quillmoth", False),
], ids=["in-Documents", "in-an-otherwise-empty-Documents", "in-the-profile"])
def test_an_install_in_the_profile_takes_nothing_else_with_it(run_launcher, sentinels, tmp_path, where, emptied):
    root = tmp_path / "profile"
    win_env = make_profile(root, sentinels, bare=("Documents",) if emptied else ())
    install = root / where
    install.mkdir()
    (install / "quillmoth.exe").write_bytes(b"MZ")
    script = install.parent / "Uninstall Quillmoth.bat"
    script.write_bytes(b"@echo off\r\n")
    saves = root / "AppData/Roaming/Godot/app_userdata/Quillmoth"
    saves.mkdir(parents=True)
    (saves / "settings.cfg").write_bytes(b"volume=3\n")
    sentinels.around(saves)
    before = everything_under(tmp_path, leaving=(install, saves, script))
    result = run_launcher(["-uninstall", "-dir", to_windows_path(install)], stdin=b"yes\n", cwd=tmp_path,
                          win_env=win_env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().endswith(CLOSING)
    assert not install.exists() and not saves.exists() and not script.exists()
    assert everything_under(tmp_path) == before

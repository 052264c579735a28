"""What an uninstall may delete, judged by the folder Windows really opens, end to end under Wine.

Other names of a guarded folder, a Desktop the shell has moved elsewhere, links inside the install,
a folder swapped while the player answers, the uninstall script written where a link stands, and
the temporary files of downloads that were interrupted or killed.

DANGER: a Wine prefix's own profile folders (drive_c/users/<you>/Desktop, Documents, ...) are links
to the machine's home directory. Every folder these tests could delete is built in the test's own
scratch folder, and the redirected Desktop points the tests' own prefix at a scratch folder too.
"""
import os
import re
import select
import subprocess
import time

import pytest

from conftest import BUILD_DIR, run_windows, to_windows_path, wine_env

SHELL_FOLDERS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"
LINK_LEFT = "a link this system can only delete together with what it points to; left in place"


def reg(*args):
    return subprocess.run(["wine", "reg", *args], capture_output=True, env=wine_env(), timeout=120)


@pytest.fixture
def redirected_desktop(tmp_path):
    """The shell's Desktop moved to a scratch folder (as OneDrive's backup moves it), holding the
    game's marker file and a file of the player's; the prefix's setting is put back afterwards."""
    query = reg("query", SHELL_FOLDERS, "/v", "Desktop")
    found = re.search(rb"Desktop\s+(REG_\w+)\s+(.*?)\r?\n", query.stdout)
    assert found, query.stdout
    kind, old = found.group(1).decode(), found.group(2).decode()
    desktop = tmp_path / "OneDrive" / "Desktop"
    desktop.mkdir(parents=True)
    (desktop / "quillmoth.exe").write_bytes(b"MZ")
    (desktop / "tax return.pdf").write_bytes(b"the player's own")
    assert reg("add", SHELL_FOLDERS, "/v", "Desktop", "/t", "REG_EXPAND_SZ", "/d", to_windows_path(desktop),
               "/f").returncode == 0
    try:
        yield desktop
    finally:
        reg("add", SHELL_FOLDERS, "/v", "Desktop", "/t", kind, "/d", old, "/f")


def intact(desktop):
    return ({p.name: p.read_bytes() for p in desktop.iterdir()}
            == {"quillmoth.exe": b"MZ", "tax return.pdf": b"the player's own"})


@pytest.mark.parametrize("spelling", ["as-the-shell-has-it", "trailing-dot", "device-?", "device-dot", "nt-??",
                                      "no-USERPROFILE", "no-USERPROFILE-trailing-dot"])
def test_a_redirected_desktop_is_refused_under_every_name(run_launcher, redirected_desktop, tmp_path, sentinels,
                                                          spelling):
    sentinels.around(redirected_desktop)
    desktop = to_windows_path(redirected_desktop)
    path = {
        "as-the-shell-has-it": desktop, "trailing-dot": desktop + ".", "device-?": "\\\\?\\" + desktop,
        "device-dot": "\\\\.\\" + desktop, "nt-??": "\\??\\" + desktop, "no-USERPROFILE": desktop,
        "no-USERPROFILE-trailing-dot": desktop + ".",
    }[spelling]
    win_env = {"APPDATA": to_windows_path(tmp_path / "roaming")}
    if spelling.startswith("no-USERPROFILE"):
        win_env["USERPROFILE"] = None
    result = run_launcher(["-uninstall", "-y", "-dir", path], cwd=tmp_path, win_env=win_env)
    why = f"it contains {desktop}" if path == desktop else f"that is the folder {desktop}: it contains {desktop}"
    assert result.stderr.decode() == f"\nquillmoth-launcher: refusing to touch the install directory {path}: {why}\n"
    assert result.returncode == 1
    assert result.stdout == b""
    assert intact(redirected_desktop)


def test_an_update_into_a_redirected_desktop_leaves_no_script(run_launcher, update_server, fake_game,
                                                              redirected_desktop, tmp_path):
    release = tmp_path / "release"
    release.mkdir()
    (release / "quillmoth.exe").write_bytes(fake_game)
    update_server.serve_release(release)
    result = run_launcher(["-server", update_server.url, "-dir", to_windows_path(redirected_desktop), "-update-only"],
                          cwd=tmp_path, win_env={"APPDATA": to_windows_path(tmp_path / "roaming")})
    assert result.returncode == 0, result.stderr
    # The footprint is refused, so no script (which would wipe the Desktop) is written beside it.
    assert sorted(p.name for p in redirected_desktop.parent.iterdir()) == ["Desktop"]
    assert (redirected_desktop / "tax return.pdf").read_bytes() == b"the player's own"


@pytest.fixture
def machine(tmp_path, update_server, fake_game):
    """An install from a served release, a save folder, and a folder of the player's outside both."""
    release = tmp_path / "release"
    release.mkdir()
    (release / "quillmoth.exe").write_bytes(fake_game)
    (release / "assets.pck").write_bytes(b"pck" * 1000)
    update_server.serve_release(release)

    class Machine:
        pass

    m = Machine()
    m.root, m.server = tmp_path, update_server
    m.games = tmp_path / "games" / "quillmoth"
    m.install = m.games / "client"
    m.install.mkdir(parents=True)
    m.appdata = tmp_path / "roaming"
    m.saves = m.appdata / "Godot" / "app_userdata" / "Quillmoth"
    m.saves.mkdir(parents=True)
    (m.saves / "settings.cfg").write_bytes(b"volume=3\n")
    m.outside = tmp_path / "outside"
    (m.outside / "folder").mkdir(parents=True)
    (m.outside / "sentinel.txt").write_bytes(b"keep me")
    (m.outside / "folder" / "sentinel.txt").write_bytes(b"keep me too")
    m.win_install = to_windows_path(m.install)
    m.win_env = {"APPDATA": to_windows_path(m.appdata)}
    return m


def update(run_launcher, m, *extra):
    return run_launcher(["-server", m.server.url, "-dir", m.win_install, *extra], cwd=m.root, win_env=m.win_env)


def plant_around_spots(sentinels, m):
    """Sentinels beside, above and next to the install and the save folder, and in the roaming folder."""
    sentinels.around(m.install).around(m.saves).inside(m.appdata)


def outside_intact(m):
    return ((m.outside / "sentinel.txt").read_bytes() == b"keep me"
            and (m.outside / "folder" / "sentinel.txt").read_bytes() == b"keep me too")


def test_links_inside_the_install_survive_the_uninstall_and_get_no_script(run_launcher, machine, sentinels):
    m = machine
    assert update(run_launcher, m, "-update-only").returncode == 0
    assert sorted(p.name for p in m.games.iterdir()) == ["Uninstall Quillmoth.bat", "client"]
    (m.install / "sub").mkdir()
    os.symlink(m.outside / "sentinel.txt", m.install / "a-file-link")
    os.symlink(m.outside / "folder", m.install / "b-folder-link")
    os.symlink(m.outside / "sentinel.txt", m.install / "sub" / "nested-file-link")

    # Wine's cmd.exe follows links in "rd /s" (and deletes what they point to): the next update run
    # writes the notice instead, and takes away the script the first one wrote.
    result = update(run_launcher, m, "-update-only")
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in m.games.iterdir()) == ["Uninstall Quillmoth.txt", "client"]

    plant_around_spots(sentinels, m)
    result = run_launcher(["-uninstall", "-y", "-dir", m.win_install], cwd=m.root, win_env=m.win_env)
    assert result.returncode == 1
    first = f"{m.win_install}\\a-file-link"
    assert result.stderr.decode() == (f"\nquillmoth-launcher: could not remove:\n  {m.win_install}: remove {first}: "
                                      f"{LINK_LEFT}\n  (close the game and try again)\n")
    assert outside_intact(m)
    # Every link is still there, named or not; everything else of the game's is gone.
    left = sorted(str(p.relative_to(m.install)) for p in m.install.rglob("*"))
    assert left == ["a-file-link", "b-folder-link", "sub", "sub/nested-file-link"]
    assert not m.saves.exists()


def test_the_install_itself_as_a_link_is_left_and_never_emptied(run_launcher, machine, sentinels):
    m = machine
    plant_around_spots(sentinels, m)
    m.install.rmdir()
    (m.outside / "folder" / "quillmoth.exe").write_bytes(b"MZ")
    os.symlink(m.outside / "folder", m.install)
    result = run_launcher(["-uninstall", "-y", "-dir", m.win_install], cwd=m.root, win_env=m.win_env)
    assert result.returncode == 1
    assert result.stderr.decode().startswith(
        f"\nquillmoth-launcher: could not remove:\n  {m.win_install}: remove {m.win_install}: {LINK_LEFT}\n")
    assert outside_intact(m) and (m.outside / "folder" / "quillmoth.exe").exists()


def read_until(stream, text, timeout=60):
    seen = b""
    deadline = time.monotonic() + timeout
    while text not in seen:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        assert ready, f"no {text!r} within {timeout} s; got {seen!r}"
        chunk = os.read(stream.fileno(), 4096)
        assert chunk, f"output ended before {text!r}; got {seen!r}"
        seen += chunk
    return seen


def test_a_folder_swapped_while_the_player_answers_is_not_removed(machine, sentinels):
    m = machine
    (m.install / "quillmoth.exe").write_bytes(b"MZ")
    # Another install-looking folder of someone else's, and the folder above the install (say
    # C:\Games, which every local user may change) replaced by a link to it after the listing.
    other = m.root / "other"
    (other / "quillmoth" / "client").mkdir(parents=True)
    sentinels.plant(other / "quillmoth" / "client" / "quillmoth.exe")
    sentinels.plant(other / "quillmoth" / "client" / "their-save.dat")
    # Around what does not move in the swap: the folder that is swapped, and the save folder.
    sentinels.around(m.root / "games").around(other / "quillmoth" / "client").around(m.saves).inside(m.appdata)
    command = ["wine", str(BUILD_DIR / "envrun.exe"), f"APPDATA={m.win_env['APPDATA']}", "--",
               str(BUILD_DIR / "quillmoth-launcher.exe"), "-uninstall", "-dir", m.win_install]
    launcher = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                cwd=m.root, env=wine_env())
    try:
        read_until(launcher.stdout, b"Type 'yes' to remove it: ")
        (m.root / "games").rename(m.root / "games.listed")
        os.symlink(other, m.root / "games")
        out, err = launcher.communicate(b"yes\n", timeout=120)
    finally:
        if launcher.poll() is None:
            launcher.kill()
    assert err.decode() == f"\nquillmoth-launcher: refusing to remove {m.win_install}: changed since it was listed\n"
    assert launcher.returncode == 1
    assert sorted(p.name for p in (other / "quillmoth" / "client").iterdir()) == ["quillmoth.exe", "their-save.dat"]
    assert (m.root / "games.listed" / "quillmoth" / "client" / "quillmoth.exe").exists()
    assert (m.saves / "settings.cfg").exists()


@pytest.mark.parametrize("appearing", ["saves", "install"])
def test_a_folder_that_appears_while_the_player_answers_is_not_removed(machine, sentinels, appearing):
    # Listed as not present, then made while the prompt waits: by the game (its save folder), or by
    # another local user at the install's path. It never met the marker-file rule nor the player's
    # eyes: refused, and nothing after it runs (the script stays).
    m = machine
    (m.install / "quillmoth.exe").write_bytes(b"MZ")
    script = m.games / "Uninstall Quillmoth.bat"
    script.write_bytes(b"@echo off\r\n")
    plant_around_spots(sentinels, m)
    target = m.saves if appearing == "saves" else m.install
    for child in target.iterdir():
        child.unlink()
    target.rmdir()
    command = ["wine", str(BUILD_DIR / "envrun.exe"), f"APPDATA={m.win_env['APPDATA']}", "--",
               str(BUILD_DIR / "quillmoth-launcher.exe"), "-uninstall", "-dir", m.win_install]
    launcher = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                cwd=m.root, env=wine_env())
    try:
        listing = read_until(launcher.stdout, b"Type 'yes' to remove it: ")
        target.mkdir()
        (target / "theirs.dat").write_bytes(b"not listed")
        out, err = launcher.communicate(b"yes\n", timeout=120)
    finally:
        if launcher.poll() is None:
            launcher.kill()
    assert b"(not present)" in listing
    assert err.decode() == (f"\nquillmoth-launcher: refusing to remove {to_windows_path(target)}: "
                            "appeared since it was listed\n")
    assert launcher.returncode == 1
    assert (target / "theirs.dat").read_bytes() == b"not listed"
    assert sorted(p.name for p in target.iterdir()) == ["theirs.dat"]
    if appearing == "saves":
        assert not m.install.exists()  # listed before it, and removed
        assert f"  removed  {m.win_install}\n".encode() in out
    else:
        assert (m.saves / "settings.cfg").read_bytes() == b"volume=3\n"  # no further spot is touched
        assert b"removed" not in out
    assert script.read_bytes() == b"@echo off\r\n"  # and no cleanup runs


def test_the_script_replaces_a_link_of_its_name_and_never_writes_through_it(run_launcher, machine):
    m = machine
    script = m.games / "Uninstall Quillmoth.bat"
    os.symlink(m.outside / "sentinel.txt", script)
    result = update(run_launcher, m, "-update-only")
    assert result.returncode == 0, result.stderr
    assert not script.is_symlink()
    assert script.read_bytes().startswith(b"@echo off\r\n")
    assert outside_intact(m)
    assert sorted(p.name for p in m.games.iterdir()) == ["Uninstall Quillmoth.bat", "client"]  # no temporary left


def test_leftover_downloads_go_with_an_update_run_and_stay_with_a_check_run(run_launcher, machine, sentinels):
    m = machine
    assert update(run_launcher, m, "-update-only").returncode == 0
    (m.install / ".dl-123").write_bytes(b"half a download")
    # Of a download's name, but not a plain file nobody holds: each stays.
    (m.install / ".dl-7").mkdir()
    os.symlink(m.outside / "sentinel.txt", m.install / ".dl-8")
    (m.install / ".dl-9").write_bytes(b"another launcher's download")
    # A player's files that only start like a download's: never taken for one.
    sentinels.around(m.install / ".dl-123")
    for name in (".dl-notes.txt", ".dl-12.txt"):
        sentinels.plant(m.install / name)
    leftovers = [".dl-12.txt", ".dl-123", ".dl-7", ".dl-8", ".dl-9", ".dl-notes.txt"]

    result = update(run_launcher, m, "-check")
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in m.install.glob(".dl-*")) == leftovers

    # hold_file.exe keeps it open without delete sharing, as a launcher writing it would.
    holder = subprocess.Popen(["wine", str(BUILD_DIR / "hold_file.exe"), to_windows_path(m.install / ".dl-9")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=wine_env())
    try:
        assert holder.stdout.readline() == b"holding\n"
        result = update(run_launcher, m, "-update-only")
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(f"Up to date at build 1.0.0 ({m.win_install}). Not launching.\n".encode())
    assert sorted(p.name for p in m.install.glob(".dl-*")) == [".dl-12.txt", ".dl-7", ".dl-8", ".dl-9",
                                                               ".dl-notes.txt"]
    assert outside_intact(m)


@pytest.fixture
def stalled_download(machine):
    """A release whose one file sends 64 KiB and then nothing for a minute: a download under way."""
    m = machine
    data = b"x" * 1000000
    m.server.set_manifest({"version": "2", "files": [
        {"name": "windows/quillmoth.pck", "size": len(data), "sha256": "0" * 64, "url": "/slow"}]})
    m.server.route("/slow", body=data, cut_after=65536, stall=60)
    return m


@pytest.mark.parametrize("event", [0, 1, 2], ids=["ctrl-c", "ctrl-break", "console-closed"])
def test_an_interrupted_download_leaves_no_temporary_file(stalled_download, event):
    m = stalled_download
    result = run_windows(BUILD_DIR / "ctrl_event.exe", [
        m.win_install, str(event), "--", str(BUILD_DIR / "envrun.exe"), f"APPDATA={m.win_env['APPDATA']}", "--",
        str(BUILD_DIR / "quillmoth-launcher.exe"), "-server", m.server.url, "-dir", m.win_install, "-update-only"],
        cwd=m.root)
    assert result.returncode not in (124, 125, 126, 127), result
    assert b"Up to date" not in result.stdout
    assert list(m.install.glob(".dl-*")) == []


def test_a_killed_download_leaves_no_temporary_file(stalled_download):
    m = stalled_download
    command = ["wine", str(BUILD_DIR / "quillmoth-launcher.exe"), "-server", m.server.url, "-dir", m.win_install,
               "-update-only"]
    launcher = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, cwd=m.root, env=wine_env())
    try:
        deadline = time.monotonic() + 60
        while not list(m.install.glob(".dl-*")):
            assert time.monotonic() < deadline and launcher.poll() is None, "no download under way"
            time.sleep(0.05)
    finally:
        launcher.kill()  # as the task manager would end it: no handler runs
        launcher.wait(timeout=60)
    deadline = time.monotonic() + 20
    while list(m.install.glob(".dl-*")) and time.monotonic() < deadline:
        time.sleep(0.1)  # the system closes the dead process's handles a moment later
    assert list(m.install.glob(".dl-*")) == []

"""The update-and-launch run end to end: check runs, the launch of the stand-in game, exit codes."""
import hashlib
import re

import pytest

from conftest import to_windows_path

SCRIPT = "Uninstall Quillmoth.bat"


def entry(name, data, url=None):
    return {"name": name, "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "url": url or "/f/" + name}


def publish(server, files, version="7.1"):
    """Serves {manifest name: bytes} in the given order."""
    server.set_manifest({"version": version, "files": [entry(n, d) for n, d in files.items()]})
    for name, data in files.items():
        server.route("/f/" + name, body=data)


def head(version, install):
    return f"Quillmoth build {version}\n  installed in {install}\n"


@pytest.fixture
def game_release(fake_game):
    return {"windows/quillmoth.exe": fake_game, "windows/quillmoth.pck": b"pck" * 100}


def test_a_check_run_with_changes_reports_them_and_changes_nothing(run_launcher, update_server, tmp_path):
    long_name = "windows/a-name-longer-than-twenty-eight.pck"
    publish(update_server, {
        "windows/quillmoth.pck": b"p" * 1048576,
        "assets.pck": b"a" * 524288,
        long_name: b"",
        "linux/quillmoth.x86_64": b"not for us",
    })
    install = tmp_path / "games" / "client"
    install.mkdir(parents=True)
    (install / "assets.pck").write_bytes(b"old")
    result = run_launcher(["-server", update_server.url, "-dir", to_windows_path(install), "-check", "-update-only"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == (
        head("7.1", to_windows_path(install))
        + "Downloading 3 file(s), 1.5 MB\n"
        + "  would fetch windows/quillmoth.pck             1.0 MB\n"
        + "  would fetch assets.pck                        0.5 MB\n"
        + f"  would fetch {long_name}      0.0 MB\n"
    )
    assert sorted(p.name for p in install.iterdir()) == ["assets.pck"]
    assert (install / "assets.pck").read_bytes() == b"old"
    assert not (tmp_path / "games" / SCRIPT).exists()  # a check run writes no uninstall script
    assert [r.path for r in update_server.requests] == ["/updates/manifest.json"]


def test_a_check_run_with_nothing_to_do_creates_the_install_directory_and_nothing_else(
        run_launcher, update_server, tmp_path):
    publish(update_server, {"readme.txt": b""})
    install = tmp_path / "new" / "client"
    result = run_launcher(["-server", update_server.url, "-dir", to_windows_path(install), "-check"])
    assert b"Downloading 1 file(s), 0.0 MB\n" in result.stdout
    assert install.is_dir()
    (install / "readme.txt").write_bytes(b"")
    result = run_launcher(["-server", update_server.url, "-dir", to_windows_path(install), "-check"])
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode() == head("7.1", to_windows_path(install)) + "Up to date.\nNothing to do.\n"
    assert not (tmp_path / "new" / SCRIPT).exists()


def game_report(stdout):
    """What the stand-in game printed: its arguments, working directory and input."""
    text = stdout.decode()
    report = text[text.index("fake-game: started\n"):]
    return {
        "args": re.findall(r"^arg: (.*)$", report, re.M),
        "cwd": re.search(r"^cwd: (.*)$", report, re.M).group(1),
        "stdin": re.search(r"^stdin: (.*)$", report, re.M).group(1),
    }


def test_a_plain_run_updates_then_starts_the_game_with_exactly_its_arguments(
        run_launcher, update_server, game_release, tmp_path):
    publish(update_server, game_release)
    install = tmp_path / "client"
    result = run_launcher(["-server", update_server.url + "/", "-dir", to_windows_path(install)], stdin=b"not for the game")
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    size = sum(len(d) for d in game_release.values()) / 1048576
    assert out.startswith(head("7.1", to_windows_path(install)) + f"Downloading 2 file(s), {size:.1f} MB\n")
    assert "\nLaunching quillmoth.exe -> 127.0.0.1\nfake-game: started\n" in out
    report = game_report(result.stdout)
    assert report == {"args": ["--", "--connect", "127.0.0.1"], "cwd": to_windows_path(install), "stdin": "empty"}
    assert (tmp_path / SCRIPT).exists()

    again = run_launcher(["-server", update_server.url, "-dir", to_windows_path(install), "-connect", 'my "big" server:7777'])
    assert again.returncode == 0, again.stderr
    assert again.stdout.decode().startswith(
        head("7.1", to_windows_path(install)) + 'Up to date.\nLaunching quillmoth.exe -> my "big" server:7777\n')
    assert game_report(again.stdout)["args"] == ["--", "--connect", 'my "big" server:7777']


@pytest.mark.parametrize("code, message", [("3", "exit status 3"), ("65536", "exit status 0x10000")])
def test_a_failing_game_ends_the_launcher_with_status_one(
        run_launcher, update_server, game_release, tmp_path, code, message):
    publish(update_server, game_release)
    install = tmp_path / "client"
    result = run_launcher(["-server", update_server.url, "-dir", to_windows_path(install)], env={"FAKE_GAME_EXIT": code})
    assert result.returncode == 1
    assert result.stderr == f"\nquillmoth-launcher: {message}\n".encode()
    assert b"fake-game: started" in result.stdout


def test_a_relative_install_directory_is_taken_from_the_working_directory(
        run_launcher, update_server, game_release, tmp_path):
    publish(update_server, game_release)
    result = run_launcher(["-server", update_server.url, "-dir", "rel\\client"], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().startswith(head("7.1", "rel\\client"))
    assert (tmp_path / "rel" / "client" / "quillmoth.exe").exists()
    assert game_report(result.stdout)["cwd"] == to_windows_path(tmp_path / "rel" / "client")


def test_a_release_without_the_game_fails_after_its_downloads(run_launcher, update_server, tmp_path):
    publish(update_server, {"windows/quillmoth.pck": b"pck"})
    install = tmp_path / "client"
    result = run_launcher(["-server", update_server.url, "-dir", to_windows_path(install)])
    assert result.returncode == 1
    game = to_windows_path(install / "quillmoth.exe")
    assert result.stderr == f"\nquillmoth-launcher: game executable missing after update: {game}\n".encode()
    assert (install / "quillmoth.pck").read_bytes() == b"pck"
    assert b"Launching" not in result.stdout


def test_the_second_of_three_downloads_failing_stops_the_run(run_launcher, update_server, game_release, tmp_path):
    files = {"one.bin": b"1", "two.bin": b"2", "three.bin": b"3", **game_release}
    publish(update_server, files)
    update_server.route("/f/two.bin", status=503, body=b"busy")
    install = tmp_path / "client"
    result = run_launcher(["-server", update_server.url, "-dir", to_windows_path(install)])
    assert result.returncode == 1
    assert result.stderr == b"\nquillmoth-launcher: downloading two.bin: HTTP 503\n"
    assert sorted(p.name for p in install.iterdir()) == ["one.bin"]
    assert "/f/three.bin" not in [r.path for r in update_server.requests]
    assert (tmp_path / SCRIPT).exists()  # written before the downloads began


def test_the_game_that_cannot_start_is_reported_with_the_system_message(run_launcher, update_server, tmp_path):
    publish(update_server, {"windows/quillmoth.exe": b"MZ this is not a program"})
    install = tmp_path / "client"
    result = run_launcher(["-server", update_server.url, "-dir", to_windows_path(install)])
    assert result.returncode == 1
    game = to_windows_path(install / "quillmoth.exe")
    assert result.stderr.startswith(f"\nquillmoth-launcher: fork/exec {game}: ".encode()), result.stderr
    assert b"Launching quillmoth.exe -> 127.0.0.1\n" in result.stdout


def test_an_uninstall_script_that_cannot_be_written_does_not_stop_the_run(run_launcher, update_server, tmp_path):
    publish(update_server, {"readme.txt": b"hi"})
    (tmp_path / SCRIPT).mkdir()  # a folder where the script would go: the write fails
    install = tmp_path / "client"
    result = run_launcher(["-server", update_server.url, "-dir", to_windows_path(install), "-update-only"])
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    assert result.stdout.decode().endswith(f"Up to date at build 7.1 ({to_windows_path(install)}). Not launching.\n")
    assert (install / "readme.txt").read_bytes() == b"hi"
    assert (tmp_path / SCRIPT).is_dir()

"""Downloading end to end: the launcher under Wine installs a release from a local update server.

Runs are -update-only runs (nothing is launched); the install directory is checked file by file
afterwards, including that no temporary ".dl-" file is left behind.
"""
import hashlib
import re
import subprocess

import pytest

from conftest import BUILD_DIR, to_windows_path, wine_env
from server_fixtures import run_windows_tests

# The progress line: a carriage return, the label padded to 28 characters, percentage, megabytes
# received / total, rate.
PROGRESS = re.compile(rb"\r  (.{28,}?) +(\d+\.\d)%  +(\d+\.\d)/(-?\d+\.\d) MB  +(\d+\.\d) MB/s")


def digest(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def release(tmp_path):
    """A release folder with files for Windows, for other platforms and for everyone."""
    folder = tmp_path / "release"
    (folder / "windows" / "data").mkdir(parents=True)
    (folder / "linux").mkdir()
    files = {
        "windows/quillmoth.exe": b"MZ not really a game\n",
        "windows/quillmoth.pck": bytes(range(256)) * 4096,  # 1 MiB: several chunks
        "windows/data/a.dll": b"a library\n",
        "windows/BUILD_INFO.txt": b"build 9\n",
        "BUILD_INFO.txt": b"top-level build info\n",
        "linux/quillmoth.x86_64": b"ELF\n",
        "readme.txt": b"read me\n",
    }
    for name, data in files.items():
        (folder / name).write_bytes(data)
    return folder, files


INSTALLED = {  # local name -> manifest name, for the release above
    "quillmoth.exe": "windows/quillmoth.exe",
    "quillmoth.pck": "windows/quillmoth.pck",
    "a.dll": "windows/data/a.dll",
    "BUILD_INFO.txt": "windows/BUILD_INFO.txt",
    "readme.txt": "readme.txt",
}


def update(run_launcher, base, install_dir, **kwargs):
    return run_launcher(["-server", base, "-dir", to_windows_path(install_dir), "-update-only"], **kwargs)


def listing(install_dir):
    return sorted(p.name for p in install_dir.iterdir())


def assert_installed(install_dir, files):
    assert listing(install_dir) == sorted(INSTALLED), listing(install_dir)
    for local, name in INSTALLED.items():
        assert (install_dir / local).read_bytes() == files[name], local


def test_fresh_install_then_up_to_date(run_launcher, update_server, release, tmp_path):
    folder, files = release
    update_server.serve_release(folder, version="9.0")
    install_dir = tmp_path / "games" / "client"

    first = update(run_launcher, update_server.url, install_dir)
    assert first.returncode == 0, first.stderr
    assert first.stderr == b""
    head = f"Quillmoth build 9.0\n  installed in {to_windows_path(install_dir)}\nDownloading 5 file(s), 1.0 MB\n"
    assert first.stdout.startswith(head.encode()), first.stdout
    assert first.stdout.endswith(f"Up to date at build 9.0 ({to_windows_path(install_dir)}). Not launching.\n".encode())
    # One meter line per file, ended by one line break, in manifest order (the server lists the
    # files sorted by path); the last print of each shows the whole file, since reaching the total
    # always prints.
    lines = first.stdout[len(head):].split(b"\n")[:-2]
    assert [PROGRESS.findall(line)[-1][0].strip() for line in lines] == [
        b"readme.txt", b"BUILD_INFO.txt", b"a.dll", b"quillmoth.exe", b"quillmoth.pck"]
    for line in lines:
        assert line == b"".join(m.group(0) for m in PROGRESS.finditer(line))  # nothing but meter prints
        _, percent, done, total, _ = PROGRESS.findall(line)[-1]
        assert percent == b"100.0" and done == total
    assert_installed(install_dir, files)

    again = update(run_launcher, update_server.url, install_dir)
    assert again.returncode == 0, again.stderr
    assert again.stdout == (f"Quillmoth build 9.0\n  installed in {to_windows_path(install_dir)}\nUp to date.\n"
                            f"Up to date at build 9.0 ({to_windows_path(install_dir)}). Not launching.\n").encode()
    assert_installed(install_dir, files)


def test_a_changed_file_is_replaced_and_the_rest_left_alone(run_launcher, update_server, release, tmp_path):
    folder, files = release
    update_server.serve_release(folder)
    install_dir = tmp_path / "client"
    assert update(run_launcher, update_server.url, install_dir).returncode == 0
    (install_dir / "a.dll").write_bytes(b"tampered")
    fetched_before = len(update_server.requests)

    result = update(run_launcher, update_server.url, install_dir)
    assert result.returncode == 0, result.stderr
    assert b"Downloading 1 file(s), 0.0 MB\n" in result.stdout
    assert_installed(install_dir, files)
    assert [r.path for r in update_server.requests[fetched_before:]] == [
        "/updates/manifest.json", "/files/windows/data/a.dll"]


def test_a_digest_mismatch_keeps_the_old_file(run_launcher, update_server, release, tmp_path):
    folder, files = release
    manifest = update_server.serve_release(folder)
    install_dir = tmp_path / "client"
    install_dir.mkdir()
    (install_dir / "a.dll").write_bytes(b"old library")
    wrong = "f" * 64
    for entry in manifest["files"]:
        if entry["name"] == "windows/data/a.dll":
            entry["sha256"] = wrong
    update_server.set_manifest(manifest)

    result = update(run_launcher, update_server.url, install_dir)
    assert result.returncode == 1
    got = digest(files["windows/data/a.dll"])[:16]
    assert result.stderr == (f"\nquillmoth-launcher: downloading windows/data/a.dll: "
                             f"checksum mismatch (got {got}, want {wrong[:16]})\n").encode()
    # The entries before it stay installed, the ones after it are never attempted, and no
    # temporary file is left.
    assert listing(install_dir) == ["BUILD_INFO.txt", "a.dll", "readme.txt"]
    assert (install_dir / "a.dll").read_bytes() == b"old library"


@pytest.mark.parametrize("fault", ["404", "cut-short"])
def test_a_failed_transfer_leaves_the_install_untouched(run_launcher, update_server, release, tmp_path, fault):
    folder, files = release
    update_server.serve_release(folder)
    target = "/files/windows/quillmoth.exe"
    if fault == "404":
        update_server.route(target, status=404, body=b"gone")
    else:
        update_server.route(target, body=files["windows/quillmoth.exe"], cut_after=5)
    install_dir = tmp_path / "client"
    install_dir.mkdir()
    (install_dir / "quillmoth.exe").write_bytes(b"old game")

    result = update(run_launcher, update_server.url, install_dir)
    assert result.returncode == 1
    prefix = b"\nquillmoth-launcher: downloading windows/quillmoth.exe: "
    if fault == "404":
        assert result.stderr == prefix + b"HTTP 404\n"
    else:
        assert result.stderr.startswith(prefix + f"reading {update_server.url}{target}: ".encode()), result.stderr
    # The three entries before it were installed; nothing else changed and no temporary file is left.
    assert listing(install_dir) == ["BUILD_INFO.txt", "a.dll", "quillmoth.exe", "readme.txt"]
    assert (install_dir / "quillmoth.exe").read_bytes() == b"old game"


def test_gzip_coded_and_redirected_files_are_hashed_as_decoded(run_launcher, update_server, release, tmp_path):
    folder, files = release
    update_server.serve_release(folder)
    update_server.route("/files/windows/quillmoth.pck", body=files["windows/quillmoth.pck"], gzip=True)
    update_server.route("/elsewhere/a.dll", body=files["windows/data/a.dll"])
    update_server.redirect("/files/windows/data/a.dll", "/elsewhere/a.dll", status=307)
    install_dir = tmp_path / "client"
    result = update(run_launcher, update_server.url, install_dir)
    assert result.returncode == 0, result.stderr
    assert_installed(install_dir, files)


def test_a_url_without_a_leading_slash_runs_into_the_base(run_launcher, make_server, tmp_path):
    data = b"payload"
    server = make_server(prefix="/api")
    server.set_manifest({"version": "1", "files": [
        {"name": "p.bin", "size": len(data), "sha256": digest(data), "url": "files/p.bin"}]})
    # The base ".../api/" loses its slash and "files/p.bin" follows at once: ".../apifiles/p.bin".
    server.route("files/p.bin", body=data)
    install_dir = tmp_path / "client"
    result = update(run_launcher, server.url + "/", install_dir)
    assert result.returncode == 0, result.stderr
    assert (install_dir / "p.bin").read_bytes() == data
    assert server.requests[-1].path == "/apifiles/p.bin"


def test_an_empty_file_prints_no_meter_only_the_line_break(run_launcher, update_server, tmp_path):
    update_server.set_manifest({"version": "1", "files": [
        {"name": "empty.bin", "size": 0, "sha256": digest(b""), "url": "/files/empty"}]})
    update_server.route("/files/empty", body=b"")
    install_dir = tmp_path / "client"
    result = update(run_launcher, update_server.url, install_dir)
    assert result.returncode == 0, result.stderr
    assert b"Downloading 1 file(s), 0.0 MB\n\nUp to date at build 1" in result.stdout
    assert (install_dir / "empty.bin").read_bytes() == b""


def test_a_destination_held_open_is_not_replaced(run_launcher, update_server, release, tmp_path):
    folder, files = release
    update_server.serve_release(folder)
    install_dir = tmp_path / "client"
    install_dir.mkdir()
    game = install_dir / "quillmoth.exe"
    game.write_bytes(b"running game")
    # hold_file.exe keeps the file open without delete sharing, as a running program holds its
    # executable, until its standard input closes.
    holder = subprocess.Popen(["wine", str(BUILD_DIR / "hold_file.exe"), to_windows_path(game)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=wine_env())
    try:
        assert holder.stdout.readline() == b"holding\n"
        result = update(run_launcher, update_server.url, install_dir)
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)
    assert result.returncode == 1
    assert result.stderr.startswith(b"\nquillmoth-launcher: downloading windows/quillmoth.exe: rename "), result.stderr
    assert game.read_bytes() == b"running game"
    assert listing(install_dir) == ["BUILD_INFO.txt", "a.dll", "quillmoth.exe", "readme.txt"]


def test_download_on_the_windows_side(update_server):
    """The C++ Download cases of tests/windows/update_test.cpp against this server."""
    update_server.route("/files/hello", body=b"hello")
    update_server.route("/files/hello-unsized", body=b"hello", content_length=False)
    update_server.route("/files/hello-gzip", body=b"hello", gzip=True)
    update_server.route("/files/error", status=500, body=b"boom")
    update_server.route("/files/cut", body=b"x" * 1000, cut_after=10)
    result = run_windows_tests("Download.*", {"QUILLMOTH_TEST_SERVER": update_server.url})
    output = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    assert result.returncode == 0, output
    assert "SKIPPED" not in output, output


def test_a_dead_connection_ends_in_an_error_not_a_hang(run_launcher, update_server, tmp_path):
    # Downloads have no overall limit, but a connection that sends nothing more ends with the
    # client's own receive time-out (WinHTTP's 30 s). This test therefore takes about half a minute.
    update_server.set_manifest({"version": "1", "files": [
        {"name": "f.bin", "size": 100, "sha256": "0" * 64, "url": "/f"}]})
    update_server.route("/f", body=b"x" * 100, cut_after=5, stall=120)
    install_dir = tmp_path / "client"
    result = update(run_launcher, update_server.url, install_dir, timeout=100)
    assert result.returncode == 1
    assert result.stderr.startswith(
        f"\nquillmoth-launcher: downloading f.bin: reading {update_server.url}/f: ".encode()), result.stderr
    assert b"timed out" in result.stderr
    # The copy failed: the meter's line stays open, with no line break after it.
    assert result.stdout.endswith(b"MB/s")
    assert PROGRESS.search(result.stdout.split(b"\n")[-1])
    assert listing(install_dir) == []

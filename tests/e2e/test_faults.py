"""Faults of a real network and a real disk, end to end under Wine.

A manifest server that stalls, loops or never stops sending must end the run with the fetch error
within the manifest's 30-second limit, never hang it; a manifest that is deep or large must decode;
a file that trickles must still arrive (downloads have no overall limit); and installs under paths
with blanks, letters outside ASCII or more than 260 characters must update, launch and uninstall.

Several cases here wait for the 30-second limit on purpose, so this module takes a few minutes.
The figures (time, the launcher's peak memory) are printed; run with -s to see them.
"""
import hashlib
import itertools
import json
import subprocess
import threading
import time
import zlib

import pytest

from conftest import BUILD_DIR, to_windows_path, wine_env

LIMIT = 30  # the manifest's overall time limit, in seconds
UTF8 = {"LC_ALL": "C.UTF-8"}  # so that Wine reads non-ASCII arguments as UTF-8 whatever the locale


def digest(data):
    return hashlib.sha256(data).hexdigest()


def fetch_error(base, inner):
    return (f"\nquillmoth-launcher: fetching manifest from {base}: {inner}\n"
            f"  Is the api running?  curl {base}/health\n").encode()


class Measured:
    """A finished launcher run: returncode, stdout, stderr, seconds, peak_mb (resident high-water mark)."""


def run_measured(args, timeout=120, env=None):
    """Runs the launcher under Wine and measures its wall time and peak resident memory.

    wine execs the Windows program's loader into the same process, so the high-water mark in
    /proc/<pid>/status is the launcher's own; it is polled until the process ends.
    """
    command = ["wine", str(BUILD_DIR / "quillmoth-launcher.exe"), *args]
    start = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=wine_env(env))
    output = {}
    reader = threading.Thread(target=lambda: output.update(zip(("out", "err"), process.communicate())))
    reader.start()
    peak_kb = 0
    while process.poll() is None:
        if time.monotonic() - start > timeout:
            process.kill()
            reader.join()
            pytest.fail(f"the launcher still ran after {timeout} s: {' '.join(args)}")
        try:
            with open(f"/proc/{process.pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        peak_kb = max(peak_kb, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.05)
    reader.join()
    result = Measured()
    result.returncode, result.stdout, result.stderr = process.returncode, output["out"], output["err"]
    result.seconds, result.peak_mb = time.monotonic() - start, peak_kb / 1024
    return result


def report(what, result):
    print(f"\n[faults] {what}: {result.seconds:.1f} s, peak {result.peak_mb:.0f} MB, exit {result.returncode}")


def check_run(base, install_dir, **kwargs):
    return run_measured(["-server", base, "-dir", to_windows_path(install_dir), "-check"], **kwargs)


def gzip_member(data):
    compressor = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return compressor.compress(data) + compressor.flush()


# The manifest server fails to finish: each case must end with the time limit, not hang.

@pytest.mark.parametrize("fault", ["stalls-before-the-head", "stalls-in-the-body", "endless-blanks", "gzip-bomb"])
def test_a_manifest_that_never_finishes_ends_at_the_time_limit(update_server, tmp_path, fault):
    url = update_server.url + "/updates/manifest.json"
    if fault == "stalls-before-the-head":
        update_server.set_manifest(b"{}", delay=120)
        inner = f"GET {url}: time limit of {LIMIT} s exceeded"
    elif fault == "stalls-in-the-body":
        update_server.set_manifest(b'{"version": "1", "files": []}', cut_after=10, stall=120)
        inner = f"reading {url}: time limit of {LIMIT} s exceeded"
    elif fault == "endless-blanks":
        # Blanks after a key: the JSON reader used to keep every one of them (1.5 GB in 30 s here).
        update_server.route("/updates/manifest.json", stream=lambda: itertools.chain(
            [b'{"version": "1", "x":'], itertools.repeat(b" " * 65536)))
        inner = f"reading {url}: time limit of {LIMIT} s exceeded"
    else:
        # gzip members one after another form one body: 64 MiB of blanks in 64 KiB, sent forever.
        member = gzip_member(b" " * (64 << 20))
        update_server.route("/updates/manifest.json", headers=[("Content-Encoding", "gzip")],
                            stream=lambda: itertools.chain([gzip_member(b'{"version": "1", "x":')],
                                                           itertools.repeat(member)))
        inner = f"reading {url}: time limit of {LIMIT} s exceeded"
    install_dir = tmp_path / "client"

    result = check_run(update_server.url, install_dir, timeout=LIMIT + 60)
    report(f"manifest {fault}", result)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr == fetch_error(update_server.url, inner)
    assert not install_dir.exists()
    # Wine's start and the end of the process come on top of the limit; a hang would take 120 s.
    assert LIMIT <= result.seconds < LIMIT + 15
    # The body streams through the decoder: memory does not grow with what was sent.
    assert result.peak_mb < 200


def test_a_redirect_loop_fails_after_ten_requests(update_server, tmp_path):
    update_server.redirect("/updates/manifest.json", "/loop")
    update_server.redirect("/loop", update_server.url + "/updates/manifest.json")
    result = check_run(update_server.url, tmp_path / "client")
    assert result.returncode == 1
    # Requests 1, 3, ... 9 went to the manifest, 2, 4, ... 10 to /loop; the tenth answer's redirect
    # is not followed.
    assert result.stderr == fetch_error(update_server.url,
                                        f"GET {update_server.url}/loop: stopped after 10 redirects")
    assert [r.path for r in update_server.requests] == ["/updates/manifest.json", "/loop"] * 5


# Manifests that are well-formed but extreme.

ENTRY = {"name": "windows/quillmoth.exe", "size": 1048576, "sha256": "0" * 64, "url": "/q"}


@pytest.mark.parametrize("nesting", ["arrays", "objects"])
def test_json_nested_100000_deep_under_an_unknown_key_decodes(update_server, tmp_path, nesting):
    depth = 100000
    if nesting == "arrays":
        junk = "[" * depth + "]" * depth
    else:
        junk = '{"a":' * depth + "1" + "}" * depth
    body = '{"version": "7", "junk": ' + junk + ', "files": [' + json.dumps(ENTRY) + "]}"
    update_server.set_manifest(body.encode())
    install_dir = tmp_path / "client"
    result = check_run(update_server.url, install_dir)
    report(f"manifest nested {depth} deep ({nesting})", result)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(b"Downloading 1 file(s), 1.0 MB\n  would fetch windows/quillmoth.exe"
                                  b"             1.0 MB\n")


def test_a_manifest_of_100000_entries_works(update_server, tmp_path):
    count = 100000
    files = [{"name": f"windows/data/f{i:06d}.bin", "size": 1024, "sha256": digest(str(i).encode()),
              "url": f"/files/f{i:06d}.bin"} for i in range(count)]
    update_server.set_manifest({"version": "big", "files": files})
    install_dir = tmp_path / "client"
    result = check_run(update_server.url, install_dir, timeout=300)
    report(f"check run over {count} entries", result)
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stdout.split(b"\n")
    assert lines[2] == f"Downloading {count} file(s), {count / 1024:.1f} MB".encode()
    assert len(lines) == 3 + count + 1  # build, installed in, header, one line per entry, the last "\n"
    assert lines[3].startswith(b"  would fetch windows/data/f000000.bin")
    assert lines[-2].startswith(b"  would fetch windows/data/f099999.bin")


# A file that arrives slowly: downloads have no overall limit.

def test_a_file_that_trickles_for_longer_than_the_manifest_limit_still_arrives(update_server, tmp_path):
    data = b"q" * 36  # one byte a second: longer than any 30-second limit
    update_server.set_manifest({"version": "1", "files": [
        {"name": "slow.bin", "size": len(data), "sha256": digest(data), "url": "/slow"}]})
    update_server.route("/slow", body=data, trickle=(1, 1.0))
    install_dir = tmp_path / "client"
    result = run_measured(["-server", update_server.url, "-dir", to_windows_path(install_dir), "-update-only"],
                          timeout=150)
    report(f"download trickling {len(data)} bytes at one a second", result)
    assert result.returncode == 0, result.stderr
    assert result.seconds > len(data) - 2
    assert (install_dir / "slow.bin").read_bytes() == data
    assert sorted(p.name for p in install_dir.iterdir()) == ["slow.bin"]  # no temporary file left
    # (A body that stops sending altogether is test_download's dead-connection case.)


# Install paths with blanks, letters outside ASCII, and more than 260 characters.

def install_roots(tmp_path):
    long_root = tmp_path / ("long-" + "d" * 95) / ("e" * 100) / ("f" * 100)
    return {
        "blanks": tmp_path / "My Games" / "Quillmoth Client Folder",
        "non-ascii": tmp_path / "Spiele für Ösa" / "日本語 ☃ \U0001F600",
        "over-260": long_root,
    }


@pytest.mark.parametrize("kind", ["blanks", "non-ascii", "over-260"])
def test_update_launch_and_uninstall_under_awkward_install_paths(update_server, fake_game, tmp_path, sentinels,
                                                                 kind):
    install_dir = install_roots(tmp_path)[kind] / "client"
    win_install = to_windows_path(install_dir)
    if kind == "over-260":
        assert len(win_install) > 260 and len(win_install + "\\quillmoth.exe") > 260
    release = tmp_path / "release"
    (release / "windows").mkdir(parents=True)
    (release / "windows" / "quillmoth.exe").write_bytes(fake_game)
    (release / "windows" / "quillmoth.pck").write_bytes(bytes(range(256)) * 512)
    update_server.serve_release(release, version="5")
    roaming = tmp_path / "roaming"
    roaming.mkdir()
    env = {**UTF8}

    # Update and launch: a plain run installs both files and starts the stand-in game there. Over
    # 260 characters only the update: Wine's CreateProcessW mangles a program path that long even
    # by its short name (it asks for "Z:\\tmp\\ffff..."), so the start cannot be shown here.
    launch = kind != "over-260"
    run = subprocess.run(["wine", str(BUILD_DIR / "envrun.exe"), f"APPDATA={to_windows_path(roaming)}", "--",
                          str(BUILD_DIR / "quillmoth-launcher.exe"), "-server", update_server.url, "-dir", win_install,
                          "-connect", "game.example", *([] if launch else ["-update-only"])],
                         capture_output=True, cwd=tmp_path, env=wine_env(env), timeout=120)
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    out = run.stdout.decode()
    assert f"Quillmoth build 5\n  installed in {win_install}\n" in out
    if launch:
        assert "Launching quillmoth.exe -> game.example\nfake-game: started\n" in out
        assert "arg: --\narg: --connect\narg: game.example\n" in out
        assert f"cwd: {win_install}\n" in out
    assert (install_dir / "quillmoth.exe").read_bytes() == fake_game
    assert (install_dir / "quillmoth.pck").read_bytes() == bytes(range(256)) * 512

    # The uninstall script beside the install; a path outside ASCII gets the notice instead, since
    # cmd.exe would read the script in the console's code page.
    beside = install_dir.parent
    if kind == "non-ascii":
        assert (beside / "Uninstall Quillmoth.txt").exists()
        assert not (beside / "Uninstall Quillmoth.bat").exists()
    else:
        script = (beside / "Uninstall Quillmoth.bat").read_bytes().decode()
        assert f'rd /s /q "{win_install}" 2>nul\r\n' in script

    # A second run finds everything up to date.
    again = subprocess.run(["wine", str(BUILD_DIR / "quillmoth-launcher.exe"), "-server", update_server.url,
                            "-dir", win_install, "-update-only"],
                           capture_output=True, cwd=tmp_path, env=wine_env(env), timeout=120)
    assert again.returncode == 0, again.stderr.decode(errors="replace")
    assert b"Up to date.\n" in again.stdout

    # Uninstall removes the install (and the script beside it), and nothing around them.
    sentinels.around(install_dir).around(beside).inside(roaming)
    gone = subprocess.run(["wine", str(BUILD_DIR / "envrun.exe"), f"APPDATA={to_windows_path(roaming)}", "--",
                           str(BUILD_DIR / "quillmoth-launcher.exe"), "-uninstall", "-y", "-dir", win_install],
                          capture_output=True, cwd=tmp_path, env=wine_env(env), timeout=120)
    assert gone.returncode == 0, gone.stderr.decode(errors="replace")
    assert f"  removed  {win_install}\n" in gone.stdout.decode()
    assert not install_dir.exists()
    assert not (beside / "Uninstall Quillmoth.bat").exists()

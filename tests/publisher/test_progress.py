"""Progress off a terminal, as a CI log shows it: release, deploy and verify each write a line on
standard error when their work starts and one with the totals when it ends, standard output keeps
only the report, and --quiet leaves the report and nothing else. How often the lines in between
come is the unit tests' (tests/unit/progress_report_test.cpp), with a clock of their own."""
import os
import pty
import re
import shutil
import subprocess

import pytest

from conftest import PUBLISH, alias_remote, make_export, run_publish

MB = 1 << 20
# A release of a few MB: three files of distinct content.
FILES = {"windows/quillmoth.exe": os.urandom(2 * MB), "windows/quillmoth.pck": os.urandom(3 * MB),
         "linux/quillmoth.x86_64": os.urandom(MB // 2)}
TOTAL_MB = sum(len(v) for v in FILES.values()) / MB


def ours(stderr):
    """The publisher's own progress lines (rclone's figures, dated, left out)."""
    return [line for line in stderr.splitlines() if not re.match(r"\d{4}/\d\d/\d\d ", line)]


def started(label, files, mb):
    return f"{label}: started, {files} file(s), {mb:.1f} MB"


def done(label, files, mb):
    return re.compile(re.escape(f"{label}: done, {files} file(s), {mb:.1f} MB in ") + r"\d+\.\d s, \d+\.\d MB/s")


@pytest.fixture
def site(tmp_path):
    """A site holding the release of FILES, published --quiet."""
    site = tmp_path / "site"
    result = run_publish("release", make_export(tmp_path / "export", FILES), site, "--version", "1", "--quiet")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return site


def test_release_to_a_pipe_shows_its_start_and_its_totals(tmp_path):
    export = make_export(tmp_path / "export", FILES)
    result = run_publish("release", export, tmp_path / "site", "--version", "1")
    assert result.returncode == 0, result.stderr
    lines = ours(result.stderr)
    assert lines[0] == started("hashing and copying", 3, TOTAL_MB), result.stderr
    assert done("hashing and copying", 3, TOTAL_MB).fullmatch(lines[-1]), result.stderr
    assert "started" not in result.stdout and "\r" not in result.stdout + result.stderr
    assert result.stdout.startswith("Release 1 is published and current.\n")
    # A dry run hashes only, and says so.
    dry = run_publish("release", export, tmp_path / "site", "--version", "2", "--dry-run")
    assert dry.returncode == 0, dry.stderr
    assert ours(dry.stderr)[0] == started("hashing", 3, TOTAL_MB) and done("hashing", 3, TOTAL_MB).fullmatch(
        ours(dry.stderr)[-1]), dry.stderr


def test_release_on_a_terminal_rewrites_one_line_and_leaves_standard_error_alone(tmp_path):
    export = make_export(tmp_path / "export", FILES)
    leader, follower = pty.openpty()
    try:
        process = subprocess.run([str(PUBLISH), "release", str(export), str(tmp_path / "site"), "--version", "1"],
                                 stdin=subprocess.DEVNULL, stdout=follower, stderr=subprocess.PIPE, timeout=120)
        os.close(follower)
        follower = None
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal's other end is closed: all read
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(leader)
        if follower is not None:
            os.close(follower)
    assert process.returncode == 0, process.stderr
    assert process.stderr == b""
    text = shown.decode().replace("\r\n", "\n")  # the terminal's own line ends
    # The launcher's line, rewritten in place and ended once, then the report.
    live, report = text.split("\n", 1)
    assert live.startswith("\r  hashing and copying") and live.endswith("MB/s"), text
    assert "100.0%" in live.rsplit("\r", 1)[1], text
    assert report.startswith("Release 1 is published and current.\n"), text


def test_verify_shows_the_objects_it_fetches(site, serve):
    result = run_publish("verify", serve(site))
    assert result.returncode == 0, result.stderr
    assert ours(result.stderr) == [started("fetching", 3, TOTAL_MB), ours(result.stderr)[1]], result.stderr
    assert done("fetching", 3, TOTAL_MB).fullmatch(ours(result.stderr)[1]), result.stderr


def test_deploy_to_a_folder_shows_each_step(site, tmp_path, sentinels):
    if shutil.which("rclone") is None:
        pytest.skip("rclone is not installed (scripts/setup.sh installs it)")
    target = tmp_path / "target"
    target.mkdir()
    sentinels.inside(target)
    result = run_publish("deploy", site, target)
    assert result.returncode == 0, result.stderr
    lines = ours(result.stderr)
    manifest = (site / "updates/manifest.json").stat().st_size / MB
    compressed = (site / "updates/manifest.json.gz").stat().st_size / MB
    steps = [("deploy 1/4, the site's objects", 3, TOTAL_MB), ("deploy 2/4, the site's archived manifests", 1, manifest),
             ("deploy 3/4, updates/manifest.json.gz", 1, compressed), ("deploy 4/4, updates/manifest.json", 1, manifest)]
    assert len(lines) == 2 * len(steps), result.stderr
    for k, (label, files, mb) in enumerate(steps):
        assert lines[2 * k] == started(label, files, mb), result.stderr
        assert done(label, files, mb).fullmatch(lines[2 * k + 1]), result.stderr
    assert "started" not in result.stdout


# deploy: to a folder on a machine with no rclone configuration; deploy-configured: to the remote an
# rclone.conf defines.
@pytest.mark.parametrize("command", ["release", "verify", "deploy", "deploy-configured"])
def test_quiet_leaves_the_report_and_nothing_else(site, tmp_path, serve, sentinels, own_home, command):
    if command == "release":
        export = make_export(tmp_path / "v2", {**FILES, "BUILD_INFO.txt": b"build 2"})
        args = ["release", export, site, "--version", "2"]
        report = "Release 2 is published and current.\n"
    elif command == "verify":
        args = ["verify", serve(site)]
        report = "Release 1 served at "
    else:
        if shutil.which("rclone") is None:
            pytest.skip("rclone is not installed (scripts/setup.sh installs it)")
        target = tmp_path / "target"
        target.mkdir()
        sentinels.inside(target)
        args = ["deploy", site, target]
        if command == "deploy-configured":
            (own_home[1] / "rclone").mkdir()
            (own_home[1] / "rclone/rclone.conf").write_text(alias_remote("quillmoth", tmp_path))
            args = ["deploy", site, "quillmoth:target"]
        report = "Deploying release 1 to "
    result = run_publish(*args, "--quiet")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert result.stdout.startswith(report), result.stdout
    if command.startswith("deploy"):
        assert (target / "updates/manifest.json").read_bytes() == (site / "updates/manifest.json").read_bytes()

"""Exit statuses a pipeline can act on: 0 done, 1 refused for a reason in the input or the site, 2 a
usage error, 75 a temporary failure (a lock held by another run, a network that failed) worth
retrying; and --version. The site stays byte for byte as it was after every refusal."""
import fcntl
import re
import shutil

import pytest

from conftest import REPO, alias_remote, read_manifest, run_publish, snapshot

# rclone's retries of a refused connection, one instead of ten: the status is the same, sooner.
FAST_RCLONE = {"RCLONE_LOW_LEVEL_RETRIES": "1", "RCLONE_RETRIES": "1"}
# Port 1 on loopback: nothing listens there, so a connection is refused at once, offline.
CLOSED = "http://127.0.0.1:1"


def held_lock(site):
    """The lock a running publisher holds on `site`, taken here; to be closed by the caller."""
    held = open(site / ".quillmoth-publish/lock", "a")
    fcntl.flock(held, fcntl.LOCK_EX)
    return held


def wrong_digest_copy(site, tmp_path):
    """A copy of `site` whose largest object holds other bytes of the same size: served, it fails
    the digest check and nothing else."""
    copy = tmp_path / "tampered"
    shutil.copytree(site / "updates", copy / "updates")
    entry = max(read_manifest((site / "updates/manifest.json").read_bytes())["files"], key=lambda f: f["size"])
    obj = copy / entry["url"].lstrip("/")
    obj.write_bytes(b"x" * entry["size"])
    return copy


# verify's progress off a terminal: every object of the game's release fetched, whatever each showed.
FETCHED = (r"fetching: started, 5 file\(s\), 0\.0 MB\n"
           r"fetching: done, 5 file\(s\), 0\.0 MB in \d+\.\d s, \d+\.\d MB/s\n")

# Each row: why, the command (a function of the site, the scratch folder and the server fixture),
# the status, and a pattern the standard error must match whole.
ROWS = [
    ("a lock another run holds: retry once it has finished", "lock", 75,
     r"quillmoth-publish: site {site} is in use by another publisher \(it holds {site}/\.quillmoth-publish/lock\); "
     r"try again once it has finished\n"),
    ("deploy to a target that refuses the connection: rclone's status 5, an error it would retry", "deploy-unreachable",
     75, r"(?:\d{4}/\d\d/\d\d [^\n]*\n)*"  # rclone's own lines, as they come
     r"quillmoth-publish: rclone cannot reach :webdav,url=\*\*\*:live \(it exited with status 5\), "
     r"a failure worth retrying\n"),
    ("verify of a server that refuses the connection", "verify-closed", 75,
     r"quillmoth-publish: manifest: GET http://127\.0\.0\.1:1/updates/manifest\.json: [^\n]*\n"),
    ("verify of a release served with a wrong byte: retrying fetches the same bytes", "verify-wrong-digest", 1,
     FETCHED + r"quillmoth-publish: windows/quillmoth\.pck: SHA-256 [0-9a-f]{16}\.\.\. where the manifest says "
     r"[0-9a-f]{16}\.\.\.\n"),
    ("verify of a file the server does not have: an HTTP 404 is an answer, not a failure of the network",
     "verify-missing", 1, FETCHED + r"quillmoth-publish: windows/quillmoth\.pck: HTTP 404 from [^\n]*\n"),
    ("a usage error", "usage", 2, r"quillmoth-publish: deploy: wants SITE and TARGET, got 1 argument\(s\)\n\nUsage:\n.*"),
]


@pytest.mark.parametrize("why, kind, status, stderr", ROWS, ids=[r[1] for r in ROWS])
def test_each_refusal_has_the_status_a_pipeline_acts_on(game, tmp_path, serve, sentinels, why, kind, status, stderr):
    site = tmp_path / "site"
    assert run_publish("release", game(), site, "--version", "1").returncode == 0
    sentinels.around(site / "updates/manifest.json")
    held = held_lock(site) if kind == "lock" else None
    try:
        before = snapshot(site)
        if kind == "lock":
            result = run_publish("release", game("v2", {"windows/quillmoth.pck": b"2"}), site, "--version", "2")
        elif kind == "deploy-unreachable":
            result = run_publish("deploy", site, f":webdav,url='{CLOSED}/':live", env=FAST_RCLONE)
        elif kind == "verify-closed":
            result = run_publish("verify", CLOSED)
        elif kind == "verify-wrong-digest":
            copy = wrong_digest_copy(site, tmp_path)
            result = run_publish("verify", serve(copy))
        elif kind == "verify-missing":
            copy = tmp_path / "partial"
            shutil.copytree(site / "updates", copy / "updates")
            entry = [f for f in read_manifest((copy / "updates/manifest.json").read_bytes())["files"]
                     if f["name"] == "windows/quillmoth.pck"][0]
            (copy / entry["url"].lstrip("/")).unlink()
            result = run_publish("verify", serve(copy))
        else:
            result = run_publish("deploy", site)
        assert result.returncode == status, f"{why}: {result.stderr}"
        assert re.fullmatch(stderr.replace("{site}", re.escape(str(site))), result.stderr, re.DOTALL), \
            f"{why}: {result.stderr}"
        assert snapshot(site) == before, why
    finally:
        if held:
            held.close()


def test_a_served_release_verifies_with_status_0(game, tmp_path, serve):
    """The row the others are against: the same server and site, nothing wrong, status 0."""
    site = tmp_path / "site"
    assert run_publish("release", game(), site, "--version", "1").returncode == 0
    result = run_publish("verify", serve(site))
    assert result.returncode == 0, result.stderr
    assert "Release 1 is whole" in result.stdout


def test_the_usage_text_names_every_exit_status():
    result = run_publish("--help")
    assert result.returncode == 0
    text = " ".join(result.stdout.split())
    for words in ("0 done", "1 refused or failed", "2 usage error", "75 a temporary failure worth retrying"):
        assert words in text, words


def project_version():
    """The version the build names everything with, read from where it is written once."""
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"^project\(\S+ VERSION (\S+)", text, re.MULTILINE).group(1)


def test_version_alone_prints_the_publishers_version():
    result = run_publish("--version")
    assert (result.returncode, result.stdout, result.stderr) == (0, f"quillmoth-publish {project_version()}\n", "")
    # With anything else it is a usage error: a release's version goes after the command.
    result = run_publish("--version", "1.2")
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.startswith("quillmoth-publish: --version comes alone (a release's version goes after the "
                                    "command: release EXPORT SITE --version TEXT)\n\nUsage:\n")


JUDGEMENTS = [
    (5, 75, "rclone's retry error (a connection refused or cut, a time-out): worth a later run", "retry"),
    (7, 1, "rclone's fatal error: no retry mends it", "fatal"),
    (1, 1, "a refusal of the target or of rclone's arguments", "refused"),
]


# The target as a folder, on a machine with no rclone configuration at all; and as the remote an
# rclone.conf defines, which rclone must still find.
@pytest.mark.parametrize("rclone_status, status, why, configured", [
    (*row[:3], configured) for configured in (False, True) for row in JUDGEMENTS
], ids=[row[3] + ("-configured" if configured else "") for configured in (False, True) for row in JUDGEMENTS])
def test_a_deploy_step_that_fails_keeps_rclones_judgement(game, tmp_path, sentinels, own_home, rclone_status, status,
                                                          why, configured):
    """An rclone that reaches the target but fails the copy: the step's failure says whether to retry."""
    real = shutil.which("rclone")
    if real is None:
        pytest.skip("rclone is not installed (scripts/setup.sh installs it)")
    site, target = tmp_path / "site", tmp_path / "target"
    assert run_publish("release", game(), site, "--version", "1").returncode == 0
    target.mkdir()
    sentinels.inside(target)
    given = target
    if configured:
        (own_home[1] / "rclone").mkdir()
        (own_home[1] / "rclone/rclone.conf").write_text(alias_remote("quillmoth", target.parent))
        given = "quillmoth:target"
    fake = tmp_path / "bin" / "rclone"
    fake.parent.mkdir()
    # The target's description from the real rclone, then every copy fails with the status given.
    fake.write_text(f'#!/bin/sh\nif [ "$1" = backend ]; then exec {real} "$@"; fi\n'
                    f'echo "rclone: the copy failed" >&2\nexit {rclone_status}\n')
    fake.chmod(0o755)
    before, target_before = snapshot(site), snapshot(target)
    result = run_publish("deploy", site, given, env={"PATH": f"{fake.parent}:/usr/bin:/bin"})
    assert result.returncode == status, f"{why}: {result.stderr}"
    assert result.stdout.startswith(f"Deploying release 1 to {given} (Local file system at {target})\n"), why
    worth = ", a failure worth retrying" if status == 75 else ""
    # The step's progress stops where rclone failed, without a "done".
    assert result.stderr == ("deploy 1/4, the site's objects: started, 5 file(s), 0.0 MB\n"
                             "rclone: the copy failed\n"
                             "deploy 1/4, the site's objects: stopped at 0/5 file(s), 0.0/0.0 MB\n"
                             "quillmoth-publish: deploy step 1 of 4 (objects the target lacks) failed: rclone exited "
                             f"with status {rclone_status}{worth}\n"
                             "quillmoth-publish: the target's manifests are as they were: it serves what it served "
                             "before\n"), why
    assert snapshot(site) == before and snapshot(target) == target_before, why

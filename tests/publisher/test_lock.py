"""One publisher per site: the lock is the system's, held while a publisher runs and gone with it."""
import fcntl
import os
import re
import subprocess
import time

from conftest import PUBLISH, run_publish, served, snapshot
from prune_support import plant_in_site


def test_a_second_publisher_is_refused_while_the_first_holds_the_site(game, tmp_path, sentinels):
    site = tmp_path / "site"
    assert run_publish("release", game("v1"), site, "--version", "1").returncode == 0
    plant_in_site(sentinels, site, game.files["windows/quillmoth.pck"])
    v2 = game("v2", {"windows/quillmoth.pck": b"2"})
    lock_path = site / ".quillmoth-publish/lock"
    with open(lock_path, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # what a running publisher holds
        before = snapshot(site)
        for args in (("release", v2, site, "--version", "2"), ("promote", site, "1"), ("prune", site)):
            result = run_publish(*args)
            assert result.returncode == 75  # EX_TEMPFAIL: a pipeline retries once the other run ends
            assert result.stderr == (f"quillmoth-publish: site {site} is in use by another publisher (it holds "
                                     f"{lock_path}); try again once it has finished\n")
            assert snapshot(site) == before
    assert run_publish("release", v2, site, "--version", "2").returncode == 0


def test_a_refused_run_on_a_site_without_state_takes_its_lock_file_away_again(tmp_path):
    site = tmp_path / "site"
    (site / "updates").mkdir(parents=True)
    (site / "updates/manifest.json").write_text('{"version":"0","files":[]}\n')  # a site made by hand
    before = snapshot(site)
    result = run_publish("promote", site, "1")
    assert result.returncode == 1
    assert result.stderr == "quillmoth-publish: no release 1 in this site (updates/releases/1.json is missing)\n"
    assert snapshot(site) == before
    assert not os.path.exists(site / ".quillmoth-publish")


def test_a_publisher_waits_out_statuss_look_at_the_lock_and_not_a_lock_held_long(game, tmp_path, sentinels):
    """status looks at the lock by taking it shared for an instant: a publisher that meets it then
    tries again for half a second, and goes on; one held longer than that still refuses it."""
    site = tmp_path / "site"
    assert run_publish("release", game("v1"), site, "--version", "1").returncode == 0
    plant_in_site(sentinels, site, game.files["windows/quillmoth.pck"])
    v2 = game("v2", {"windows/quillmoth.pck": b"2"})
    lock_path = site / ".quillmoth-publish/lock"
    trace = tmp_path / "trace"
    with open(lock_path) as look:
        fcntl.flock(look, fcntl.LOCK_SH)  # what status's look takes
        # strace shows the moment the publisher has met the lock; LeakSanitizer cannot run under it.
        publisher = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=flock", str(PUBLISH), "release", v2, site,
             "--version", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={**os.environ, "ASAN_OPTIONS": "detect_leaks=0"})
        deadline = time.monotonic() + 60
        while not re.search(r"LOCK_EX\|LOCK_NB\)\s+= -1 EAGAIN", trace.read_text() if trace.exists() else ""):
            assert publisher.poll() is None and time.monotonic() < deadline, publisher.communicate()
            time.sleep(0.001)
    # The look is over: the publisher takes the site and publishes.
    out, err = publisher.communicate(timeout=60)
    assert publisher.returncode == 0, err
    assert served(site)[0]["version"] == "2"

    # A shared lock held past the half second is a publisher's to respect: "in use", as for any holder.
    v3 = game("v3", {"windows/quillmoth.pck": b"3"})
    with open(lock_path) as look:
        fcntl.flock(look, fcntl.LOCK_SH)
        before = snapshot(site)
        result = run_publish("release", v3, site, "--version", "3")
        assert result.returncode == 75
        assert result.stderr == (f"quillmoth-publish: site {site} is in use by another publisher (it holds "
                                 f"{lock_path}); try again once it has finished\n")
        assert snapshot(site) == before

"""A release stopped by Ctrl+C or SIGTERM: it takes back its temporary files and the objects it
added, lets the lock go, and says in one line which release the site still serves (exit 130).
Once the switch to the new release has begun, a request to stop is no longer heeded."""
import os
import pathlib
import signal
import subprocess
import time

import pytest

from conftest import PUBLISH, make_export, run_publish, served, snapshot, temp_files

BIG = 50 * 1024 * 1024
# LeakSanitizer cannot run under ptrace (strace): the sanitized build checks leaks everywhere else.
NO_LEAK_CHECK = {"ASAN_OPTIONS": "detect_leaks=0"}  # per file; four of them keep the copy busy for a while


@pytest.fixture
def site_on_1(tmp_path, sentinels):
    """A site serving release 1, sentinels planted where the run writes and removes."""
    site = tmp_path / "site"
    v1 = make_export(tmp_path / "v1", {"windows/quillmoth.exe": b"MZ one", "data.pak": b"pack one " * 100})
    assert run_publish("release", v1, site, "--version", "1").returncode == 0
    objects = site / "updates" / "objects"
    sentinels.around(objects / (".publish-" + "0" * 8)).inside(objects).inside(site / "updates" / "releases")
    return site


def big_export(root):
    """Distinct, incompressible-enough files, none of which the site holds."""
    root = make_export(root, {"windows/quillmoth.exe": b"MZ big"})
    for i in range(4):
        block = os.urandom(1 << 20)
        with open(root / f"level{i}.pak", "wb") as out:
            for _ in range(BIG >> 20):
                out.write(block)
    return root


def copying(objects):
    """Whether a temporary object in `objects` has bytes in it yet."""
    for entry in os.scandir(objects):
        try:
            if entry.name.startswith(".publish-") and entry.stat().st_size > 0:
                return True
        except FileNotFoundError:
            pass  # renamed or removed since the listing
    return False


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_release_stopped_while_copying_leaves_the_site_as_it_was(site_on_1, tmp_path, sig):
    site = site_on_1
    export = big_export(tmp_path / "v2")
    before = snapshot(site)
    objects = site / "updates" / "objects"
    proc = subprocess.Popen([str(PUBLISH), "release", str(export), str(site), "--version", "2", "--quiet"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        # Sent once the copy has begun: its temporary objects are there.
        deadline = time.monotonic() + 60
        while not copying(objects):
            assert proc.poll() is None, "the release ended before it could be stopped"
            assert time.monotonic() < deadline, "no temporary object appeared"
            time.sleep(0.002)
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130, (out, err)
    assert err == "quillmoth-publish: interrupted; the site still serves release 1\n"
    assert temp_files(site) == []
    assert snapshot(site) == before  # no new object, no manifest, no history event
    # The lock was let go: the same release runs through right after.
    again = run_publish("release", export, site, "--version", "2")
    assert again.returncode == 0, again.stderr
    assert served(site)[0]["version"] == "2"


@pytest.mark.parametrize("options", [[], ["--index-min-size", "0"]], ids=["files", "files and their indexes"])
def test_a_release_stopped_as_its_objects_are_put_in_place_takes_them_back(site_on_1, tmp_path, options):
    # The request arrives at the first rename of a new object into its folder (strace delivers it):
    # the objects put in place so far (chunk indexes too), and the folders made for them, go again.
    site = site_on_1
    export = make_export(tmp_path / "v2", {"windows/quillmoth.exe": b"MZ two", **{f"part{i}.bin": f"content {i}" * 50 for i in range(6)}})
    before = snapshot(site)
    strace = ["strace", "-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
              "-e", "inject=rename,renameat,renameat2:signal=SIGINT:when=1"]
    stopped = run_publish("release", export, site, "--version", "2", "--quiet", *options, wrapper=strace,
                          env=NO_LEAK_CHECK)
    assert stopped.returncode == 130, stopped.stderr
    assert stopped.stderr == "quillmoth-publish: interrupted; the site still serves release 1\n"
    assert temp_files(site) == []
    assert snapshot(site) == before
    assert run_publish("release", export, site, "--version", "2", *options).returncode == 0


def test_a_request_to_stop_during_the_switch_lets_the_release_finish(site_on_1, tmp_path):
    # The first write past the objects is the archived manifest: from there the run finishes, so
    # that the site never holds an archived release whose objects were taken back.
    site = site_on_1
    export = make_export(tmp_path / "v2", {"windows/quillmoth.exe": b"MZ two"})
    strace = ["strace", "-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
              "-e", "inject=rename,renameat,renameat2:signal=SIGTERM:when=2"]
    done = run_publish("release", export, site, "--version", "2", wrapper=strace, env=NO_LEAK_CHECK)
    assert done.returncode == 0, done.stderr
    assert served(site)[0]["version"] == "2"
    assert temp_files(site) == []


def test_a_site_serving_no_release_says_so(tmp_path, sentinels):
    # An empty site folder that a first release was stopped in.
    site = tmp_path / "site"
    site.mkdir()
    sentinels.inside(site)
    export = make_export(tmp_path / "v1", {"windows/quillmoth.exe": b"MZ one", "data.pak": b"pack one"})
    strace = ["strace", "-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
              "-e", "inject=rename,renameat,renameat2:signal=SIGINT:when=1"]
    stopped = run_publish("release", export, site, "--version", "1", "--quiet", wrapper=strace, env=NO_LEAK_CHECK)
    assert stopped.returncode == 130, stopped.stderr
    assert stopped.stderr == "quillmoth-publish: interrupted; the site still serves no release\n"
    assert temp_files(site) == []
    assert not (site / "updates").exists()  # the objects and their folders went again
    assert run_publish("release", export, site, "--version", "1").returncode == 0

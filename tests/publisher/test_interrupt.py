"""A release stopped by Ctrl+C or SIGTERM: it takes back its temporary files and the objects it
added, lets the lock go, and says in one line which release the site still serves (exit 130).
Once the switch to the new release has begun, a request to stop is no longer heeded."""
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import PUBLISH, make_export, run_publish, served, snapshot, temp_files
from prune_support import write_history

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


def empty_site_folder(site, sentinels):
    site.mkdir()
    sentinels.around(site)


def no_site_folder(site, sentinels):
    sentinels.around(site)


def studio_file_in_site(site, sentinels):
    site.mkdir()
    sentinels.inside(site)


def state_folder_with_a_file(site, sentinels):
    (site / ".quillmoth-publish").mkdir(parents=True)
    sentinels.inside(site / ".quillmoth-publish").around(site)


def lock_file_left_before(site, sentinels):
    (site / ".quillmoth-publish").mkdir(parents=True)
    (site / ".quillmoth-publish" / "lock").write_bytes(b"")
    sentinels.around(site)


# Each row: what the folder of a first release holds before it -> what a stopped run leaves: the same.
FIRST_RELEASE = [
    ("an empty site folder: it stays, empty (no lock file, no state folder)", empty_site_folder),
    ("no site folder: the run made it, and takes it back", no_site_folder),
    ("a site folder with a file of the studio's: it stays, with that file alone", studio_file_in_site),
    ("a state folder holding a file already: folder and file stay, the lock file goes", state_folder_with_a_file),
    ("a lock file from before: it was not the run's, and stays", lock_file_left_before),
]


@pytest.mark.parametrize("why,prepare", FIRST_RELEASE, ids=[row[1].__name__ for row in FIRST_RELEASE])
def test_a_first_release_stopped_leaves_the_folder_as_it_found_it(tmp_path, sentinels, why, prepare):
    site = tmp_path / "site"
    prepare(site, sentinels)
    before = snapshot(site)
    export = make_export(tmp_path / "v1", {"windows/quillmoth.exe": b"MZ one", "data.pak": b"pack one"})
    strace = ["strace", "-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
              "-e", "inject=rename,renameat,renameat2:signal=SIGINT:when=1"]
    stopped = run_publish("release", export, site, "--version", "1", "--quiet", wrapper=strace, env=NO_LEAK_CHECK)
    assert stopped.returncode == 130, stopped.stderr
    assert stopped.stderr == "quillmoth-publish: interrupted; the site still serves no release\n"
    assert snapshot(site) == before, why  # the objects and their folders went again, and the lock
    assert run_publish("release", export, site, "--version", "1").returncode == 0


# The other commands that write, or run long: stopped on request, each takes back its temporary
# files, lets the lock go and says in one line what the site still serves (exit 130).
STOP_AT_LOCK = ["-e", "trace=flock", "-e", "inject=flock:signal={sig}:when=1"]
STOP_AT_CONNECT = ["-e", "trace=connect", "-e", "inject=connect:signal={sig}:when=1"]


@pytest.fixture
def site_on_2(tmp_path, sentinels):
    """A site serving release 2 of two, both archived, with a signing key at hand."""
    site = tmp_path / "site"
    for version, pack in [("1", b"pack one " * 100), ("2", b"pack two " * 100)]:
        export = make_export(tmp_path / f"v{version}", {"windows/quillmoth.exe": b"MZ " + version.encode(),
                                                        "data.pak": pack})
        assert run_publish("release", export, site, "--version", version).returncode == 0
    assert run_publish("keygen", tmp_path / "key").returncode == 0
    sentinels.around(site / ".quillmoth-publish" / "lock").inside(site / "updates" / "objects")
    return site


def rclone_on_path(tmp_path, script):
    """An rclone stand-in first on PATH: the real one answers `backend`, `script` does the rest
    (REAL in it names the real one)."""
    real = shutil.which("rclone")
    if real is None:
        pytest.skip("rclone is not installed (scripts/setup.sh installs it)")
    fake = tmp_path / "bin" / "rclone"
    fake.parent.mkdir(exist_ok=True)
    fake.write_text(f'#!/bin/sh\nREAL={real}\nif [ "$1" = backend ]; then exec {real} "$@"; fi\n{script}\n')
    fake.chmod(0o755)
    return {"PATH": f"{fake.parent}:/usr/bin:/bin"}


# Each row: the command, where the request arrives (strace), what the line adds after the release.
STOPPED = [
    (["promote", "{site}", "1"], STOP_AT_LOCK, ""),
    (["prune", "{site}", "--keep", "1", "--min-age", "0"], STOP_AT_LOCK, ""),
    (["resign", "{site}", "--sign-key", "{key}"], STOP_AT_LOCK, ""),
    (["deploy", "{site}", "{target}"], STOP_AT_LOCK, ""),
    (["verify", "{url}"], STOP_AT_CONNECT, "; verified only in part"),
]


@pytest.mark.parametrize("sig", ["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("command,stop,more", STOPPED, ids=[row[0][0] for row in STOPPED])
def test_each_command_stopped_before_it_writes_leaves_the_site_as_it_was(site_on_2, tmp_path, serve, command, stop,
                                                                         more, sig):
    site, target = site_on_2, tmp_path / "target"
    target.mkdir()
    args = [a.format(site=site, key=tmp_path / "key", target=target, url=serve(site)) for a in command]
    before, target_before = snapshot(site), snapshot(target)
    strace = ["strace", "-f", "-o", "/dev/null", *[a.format(sig=sig) for a in stop]]
    stopped = run_publish(*args, wrapper=strace, env=NO_LEAK_CHECK)
    assert stopped.returncode == 130, stopped.stderr
    assert stopped.stderr.endswith(f"quillmoth-publish: interrupted; the site still serves release 2{more}\n"), \
        stopped.stderr
    assert temp_files(site) == []
    assert snapshot(site) == before and snapshot(target) == target_before
    # The lock was let go: the same command runs through right after.
    again = run_publish(*args)
    assert again.returncode == 0, again.stderr


# Each row: the command; what the site serves once it has finished.
FINISHED = [
    (["promote", "{site}", "1"], "1", False),
    (["resign", "{site}", "--sign-key", "{key}"], "2", True),
]


@pytest.mark.parametrize("command,version,signed", FINISHED, ids=[row[0][0] for row in FINISHED])
def test_a_request_to_stop_once_the_writes_began_lets_the_command_finish(site_on_2, tmp_path, command, version,
                                                                         signed):
    # The first rename puts the first file in place: from there the site is on its way to the new
    # state, and the run ends it, rather than leave half of it.
    site = site_on_2
    args = [a.format(site=site, key=tmp_path / "key") for a in command]
    strace = ["strace", "-f", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
              "-e", "inject=rename,renameat,renameat2:signal=SIGTERM:when=1"]
    done = run_publish(*args, wrapper=strace, env=NO_LEAK_CHECK)
    assert done.returncode == 0, done.stderr
    value, gz = served(site)
    assert value["version"] == gz["version"] == version
    assert ("signed" in value) == signed  # a signing time: the value was signed
    assert temp_files(site) == []


@pytest.mark.parametrize("when", [2, 8], ids=["among the archived manifests", "among the objects"])
def test_prune_stopped_between_deletions_keeps_every_kept_release_whole(tmp_path, sentinels, when):
    # Eight releases of four files each; prune keeps a few. The request arrives at a deletion
    # (strace): what is gone by then is some of what prune plans, and nothing else.
    site = tmp_path / "site"
    for n in range(1, 9):
        files = {"windows/quillmoth.exe": f"MZ {n}", **{f"part{i}.bin": f"release {n} part {i} " * 40 for i in range(3)}}
        assert run_publish("release", make_export(tmp_path / f"v{n}", files), site, "--version", str(n)).returncode == 0
    # Each a day older than the next, so that prune's verdicts do not hang on the clock's second.
    write_history(site, [(20 - n, event, str(n)) for n in range(1, 9) for event in ("published", "current")])
    sentinels.around(site / "updates" / "releases" / "1.json").inside(site / "updates" / "objects")
    pruned = tmp_path / "pruned"  # the same site pruned without a stop, for what a finished prune leaves
    shutil.copytree(site, pruned)
    assert run_publish("prune", pruned, "--keep", "1", "--min-age", "0").returncode == 0
    planned = set(snapshot(site)) - set(snapshot(pruned))
    before = snapshot(site)
    strace = ["strace", "-f", "-o", "/dev/null", "-e", "trace=unlink,unlinkat",
              "-e", f"inject=unlink,unlinkat:signal=SIGINT:when={when}"]
    stopped = run_publish("prune", site, "--keep", "1", "--min-age", "0", "--json", wrapper=strace, env=NO_LEAK_CHECK)
    assert stopped.returncode == 130, stopped.stderr
    line = re.fullmatch(r"(?:.*\n)*quillmoth-publish: interrupted; the site still serves release 8; (\d+) of (7) archived "
                        r"manifest\(s\) and (\d+) of (\d+) object\(s\) deleted; prune again for the rest\n",
                        stopped.stderr)
    assert line, stopped.stderr
    after = snapshot(site)
    gone = set(before) - set(after)
    assert set(after) <= set(before), "nothing new: no temporary file left"
    assert all(after[path] == before[path] for path in after), "what stays is byte for byte as it was"
    assert gone and gone < planned, (gone - planned, stopped.stderr)
    files_gone = [p for p in gone if before[p][0] == "file"]
    manifests_gone, manifests, objects_gone = int(line[1]), int(line[2]), int(line[3])
    assert manifests_gone + objects_gone == len(files_gone)
    # Archived manifests went first: no archive left whose objects were deleted.
    assert objects_gone == 0 or manifests_gone == manifests
    # The document says what went, as the line does.
    doc = json.loads(stopped.stdout)
    assert (doc["ok"], doc["exitStatus"]) == (False, 130)
    assert {f"updates/releases/{v}.json" for v in doc["manifests"]} == {p for p in files_gone if "releases" in p}
    assert doc["objects"] == objects_gone
    assert doc["bytes"] == sum(len(before[p][1]) for p in files_gone if "objects" in p)
    assert temp_files(site) == []
    # The lock was let go, and the next prune deletes the rest.
    assert run_publish("prune", site, "--keep", "1", "--min-age", "0").returncode == 0
    assert snapshot(site) == snapshot(pruned)
    assert served(site)[0]["version"] == "8"


def test_deploy_stopped_during_a_long_copy_ends_rclone_and_lets_the_site_go(site_on_2, tmp_path, sentinels):
    # SIGTERM reaches the publisher alone: it ends the copy it waits for, rather than wait for it,
    # and empties the objects' private folder on the target that the copy had filled.
    site, target = site_on_2, tmp_path / "target"
    target.mkdir()
    sentinels.inside(target)
    started = tmp_path / "rclone-started"
    # The objects' copy really copies into the private folder, then takes a minute more.
    env = rclone_on_path(tmp_path, f'if [ "$1" = copy ] && [ ! -e {started} ]; then\n'
                                   f'  "$REAL" "$@" || exit $?\n  echo $$ > {started}.pid\n'
                                   f'  mv {started}.pid {started}\n  exec sleep 60\nfi\nexec "$REAL" "$@"')
    before, target_before = snapshot(site), snapshot(target)
    proc = subprocess.Popen([str(PUBLISH), "deploy", str(site), str(target), "--quiet"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env={**os.environ, **env})
    try:
        deadline = time.monotonic() + 30
        while not (started.exists() and started.read_text().strip()):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "rclone was never started"
            time.sleep(0.01)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=20)  # far less than the copy's minute
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130, (out, err)
    assert err.endswith("quillmoth-publish: interrupted; the site still serves release 2; the target's manifests are "
                        "as they were: it serves what it served before\n"), err
    rclone = int(started.read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(rclone, 0)
    after = snapshot(target)
    # The private folder stays, empty, as every deploy leaves it; nothing else is new.
    assert {path: after[path] for path in after if path not in target_before} == {
        "updates": ("dir",), "updates/.publish-objects": ("dir",)}
    assert {path: after.get(path) for path in target_before} == target_before
    assert snapshot(site) == before
    again = run_publish("deploy", site, target)
    assert again.returncode == 0, again.stderr

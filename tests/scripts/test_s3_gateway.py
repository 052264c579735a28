"""scripts/s3-gateway.sh: a single-node Ceph with its S3 gateway, in a run folder of its own. Two
runs on one machine must not meet, nothing of the machine's Ceph folders is read or written, the
bucket is private while what deploy writes is public, and stop ends only what start started and
removes only its own marked folder."""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.request

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
from s3_gateway import SCRIPT, Gateway  # noqa: E402
from sentinels import Sentinels  # noqa: E402

MARK = ".made-by-s3-gateway-sh"
SYSTEM_FOLDERS = ["/etc/ceph", "/var/lib/ceph", "/var/log/ceph", "/var/run/ceph", "/run/ceph"]


def system_state():
    """What the machine's own Ceph folders hold: every entry with its type, size and times."""
    state = {}
    for top in SYSTEM_FOLDERS:
        for folder, names, files in os.walk(top):
            for name in [folder, *(os.path.join(folder, n) for n in names + files)]:
                info = os.lstat(name)
                state[name] = (info.st_mode, info.st_size, info.st_mtime_ns, info.st_ctime_ns)
    return state


def anonymous(url):
    """The status of an anonymous GET (no signature: what a CDN in front of the bucket sends)."""
    try:
        with urllib.request.urlopen(urllib.request.Request(url), timeout=10) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A daemon that ended but that init has yet to reap has let go of everything.
    return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"


def script(*args):
    return subprocess.run([str(SCRIPT), *map(str, args)], capture_output=True, text=True, timeout=120)


@pytest.fixture
def short_scratch():
    """A scratch folder of a short path (the daemons' admin sockets live in their run folder, and a
    pytest folder of a long test's name is too deep for them), its sentinels checked at the end."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="gwt-"))
    planted = Sentinels(folder)
    yield folder, planted
    planted.check()
    shutil.rmtree(folder)


def test_two_gateways_on_one_machine_do_not_meet_and_each_stops_only_its_own(short_scratch):
    tmp_path, sentinels = short_scratch
    before = system_state()
    first, second = Gateway(tmp_path / "one"), Gateway(tmp_path / "two")
    sentinels.around(first.run)
    failures = []

    def start(gateway):
        try:
            gateway.start()
        except Exception as failure:  # noqa: BLE001 (reported below, after both tried)
            failures.append(failure)

    threads = [threading.Thread(target=start, args=(gateway,)) for gateway in (first, second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    try:
        assert not failures, failures
        print(f"gateways started in {first.started_in} s and {second.started_in} s, side by side")
        assert first.endpoint != second.endpoint
        configs = [(g.run / "ceph.conf").read_text() for g in (first, second)]
        mon_hosts = [next(line for line in c.splitlines() if line.startswith("mon_host")) for c in configs]
        assert mon_hosts[0] != mon_hosts[1] and all("127.0.0.1" in host for host in mon_hosts)

        # An object written with rclone's acl=public-read is anyone's to read; the bucket is not.
        (tmp_path / "object").write_bytes(b"first gateway's object\n")
        first.rclone("copyto", tmp_path / "object", f"gateway:{first.bucket}/updates/objects/ab/object")
        assert anonymous(f"{first.bucket_url()}/updates/objects/ab/object") == (200, b"first gateway's object\n")
        status, body = anonymous(f"{first.bucket_url()}/")
        assert status == 403 and b"AccessDenied" in body  # not listable
        assert anonymous(f"{first.bucket_url()}/updates/objects/ab/missing")[0] == 403  # a private bucket's 404
        # The other run holds nothing of it, and knows nothing of its user.
        assert anonymous(f"{second.bucket_url()}/updates/objects/ab/object")[0] == 403
        assert second.listing() == {}
        strange = second.rclone("lsf", f"other:{second.bucket}", check=False, env_extra={
            "RCLONE_CONFIG_OTHER_TYPE": "s3", "RCLONE_CONFIG_OTHER_PROVIDER": "Ceph",
            "RCLONE_CONFIG_OTHER_ENDPOINT": second.endpoint,
            "RCLONE_CONFIG_OTHER_ACCESS_KEY_ID": first.variables["RCLONE_CONFIG_GATEWAY_ACCESS_KEY_ID"],
            "RCLONE_CONFIG_OTHER_SECRET_ACCESS_KEY": first.variables["RCLONE_CONFIG_GATEWAY_SECRET_ACCESS_KEY"]})
        assert strange.returncode != 0 and "InvalidAccessKeyId" in strange.stderr

        first_pids = first.pids()
        assert sorted(first_pids) == ["mon", "osd", "rgw"]
        first.stop()
        assert not first.run.exists()
        assert not any(alive(pid) for pid in first_pids.values())
        assert all(alive(pid) for pid in second.pids().values())
        (tmp_path / "later").write_bytes(b"second gateway, after the first stopped\n")
        second.rclone("copyto", tmp_path / "later", f"gateway:{second.bucket}/later")
        assert second.listing() == {"later": 40}
    finally:
        for gateway in (first, second):
            if gateway.run.exists():
                gateway.stop()
    assert system_state() == before


def test_stop_ends_no_process_its_pid_files_name_unless_it_started_it(tmp_path, sentinels):
    run = tmp_path / "gw"
    (run / "run").mkdir(parents=True)
    (run / MARK).write_text("made by scripts/s3-gateway.sh\n")
    stranger = subprocess.Popen(["/bin/sleep", "60"])
    other = subprocess.Popen(["/bin/sleep", "61"])
    try:
        started = pathlib.Path(f"/proc/{stranger.pid}/stat").read_text().rsplit(")", 1)[1].split()[19]
        # Its own start time, but no command line naming the run's configuration: some other program.
        (run / "run" / "mon.pid").write_text(f"{stranger.pid} {started}\n")
        # A pid that was reused since: another start time.
        (run / "run" / "osd.pid").write_text(f"{other.pid} 1\n")
        (run / "run" / "rgw.pid").write_text("not a pid\n")
        sentinels.around(run)
        result = script("stop", run)
        assert result.returncode == 0, result.stderr
        assert stranger.poll() is None and other.poll() is None
        assert not run.exists()
    finally:
        stranger.kill()
        other.kill()
        stranger.wait()
        other.wait()


@pytest.mark.parametrize("command, prepare, said", [
    # A folder with files this script did not put there is never taken, nor emptied, nor removed.
    ("start", lambda run: (run / "notes.txt").write_text("mine\n"), "holds files that this script did not put there"),
    ("stop", lambda run: (run / "notes.txt").write_text("mine\n"), "not a folder of this script"),
    # The daemons' admin sockets live in the folder, and a socket's path has at most 107 bytes.
    ("start", lambda run: None, "too long a path"),
])
def test_a_folder_that_is_not_its_own_or_would_not_do_is_left_as_it_is(tmp_path, sentinels, command, prepare, said):
    run = tmp_path / "gw"
    if said == "too long a path":
        run = tmp_path / ("x" * max(1, 90 - len(str(tmp_path))))
    run.mkdir()
    prepare(run)
    if (run / "notes.txt").exists():
        sentinels.inside(run)
    sentinels.around(run)
    before = sorted(p.name for p in run.iterdir())
    result = script(command, run)
    assert result.returncode == 1 and said in result.stderr, result.stderr
    assert sorted(p.name for p in run.iterdir()) == before

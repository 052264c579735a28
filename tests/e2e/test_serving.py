"""Releases made by quillmoth-publish (the native build) and served by a real nginx with the
repository's locations file: the launcher under Wine installs and updates them over HTTP and HTTPS,
a download in flight outlives the next release and the default prune, `verify` judges what nginx
serves, and `deploy` copies a site to a local rclone target in the safe order."""
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import BUILD_DIR, REPO, to_windows_path, wine_env
from prune_support import plant_in_site
from nginx_server import Nginx
from update_server import UpdateServer, make_server_certificate

PUBLISH = pathlib.Path(os.environ.get("QUILLMOTH_PUBLISH", REPO / "build" / "host" / "quillmoth-publish"))


def publisher(*args, env=None, timeout=120, cwd=None):
    if not PUBLISH.exists():
        pytest.fail(f"{PUBLISH} is missing: build the host preset first (or set QUILLMOTH_PUBLISH)")
    return subprocess.run([str(PUBLISH), *map(str, args)], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})}, cwd=cwd)


def publish(export, site, version):
    result = publisher("release", export, site, "--version", version)
    assert result.returncode == 0, result.stderr
    return result.stdout


def write_export(folder, files):
    for name, data in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(data)
    return folder


def object_path(site, data):
    digest = hashlib.sha256(data).hexdigest()
    return pathlib.Path(site) / "updates" / "objects" / digest[:2] / digest


@pytest.fixture
def export(tmp_path, fake_game):
    return write_export(tmp_path / "export", {
        "windows/quillmoth.exe": fake_game,
        "windows/quillmoth.pck": b"pack 1 " * 40000,
        "windows/readme.txt": b"Quillmoth\n" * 200,  # compressible: a server that gzips would gzip it
        "linux/quillmoth.x86_64": b"ELF",  # another platform's: never fetched by the launcher
        "BUILD_INFO.txt": b"build 1",  # the release's, not an install's
    })


@pytest.fixture(scope="module")
def nginx_tls(trusted_ca, tmp_path_factory):
    """A certificate for 127.0.0.1 from the tests' CA, which only the tests' Wine prefix trusts,
    and the native client through SSL_CERT_FILE: ((cert file, key file), CA file)."""
    return make_server_certificate(tmp_path_factory.mktemp("nginx-tls"), trusted_ca, "nginx"), trusted_ca[0]


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_the_launcher_installs_and_updates_a_release_that_nginx_serves(
        scheme, request, run_launcher, export, fake_game, tmp_path):
    site = tmp_path / "site"
    publish(export, site, "1.0")
    tls, verify_env = None, {}
    if scheme == "https":
        tls, ca = request.getfixturevalue("nginx_tls")
        verify_env = {"SSL_CERT_FILE": str(ca)}
    with Nginx(site, tmp_path / "nginx", tls=tls) as nginx:
        install = tmp_path / "games" / "client"
        args = ["-server", nginx.url, "-dir", to_windows_path(install)]
        result = run_launcher(args)
        assert result.returncode == 0, result.stderr
        assert b"Quillmoth build 1.0\n" in result.stdout and b"Downloading 3 file(s)" in result.stdout
        assert b"fake-game: started\n" in result.stdout
        assert {p.name: p.read_bytes() for p in install.iterdir()} == {
            "quillmoth.exe": fake_game, "quillmoth.pck": b"pack 1 " * 40000,
            "readme.txt": b"Quillmoth\n" * 200}

        (export / "windows/quillmoth.pck").write_bytes(b"pack 2 " * 40000)
        publish(export, site, "1.1")
        seen = len(nginx.requests())
        result = run_launcher(args + ["-update-only"])
        assert result.returncode == 0, result.stderr
        assert b"Quillmoth build 1.1\n" in result.stdout and b"Downloading 1 file(s), 0.3 MB" in result.stdout
        new_object = object_path(site, b"pack 2 " * 40000).relative_to(site).as_posix()
        assert [(r.path, r.status) for r in nginx.requests()[seen:]] == [
            ("/updates/manifest.json", 200), ("/" + new_object, 200)]
        assert (install / "quillmoth.pck").read_bytes() == b"pack 2 " * 40000

        checked = publisher("verify", nginx.url, env=verify_env)
        assert checked.returncode == 0, checked.stderr
        assert "Release 1.1 is whole" in checked.stdout and "warning" not in checked.stdout


def test_a_download_in_flight_outlives_a_new_release_and_the_default_prune(export, tmp_path, sentinels):
    big1 = os.urandom(6 << 20)
    (export / "windows/quillmoth.pck").write_bytes(big1)
    site = tmp_path / "site"
    publish(export, site, "1.0")
    plant_in_site(sentinels, site, big1)
    install = tmp_path / "client"
    # 6 MiB at 1 MiB/s: about six seconds in which to publish and prune.
    with Nginx(site, tmp_path / "nginx", extra="        limit_rate 1m;") as nginx, \
            open(tmp_path / "launcher.out", "wb") as out:
        launcher = subprocess.Popen(
            ["wine", str(BUILD_DIR / "quillmoth-launcher.exe"), "-server", nginx.url, "-dir",
             to_windows_path(install), "-update-only"], stdout=out, stderr=subprocess.STDOUT, env=wine_env())
        try:
            deadline = time.monotonic() + 60
            while not any(p.name.startswith(".dl-") for p in install.glob("*")):
                assert launcher.poll() is None and time.monotonic() < deadline, (tmp_path / "launcher.out").read_text()
                time.sleep(0.05)
            (export / "windows/quillmoth.pck").write_bytes(b"release 2")
            publish(export, site, "1.1")
            pruned = publisher("prune", site)
            assert pruned.returncode == 0, pruned.stderr
            assert launcher.poll() is None, "the download ended before the release and the prune: nothing was shown"
            assert launcher.wait(timeout=120) == 0, (tmp_path / "launcher.out").read_text()
        finally:
            if launcher.poll() is None:
                launcher.kill()
    assert (install / "quillmoth.pck").read_bytes() == big1
    assert object_path(site, big1).exists()

    pruned = publisher("prune", site, "--keep", "1", "--min-age", "0")
    assert pruned.returncode == 0, pruned.stderr
    assert not object_path(site, big1).exists()
    assert not (site / "updates/releases/1.0.json").exists()
    assert object_path(site, b"release 2").exists()


def test_verify_passes_on_a_whole_site_and_names_each_bad_file(export, tmp_path):
    site = tmp_path / "site"
    publish(export, site, "1.0")
    with Nginx(site, tmp_path / "good") as nginx:
        checked = publisher("verify", nginx.url, "--quiet")  # standard error: the problems alone
    assert checked.returncode == 0, checked.stderr
    assert "Release 1.0 served at " in checked.stdout and "5 file(s)" in checked.stdout
    assert 'Cache-Control of objects: "public, max-age=31536000, immutable" (5 of 5)' in checked.stdout
    assert "warning" not in checked.stdout and checked.stderr == ""

    # A byte flipped in one object, another object gone, and a server whose location for a third
    # compresses it: the launcher would decode that one, but a cache in between may not.
    pck = object_path(site, b"pack 1 " * 40000)
    flipped = bytearray(pck.read_bytes())
    flipped[1000] ^= 1
    pck.chmod(0o644)
    pck.write_bytes(bytes(flipped))
    object_path(site, b"build 1").unlink()
    readme = object_path(site, b"Quillmoth\n" * 200).relative_to(site).as_posix()
    gzipping = (f"        location = /{readme} {{\n"
                "            gzip on; gzip_types *; gzip_min_length 1; types { } default_type text/plain;\n"
                "        }")
    with Nginx(site, tmp_path / "misconfigured", extra=gzipping) as nginx:
        checked = publisher("verify", nginx.url, "--quiet")
    assert checked.returncode == 1
    lines = checked.stderr.splitlines()
    assert len(lines) == 3, checked.stderr
    assert lines[0].startswith("quillmoth-publish: BUILD_INFO.txt: HTTP 404 from ")
    assert lines[1].startswith("quillmoth-publish: windows/quillmoth.pck: SHA-256 ")
    assert lines[2] == ("quillmoth-publish: windows/readme.txt: sent with Content-Encoding: gzip "
                        "(an object must be sent as it is stored)")
    assert "Release 1.0 is not whole: 3 of 5 file(s) fail the check." in checked.stdout

    # Missing cache headers are worth a warning, never a failure.
    object_path(site, b"build 1").write_bytes(b"build 1")
    pck.write_bytes(b"pack 1 " * 40000)
    with UpdateServer() as bare:
        bare.serve_folder(site)
        checked = publisher("verify", bare.url)
    assert checked.returncode == 0, checked.stderr
    assert "warning: the manifest served with Cache-Control (none): no Cache-Control: " in checked.stdout
    assert "warning: objects served with Cache-Control (none): " in checked.stdout


def test_verify_with_keys_checks_the_signature_as_a_keyed_launcher_does(export, tmp_path):
    texts = {}
    for name in ("studio", "other"):
        made = publisher("keygen", tmp_path / f"{name}.pem")
        assert made.returncode == 0, made.stderr
        texts[name] = re.search(r"P256:\S+", made.stdout).group(0)
    signed, unsigned = tmp_path / "signed", tmp_path / "unsigned"
    result = publisher("release", export, signed, "--version", "1.0", "--sign-key", tmp_path / "studio.pem",
                       "--expires-days", "30")
    assert result.returncode == 0, result.stderr
    publish(export, unsigned, "1.0")

    with Nginx(signed, tmp_path / "signed-nginx") as nginx:
        good = publisher("verify", nginx.url, "--key", texts["other"], "--key", texts["studio"])
        stranger = publisher("verify", nginx.url, "--key", texts["other"])
        malformed = publisher("verify", nginx.url, "--key", "P256:AAAA")
    with Nginx(unsigned, tmp_path / "unsigned-nginx") as nginx:
        plain = publisher("verify", nginx.url, "--key", texts["studio"])
    assert good.returncode == 0, good.stderr
    assert "signed by one of the given keys and has not expired" in good.stdout
    for refused in (stranger, plain):
        assert refused.returncode == 1
        assert "manifest signature: not signed by a trusted key" in refused.stderr
        assert "object(s) to fetch" not in refused.stdout  # nothing of an untrusted release is fetched
    assert malformed.returncode == 2
    assert 'verify: --key "P256:AAAA" holds 3 bytes, not the 65 of an uncompressed P-256 point' in malformed.stderr


def tree(folder):
    """Every file below `folder`: path -> (bytes, inode, change time)."""
    out = {}
    for path in sorted(pathlib.Path(folder).rglob("*")):
        if path.is_file():
            st = path.stat()
            out[path.relative_to(folder).as_posix()] = (path.read_bytes(), st.st_ino, st.st_ctime_ns)
    return out


def test_deploy_copies_a_site_in_the_safe_order_and_nginx_serves_the_copy(run_launcher, export, tmp_path):
    site, target = tmp_path / "site", tmp_path / "target"
    publish(export, site, "1.0")
    deployed = publisher("deploy", site, target)
    assert deployed.returncode == 0, deployed.stderr
    assert "Not a bucket" in deployed.stdout
    copy = tree(target)
    assert set(copy) == {p for p in tree(site) if p.startswith("updates/")}  # no state, no temporary file
    assert all(copy[p][0] == (site / p).read_bytes() for p in copy)
    # The validators nginx makes of the copy are those of the site's manifest.
    assert (target / "updates/manifest.json").stat().st_mtime == (site / "updates/manifest.json").stat().st_mtime

    (export / "windows/quillmoth.pck").write_bytes(b"pack 2 " * 40000)
    publish(export, site, "1.1")
    deployed = publisher("deploy", site, target)
    assert deployed.returncode == 0, deployed.stderr
    after = tree(target)
    for path, (data, inode, changed) in copy.items():  # nothing there was written again...
        if path.startswith("updates/objects/"):
            assert after[path] == (data, inode, changed), path
    # ...and what was, in the safe order: the new object, then its archived manifest, then the
    # compressed manifest, then the manifest (each renamed or written once its step ran).
    new_object = object_path(target, b"pack 2 " * 40000).relative_to(target).as_posix()
    order = [after[p][2] for p in (new_object, "updates/releases/1.1.json", "updates/manifest.json.gz",
                                   "updates/manifest.json")]
    assert order == sorted(order) and len(set(order)) == 4
    assert after["updates/manifest.json"][0] == (site / "updates/manifest.json").read_bytes()

    with Nginx(target, tmp_path / "nginx") as nginx:
        install = tmp_path / "client"
        result = run_launcher(["-server", nginx.url, "-dir", to_windows_path(install), "-update-only"])
        assert result.returncode == 0, result.stderr
        assert b"Quillmoth build 1.1\n" in result.stdout
        assert (install / "quillmoth.pck").read_bytes() == b"pack 2 " * 40000
        checked = publisher("verify", nginx.url)
        assert checked.returncode == 0, checked.stderr

    # A step that fails stops the deploy before the manifests: here the archived manifests cannot be
    # written (a file stands where their folder should be).
    (export / "BUILD_INFO.txt").write_bytes(b"build 3")
    publish(export, site, "1.2")
    broken = tmp_path / "broken"
    shutil.copytree(target, broken)
    shutil.rmtree(broken / "updates/releases")
    (broken / "updates/releases").write_bytes(b"not a folder")
    failed = publisher("deploy", site, broken)
    assert failed.returncode == 1
    assert "quillmoth-publish: deploy step 2 of 4 (archived manifests) failed: rclone exited with status" \
        in failed.stderr
    assert (broken / "updates/manifest.json").read_bytes() == after["updates/manifest.json"][0]
    assert (broken / "updates/manifest.json.gz").read_bytes() == after["updates/manifest.json.gz"][0]
    assert object_path(broken, b"build 3").exists()  # step 1 had run

    # Without rclone nothing starts.
    before = tree(target)
    failed = publisher("deploy", site, target, env={"PATH": str(tmp_path / "no-such-folder")})
    assert failed.returncode == 1
    assert failed.stderr == ("quillmoth-publish: deploy needs rclone, and there is none on the PATH "
                             "(Debian's package: rclone)\n")
    assert tree(target) == before


RCLONE = shutil.which("rclone")


def recording_rclone(folder, log):
    """A folder holding an `rclone` that appends its arguments and its RCLONE_ variables to `log`
    (one JSON line per run) and then runs the real one: put it first on PATH."""
    folder.mkdir(parents=True, exist_ok=True)
    wrapper = folder / "rclone"
    wrapper.write_text(f"""#!/usr/bin/python3
import json, os, sys
with open({str(log)!r}, "a") as f:
    f.write(json.dumps({{"argv": sys.argv[1:], "env": {{k: v for k, v in os.environ.items() if k.startswith("RCLONE_")}}}}) + "\\n")
os.execv({RCLONE!r}, [{RCLONE!r}] + sys.argv[1:])
""")
    wrapper.chmod(0o755)
    return folder


def small_export(folder, pack=b"pack 1 " * 40000):
    return write_export(folder, {"windows/quillmoth.exe": b"MZ stand-in", "windows/quillmoth.pck": pack})


def test_deploy_keeps_a_targets_keys_off_every_command_line_and_out_of_what_it_prints(tmp_path):
    site, target = tmp_path / "site", tmp_path / "target"
    publish(small_export(tmp_path / "export"), site, "1.0")
    # An on-the-fly local remote: parameters it does not use are harmless to it, and stand here for
    # a bucket's keys; one quoted, holding the characters that end a value.
    secrets = {"access_key_id": "AKIA-not-a-real-key", "secret_access_key": "it's:a,secret"}
    given = f":local,access_key_id={secrets['access_key_id']},secret_access_key='it''s:a,secret',links:{target}"
    log = tmp_path / "rclone-runs.jsonl"
    bin_folder = recording_rclone(tmp_path / "bin", log)
    deployed = publisher("deploy", site, given, env={"PATH": f"{bin_folder}:{os.environ['PATH']}"})
    assert deployed.returncode == 0, deployed.stderr
    shown = f":local,access_key_id=***,secret_access_key=***,links:{target}"
    assert f"Deploying release 1.0 to {shown} (" in deployed.stdout
    assert f"Release 1.0 is deployed to {shown}." in deployed.stdout
    runs = [json.loads(line) for line in log.read_text().splitlines()]
    assert len(runs) >= 5  # the backend's features and at least one run per step
    for run in runs:
        for value in secrets.values():
            assert not any(value in arg for arg in run["argv"]), run["argv"]
        assert any(arg.startswith("QMDEPLOY:") for arg in run["argv"]), run["argv"]
        assert run["env"]["RCLONE_CONFIG_QMDEPLOY_TYPE"] == "local"
        assert run["env"]["RCLONE_CONFIG_QMDEPLOY_ACCESS_KEY_ID"] == secrets["access_key_id"]
        assert run["env"]["RCLONE_CONFIG_QMDEPLOY_SECRET_ACCESS_KEY"] == secrets["secret_access_key"]
        assert run["env"]["RCLONE_CONFIG_QMDEPLOY_LINKS"] == "true"
    for value in secrets.values():
        assert value not in deployed.stdout and value not in deployed.stderr
    # The remote named in rclone's environment was the target itself.
    assert (target / "updates/manifest.json").read_bytes() == (site / "updates/manifest.json").read_bytes()
    # Nothing of it in ours.
    assert not any(name.startswith("RCLONE_CONFIG_QMDEPLOY") for name in os.environ)

    # A connection string rclone would refuse is refused before anything runs, without its values.
    log.unlink()
    refused = publisher("deploy", site, ":s3,secret_access_key='s3cr3t:bucket",
                        env={"PATH": f"{bin_folder}:{os.environ['PATH']}"})
    assert refused.returncode == 1
    assert refused.stderr == ("quillmoth-publish: the target's connection string cannot be read "
                              "(a quoted value is not closed)\n")
    assert not log.exists()


def test_deploy_reads_a_site_with_a_colon_in_its_name_as_a_local_folder(tmp_path):
    # Relative, as a CI job gives it: "v1:site/updates/objects" would name the remote "v1".
    publish(small_export(tmp_path / "export"), tmp_path / "v1:site", "1.0")
    target = tmp_path / "target"
    deployed = publisher("deploy", "v1:site", target, cwd=tmp_path)
    assert deployed.returncode == 0, deployed.stderr
    site_files = {p: d for p, (d, _, _) in tree(tmp_path / "v1:site").items() if p.startswith("updates/")}
    assert {p: d for p, (d, _, _) in tree(target).items()} == site_files


def test_a_deploy_cut_off_mid_object_is_finished_by_the_next_one(tmp_path, sentinels):
    export, site, target = small_export(tmp_path / "export"), tmp_path / "site", tmp_path / "target"
    publish(export, site, "1.0")
    assert publisher("deploy", site, target).returncode == 0
    served_before = (target / "updates/manifest.json").read_bytes()

    big = os.urandom(12 << 20)
    (export / "windows/quillmoth.pck").write_bytes(big)
    (export / "windows/readme.txt").write_bytes(b"Quillmoth\n" * 100)
    publish(export, site, "1.1")
    digest = hashlib.sha256(big).hexdigest()
    # Slowed to about four seconds for the big object; killed, rclone and the publisher together (as
    # a cancelled CI job is), once part of the object is on the target.
    slow = {**os.environ, "RCLONE_BWLIMIT": "3M"}
    job = subprocess.Popen([str(PUBLISH), "deploy", str(site), str(target)], env=slow, start_new_session=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            partial = [p for p in target.rglob(digest) if 0 < p.stat().st_size < len(big)]
            if partial:
                break
            time.sleep(0.05)
        assert partial, "the big object never started to arrive"
    finally:
        os.killpg(job.pid, signal.SIGKILL)
        job.wait()
    assert (target / "updates/manifest.json").read_bytes() == served_before  # still the old release, whole
    final = object_path(target, big)
    assert not final.exists() or final.read_bytes() == big  # never a cut object under its own name

    # A cut object under its own name (an older rclone, a copy by hand) is replaced too.
    pack_1 = object_path(target, b"pack 1 " * 40000)
    with open(pack_1, "r+b") as f:
        f.truncate(1000)
    cut_readme = object_path(target, b"Quillmoth\n" * 100)
    cut_readme.parent.mkdir(parents=True, exist_ok=True)
    cut_readme.write_bytes(b"Quill")
    sentinels.around(pack_1)
    sentinels.around(target / "updates" / ".publish-objects")

    finished = publisher("deploy", site, target)
    assert finished.returncode == 0, finished.stderr
    site_files = {p: d for p, (d, _, _) in tree(site).items() if p.startswith("updates/")}
    copy = {p: d for p, (d, _, _) in tree(target).items() if "sentinel" not in p}
    assert copy == site_files  # byte for byte, and nothing left of the cut-off run
    with Nginx(target, tmp_path / "nginx") as nginx:
        checked = publisher("verify", nginx.url)
        assert checked.returncode == 0, checked.stderr + checked.stdout
        assert "1.1" in checked.stdout

    # Again, with nothing new: nothing there is written again.
    before = tree(target)
    again = publisher("deploy", site, target)
    assert again.returncode == 0, again.stderr
    after = tree(target)
    assert {p: after[p] for p in after if p.startswith("updates/objects/")} == \
        {p: before[p] for p in before if p.startswith("updates/objects/")}

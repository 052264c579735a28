"""What `deploy` tells rclone before it runs it: "no configuration file" only where rclone would find
none (so that it prints no notice of a missing one and makes no folder for it), nothing where it
would find one; and, with AWS_CA_BUNDLE set, for a target on rclone's S3 backend, the same file as
rclone's --ca-cert instead of the variable that backend cannot load. Each test's HOME and
XDG_CONFIG_HOME are its own (conftest.own_home)."""
import functools
import http.server
import json
import os
import shutil
import ssl
import subprocess
import threading

import pytest

from conftest import alias_remote, make_export, run_publish, snapshot

RCLONE = shutil.which("rclone")
pytestmark = pytest.mark.skipif(RCLONE is None, reason="rclone is not installed (scripts/setup.sh installs it)")

# rclone's retries of a refused connection, one instead of ten: the status is the same, sooner.
FAST_RCLONE = {"RCLONE_LOW_LEVEL_RETRIES": "1", "RCLONE_RETRIES": "1"}
# Port 1 on loopback: nothing listens there, so a connection is refused at once, offline.
CLOSED = "http://127.0.0.1:1"


@pytest.fixture
def site(tmp_path):
    site = tmp_path / "site"
    export = make_export(tmp_path / "export", {"windows/quillmoth.exe": b"MZ", "windows/a.pck": b"pack " * 100})
    result = run_publish("release", export, site, "--version", "1", "--quiet")
    assert result.returncode == 0, result.stderr
    return site


def recording_rclone(folder, log):
    """An `rclone` in `folder` that appends its arguments and its RCLONE_ and AWS_ variables to `log`
    (one JSON line per run), then runs the real one: put `folder` first on PATH."""
    folder.mkdir(parents=True, exist_ok=True)
    wrapper = folder / "rclone"
    wrapper.write_text(f"""#!/usr/bin/python3
import json, os, sys
with open({str(log)!r}, "a") as f:
    env = {{k: v for k, v in os.environ.items() if k.startswith(("RCLONE_", "AWS_"))}}
    f.write(json.dumps({{"argv": sys.argv[1:], "env": env}}) + "\\n")
os.execv({RCLONE!r}, [{RCLONE!r}] + sys.argv[1:])
""")
    wrapper.chmod(0o755)
    return folder


def runs(log):
    return [json.loads(line) for line in log.read_text().splitlines()]


# Where the remote `quillmoth` is defined: each place rclone 1.60 looks by itself, the file
# RCLONE_CONFIG names, rclone's own variables; and nowhere, with a folder as the target.
PLACES = ["xdg", "home-config", "home-config-without-xdg", "home-legacy", "beside-rclone", "rclone-config",
          "environment", "nowhere"]


@pytest.mark.parametrize("place", PLACES)
def test_rclone_finds_the_configuration_it_is_given_and_says_nothing_where_there_is_none(site, tmp_path, own_home,
                                                                                        sentinels, monkeypatch, place):
    home, config = own_home
    storage = tmp_path / "storage"
    (storage / "live").mkdir(parents=True)
    sentinels.inside(storage / "live")
    text = alias_remote("quillmoth", storage)
    env = {}
    target = "quillmoth:live"
    if place == "xdg":
        (config / "rclone").mkdir()
        (config / "rclone/rclone.conf").write_text(text)
    elif place.startswith("home-config"):
        (home / ".config/rclone").mkdir(parents=True)
        (home / ".config/rclone/rclone.conf").write_text(text)
        if place == "home-config-without-xdg":
            monkeypatch.delenv("XDG_CONFIG_HOME")
    elif place == "home-legacy":
        (home / ".rclone.conf").write_text(text)
    elif place == "beside-rclone":
        # A portable rclone: the configuration lives in the program's own folder.
        folder = tmp_path / "portable"
        folder.mkdir()
        shutil.copy(RCLONE, folder / "rclone")
        (folder / "rclone.conf").write_text(text)
        env["PATH"] = f"{folder}:/usr/bin:/bin"
    elif place == "rclone-config":
        (tmp_path / "elsewhere.conf").write_text(text)
        env["RCLONE_CONFIG"] = str(tmp_path / "elsewhere.conf")
    elif place == "environment":
        env.update({"RCLONE_CONFIG_QUILLMOTH_TYPE": "alias", "RCLONE_CONFIG_QUILLMOTH_REMOTE": str(storage)})
    else:
        target = str(storage / "live")
    homes_before = snapshot(home), snapshot(config)
    result = run_publish("deploy", site, target, "--quiet", env=env)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert result.stdout.startswith(f"Deploying release 1 to {target} (Local file system at {storage / 'live'})\n")
    served = storage / "live/updates/manifest.json"
    assert served.read_bytes() == (site / "updates/manifest.json").read_bytes()
    # rclone made nothing in the user's folders: no configuration folder for a file it never writes.
    assert (snapshot(home), snapshot(config)) == homes_before


def test_a_file_rclone_config_names_is_left_to_rclone_even_when_it_is_missing(site, tmp_path):
    """The studio chose that file: rclone's own notice of it stays, and the deploy goes on as rclone does."""
    target = tmp_path / "target"
    target.mkdir()
    result = run_publish("deploy", site, target, "--quiet", env={"RCLONE_CONFIG": str(tmp_path / "missing.conf")})
    assert result.returncode == 0, result.stderr
    assert f'NOTICE: Config file "{tmp_path / "missing.conf"}" not found - using defaults' in result.stderr


def test_rclones_own_lines_during_a_deploy_are_its_figures(site, tmp_path):
    """Without --quiet, rclone's figures come as they always did, and nothing else of rclone's."""
    target = tmp_path / "target"
    target.mkdir()
    result = run_publish("deploy", site, target)
    assert result.returncode == 0, result.stderr
    dated = [line for line in result.stderr.splitlines() if line[:4].isdigit()]
    assert dated, result.stderr
    for line in dated:
        assert " NOTICE: " in line and " / " in line and "ETA" in line, result.stderr


def make_authority(folder, name):
    """A certificate authority and a certificate for 127.0.0.1 that it signs: (authority's cert,
    server's cert, server's key), made with the openssl tool."""
    folder.mkdir(parents=True)

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-days", "2", "-subj", f"/CN=Quillmoth tests {name}", "-keyout", "ca.key",
            "-out", "ca.crt", "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *ec, "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr")
    (folder / "server.ext").write_text("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "server.ext", "-out", "server.crt")
    return folder / "ca.crt", folder / "server.crt", folder / "server.key"


class EmptyBucket(http.server.BaseHTTPRequestHandler):
    """What an S3 endpoint answers for a bucket that holds nothing: no object (HEAD), an empty
    listing (GET). Enough for a dry run, which only lists."""

    def do_HEAD(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        body = (b'<?xml version="1.0" encoding="UTF-8"?>'
                b'<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>bucket</Name>'
                b"<Prefix></Prefix><Marker></Marker><MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>"
                b"</ListBucketResult>")
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def authorities(tmp_path_factory):
    """Two authorities, each with a certificate for 127.0.0.1: {name: (cert, server cert, server key)}."""
    folder = tmp_path_factory.mktemp("authorities")
    return {name: make_authority(folder / name, name) for name in ("private", "other")}


@pytest.fixture
def private_s3(authorities):
    """An S3 endpoint over HTTPS whose certificate a private authority signs: (its URL, that
    authority's certificate, another authority's)."""
    ca, cert, key = authorities["private"]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EmptyBucket)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=functools.partial(server.serve_forever, poll_interval=0.05), daemon=True).start()
    yield f"https://127.0.0.1:{server.server_address[1]}", ca, authorities["other"][0]
    server.shutdown()
    server.server_close()


def bundle_line(bundle):
    return f"AWS_CA_BUNDLE goes to rclone as --ca-cert {bundle} (rclone's S3 backend cannot load it from its environment)\n"


# An S3 target each way deploy tells it: an on-the-fly remote, a remote rclone's variables define,
# and one its configuration file defines (whose type `rclone listremotes --long` gives).
S3_TARGETS = ["on-the-fly", "environment", "file"]


def s3_target(kind, endpoint, own_home):
    """(target, variables) for an S3 target at `endpoint` (bucket "bucket", path "live")."""
    if kind == "on-the-fly":
        return f":s3,provider=Other,endpoint='{endpoint}':bucket/live", {}
    if kind == "environment":
        return "qms3:bucket/live", {"RCLONE_CONFIG_QMS3_TYPE": "s3", "RCLONE_CONFIG_QMS3_PROVIDER": "Other",
                                    "RCLONE_CONFIG_QMS3_ENDPOINT": endpoint}
    (own_home[1] / "rclone").mkdir()
    (own_home[1] / "rclone/rclone.conf").write_text(f"[qms3]\ntype = s3\nprovider = Other\nendpoint = {endpoint}\n")
    return "qms3:bucket/live", {}


@pytest.mark.parametrize("kind", S3_TARGETS)
def test_an_s3_target_with_aws_ca_bundle_set_fails_on_the_network_not_on_the_bundle(site, tmp_path, own_home,
                                                                                     authorities, sentinels, kind):
    bundle = authorities["private"][0]
    target, env = s3_target(kind, CLOSED, own_home)
    log = tmp_path / "rclone-runs.jsonl"
    wrapper = recording_rclone(tmp_path / "bin", log)
    sentinels.around(site / "updates/manifest.json")
    before = snapshot(site)
    result = run_publish("deploy", site, target, env={**FAST_RCLONE, **env, "AWS_CA_BUNDLE": str(bundle),
                                                      "PATH": f"{wrapper}:/usr/bin:/bin"})
    # The copy meets the closed port. rclone 1.60's S3 backend reports a refused connection with its
    # status 1 (it does not look inside the AWS library's error), and deploy keeps rclone's judgement.
    assert result.returncode == 1, result.stderr
    assert result.stdout.startswith(bundle_line(bundle) + "Deploying release 1 to "), result.stdout
    assert "LoadCustomCABundleError" not in result.stderr and "connection refused" in result.stderr, result.stderr
    assert result.stderr.endswith("quillmoth-publish: deploy step 1 of 4 (objects the target lacks) failed: rclone "
                                  "exited with status 1\nquillmoth-publish: the target's manifests are as they were: "
                                  "it serves what it served before\n"), result.stderr
    recorded = runs(log)
    assert len(recorded) >= 2  # the backend's features, the copy (and listremotes for a file's remote)
    assert (recorded[0]["argv"][:2] == ["listremotes", "--long"]) == (kind == "file")
    for run in recorded[1:] if kind == "file" else recorded:
        assert "AWS_CA_BUNDLE" not in run["env"] and run["argv"][-1] == f"--ca-cert={bundle}", run
    assert snapshot(site) == before


@pytest.mark.parametrize("kind", ["folder", "alias"])
def test_aws_ca_bundle_stays_as_it_is_for_a_target_that_is_not_s3(site, tmp_path, own_home, authorities, kind):
    """A folder, or a remote whose own type is another (an alias, even of an S3 remote, is judged by
    its own type): rclone gets the variable unchanged and no --ca-cert."""
    bundle = authorities["private"][0]
    (tmp_path / "storage/live").mkdir(parents=True)
    target = str(tmp_path / "storage/live")
    if kind == "alias":
        (own_home[1] / "rclone").mkdir()
        (own_home[1] / "rclone/rclone.conf").write_text(alias_remote("quillmoth", tmp_path / "storage"))
        target = "quillmoth:live"
    log = tmp_path / "rclone-runs.jsonl"
    wrapper = recording_rclone(tmp_path / "bin", log)
    result = run_publish("deploy", site, target, "--quiet",
                         env={"AWS_CA_BUNDLE": str(bundle), "PATH": f"{wrapper}:/usr/bin:/bin"})
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert result.stdout.startswith(f"Deploying release 1 to {target} ("), result.stdout
    for run in runs(log):
        assert run["env"]["AWS_CA_BUNDLE"] == str(bundle), run
        assert not any(arg.startswith("--ca-cert") for arg in run["argv"]), run


@pytest.mark.parametrize("kind", S3_TARGETS)
def test_a_private_authority_in_aws_ca_bundle_keeps_working_and_no_other_does(site, private_s3, own_home, kind):
    endpoint, authority, other = private_s3
    target, env = s3_target(kind, endpoint, own_home)
    result = run_publish("deploy", site, target, "--dry-run", env={**FAST_RCLONE, **env,
                                                                   "AWS_CA_BUNDLE": str(authority)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(bundle_line(authority) + "Would deploy release 1 to "), result.stdout
    assert result.stdout.endswith("Nothing copied (--dry-run).\n"), result.stdout
    # The same endpoint with a bundle of another authority: its certificate is refused.
    result = run_publish("deploy", site, target, "--dry-run", env={**FAST_RCLONE, **env, "AWS_CA_BUNDLE": str(other)})
    assert result.returncode == 1, result.stderr
    assert "x509: certificate signed by unknown authority" in result.stderr, result.stderr

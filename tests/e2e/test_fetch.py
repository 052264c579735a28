"""Fetching the manifest end to end: the launcher under Wine against a local update server.

Every run here is a -check run, so nothing is downloaded; what matters is which request went out,
what the launcher made of the answer, and the exact error line when it failed.
"""
import json

import pytest

from conftest import to_windows_path

GOOD = {"version": "7.1", "files": [
    {"name": "windows/quillmoth.exe", "size": 1048576, "sha256": "0" * 64, "url": "/files/windows/quillmoth.exe"},
]}
# Headers WinHTTP adds on its own; anything else would be one the launcher set.
TRANSPORT_HEADERS = {"host", "connection", "cache-control"}


def check_run(run_launcher, base, install_dir):
    return run_launcher(["-server", base, "-dir", to_windows_path(install_dir), "-check"])


def fetch_error(base, inner):
    return (f"\nquillmoth-launcher: fetching manifest from {base}: {inner}\n"
            f"  Is the api running?  curl {base}/health\n").encode()


def assert_checked(result, install_dir, version="7.1"):
    assert result.returncode == 0, result.stderr
    expected = (f"Quillmoth build {version}\n  installed in {to_windows_path(install_dir)}\n"
                "Downloading 1 file(s), 1.0 MB\n"
                "  would fetch windows/quillmoth.exe             1.0 MB\n").encode()
    assert result.stdout == expected


def test_a_refused_status_names_it_and_hints_at_the_api(run_launcher, update_server, tmp_path):
    # The body is a valid manifest; with status 404 it is never read.
    update_server.set_manifest(GOOD, status=404)
    install_dir = tmp_path / "client"
    result = check_run(run_launcher, update_server.url, install_dir)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr == fetch_error(update_server.url, "HTTP 404")
    assert not install_dir.exists()


def test_a_refused_connection_carries_the_clients_message(run_launcher, tmp_path):
    base = "http://127.0.0.1:1"
    result = check_run(run_launcher, base, tmp_path / "client")
    assert result.returncode == 1
    assert result.stdout == b""
    prefix = f"\nquillmoth-launcher: fetching manifest from {base}: GET {base}/updates/manifest.json: ".encode()
    assert result.stderr.startswith(prefix), result.stderr
    assert result.stderr.endswith(f"\n  Is the api running?  curl {base}/health\n".encode())
    assert not (tmp_path / "client").exists()


@pytest.mark.parametrize("body, inner", [
    (b'{"version": "1", "files": [', b"JSON parse error at line 1, column 28: "),
    (b"", b"JSON parse error at line 1, column 1: "),
    (b"\xef\xbb\xbf" + json.dumps(GOOD).encode(), b"JSON parse error at line 1, column 1: "),
    (b'{"version": 1}', b'manifest: "version" is a number, not a string'),
    (b'{"files": [{"name": "a", "size": 1.5}]}', b'manifest: "size" of files[0] is 1.5, not an integer'),
], ids=["truncated", "empty", "bom", "version-number", "size-fraction"])
def test_a_malformed_manifest_fails_whole(run_launcher, update_server, tmp_path, body, inner):
    update_server.set_manifest(body)
    result = check_run(run_launcher, update_server.url, tmp_path / "client")
    assert result.returncode == 1
    assert result.stdout == b""
    start = f"\nquillmoth-launcher: fetching manifest from {update_server.url}: ".encode()
    assert result.stderr.startswith(start + inner), result.stderr
    assert result.stderr.endswith(f"\n  Is the api running?  curl {update_server.url}/health\n".encode())


def test_trailing_slashes_are_trimmed_for_the_request_and_kept_in_the_message(
        run_launcher, make_server, tmp_path):
    server = make_server(prefix="/api")
    server.set_manifest(GOOD)
    install_dir = tmp_path / "client"
    result = check_run(run_launcher, server.url + "///", install_dir)
    assert_checked(result, install_dir)
    assert [r.path for r in server.requests] == ["/api/updates/manifest.json"]

    server.set_manifest(GOOD, status=503)
    failed = check_run(run_launcher, server.url + "/", install_dir)
    assert failed.stderr == fetch_error(server.url + "/", "HTTP 503")
    assert b"curl " + server.url.encode() + b"//health" in failed.stderr


def test_gzip_and_redirects(run_launcher, update_server, tmp_path):
    body = json.dumps(GOOD).encode()
    update_server.route("/real/manifest.json", body=body, gzip=True)
    update_server.redirect_chain("/updates/manifest.json", 9, update_server.url + "/real/manifest.json")
    install_dir = tmp_path / "client"
    assert_checked(check_run(run_launcher, update_server.url, install_dir), install_dir)
    assert len(update_server.requests) == 10

    for request in update_server.requests:
        names = {name.lower() for name, _ in request.headers}
        assert names - TRANSPORT_HEADERS == {"accept-encoding"}, request.headers


def test_too_many_redirects(run_launcher, update_server, tmp_path):
    update_server.route("/real/manifest.json", body=json.dumps(GOOD).encode())
    update_server.redirect_chain("/updates/manifest.json", 10, update_server.url + "/real/manifest.json")
    result = check_run(run_launcher, update_server.url, tmp_path / "client")
    assert result.returncode == 1
    assert b"stopped after 10 redirects" in result.stderr
    assert len(update_server.requests) == 10


def test_https_with_a_trusted_and_an_untrusted_authority(run_launcher, make_server, certificates, tmp_path):
    trusted = make_server(tls="trusted", certs=certificates)
    untrusted = make_server(tls="untrusted", certs=certificates)
    trusted.set_manifest(GOOD)
    untrusted.set_manifest(GOOD)
    install_dir = tmp_path / "client"
    assert_checked(check_run(run_launcher, trusted.url, install_dir), install_dir)

    result = check_run(run_launcher, untrusted.url, tmp_path / "other")
    assert result.returncode == 1
    prefix = f"\nquillmoth-launcher: fetching manifest from {untrusted.url}: GET {untrusted.url}/updates/manifest.json: "
    assert result.stderr.startswith(prefix.encode()), result.stderr
    assert untrusted.requests == []  # the request never got past the handshake
    assert not (tmp_path / "other").exists()


def test_a_null_manifest_has_no_files_for_windows(run_launcher, update_server, tmp_path):
    update_server.set_manifest(b"null\n")
    install_dir = tmp_path / "client"
    result = check_run(run_launcher, update_server.url, install_dir)
    assert result.returncode == 1
    assert result.stdout == f"Quillmoth build \n  installed in {to_windows_path(install_dir)}\n".encode()
    assert result.stderr == b"\nquillmoth-launcher: build  has no files for windows\n"


def test_only_the_first_value_counts(run_launcher, update_server, tmp_path):
    update_server.set_manifest(json.dumps(GOOD).encode() + b"\n{\"version\": \"other\"} trailing garbage")
    install_dir = tmp_path / "client"
    assert_checked(check_run(run_launcher, update_server.url, install_dir), install_dir)


def test_a_manifest_cut_short_reports_the_broken_transfer(run_launcher, update_server, tmp_path):
    # The decoder reads the body as it arrives; when the connection breaks, the message is the
    # transfer's, not the parser's complaint about a document that ends early.
    update_server.set_manifest(json.dumps(GOOD).encode(), cut_after=20)
    result = check_run(run_launcher, update_server.url, tmp_path / "client")
    assert result.returncode == 1
    inner = f"reading {update_server.url}/updates/manifest.json: the connection closed after 20 of "
    assert result.stderr.startswith(
        f"\nquillmoth-launcher: fetching manifest from {update_server.url}: {inner}".encode()), result.stderr

"""Runs the HTTP client's contract cases (tests/contract/http_contract_test.cpp) in windows_tests.exe
against the servers of tests/contract/http_server.py, started here as the native test binary starts
them, with the tests' authority (which the Wine prefix trusts) behind the HTTPS server. Then checks
what WinHTTP put on the wire, which the native client has no part of.
"""
import json
import re
import subprocess
import sys
import urllib.request

from background import printed_a_line, start_server, stop_server
from conftest import REPO
from server_fixtures import run_windows_tests

SERVER_SCRIPT = REPO / "tests" / "contract" / "http_server.py"

# Headers WinHTTP adds on its own to every request; anything else would be one of ours.
TRANSPORT_HEADERS = {"host", "connection", "cache-control"}

# Contract cases that only the native client can show, each skipped with its reason.
NATIVE_ONLY = {"HttpContract.HttpsWithoutTheTestsAuthorityIsRefused"}


def test_http_contract_under_wine(trusted_ca, tmp_path):
    # Making the test authorities takes a few seconds on a busy machine.
    server = start_server("tests/contract/http_server.py",
                          [sys.executable, SERVER_SCRIPT, "--ca", trusted_ca[0], trusted_ca[1]],
                          log=tmp_path / "http_server.log", ready=printed_a_line, limit=60,
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        address = json.loads(server.stdout.readline() or "null")
        assert address, "the test servers did not start"
        result = run_windows_tests("HttpContract.*", {
            "QUILLMOTH_TEST_SERVER": address["plain"],
            "QUILLMOTH_TEST_TLS_SERVER": address["tls"],
            "QUILLMOTH_TEST_UNTRUSTED_SERVER": address["untrusted"],
            "QUILLMOTH_TEST_NGINX_SERVER": address["nginx"],
        })
        output = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
        assert result.returncode == 0, output
        assert "[  PASSED  ]" in output, output
        assert set(re.findall(r"^\[  SKIPPED \] (\w+\.\w+)", output, re.MULTILINE)) == NATIVE_ONLY, output

        with urllib.request.urlopen(address["plain"] + "/_requests", timeout=30) as response:
            requests = json.loads(response.read())
    finally:
        server.stdin.close()  # the servers stop when their input ends, and take their folders with them
        try:
            server.wait(timeout=30)
        finally:
            stop_server(server)

    # The client sent no header of its own beyond asking for gzip, on every request and hop of get().
    # A session's requests (below /session/, and nginx's) ask for ranges instead: the session cases
    # check theirs.
    requests = [r for r in requests if r["server"] not in ("untrusted", "nginx") and not r["path"].startswith("/session/")]
    assert requests
    for request in requests:
        names = {name.lower() for name, _ in request["headers"]}
        assert names - TRANSPORT_HEADERS == {"accept-encoding"}, (request["path"], request["headers"])
        assert {k.lower(): v for k, v in request["headers"]}["accept-encoding"] == "gzip"

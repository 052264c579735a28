"""Runs the Windows-side HTTP client tests (tests/windows/http_test.cpp) against local servers.

The C++ tests expect the routes set up here; this module starts the servers, hands their
addresses to windows_tests.exe through the environment, and checks what the client sent.
"""
import gzip

from server_fixtures import run_windows_tests

# Headers WinHTTP adds on its own to every request; anything else would be one of ours.
TRANSPORT_HEADERS = {"host", "connection", "cache-control"}


def pattern(size):
    return bytes((i * 7) % 251 for i in range(size))


def install_probe_routes(server, plain_origin=None):
    server.route("/plain", body=b"hello\n")
    server.route("/pattern", body=pattern(300000))
    server.route("/unsized", body=pattern(100000), content_length=False)
    server.route("/gzip", body=pattern(300000), gzip=True)
    server.route("/gzip-members", body=gzip.compress(b"first member;") + gzip.compress(b"second member"),
                 headers=[("Content-Encoding", "gzip")])
    server.route("/gzip-empty", body=b"", headers=[("Content-Encoding", "gzip")])
    full = gzip.compress(pattern(50000))
    server.route("/gzip-truncated", body=full[: len(full) // 2], headers=[("Content-Encoding", "gzip")])
    server.route("/gzip-garbage", body=b"this is not gzip at all", headers=[("Content-Encoding", "gzip")])
    server.route("/gzip-trailing-garbage", body=gzip.compress(b"ok") + b"junk after the member",
                 headers=[("Content-Encoding", "gzip")])
    server.route("/cut", body=b"x" * 1000, cut_after=10)
    server.route("/with-headers", body=b"h", headers=[("Cache-Control", "public, max-age=60"),
                                                     ("X-Repeated", "first"), ("X-Repeated", "second")])
    server.redirect("/redirect-to-headers", "/with-headers")
    server.redirect("/redirect-absolute", server.url + "/plain")
    server.redirect("/dir/redirect-relative", "../plain")
    server.redirect("/redirect-301", "/plain", status=301)
    server.redirect("/redirect-307", "/plain", status=307)
    server.redirect("/redirect-308", "/plain", status=308)
    server.redirect_chain("/chain9", 9, server.url + "/plain")
    server.redirect_chain("/chain10", 10, server.url + "/plain")
    server.redirect("/loop", "/loop")
    server.route("/redirect-without-location", status=302, body=b"nowhere")
    server.route("/slow-head", body=b"late", delay=20)
    server.route("/stall-body", body=b"y" * 1000, cut_after=3, stall=20)
    server.route("/trickle", body=b"z" * 100, trickle=(1, 0.2))
    server.route("/gzip-trickle", body=gzip.compress(pattern(1000), compresslevel=0), trickle=(10, 0.2),
                 headers=[("Content-Encoding", "gzip")])
    server.redirect_chain("/slow-chain", 5, server.url + "/plain", delay=0.4)
    server.route("/trickle-short", body=b"0123456789", trickle=(1, 0.1))
    if plain_origin:
        server.redirect("/to-plain-http", plain_origin + "/plain")


def test_http_client_against_local_servers(make_server, certificates):
    plain = make_server()
    trusted = make_server(tls="trusted", certs=certificates)
    untrusted = make_server(tls="untrusted", certs=certificates)
    install_probe_routes(plain)
    install_probe_routes(trusted, plain_origin=plain.origin)
    install_probe_routes(untrusted)

    result = run_windows_tests("HttpClient.*", {
        "QUILLMOTH_TEST_SERVER": plain.url,
        "QUILLMOTH_TEST_TLS_SERVER": trusted.url,
        "QUILLMOTH_TEST_UNTRUSTED_SERVER": untrusted.url,
    })
    output = result.stdout.decode(errors="replace") + result.stderr.decode(errors="replace")
    assert result.returncode == 0, output
    assert "SKIPPED" not in output, output

    # The client sent no header of its own beyond asking for gzip, on every request and hop.
    requests = plain.requests + trusted.requests
    assert requests
    for request in requests:
        names = {name.lower() for name, _ in request.headers}
        assert names - TRANSPORT_HEADERS == {"accept-encoding"}, (request.path, request.headers)
        assert dict((k.lower(), v) for k, v in request.headers)["accept-encoding"] == "gzip"

    # Ten requests for the longest allowed chain, and never an eleventh for a loop.
    assert len(plain.requests_for("/loop")) == 10

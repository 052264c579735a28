"""The update server of the end-to-end tests, set up for the POSIX HTTP client's tests.

Started by tests/posix/http_test.cpp, which talks to it over standard input and output:

    http_server.py [--tls]

prints one JSON line once the servers listen: {"plain": URL, "tls": URL, "untrusted": URL,
"ca": FILE} (the last three with --tls only: a server whose certificate comes from a test
authority in FILE, made for this run and trusted nowhere else, and one whose authority nobody
trusts). Then each line "requests" on standard input is answered with one JSON line listing every
request received so far: [{"server": "plain", "path": "/x", "headers": [[name, value], ...]}].
The servers stop when standard input closes, so they never outlive the test that started them.
"""
import gzip
import json
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from update_server import UpdateServer, make_ca, make_server_certificate  # noqa: E402


def pattern(size):
    """Byte i is (i * 7) % 251: no run repeats within a chunk, so a misplaced chunk shows."""
    return bytes((i * 7) % 251 for i in range(size))


def install_routes(server, plain_origin=None):
    server.route("/plain", body=b"hello\n")
    server.route("/pattern", body=pattern(300000))
    server.route("/unsized", body=pattern(100000), content_length=False)
    # Chunked, with a Content-Length beside it (the coded size) that a client must not believe.
    server.route("/chunked", body=b"6\r\nfirst;\r\n7\r\nsecond;\r\n5\r\nthird\r\n0\r\n\r\n",
                 headers=[("Transfer-Encoding", "chunked")])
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
    server.route("/gzip-cut", body=gzip.compress(pattern(50000)), gzip=False, cut_after=100,
                 headers=[("Content-Encoding", "gzip")])
    server.route("/status-404", status=404, body=b"missing\n")
    server.route("/with-headers", body=b"h", headers=[("Cache-Control", "public, max-age=60"),
                                                     ("X-Repeated", "first"), ("X-Repeated", "second")])
    server.redirect("/redirect-to-headers", "/with-headers")
    server.redirect("/redirect-absolute", server.url + "/plain")
    server.redirect("/dir/redirect-relative", "../plain")
    server.redirect("/redirect-301", "/plain", status=301)
    server.redirect("/redirect-303", "/plain", status=303)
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


def main():
    tls = "--tls" in sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="qm-http-") as scratch:
        servers = {"plain": UpdateServer()}
        address = {}
        if tls:
            trusted_ca = make_ca(scratch, "test-ca")
            untrusted_ca = make_ca(pathlib.Path(scratch) / "other", "untrusted-ca")
            servers["tls"] = UpdateServer(certificate=make_server_certificate(scratch, trusted_ca, "tls-server"))
            servers["untrusted"] = UpdateServer(
                certificate=make_server_certificate(scratch, untrusted_ca, "untrusted-server"))
            address["ca"] = str(trusted_ca[0])
        for server in servers.values():
            server.start()
        try:
            for name, server in servers.items():
                install_routes(server, plain_origin=servers["plain"].origin if name == "tls" else None)
                address[name] = server.url
            print(json.dumps(address), flush=True)
            for line in sys.stdin:
                if line.strip() == "requests":
                    record = [{"server": name, "path": r.path, "headers": r.headers}
                              for name, server in servers.items() for r in server.requests]
                    print(json.dumps(record), flush=True)
        finally:
            for server in servers.values():
                server.stop()


if __name__ == "__main__":
    main()

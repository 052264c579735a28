"""The HTTP client contract's servers (tests/contract/http_contract_test.cpp), on the end-to-end
tests' update server.

Natively the test binary starts this script; under Wine the end-to-end wrapper
tests/e2e/test_http_client.py does, and hands the addresses to windows_tests.exe. Either way:

    http_server.py [--ca CERT KEY]

starts three servers and prints one JSON line once they listen: {"plain": URL, "tls": URL,
"untrusted": URL, "nginx": URL, "ca": FILE}. "nginx" is Debian's nginx with the site's own locations
(tests/e2e/nginx_server.py) serving NGINX_OBJECT, or "" where nginx is not installed. "tls" has a certificate from the authority in FILE: CERT and KEY when
given (the tests' own, which the Wine prefix trusts), else one made for this run and trusted nowhere
else. "untrusted" has one from an authority nobody trusts. The plain server answers GET /_requests
with every request the three have received so far, those for the record left out, as JSON:
[{"server": "plain", "path": "/x", "headers": [[name, value], ...], "connection": n}], n counting
that server's TCP connections from 1; nginx's requests (those finished) with their Range header only. The servers stop when
standard input closes, so they never outlive the process that started them.
"""
import gzip
import json
import pathlib
import re
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from nginx_server import NGINX, Nginx  # noqa: E402
from update_server import Route, UpdateServer, make_ca, make_server_certificate  # noqa: E402

RECORD_PATH = "/_requests"
# The object nginx serves: pattern(300000), where the site keeps its objects.
NGINX_OBJECT = "/updates/objects/pa/pattern-300000"


def pattern(size):
    """Byte i is (i * 7) % 251: no run repeats within a chunk, so a misplaced chunk shows."""
    return bytes((i * 7) % 251 for i in range(size))


def ranged(body, headers=()):
    """A route that serves one byte range as nginx does: "Range: bytes=a-b" (or a-, or -n) answered
    206 with those bytes and Content-Range, one that starts past the end 416, none (or one this
    server does not read) 200 with the whole body. `headers` go with every answer."""
    size = len(body)

    def respond(request_headers):
        match = re.fullmatch(r"bytes=(\d*)-(\d*)", (request_headers.get("Range") or "").strip())
        if not match or match[1] == match[2] == "":
            return Route(body=body, headers=[("Accept-Ranges", "bytes"), *headers])
        if match[1] == "":
            first, last = max(0, size - int(match[2])), size - 1
        else:
            first, last = int(match[1]), min(int(match[2]) if match[2] else size - 1, size - 1)
        if first >= size or first > last:
            return Route(status=416, headers=[("Content-Range", f"bytes */{size}"), *headers])
        return Route(status=206, body=body[first:last + 1],
                     headers=[("Content-Range", f"bytes {first}-{last}/{size}"), *headers])

    return {"respond": respond}


def install_session_routes(server, plain_origin):
    """The routes of the session cases: all below /session/, whose requests carry a Range and
    "Accept-Encoding: identity" instead of get()'s gzip."""
    server.route("/session/pattern", **ranged(pattern(300000)))
    # Separate paths for the cases that count connections, so that no other case's requests mix in.
    server.route("/session/keep-alive", **ranged(pattern(300000)))
    server.route("/session/dropped", **ranged(pattern(300000)))
    # A server that ignores Range: the whole body, 200.
    server.route("/session/no-ranges", body=pattern(300000))
    server.route("/session/gzip", body=pattern(300000), gzip=True)
    # Bytes that are no gzip stream, labelled as one: decoding them would fail.
    server.route("/session/mislabelled", **ranged(pattern(1000), headers=[("Content-Encoding", "gzip")]))
    server.redirect("/session/redirect", "/session/pattern")
    server.redirect("/session/dir/redirect-relative", "../pattern", status=307)
    server.redirect_chain("/session/chain9", 9, server.url + "/session/pattern")
    server.redirect_chain("/session/chain10", 10, server.url + "/session/pattern")
    server.route("/session/slow-head", body=b"late", delay=20)
    server.route("/session/stall-body", body=b"y" * 1000, cut_after=3, stall=20)
    server.route("/session/cut", body=b"x" * 1000, cut_after=10)
    if plain_origin:
        server.redirect("/session/to-plain-http", plain_origin + "/session/pattern")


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
    server.route("/status-500", status=500, body=b"broken\n")
    server.route("/status-204", status=204, content_length=False)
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
    install_session_routes(server, plain_origin)


def install_record(servers, nginx):
    """GET /_requests on the plain server: what the servers have received (see the top)."""

    def record():
        seen = [{"server": name, "path": r.path, "headers": r.headers, "connection": r.connection}
                for name, server in servers.items() for r in server.requests if r.path != RECORD_PATH]
        if nginx:
            seen += [{"server": "nginx", "path": r.path, "headers": [] if r.range == "-" else [["Range", r.range]],
                      "connection": r.connection} for r in nginx.connections()]
        yield json.dumps(seen).encode()

    servers["plain"].route(RECORD_PATH, stream=record, headers=[("Content-Type", "application/json")])


def main():
    args = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="qm-http-") as scratch:
        if args[:1] == ["--ca"] and len(args) == 3:
            trusted_ca = (pathlib.Path(args[1]), pathlib.Path(args[2]))
        elif not args:
            trusted_ca = make_ca(scratch, "test-ca")
        else:
            sys.exit("usage: http_server.py [--ca CERT KEY]")
        untrusted_ca = make_ca(pathlib.Path(scratch) / "other", "untrusted-ca")
        servers = {
            "plain": UpdateServer(),
            "tls": UpdateServer(certificate=make_server_certificate(scratch, trusted_ca, "tls-server")),
            "untrusted": UpdateServer(certificate=make_server_certificate(scratch, untrusted_ca, "untrusted-server")),
        }
        address = {"ca": str(trusted_ca[0]), "nginx": ""}
        for server in servers.values():
            server.start()
        nginx = None
        try:
            if pathlib.Path(NGINX).exists():
                site = pathlib.Path(scratch) / "site"
                (site / NGINX_OBJECT.lstrip("/")).parent.mkdir(parents=True)
                (site / NGINX_OBJECT.lstrip("/")).write_bytes(pattern(300000))
                nginx = Nginx(site, pathlib.Path(scratch) / "nginx").start()
                address["nginx"] = nginx.url
            for name, server in servers.items():
                install_routes(server, plain_origin=servers["plain"].origin if name == "tls" else None)
                address[name] = server.url
            install_record(servers, nginx)
            print(json.dumps(address), flush=True)
            for _ in sys.stdin:
                pass
        finally:
            for server in servers.values():
                server.stop()
            if nginx:
                nginx.stop()


if __name__ == "__main__":
    main()

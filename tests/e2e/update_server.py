"""A local update server for the tests: a threaded http.server on 127.0.0.1 with an ephemeral port.

It serves a release (a manifest built from a folder's files, and the files themselves), a folder's
files as they are (a site made by quillmoth-publish), or whatever a test puts at a path, and can
misbehave on request, path by path: any status, redirects (one, a
chain, a loop), gzip coding, a body cut short, a stalled body, a trickled body. With a certificate
it speaks HTTPS. Every request is recorded with its headers and the number of the TCP connection
it came on.

    with UpdateServer() as server:
        server.serve_release(folder, version="1.2.3")
        server.url            # "http://127.0.0.1:PORT" (plus the prefix, if any)
        server.requests       # [Request(method, path, headers), ...]
"""
import fcntl
import gzip
import hashlib
import http.server
import json
import pathlib
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse
from dataclasses import dataclass, field


@dataclass
class Route:
    """What one path answers. Fault fields default to "behave"."""

    body: bytes = b""
    status: int = 200
    headers: list = field(default_factory=list)  # extra (name, value) pairs
    location: str = None  # a redirect target (absolute or relative)
    gzip: bool = False  # send the body gzip-coded, with Content-Encoding: gzip
    cut_after: int = None  # send this many body bytes of the full Content-Length, then close
    stall: float = None  # send the head (and cut_after bytes, if set), then wait this long, then close
    trickle: tuple = None  # (bytes per piece, seconds between pieces)
    content_length: bool = True  # False: no Content-Length, the body ends when the connection closes
    delay: float = None  # wait this long before sending the head
    stream: object = None  # a callable returning an iterable of byte chunks: the body, sent as it
    # comes until it ends or the client goes away (no Content-Length; the connection closes after it)
    respond: object = None  # a callable(request headers) -> Route: the answer chosen per request
    # (by its Range header, say), served in this one's place


@dataclass
class Request:
    method: str
    path: str
    headers: list  # (name, value) pairs in the order received
    connection: int = 0  # the server's count of TCP connections when this one came: 1, 2, ...


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def release_manifest(folder, version="1.0.0", url_prefix="/files/"):
    """The manifest of every file under `folder`: names with "/" between folders, in sorted order."""
    folder = pathlib.Path(folder)
    files = []
    for path in sorted(p for p in folder.rglob("*") if p.is_file()):
        name = path.relative_to(folder).as_posix()
        data = path.read_bytes()
        files.append({"name": name, "size": len(data), "sha256": sha256_hex(data),
                      "url": url_prefix + urllib.parse.quote(name)})
    return {"version": version, "files": files}


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuillmothTestServer"
    sys_version = ""
    # TCP_NODELAY: the head and the body go out in separate writes, and on a kept-alive connection
    # Nagle's algorithm would hold the body's last small segment until the client's delayed ACK,
    # about 40 ms on every response.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quiet: the tests read requests from the record
        pass

    def setup(self):
        self.connection_number = self.server.owner._count_connection()
        if self.server.tls_context is not None:
            self.request.settimeout(10)
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                self.request.close()
                raise
        super().setup()

    def handle(self):
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            pass

    def do_GET(self):
        owner = self.server.owner
        owner._record(Request("GET", self.path, list(self.headers.items()), self.connection_number))
        route = owner._route(self.path)
        if route is None:
            self._send_simple(404, b"not found\n")
            return
        if route.respond is not None:
            route = route.respond(self.headers)
        self._serve(route)

    def _send_simple(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _serve(self, route):
        body = route.body
        if route.delay and self.server.owner._stop_event.wait(route.delay):
            return
        self.send_response(route.status)
        if route.location is not None:
            self.send_header("Location", route.location)
        if route.gzip:
            body = gzip.compress(body)
            self.send_header("Content-Encoding", "gzip")
        for name, value in route.headers:
            self.send_header(name, value)
        if route.content_length and route.stream is None:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        if route.cut_after is not None or route.stall is not None or route.stream is not None:
            self.close_connection = True
        self.end_headers()

        if route.stream is not None:
            for chunk in route.stream():
                if self.server.owner._stop_event.is_set():
                    break
                self.wfile.write(chunk)
            self._drop_connection()
            return

        if route.cut_after is not None or route.stall is not None:
            self.wfile.write(body[: route.cut_after or 0])
            self.wfile.flush()
            if route.stall:
                owner = self.server.owner
                owner._stop_event.wait(route.stall)
            self._drop_connection()
            return
        if route.trickle:
            size, pause = route.trickle
            for start in range(0, len(body), size):
                self.wfile.write(body[start:start + size])
                self.wfile.flush()
                if self.server.owner._stop_event.wait(pause):
                    break
            return
        self.wfile.write(body)

    def _drop_connection(self):
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, owner, tls_context):
        self.owner = owner
        self.tls_context = tls_context
        super().__init__(("127.0.0.1", 0), _Handler)

    def get_request(self):
        conn, addr = self.socket.accept()
        if self.tls_context is not None:
            # The handshake runs in the request's own thread (see _Handler.setup), so a client
            # that never completes it cannot hold up the others.
            conn = self.tls_context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        return conn, addr

    def handle_error(self, request, client_address):
        pass


class UpdateServer:
    """A running update server; use it as a context manager, or call start() and stop()."""

    def __init__(self, prefix="", certificate=None, host_name="127.0.0.1"):
        """prefix: the API base's path ("/api"); certificate: (cert file, key file) for HTTPS."""
        self.prefix = prefix.rstrip("/")
        self.host_name = host_name
        self._routes = {}
        self._folder = None
        self._requests = []
        self._connections = 0
        self._lock = threading.Lock()
        self._stop_event = threading.Event()
        context = None
        if certificate is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*certificate)
        self._httpd = _Server(self, context)
        self.port = self._httpd.server_address[1]
        self.scheme = "https" if certificate else "http"
        self._thread = None

    # Life cycle

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop_event.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        if self._thread:
            self._thread.join(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # Addresses

    @property
    def origin(self):
        return f"{self.scheme}://{self.host_name}:{self.port}"

    @property
    def url(self):
        """The API base URL, without a trailing slash."""
        return self.origin + self.prefix

    def path(self, path):
        """`path` below the API base: "/updates/manifest.json" -> "/api/updates/manifest.json"."""
        return self.prefix + path

    # Content

    def route(self, path, **kwargs):
        """Answers GET `path` (below the prefix) as a Route built from kwargs says."""
        route = Route(**kwargs)
        with self._lock:
            self._routes[self.path(path)] = route
        return route

    def set_manifest(self, manifest, **kwargs):
        """The manifest: a dict or list (sent as JSON), or bytes/str sent as they are."""
        if isinstance(manifest, (dict, list)) or manifest is None:
            body = json.dumps(manifest).encode()
        elif isinstance(manifest, str):
            body = manifest.encode()
        else:
            body = manifest
        kwargs.setdefault("headers", [("Content-Type", "application/json")])
        return self.route("/updates/manifest.json", body=body, **kwargs)

    def serve_release(self, folder, version="1.0.0", url_prefix="/files/"):
        """Publishes every file under `folder` and a manifest of them; returns the manifest."""
        manifest = release_manifest(folder, version, url_prefix)
        for entry in manifest["files"]:
            data = (pathlib.Path(folder) / entry["name"]).read_bytes()
            self.route(entry["url"], body=data, headers=[("Content-Type", "application/octet-stream")])
        self.set_manifest(manifest)
        return manifest

    def serve_folder(self, folder):
        """Answers every path that no route names with the file at that path under `folder`, read
        afresh on each request (so a site republished meanwhile is served as it now is)."""
        self._folder = pathlib.Path(folder).resolve()

    def redirect(self, path, target, status=302):
        """GET `path` answers `status` with Location `target` (used as written)."""
        return self.route(path, status=status, location=target)

    def redirect_chain(self, path, hops, target, status=302, delay=None):
        """`hops` redirects starting at `path`, the last one to `target`: hops + 1 requests in all."""
        current = path
        for i in range(1, hops):
            following = f"{path}/hop{i}"
            self.route(current, status=status, location=self.url + following, delay=delay)
            current = following
        self.route(current, status=status, location=target, delay=delay)

    # Record

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def requests_for(self, path):
        return [r for r in self.requests if r.path == self.path(path)]

    def _count_connection(self):
        with self._lock:
            self._connections += 1
            return self._connections

    def _record(self, request):
        with self._lock:
            self._requests.append(request)

    def _route(self, raw_path):
        with self._lock:
            route = self._routes.get(raw_path)
            folder = self._folder
        if route is not None or folder is None or not raw_path.startswith(self.prefix + "/"):
            return route
        relative = urllib.parse.unquote(raw_path[len(self.prefix) + 1:].split("?", 1)[0])
        target = (folder / relative).resolve()
        if folder not in target.parents or not target.is_file():
            return None
        return Route(body=target.read_bytes(), headers=[("Content-Type", "application/octet-stream")])


# Test certificates, made with the openssl command-line tool.

def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(directory, name):
    """A self-signed CA in `directory`: returns (cert file, key file).

    Its name constraints let it vouch for loopback names only, so that a Wine prefix that trusts it
    could not be deceived about any real site even if its key got out.
    """
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    cert, key = directory / f"{name}.crt", directory / f"{name}.key"
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
             "-subj", f"/CN=Quillmoth tests {name}", "-keyout", str(key), "-out", str(cert),
             "-addext", "basicConstraints=critical,CA:TRUE,pathlen:0",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             "-addext", "nameConstraints=critical,permitted;IP:127.0.0.0/255.0.0.0,permitted;DNS:localhost,"
                        "permitted;DNS:127.0.0.1",
             cwd=directory)
    key.chmod(0o600)
    return cert, key


def make_server_certificate(directory, ca, name="server"):
    """A certificate for 127.0.0.1 and localhost signed by `ca`: returns (cert file, key file)."""
    directory = pathlib.Path(directory)
    ca_cert, ca_key = ca
    cert, key, csr = directory / f"{name}.crt", directory / f"{name}.key", directory / f"{name}.csr"
    extensions = directory / f"{name}.ext"
    # Wine's certificate check compares the host against DNS names only, so the address is given as
    # a DNS name too.
    extensions.write_text("basicConstraints=CA:FALSE\n"
                          "keyUsage=critical,digitalSignature,keyEncipherment\n"
                          "extendedKeyUsage=serverAuth\n"
                          "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\n")
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", "/CN=127.0.0.1",
             "-keyout", str(key), "-out", str(csr), cwd=directory)
    _openssl("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key), "-CAcreateserial",
             "-days", "825", "-sha256", "-extfile", str(extensions), "-out", str(cert), cwd=directory)
    return cert, key


# One test authority per build tree, kept with the build (build/test-ca): the tests' Wine prefix,
# which lives there too, trusts it once and for all, and a fresh clone makes its own. Never the
# machine's trusted store: native clients are given the file through SSL_CERT_FILE.
TEST_CA_DIR = pathlib.Path(__file__).resolve().parents[2] / "build" / "test-ca"


def tests_authority():
    """The tests' certificate authority, made on first use: (cert file, key file).

    A lock keeps two test runs in the same tree from making it at the same time.
    """
    TEST_CA_DIR.mkdir(mode=0o700, parents=True, exist_ok=True)
    with open(TEST_CA_DIR / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        cert, key = TEST_CA_DIR / "tests-ca.crt", TEST_CA_DIR / "tests-ca.key"
        if not (cert.exists() and key.exists()):
            cert, key = make_ca(TEST_CA_DIR, "tests-ca")
    return cert, key


if __name__ == "__main__":
    # By hand: python3 update_server.py FOLDER [PREFIX] serves FOLDER until interrupted.
    import sys

    with UpdateServer(prefix=sys.argv[2] if len(sys.argv) > 2 else "") as srv:
        srv.serve_release(sys.argv[1])
        print(srv.url, flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass

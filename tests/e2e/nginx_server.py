"""nginx (Debian's package) started by a test: its own configuration and folders, a loopback port,
stopped after the test. It serves a site with the repository's own locations file
(deploy/nginx/quillmoth-locations.conf), inside an http block that compresses every type it can,
as some distributions' defaults and many tuning guides do: the locations must hold their own.

    with Nginx(site, tmp_path / "nginx", tls=(cert, key)) as server:
        server.url          # "https://127.0.0.1:PORT"
        server.requests()   # [Logged(method, path, status, bytes), ...] of the requests finished so far
        server.connections()  # [OnConnection(connection, path, status, range), ...] of the same
"""
import os
import pathlib
import socket
import sys
from dataclasses import dataclass

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
from background import ServerDidNotStart, answers_http, start_server, stop_server  # noqa: E402

LOCATIONS = REPO / "deploy" / "nginx" / "quillmoth-locations.conf"
NGINX = "/usr/sbin/nginx"
PROBE = "/.started"

CONFIG = """\
worker_processes 1;
{user}
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 128; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    log_format requests '$request_method $request_uri $status $body_bytes_sent';
    access_log {prefix}/access.log requests;
    log_format connections '$connection $status $request_uri "$http_range"';
    access_log {prefix}/connections.log connections;
{http_extra}
    client_body_temp_path {prefix}/tmp/body;
    proxy_temp_path {prefix}/tmp/proxy;
    fastcgi_temp_path {prefix}/tmp/fastcgi;
    uwsgi_temp_path {prefix}/tmp/uwsgi;
    scgi_temp_path {prefix}/tmp/scgi;
    sendfile on;
    gzip on;
    gzip_types *;
    gzip_min_length 1;
    server {{
        listen 127.0.0.1:{port}{ssl};
{tls}        root {root};
{extra}
        include {locations};
        # What the start-up probe asks for, kept out of the logs the tests read.
        location = {probe} {{ access_log off; return 204; }}
    }}
}}
"""


@dataclass
class Logged:
    method: str
    path: str
    status: int
    bytes: int


@dataclass
class OnConnection:
    connection: int  # nginx's serial number of the TCP connection the request came on
    path: str
    status: int
    range: str  # the Range header, "-" when there was none


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(name, prefix, write_config, *, tls):
    """Starts nginx on prefix/nginx.conf, which write_config(port) writes for a loopback port, and
    returns (the process, the port) once it answers PROBE. Another process may take the port between
    free_port and nginx's bind: then another port may do; nothing else will."""
    (prefix / "tmp").mkdir(parents=True, exist_ok=True)
    log = prefix / "error.log"
    for _ in range(5):
        port = free_port()
        write_config(port)
        log.write_text("")
        try:
            process = start_server(
                name, [NGINX, "-p", prefix, "-e", log, "-c", prefix / "nginx.conf", "-g", "daemon off;"],
                log=log, ready=lambda _: answers_http("127.0.0.1", port, PROBE, tls=tls))
            return process, port
        except ServerDidNotStart as failure:
            if "Address already in use" not in failure.errors:
                raise
    raise RuntimeError(f"{name} found no free port")


class Nginx:
    """One nginx serving `root`. tls: (cert file, key file) for HTTPS. extra: configuration lines
    for the server block, before the locations file (a rate limit, a misconfigured location);
    http_extra: lines for the http block (a log format)."""

    def __init__(self, root, prefix, tls=None, extra="", http_extra=""):
        self.root = pathlib.Path(root).resolve()
        self.prefix = pathlib.Path(prefix).resolve()
        self.tls = tls
        self.extra = extra
        self.http_extra = http_extra
        self.scheme = "https" if tls else "http"
        self.port = None
        self._process = None

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def start(self):
        self._process, self.port = start_nginx("nginx", self.prefix, self._write_config, tls=bool(self.tls))
        return self

    def stop(self):
        if self._process:
            stop_server(self._process)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def requests(self):
        """The requests nginx has finished, in order (it logs each one when it ends)."""
        log = self.prefix / "access.log"
        if not log.exists():
            return []
        entries = []
        for line in log.read_text().splitlines():
            method, path, status, sent = line.split(" ")
            entries.append(Logged(method, path, int(status), int(sent)))
        return entries

    def connections(self):
        """The requests nginx has finished, in order, with the connection each came on."""
        log = self.prefix / "connections.log"
        if not log.exists():
            return []
        entries = []
        for line in log.read_text().splitlines():
            connection, status, path, quoted_range = line.split(" ", 3)
            entries.append(OnConnection(int(connection), path, int(status), quoted_range.strip('"')))
        return entries

    def _write_config(self, port):
        self.port = port
        tls = ""
        if self.tls:
            cert, key = self.tls
            tls = f"        ssl_certificate {cert};\n        ssl_certificate_key {key};\n"
        # Started as root, nginx's workers would run as nobody, who cannot read a test's folders.
        user = "user root;" if os.geteuid() == 0 else ""
        (self.prefix / "nginx.conf").write_text(CONFIG.format(
            user=user, prefix=self.prefix, port=self.port, ssl=" ssl" if self.tls else "", tls=tls, root=self.root,
            extra=self.extra, http_extra=self.http_extra, locations=LOCATIONS, probe=PROBE))

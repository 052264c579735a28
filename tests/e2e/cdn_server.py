"""The CDN stand-in a test starts: Debian's nginx with the repository's deploy/cdn locations (a
cache of 1 MiB slices for objects, one second for manifests) in front of the S3 gateway's bucket,
its own configuration, cache and logs under a prefix, on a loopback port.

    with Cdn(gateway, "/quillmoth/live", tmp_path / "cdn", tls=(cert, key)) as cdn:
        cdn.url            # "https://127.0.0.1:PORT", the API base URL players are given
        cdn.requests()     # [Served(method, path, status, bytes, range, cache), ...] finished so far
"""
import os
import pathlib
import sys
import time
from dataclasses import dataclass

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
from background import answers_http, stop_server  # noqa: E402
from nginx_server import PROBE, start_nginx  # noqa: E402

LOCATIONS = REPO / "deploy" / "cdn" / "quillmoth-cdn-locations.conf"

# The http block as deploy/cdn/quillmoth-cdn.conf has it, the paths and the origin the test's own,
# inside an http level that compresses every type it can (the locations must hold their own).
CONFIG = """\
worker_processes 1;
{user}
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    log_format cdn '$request_method $uri $status $body_bytes_sent "$http_range" $upstream_cache_status';
    access_log {prefix}/access.log cdn;
    client_body_temp_path {prefix}/tmp/body;
    proxy_temp_path {prefix}/tmp/proxy;
    fastcgi_temp_path {prefix}/tmp/fastcgi;
    uwsgi_temp_path {prefix}/tmp/uwsgi;
    scgi_temp_path {prefix}/tmp/scgi;
    gzip on;
    gzip_types *;
    gzip_min_length 1;
    proxy_cache_path {prefix}/cache levels=1:2 keys_zone=quillmoth:16m max_size=4g inactive=30d use_temp_path=off;
    upstream quillmoth_origin {{
        server {origin};
        keepalive 16;
    }}
    server {{
        listen 127.0.0.1:{port}{ssl};
{tls}        set $quillmoth_origin_host {origin};
        set $quillmoth_origin_path {origin_path};
{extra}
        include {locations};
        location = {probe} {{ access_log off; return 204; }}
    }}
}}
"""


@dataclass
class Served:
    method: str
    path: str
    status: int
    bytes: int
    range: str  # the player's Range header, "-" when there was none
    cache: str  # nginx's $upstream_cache_status: HIT, MISS, REVALIDATED, EXPIRED..., "-" when not cached


class Cdn:
    """nginx caching `origin_path` of the gateway's endpoint. tls: (cert, key) for HTTPS. extra:
    lines for the server block, before the locations (max_ranges 0: a CDN that does no ranges)."""

    def __init__(self, endpoint, origin_path, prefix, tls=None, extra=""):
        self.origin = endpoint.removeprefix("http://").rstrip("/")
        self.origin_path = origin_path
        self.prefix = pathlib.Path(prefix).resolve()
        self.tls = tls
        self.extra = extra
        self.port = None
        self._process = None

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def start(self):
        self._process, self.port = start_nginx("nginx (CDN)", self.prefix, self._write_config, tls=bool(self.tls))
        return self

    def stop(self):
        if self._process:
            stop_server(self._process)
            self._process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def requests(self):
        """What the CDN answered so far, in order. nginx logs a request just after its answer went
        out, so a marker request is asked for and waited for in the log first (and left out)."""
        self._marks = getattr(self, "_marks", 0) + 1
        mark = f"/.log-mark-{self._marks}"
        answers_http("127.0.0.1", self.port, mark, tls=bool(self.tls))
        log = self.prefix / "access.log"
        deadline = time.monotonic() + 10
        while True:
            entries = []
            for line in log.read_text().splitlines() if log.exists() else []:
                method, path, status, sent, quoted_range, cache = line.split(" ")
                entries.append(Served(method, path, int(status), int(sent), quoted_range.strip('"'), cache))
            if any(e.path == mark for e in entries) or time.monotonic() > deadline:
                return [e for e in entries if not e.path.startswith("/.log-mark-")]
            time.sleep(0.02)

    def _write_config(self, port):
        self.port = port
        tls = ""
        if self.tls:
            cert, key = self.tls
            tls = f"        ssl_certificate {cert};\n        ssl_certificate_key {key};\n"
        user = "user root;" if os.geteuid() == 0 else ""
        (self.prefix / "nginx.conf").write_text(CONFIG.format(
            user=user, prefix=self.prefix, port=self.port, ssl=" ssl" if self.tls else "", tls=tls, origin=self.origin,
            origin_path=self.origin_path, extra=self.extra, locations=LOCATIONS, probe=PROBE))

"""The S3 gateway the tests start (scripts/s3-gateway.sh: a single-node Ceph with radosgw on
loopback, in a run folder of its own), and rclone runs against it with the remote it defines.

    with Gateway(tmp_path / "gw") as gateway:
        gateway.endpoint      # "http://127.0.0.1:PORT"
        gateway.bucket        # the private bucket it made
        gateway.remote        # the rclone remote its variables define ("gateway")
        gateway.rclone_env()  # os.environ plus those variables, for rclone and quillmoth-publish
        gateway.rclone("lsf", "-R", f"{gateway.remote}:{gateway.bucket}")
"""
import json
import os
import pathlib
import re
import subprocess
import time
import urllib.error
import urllib.request
from dataclasses import dataclass

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "s3-gateway.sh"
RCLONE = "/usr/bin/rclone"


class GatewayDidNotStart(RuntimeError):
    pass


@dataclass
class OriginRequest:
    method: str
    path: str  # with the bucket: /BUCKET/KEY
    status: int
    bytes: int
    range: str  # the Range asked for, "-" when none
    user: str  # the S3 user, "anonymous" for an unsigned request


# radosgw's access line: 'beast: 0x..: 127.0.0.1 - USER [date] "GET /b/k HTTP/1.1" 206 101 - "agent" bytes=1-2 latency=...'
ACCESS = re.compile(r'beast: \S+ \S+ - (\S+) \[[^]]*\] "(\S+) (\S+) [^"]*" (\d+) (\d+) \S+ (?:"[^"]*"|-) (\S+) latency=')


class Gateway:
    def __init__(self, run, bucket="quillmoth", remote="gateway"):
        self.run = pathlib.Path(run).resolve()
        self.bucket_name = bucket
        self.remote = remote
        self.variables = {}
        self.started_in = None  # seconds, as the script measured

    @property
    def endpoint(self):
        return self.variables["S3_GATEWAY_ENDPOINT"]

    @property
    def bucket(self):
        return self.variables["S3_GATEWAY_BUCKET"]

    def bucket_url(self):
        """The bucket's anonymous, path-style URL."""
        return f"{self.endpoint}/{self.bucket}"

    def start(self):
        result = subprocess.run([str(SCRIPT), "start", str(self.run), "--bucket", self.bucket_name, "--remote", self.remote],
                                capture_output=True, text=True, timeout=180, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise GatewayDidNotStart(f"scripts/s3-gateway.sh start failed ({result.returncode}):\n{result.stderr}")
        for line in result.stdout.splitlines():
            name, value = line.removeprefix("export ").split("=", 1)
            self.variables[name] = value
        took = re.search(r"started in ([0-9.]+) s", result.stderr)
        self.started_in = float(took.group(1)) if took else None
        return self

    def stop(self):
        result = subprocess.run([str(SCRIPT), "stop", str(self.run)], capture_output=True, text=True, timeout=60,
                                stdin=subprocess.DEVNULL)
        assert result.returncode == 0, result.stderr

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def rclone_env(self, extra=None):
        """The environment for rclone and the publisher: this one's, with the remote's variables, and
        without the caller's AWS_CA_BUNDLE (which stops rclone's S3 backend) or proxies."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("AWS_CA_BUNDLE", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                            "ALL_PROXY", "RCLONE_CONFIG")}
        env.update({k: v for k, v in self.variables.items() if k.startswith("RCLONE_CONFIG_")})
        env.update(extra or {})
        return env

    def rclone(self, *args, check=True, env_extra=None):
        """Runs rclone with the remote defined and no configuration file; returns the CompletedProcess."""
        result = subprocess.run([RCLONE, "--config=", *map(str, args)], capture_output=True, text=True,
                                env=self.rclone_env(env_extra), timeout=300)
        if check:
            assert result.returncode == 0, result.stderr
        return result

    def listing(self):
        """Every object in the bucket with its size: {key: size}."""
        result = self.rclone("lsjson", "-R", "--files-only", f"{self.remote}:{self.bucket}")
        return {entry["Path"]: entry["Size"] for entry in json.loads(result.stdout)}

    def requests(self):
        """What radosgw answered so far, in order, from its log. Its log is written by a thread of
        its own, a moment later: a request of a marker path is waited for there first (and left out)."""
        self._marks = getattr(self, "_marks", 0) + 1
        mark = f"/.log-mark-{self._marks}"
        try:
            urllib.request.urlopen(self.endpoint + mark, timeout=10).read()
        except urllib.error.HTTPError:
            pass
        log = self.run / "log" / "client.rgw.a.log"
        deadline = time.monotonic() + 10
        while True:
            found = [OriginRequest(m[2], m[3], int(m[4]), int(m[5]), m[6], m[1])
                     for m in ACCESS.finditer(log.read_text(errors="replace"))]
            if any(r.path == mark for r in found) or time.monotonic() > deadline:
                return [r for r in found if not r.path.startswith("/.log-mark-")]
            time.sleep(0.02)

    def pids(self):
        """The daemons' process ids from the run's pid files (mon, osd, rgw)."""
        pids = {}
        for name in ("mon", "osd", "rgw"):
            file = self.run / "run" / f"{name}.pid"
            if file.exists():
                pids[name] = int(file.read_text().split()[0])
        return pids

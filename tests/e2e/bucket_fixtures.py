"""Fixtures for the tests that serve through a real bucket and a CDN stand-in: the S3 gateway
(scripts/s3-gateway.sh), started once per test session on first use and stopped on every way out,
a path of the bucket for each test, and the CDN (nginx, deploy/cdn) in front of it."""
import pathlib
import signal
import tempfile

import pytest

from cdn_server import Cdn
from s3_gateway import Gateway, GatewayDidNotStart
from update_server import make_server_certificate


def _interrupted(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


@pytest.fixture(scope="session")
def gateway():
    """The S3 gateway with its private bucket: a Gateway (tests/support/s3_gateway.py)."""
    # A short path of its own (the daemons' admin sockets live in it), in the run's temporary folder.
    run = pathlib.Path(tempfile.mkdtemp(prefix="gw-"))
    started = Gateway(run)
    # A test run ended by SIGTERM (a time-out) still stops the daemons: pytest runs the
    # finalizers of an interrupted session.
    previous = signal.signal(signal.SIGTERM, _interrupted)
    try:
        try:
            started.start()
        except GatewayDidNotStart as failure:
            pytest.fail(str(failure))
        print(f"\nS3 gateway started in {started.started_in} s")
        yield started
    finally:
        if run.exists():
            started.stop()
        signal.signal(signal.SIGTERM, previous)


@pytest.fixture
def bucket_path(gateway, request):
    """A path of the bucket of this test's own: BUCKET/NAME (rclone's remote: f"gateway:{path}")."""
    name = request.node.name.replace("[", "-").replace("]", "").replace("_", "-").lower()[:60]
    return f"{gateway.bucket}/{name}"


@pytest.fixture(scope="session")
def cdn_tls(trusted_ca, tmp_path_factory):
    """The CDN's certificate from the tests' CA, which the tests' Wine prefix trusts: ((cert, key),
    CA file for SSL_CERT_FILE)."""
    return make_server_certificate(tmp_path_factory.mktemp("cdn-tls"), trusted_ca, "cdn"), trusted_ca[0]


@pytest.fixture
def make_cdn(gateway, cdn_tls, tmp_path):
    """make_cdn(bucket_path, extra="", name="cdn") -> a started Cdn (HTTPS) in front of that path."""
    started = []

    def make(path, extra="", name="cdn"):
        cdn = Cdn(gateway.endpoint, "/" + path, tmp_path / name, tls=cdn_tls[0], extra=extra).start()
        started.append(cdn)
        return cdn

    yield make
    for cdn in started:
        cdn.stop()

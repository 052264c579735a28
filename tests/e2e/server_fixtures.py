"""Fixtures around update_server.UpdateServer; test modules import the ones they use."""
import subprocess

import pytest

from conftest import BUILD_DIR, trust_in_wine_prefix, wine_env
from update_server import UpdateServer, make_ca, make_server_certificate, tests_authority


@pytest.fixture(scope="session")
def trusted_ca():
    """The tests' CA, trusted inside the tests' own Wine prefix (and by native clients given it as
    SSL_CERT_FILE), never by the host: (cert file, key file)."""
    ca = tests_authority()
    trust_in_wine_prefix(ca[0])
    return ca


@pytest.fixture(scope="session")
def certificates(trusted_ca, tmp_path_factory):
    """Server certificates: ("trusted": from the tests' CA, "untrusted": from a CA nobody trusts)."""
    directory = tmp_path_factory.mktemp("certs")
    untrusted_ca = make_ca(directory, "untrusted-ca")
    return {
        "trusted": make_server_certificate(directory, trusted_ca, "trusted-server"),
        "untrusted": make_server_certificate(directory, untrusted_ca, "untrusted-server"),
    }


@pytest.fixture
def update_server():
    """A plain-HTTP update server on loopback, stopped after the test."""
    with UpdateServer() as server:
        yield server


@pytest.fixture
def make_server():
    """make_server(prefix="", tls=None|"trusted"|"untrusted") -> a started UpdateServer."""
    servers = []

    def make(prefix="", tls=None, certs=None):
        server = UpdateServer(prefix=prefix, certificate=certs[tls] if tls else None).start()
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.stop()


def run_windows_tests(gtest_filter, env):
    """Runs windows_tests.exe with a gtest filter and extra environment; returns the CompletedProcess."""
    exe = BUILD_DIR / "windows_tests.exe"
    if not exe.exists():
        pytest.fail(f"{exe} is missing: build the windows preset first")
    return subprocess.run(["wine", str(exe), f"--gtest_filter={gtest_filter}"], capture_output=True,
                          env=wine_env(env), timeout=600)

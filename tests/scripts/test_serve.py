"""The servers the scripts start: scripts/lib/serve.sh (the demo's nginx) and tests/support/background.py
(the tests' and the benchmark's). Each must start the program by its full path, say it serves only
once the program answers, and otherwise stop with the program's own errors."""
import os
import pathlib
import signal
import socket
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
from background import ServerDidNotStart, start_server, stop_server  # noqa: E402


def make_tls(folder):
    """A throwaway authority and a certificate for 127.0.0.1 from it, as serve_site wants them."""
    folder.mkdir()

    def openssl(*args):
        subprocess.run(["/usr/bin/openssl", *args], check=True, capture_output=True, cwd=folder)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test authority",
            "-keyout", "ca.key", "-out", "ca.crt")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr")
    (folder / "server.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", "server.ext", "-out", "server.crt")
    return folder


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve_site(tmp_path, port):
    """Runs the demo's start-up alone, in a shell whose PATH is an ordinary user's (no /usr/sbin);
    once it served, fetches the manifest through it; the script's EXIT trap stops nginx."""
    site = tmp_path / "site"
    (site / "updates").mkdir(parents=True, exist_ok=True)
    (site / "updates" / "manifest.json").write_text('{"version": "1.0", "files": []}')
    tls = tmp_path / "tls"
    if not tls.exists():
        make_tls(tls)
    script = (f'source "{REPO}/scripts/lib/serve.sh"; trap stop_servers EXIT; '
              f'serve_site "{site}" "{tmp_path / "nginx"}" "{tls}" {port} || exit 3; '
              f'curl -sS --fail --cacert "{tls / "ca.crt"}" "$served_url/updates/manifest.json"')
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path)}
    return subprocess.run(["/bin/bash", "-c", script], capture_output=True, text=True, env=env, timeout=60)


def still_running(pid_file):
    if not pid_file.exists():
        return False
    try:
        os.kill(int(pid_file.read_text()), 0)
        return True
    except (ProcessLookupError, ValueError):
        return False


def test_the_demo_serves_without_sbin_on_its_path_and_stops_its_nginx_on_the_way_out(tmp_path):
    port = free_port()
    result = serve_site(tmp_path, port)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"== nginx serves the site at https://127.0.0.1:{port}\n" + '{"version": "1.0", "files": []}'
    assert not still_running(tmp_path / "nginx" / "nginx.pid")


def test_the_demo_stops_with_nginxs_own_error_when_its_port_is_held(tmp_path):
    port = free_port()
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", port))
        holder.listen()  # accepts connections and never answers: a probe by TCP alone would pass
        result = serve_site(tmp_path, port)
    assert result.returncode == 3, result.stdout + result.stderr
    assert "serves" not in result.stdout
    assert result.stderr.startswith("nginx did not start; its errors:\n"), result.stderr
    assert f"bind() to 127.0.0.1:{port} failed (98: Address already in use)" in result.stderr
    assert not still_running(tmp_path / "nginx" / "nginx.pid")


# The Python helper's refusals: what the program said is in the failure, and nothing is left running.
@pytest.mark.parametrize("argv, limit, said", [
    # Ends at once, with its own words on standard error.
    (["/bin/sh", "-c", "echo 'cannot bind: Address already in use' >&2; exit 4"], 10, "did not start (exit status 4)"),
    # Runs but never answers: stopped at the limit.
    (["/bin/sh", "-c", "echo 'listening soon' >&2; exec sleep 60"], 0.5, "did not answer within 0.5 s"),
])
def test_a_server_that_does_not_answer_is_stopped_and_reported_with_its_errors(tmp_path, argv, limit, said):
    started = []

    def never_ready(process):
        started.append(process)
        return False

    with pytest.raises(ServerDidNotStart) as failure:
        start_server("stand-in", argv, log=tmp_path / "errors.log", ready=never_ready, limit=limit)
    assert said in str(failure.value)
    assert ("Address already in use" if "exit 4" in argv[2] else "listening soon") in failure.value.errors
    if started:
        assert started[0].poll() is not None  # nothing of it is left running


def test_a_server_is_started_by_its_full_path_only(tmp_path):
    with pytest.raises(ValueError, match="full path"):
        start_server("nginx", ["nginx", "-v"], log=tmp_path / "errors.log", ready=lambda _: True)


def test_a_started_server_is_ended_by_stop_server(tmp_path):
    process = start_server("sleeper", ["/bin/sleep", "60"], log=tmp_path / "errors.log", ready=lambda _: True)
    stop_server(process)
    assert process.returncode == -signal.SIGTERM

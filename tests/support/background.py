"""Servers the tests and the benchmark start as processes of their own. Each is the program at the
path scripts/setup.sh installs it at (never found through PATH), started in the background, its
standard error in a log file, and waited for until it answers (10 s at most); one that ends first,
or does not answer in time, is stopped and reported with its own error output, before anything
uses it. The caller stops it on every way out (`with` or try/finally):

    process = start_server("nginx", ["/usr/sbin/nginx", ...], log=prefix / "error.log",
                           ready=lambda process: answers_http("127.0.0.1", port, tls=True))
    try: ...
    finally: stop_server(process)
"""
import http.client
import pathlib
import select
import ssl
import subprocess
import time

START_LIMIT = 10.0  # seconds


class ServerDidNotStart(RuntimeError):
    """The program ended, or did not answer within the limit. `errors` holds its error output."""

    def __init__(self, message, errors):
        super().__init__(f"{message}; its errors:\n{errors}" if errors else f"{message}; it wrote no errors")
        self.errors = errors


def start_server(name, argv, *, log, ready, limit=START_LIMIT, **popen):
    """Starts argv (argv[0] an absolute path) with standard error appended to `log`, and returns the
    process once ready(process) is true while it still runs. Raises ServerDidNotStart otherwise."""
    program = pathlib.Path(argv[0])
    if not program.is_absolute():
        raise ValueError(f"{name}: start it by its full path, not {program}")
    log = pathlib.Path(log)
    popen.setdefault("stdin", subprocess.DEVNULL)
    popen.setdefault("stdout", subprocess.DEVNULL)
    with open(log, "ab") as errors:
        process = subprocess.Popen([str(a) for a in argv], stderr=errors, **popen)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise ServerDidNotStart(f"{name} did not start (exit status {process.returncode})", _text(log))
        # It must still run after the probe: another process holding the port may answer too.
        if ready(process) and process.poll() is None:
            return process
        time.sleep(0.05)
    stop_server(process)
    raise ServerDidNotStart(f"{name} did not answer within {limit:g} s", _text(log))


def stop_server(process, limit=10.0):
    """Ends a process start_server started (SIGTERM, then SIGKILL after `limit`) and waits for it."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    for stream in (process.stdin, process.stdout):
        if stream:
            stream.close()


def answers_http(host, port, path="/", *, tls=False):
    """Whether an HTTP server answers a GET of `path` at host:port with any status (certificates
    aside: this asks whether the server is up, not whether it is trusted)."""
    if tls:
        connection = http.client.HTTPSConnection(host, port, timeout=1, context=ssl._create_unverified_context())
    else:
        connection = http.client.HTTPConnection(host, port, timeout=1)
    try:
        connection.request("GET", path)
        connection.getresponse().read()
        return True
    except (OSError, http.client.HTTPException):
        return False
    finally:
        connection.close()


def printed_a_line(process):
    """Whether the process has written to its standard output (a server that prints its address
    once it serves)."""
    readable, _, _ = select.select([process.stdout], [], [], 0)
    return bool(readable)


def _text(log):
    return log.read_text(errors="replace").strip() if log.exists() else ""

"""Shared fixtures for the end-to-end tests: the built Windows programs, run under Wine."""
import os
import pathlib
import subprocess
import sys

import pytest

# The update servers, test authorities and their fixtures, for every test module here.
pytest_plugins = ["server_fixtures", "bucket_fixtures"]

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
from sentinels import sentinels  # noqa: E402,F401 (the fixture, for every test here)
BUILD_DIR = pathlib.Path(os.environ.get("QUILLMOTH_BUILD_DIR", REPO / "build" / "windows"))


def wine_env(extra=None):
    """The environment for a Wine run: the tests' own prefix, quiet, headless."""
    env = dict(os.environ)
    env.setdefault("WINEPREFIX", str(REPO / "build" / "wineprefix"))
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d"
    env.pop("DISPLAY", None)
    # Wine maps file names and arguments through the locale; it must be a UTF-8 one (see
    # scripts/wine-env.sh), whatever the environment the tests were started from.
    env["LANG"] = env["LC_ALL"] = "C.UTF-8"
    # The launcher's own variables must not leak in from the developer's shell.
    for name in ("QUILLMOTH_SERVER", "QUILLMOTH_CONNECT", "QUILLMOTH_DIR", "QUILLMOTH_LAUNCHER_HANDOVER", "FAKE_GAME_EXIT",
                 "FAKE_GAME_SHOW"):
        env.pop(name, None)
    env.update(extra or {})
    return env


def to_windows_path(path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def run_windows(program, args, *, cwd=None, stdin=b"", env=None, win_env=None, timeout=120):
    """Runs a Windows program under Wine and returns the CompletedProcess (bytes).

    env: variables set on the Linux side (they pass through to Windows, except the ones Wine
    sets from its prefix). win_env: variables set inside Windows by envrun.exe, which can change
    APPDATA and friends; a value of None removes the variable.
    """
    command = ["wine", str(program), *args]
    if win_env:
        settings = [f"-{k}" if v is None else f"{k}={v}" for k, v in win_env.items()]
        command = ["wine", str(BUILD_DIR / "envrun.exe"), *settings, "--", str(program), *args]
    return subprocess.run(command, input=stdin, capture_output=True, cwd=cwd, env=wine_env(env), timeout=timeout)


def trust_in_wine_prefix(cert, env=None):
    """Adds the authority `cert` to the Root store of the Wine prefix (the tests' own unless `env`
    names another), where WinHTTP's certificate check finds it. Idempotent; the host's store is
    never touched."""
    program = BUILD_DIR / "trust_root.exe"
    if not program.exists():
        pytest.fail(f"{program} is missing: build the windows preset first")
    result = run_windows(program, [str(cert)], env=env)
    assert result.returncode == 0, result.stderr


@pytest.fixture(scope="session")
def build_dir():
    exe = BUILD_DIR / "quillmoth-launcher.exe"
    if not exe.exists():
        pytest.fail(f"{exe} is missing: build the windows preset first")
    return BUILD_DIR


@pytest.fixture
def run_launcher(build_dir):
    """run_launcher(args, cwd=None, stdin=b"", env=None, win_env=None, timeout=120)."""

    def run(args, **kwargs):
        return run_windows(build_dir / "quillmoth-launcher.exe", list(args), **kwargs)

    return run


@pytest.fixture
def fake_game(build_dir):
    """The stand-in game's bytes, to put into a release or an install directory."""
    return (build_dir / "fake_game.exe").read_bytes()

"""The command line end to end, under Wine: help, the usage text, option errors, the defaults
from the environment, the dispatch, and the error line."""
import os
import pty
import re
import select
import subprocess
import time
import tty

import pytest

from conftest import run_windows, to_windows_path, wine_env

APPDATA = r"C:\Users\Ann\AppData\Roaming"
SERVER = "https://updates.test"
# Wine converts arguments and variables from Linux with the locale's character set.
UTF8 = {"LC_ALL": "C.UTF-8"}


def quoted(text):
    """A default as the usage text shows it (only what these tests need: \\ and ")."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def usage(argv0, dir_default, server_default=SERVER, connect_default=""):
    connect = f" (default {quoted(connect_default)})" if connect_default else ""
    server = f" (default {quoted(server_default)})" if server_default else ""
    return (
        f"Usage of {argv0}:\n"
        "  -check\n"
        "    \treport what would change, then exit\n"
        "  -connect string\n"
        f"    \tgame server IP (default: the api's host){connect}\n"
        "  -dir string\n"
        f"    \tinstall directory (default {quoted(dir_default)})\n"
        "  -server string\n"
        f"    \tapi base URL{server}\n"
        "  -uninstall\n"
        "    \tremove the client and its saved data, then exit\n"
        "  -update-only\n"
        "    \tdownload the update, then exit without launching\n"
        "  -y\tanswer yes to the uninstall confirmation (for scripts)\n"
    ).encode()


@pytest.fixture
def launcher(build_dir):
    return build_dir / "quillmoth-launcher.exe"


@pytest.fixture
def builtin_server(build_dir):
    cache = (build_dir / "CMakeCache.txt").read_text()
    return re.search(r"^QUILLMOTH_DEFAULT_SERVER:STRING=(.*)$", cache, re.M).group(1)


def run_pinned(run_launcher, args, **kwargs):
    """A run with AppData and the server default pinned, so that the usage text is known."""
    win_env = {"APPDATA": APPDATA, **kwargs.pop("win_env", {})}
    env = {"QUILLMOTH_SERVER": SERVER, **kwargs.pop("env", {})}
    return run_launcher(args, win_env=win_env, env=env, **kwargs)


@pytest.mark.parametrize("args", [["-h"], ["-help"], ["--h"], ["-help=yes"], ["-dir", "X", "--help", "-Check"]])
def test_help_is_the_usage_text_alone(run_launcher, launcher, args):
    result = run_pinned(run_launcher, args)
    # envrun starts the launcher by the path it was given: that is the program's first argument.
    assert result.stderr == usage(str(launcher), APPDATA + r"\quillmoth\client")
    assert result.stdout == b""
    assert result.returncode == 0


def test_usage_names_the_program_exactly_as_started(run_launcher, launcher, build_dir):
    direct = run_launcher(["-h"])
    assert direct.stderr.startswith(f"Usage of {to_windows_path(launcher)}:\n  -check\n".encode())
    relative = run_windows("quillmoth-launcher.exe", ["-h"], cwd=build_dir, win_env={"APPDATA": APPDATA})
    assert relative.stderr.startswith(b"Usage of quillmoth-launcher.exe:\n  -check\n")
    assert relative.returncode == 0


def test_environment_defaults_are_shown_quoted_and_utf8_passes_unchanged(run_launcher, launcher):
    install = "D:\\Spiele\\Quillmoth \u2014 \"neu\"\\"
    result = run_pinned(
        run_launcher,
        ["-h"],
        env={"QUILLMOTH_DIR": install, "QUILLMOTH_SERVER": "http://127.0.0.1:9/", "QUILLMOTH_CONNECT": "10.0.0.5",
             **UTF8},
    )
    # Redirected into a pipe, the em dash arrives as its three UTF-8 bytes, not through a code page.
    assert b"\xe2\x80\x94" in result.stderr
    assert result.stderr == usage(str(launcher), install, "http://127.0.0.1:9/", "10.0.0.5")
    assert result.returncode == 0


@pytest.mark.parametrize(
    "win_env, dir_default",
    [
        ({"APPDATA": None}, "quillmoth-client"),                      # no roaming folder: relative fallback
        ({"APPDATA": ""}, "quillmoth-client"),                        # empty counts as undefined
        ({"APPDATA": None, "appdata": "C:/R/"}, r"C:\R\quillmoth\client"),  # names match without case; cleaned
        ({"QUILLMOTH_DIR": ""}, APPDATA + r"\quillmoth\client"),     # empty QUILLMOTH_DIR counts as unset
        ({"quillmoth_dir": r"E:\q\..\games"}, r"E:\q\..\games"),      # passed on unchanged
    ],
)
def test_install_directory_default(run_launcher, launcher, builtin_server, win_env, dir_default):
    result = run_launcher(["-h"], win_env={"APPDATA": APPDATA, "QUILLMOTH_SERVER": "", **win_env})
    # QUILLMOTH_SERVER empty: the build's own default shows.
    assert result.stderr == usage(str(launcher), dir_default, builtin_server)


@pytest.mark.parametrize(
    "args, message",
    [
        (["-check", "-dir"], "flag needs an argument: -dir"),
        (["-Check"], "flag provided but not defined: -Check"),
        (["---check"], "bad flag syntax: ---check"),
        (["-check=maybe"], 'invalid boolean value "maybe" for -check: parse error'),
    ],
)
def test_option_errors(run_launcher, launcher, args, message):
    result = run_pinned(run_launcher, args)
    assert result.stderr == message.encode() + b"\n" + usage(str(launcher), APPDATA + r"\quillmoth\client")
    assert result.stdout == b""
    assert result.returncode == 2


def test_option_error_in_a_quoted_value_keeps_utf8(run_launcher):
    result = run_pinned(run_launcher, ["-y=\u2014\t"], env=UTF8)
    assert result.stderr.startswith('invalid boolean value "\u2014\\t" for -y: parse error\n'.encode())
    assert result.returncode == 2


@pytest.fixture
def install(tmp_path, sentinels):
    """An install that an uninstall would remove, with a roaming folder of its own; sentinels around
    the install and in the roaming folder."""
    client = tmp_path / "games" / "quillmoth" / "client"
    client.mkdir(parents=True)
    (client / "quillmoth.exe").write_bytes(b"game")
    (tmp_path / "roaming").mkdir()
    sentinels.around(client).inside(tmp_path / "roaming")
    return client


def test_an_option_error_runs_no_command(run_launcher, install, tmp_path):
    result = run_launcher(
        ["-uninstall", "-y", "-dir", to_windows_path(install), "-Check"],
        win_env={"APPDATA": to_windows_path(tmp_path / "roaming")},
    )
    assert result.returncode == 2
    assert result.stdout == b""
    assert (install / "quillmoth.exe").exists()


def test_uninstall_wins_over_the_update_options(run_launcher, tmp_path):
    missing = tmp_path / "games" / "quillmoth" / "client"
    result = run_launcher(
        ["-uninstall", "-check", "-update-only", "-server", "http://127.0.0.1:1", "-dir", to_windows_path(missing)],
        win_env={"APPDATA": to_windows_path(tmp_path / "roaming")},
    )
    assert result.stdout.endswith("Nothing to remove \u2014 this machine has no Quillmoth install.\n".encode())
    assert result.stderr == b""
    assert result.returncode == 0


@pytest.mark.parametrize(
    "args",
    [
        ["-server", "http://127.0.0.1:1", "-check"],
        ["--server=http://127.0.0.1:1", "-check", "update", "-uninstall"],  # a word ends the options
    ],
)
def test_command_error_is_the_error_line_with_status_one(run_launcher, tmp_path, args):
    result = run_launcher(args, env={"QUILLMOTH_DIR": to_windows_path(tmp_path / "q")})
    assert result.stderr.startswith(b"\nquillmoth-launcher: fetching manifest from http://127.0.0.1:1: ")
    assert result.stderr.endswith(b"\n  Is the api running?  curl http://127.0.0.1:1/health\n")
    assert result.stdout == b""
    assert result.returncode == 1
    assert not (tmp_path / "q").exists()  # the manifest comes first: nothing was created


# The console layer. In a pseudo-terminal Wine gives the program a console window, and the
# terminal shows what the console displays.

def run_in_console(command, *, answer=None, timeout=60):
    """Runs a cmd.exe command line in a console; types `answer` at the first prompt. Returns
    the terminal's bytes."""
    master, slave = pty.openpty()
    tty.setraw(slave)  # Enter must reach the console as a carriage return
    process = subprocess.Popen(["wine", "cmd", "/c", command], stdin=slave, stdout=slave, stderr=slave,
                               env=wine_env())
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    data = os.read(master, 4096)
                except OSError:  # the terminal closed
                    break
                if not data:
                    break
                shown += data
            if answer is not None and b"remove it:" in shown:
                os.write(master, answer)
                answer = None
        process.wait(timeout=max(deadline - time.monotonic(), 1))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)
    return shown


def test_console_shows_utf8_texts_whatever_the_code_page_and_reads_a_typed_line(build_dir, install, tmp_path):
    command = (
        f"chcp 437 >nul && {to_windows_path(build_dir / 'envrun.exe')} "
        f"APPDATA={to_windows_path(tmp_path / 'roaming')} -- {to_windows_path(build_dir / 'quillmoth-launcher.exe')} "
        f"-uninstall -dir {to_windows_path(install)}"
    )
    shown = run_in_console(command, answer=b" Yes\r")
    # Written as bytes through code page 437, the dash would show as "\u0393\u00c7\u00f6".
    assert "Quillmoth \u2014 uninstall".encode() in shown, shown
    assert "\u0393\u00c7\u00f6".encode() not in shown
    assert b"removed" in shown
    assert not install.exists()


def test_a_line_read_from_a_pipe_leaves_the_rest_of_the_input(build_dir, install, tmp_path):
    # The next program on the same standard input must find what follows the answer.
    command = (
        f"{to_windows_path(build_dir / 'envrun.exe')} APPDATA={to_windows_path(tmp_path / 'roaming')} -- "
        f"{to_windows_path(build_dir / 'quillmoth-launcher.exe')} -uninstall -dir {to_windows_path(install)}"
        " & set /p REST= & set REST"
    )
    result = subprocess.run(["wine", "cmd", "/c", command], input=b"yes\nthe next line\n", capture_output=True,
                            env=wine_env(), timeout=120)
    assert not install.exists()
    assert b"REST=the next line" in result.stdout

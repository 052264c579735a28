"""Release builds (scripts/release.sh): two clean builds in different folders agree byte for byte,
the version has one source, signing adds a valid Authenticode signature and changes nothing else,
a release needs its keys named, and the script empties only folders it made.

Slow part: three clean builds of the launcher (two for the reproducibility check, one signed with a
time stamp). Everything else works on copies of their output.
"""
import hashlib
import http.server
import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import threading

import pytest
from sentinels import Sentinels

REPO = pathlib.Path(__file__).resolve().parents[2]
RELEASE = REPO / "scripts" / "release.sh"
LAUNCHER = "quillmoth-launcher.exe"
MARK = ".made-by-release-sh"  # what release.sh leaves in each folder it made
SIGNING_VARIABLES = ("QUILLMOTH_SIGN_PKCS12", "QUILLMOTH_SIGN_CERT", "QUILLMOTH_SIGN_KEY",
                     "QUILLMOTH_SIGN_PASSWORD_FILE", "QUILLMOTH_SIGN_TIMESTAMP_URL", "QUILLMOTH_DEFAULT_SERVER",
                     "QUILLMOTH_RELEASE_KEYS")
KEYLESS = {"QUILLMOTH_RELEASE_KEYS": "none"}


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"^project\(\S+ VERSION ([0-9.]+)", text, re.M).group(1)


def release(*args, env=None, timeout=1800):
    """Runs scripts/release.sh with the developer's signing and key settings removed and `env` added."""
    full_env = {k: v for k, v in os.environ.items() if k not in SIGNING_VARIABLES}
    full_env.update(env or {})
    return subprocess.run([str(RELEASE), *map(str, args)], capture_output=True, text=True, env=full_env,
                          timeout=timeout)


def explain(result):
    return f"exit {result.returncode}\n--- stdout\n{result.stdout[-6000:]}\n--- stderr\n{result.stderr[-6000:]}"


def pe_layout(data):
    """The fields of a PE32+ image that a reproducible build or a signature touches."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    timestamp, symbol_table = struct.unpack_from("<II", data, pe + 8)
    optional = pe + 24
    assert struct.unpack_from("<H", data, optional)[0] == 0x20B
    directories = optional + 112
    return {
        "timestamp": timestamp,
        "symbol_table": symbol_table,
        "checksum_at": optional + 64,
        "security_at": directories + 4 * 8,
        "security": struct.unpack_from("<II", data, directories + 4 * 8),
        "debug": struct.unpack_from("<II", data, directories + 6 * 8),
    }


def version_strings(data):
    """The versions an executable states: its version record's numbers and texts, and its manifest's."""
    # The fixed part follows the record's key; the code may hold the signature as a constant too.
    record = data.index("VS_VERSION_INFO\0".encode("utf-16-le"))
    fixed = data.index(struct.pack("<I", 0xFEEF04BD), record)
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", data, fixed + 8)
    parts = lambda ms, ls: f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
    found = {"fixed FileVersion": parts(file_ms, file_ls), "fixed ProductVersion": parts(product_ms, product_ls)}
    for key in ("FileVersion", "ProductVersion"):
        at = data.index(f"{key}\0".encode("utf-16-le")) + 2 * (len(key) + 1)
        while data[at:at + 2] == b"\0\0":
            at += 2
        end = at
        while data[end:end + 2] != b"\0\0":
            end += 2
        found[key] = data[at:end].decode("utf-16-le")
    found["manifest"] = re.search(rb'<assemblyIdentity [^>]*version="([^"]*)"', data).group(1).decode()
    return found


def sums_are_valid(folder):
    return subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=folder, capture_output=True).returncode == 0


# --- Reproducibility ----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def builds(tmp_path_factory):
    work = tmp_path_factory.mktemp("reproducible")
    result = release("--check-reproducible", "--launcher-only", "--work", work, env=KEYLESS)
    return {"result": result, "work": work,
            "first": work / "a" / "quillmoth" / "dist", "second": work / "second-build" / "dist"}


@pytest.fixture
def unsigned(builds):
    assert builds["result"].returncode == 0, explain(builds["result"])
    return builds["first"]


def test_two_clean_builds_in_different_folders_are_byte_identical(builds):
    result = builds["result"]
    assert result.returncode == 0, explain(result)
    assert "reproducible: the two builds are byte-identical" in result.stdout
    first, second = builds["first"], builds["second"]
    # Compare here too rather than trust the script's own comparison.
    names = sorted(p.name for p in first.iterdir())
    assert names == [MARK, "SHA256SUMS", LAUNCHER]
    assert names == sorted(p.name for p in second.iterdir())
    for name in names:
        assert (first / name).read_bytes() == (second / name).read_bytes(), name
    assert sums_are_valid(first)
    # The mark is the script's, not an artefact: SHA256SUMS lists only what is published.
    assert MARK not in (first / "SHA256SUMS").read_text()
    # No key in the environment: built unsigned, and the script says so.
    assert result.stdout.count("UNSIGNED: no code-signing key") == 2
    assert pe_layout((first / LAUNCHER).read_bytes())["security"] == (0, 0)


def test_release_executable_carries_no_build_path_time_or_symbols(unsigned, builds):
    data = (unsigned / LAUNCHER).read_bytes()
    layout = pe_layout(data)
    assert layout["timestamp"] == 0
    assert layout["symbol_table"] == 0
    assert layout["debug"] == (0, 0)
    # Two identical builds could still carry the same path (both copies share the work folder's
    # prefix): look for it, and for the tree the copies came from, in both encodings.
    for folder in (builds["work"], REPO):
        for encoding in ("utf-8", "utf-16-le"):
            assert str(folder).encode(encoding) not in data, (folder, encoding)


def test_version_record_and_manifest_come_from_the_project_version(unsigned):
    version = project_version()
    quad = ".".join((version.split(".") + ["0"] * 4)[:4])
    assert version_strings((unsigned / LAUNCHER).read_bytes()) == {
        "fixed FileVersion": quad, "fixed ProductVersion": quad, "FileVersion": version, "ProductVersion": version,
        "manifest": quad}


def test_readme_names_the_project_version():
    readme = (REPO / "README.md").read_text()
    match = re.search(r"carries a version record \(([0-9.]+)\)", readme)
    assert match, "README.md no longer says which version record the executable carries"
    assert match.group(1) == project_version(), "README.md's version differs from project(VERSION) in CMakeLists.txt"


# --- Signing ------------------------------------------------------------------------------------------

def openssl(*args, cwd):
    subprocess.run(["openssl", *map(str, args)], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A throwaway CA, a code-signing certificate (key encrypted), the same as PKCS#12, a time-stamping
    certificate, and an unrelated CA of the same name. Nothing here touches the machine's store."""
    d = tmp_path_factory.mktemp("pki")
    (d / "password").write_text("correct horse\n")
    (d / "leaf.cnf").write_text(
        "[sign]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=codeSigning\n"
        "[tsa]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=critical,timeStamping\n")
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.pem",
                "-days", "2", "-subj", "/CN=Throwaway CA", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    for leaf, subject in (("sign", "/CN=Throwaway Studio"), ("tsa", "/CN=Throwaway TSA")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{leaf}.key", "-out", f"{leaf}.csr",
                "-subj", subject, cwd=d)
        openssl("x509", "-req", "-in", f"{leaf}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
                "0x" + os.urandom(8).hex(), "-out", f"{leaf}.pem", "-days", "2", "-extfile", "leaf.cnf",
                "-extensions", leaf, cwd=d)
    openssl("pkey", "-in", "sign.key", "-aes256", "-passout", "file:password", "-out", "sign-encrypted.key", cwd=d)
    openssl("pkcs12", "-export", "-in", "sign.pem", "-inkey", "sign.key", "-certfile", "ca.pem",
            "-passout", "file:password", "-out", "sign.p12", cwd=d)
    return d


class TimeStampHandler(http.server.BaseHTTPRequestHandler):
    """An RFC 3161 server on loopback: OpenSSL's own TSA (openssl ts -reply) answers each query."""

    def do_POST(self):
        server = self.server
        query = self.rfile.read(int(self.headers["Content-Length"]))
        server.queries.append(self.headers.get("Content-Type"))
        with server.lock:
            (server.folder / "query.tsq").write_bytes(query)
            subprocess.run(["openssl", "ts", "-reply", "-config", server.folder / "ts.cnf", "-queryfile",
                            server.folder / "query.tsq", "-out", server.folder / "reply.tsr"],
                           check=True, capture_output=True)
            reply = (server.folder / "reply.tsr").read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def time_stamp_server(pki, tmp_path_factory):
    folder = tmp_path_factory.mktemp("tsa")
    (folder / "serial").write_text("01\n")
    (folder / "ts.cnf").write_text(
        "[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\n"
        f"serial = {folder / 'serial'}\nsigner_cert = {pki / 'tsa.pem'}\nsigner_key = {pki / 'tsa.key'}\n"
        f"certs = {pki / 'ca.pem'}\nsigner_digest = sha256\ndefault_policy = 1.3.6.1.4.1.55555.1\n"
        "digests = sha256, sha384, sha512\ness_cert_id_alg = sha256\naccuracy = secs:1\n")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TimeStampHandler)
    server.folder, server.queries, server.lock = folder, [], threading.Lock()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def key_env(pki, form):
    if form == "pkcs12":
        return {"QUILLMOTH_SIGN_PKCS12": str(pki / "sign.p12"), "QUILLMOTH_SIGN_PASSWORD_FILE": str(pki / "password")}
    return {"QUILLMOTH_SIGN_CERT": str(pki / "sign.pem"), "QUILLMOTH_SIGN_KEY": str(pki / "sign-encrypted.key"),
            "QUILLMOTH_SIGN_PASSWORD_FILE": str(pki / "password")}


def verify(exe, ca, tsa_ca=None):
    args = ["osslsigncode", "verify", "-CAfile", ca, "-in", exe]
    if tsa_ca:
        args[2:2] = ["-TSA-CAfile", tsa_ca]
    return subprocess.run(list(map(str, args)), capture_output=True, text=True)


def assert_only_the_signature_was_added(unsigned_exe, signed_exe, tmp_path):
    unsigned, signed = unsigned_exe.read_bytes(), signed_exe.read_bytes()
    # osslsigncode's removal gives back the unsigned build's bytes ...
    removed = tmp_path / "removed.exe"
    subprocess.run(["osslsigncode", "remove-signature", "-in", signed_exe, "-out", removed], check=True,
                   capture_output=True)
    assert removed.read_bytes() == unsigned
    # ... and, independently of it: the signed file is the unsigned one plus a certificate table at
    # its end, with only the checksum and the security directory entry changed in between.
    layout = pe_layout(signed)
    assert pe_layout(unsigned)["security"] == (0, 0)
    offset, size = layout["security"]
    assert offset == len(unsigned) and offset + size == len(signed)
    changed = {i for i in range(len(unsigned)) if unsigned[i] != signed[i]}
    allowed = set(range(layout["checksum_at"], layout["checksum_at"] + 4)) | set(
        range(layout["security_at"], layout["security_at"] + 8))
    assert changed and changed <= allowed


@pytest.fixture(params=["cert-and-key", "pkcs12"])
def signed_copy(request, unsigned, pki, tmp_path):
    folder = tmp_path / "dist"
    shutil.copytree(unsigned, folder)
    result = release("--sign-only", folder, env=key_env(pki, request.param))
    assert result.returncode == 0, explain(result)
    assert f"signed {LAUNCHER}" in result.stdout
    return folder


def test_signing_a_release_folder(signed_copy, unsigned, pki, tmp_path):
    exe = signed_copy / LAUNCHER
    result = verify(exe, pki / "ca.pem")
    assert result.returncode == 0 and "Signature verification: ok" in result.stdout, result.stdout + result.stderr
    assert "Subject: /CN=Throwaway Studio" in result.stdout
    # The chain really is checked: a CA with the same name but another key does not verify it.
    assert verify(exe, pki / "other-ca.pem").returncode != 0
    assert_only_the_signature_was_added(unsigned / LAUNCHER, exe, tmp_path)
    assert sums_are_valid(signed_copy)
    assert (signed_copy / "SHA256SUMS").read_text() != (unsigned / "SHA256SUMS").read_text()


@pytest.fixture(scope="module")
def inline_signed(builds, pki, time_stamp_server, tmp_path_factory):
    """A whole release build with a key and a time-stamp server configured, keyless (--launcher-only
    needs no release keys), over an earlier release of this script's and into an empty build folder."""
    folder = tmp_path_factory.mktemp("signed-build")
    dist, build = folder / "area" / "dist", folder / "area" / "build"
    dist.mkdir(parents=True)
    build.mkdir()
    (dist / MARK).write_text("an earlier run\n")
    (dist / "from-the-last-release.exe").write_bytes(b"MZ old")
    planted = Sentinels(folder).around(dist).around(build)
    url = f"http://127.0.0.1:{time_stamp_server.server_address[1]}/"
    env = {**key_env(pki, "cert-and-key"), "QUILLMOTH_SIGN_TIMESTAMP_URL": url}
    result = release("--launcher-only", "--out", dist, "--build-dir", build, env=env)
    return {"result": result, "dist": dist, "build": build, "sentinels": planted,
            "queries": list(time_stamp_server.queries)}


def test_signed_build_is_time_stamped_and_otherwise_the_unsigned_build(inline_signed, unsigned, pki, tmp_path):
    result = inline_signed["result"]
    assert result.returncode == 0, explain(result)
    assert "UNSIGNED" not in result.stdout
    assert inline_signed["queries"] == ["application/timestamp-query"]
    exe = inline_signed["dist"] / LAUNCHER
    checked = verify(exe, pki / "ca.pem", tsa_ca=pki / "ca.pem")
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "Timestamp Server Signature verification: ok" in checked.stdout
    assert "Signature verification: ok" in checked.stdout
    # A third clean build, in yet another folder, signed: without its signature it is the first two.
    assert_only_the_signature_was_added(unsigned / LAUNCHER, exe, tmp_path)
    assert sums_are_valid(inline_signed["dist"])


def test_build_replaces_the_release_folder_it_made_and_marks_the_empty_build_folder(inline_signed):
    result = inline_signed["result"]
    assert result.returncode == 0, explain(result)
    assert result.stdout.count("KEYLESS") == 1, result.stdout
    assert sorted(p.name for p in inline_signed["dist"].iterdir()) == [MARK, "SHA256SUMS", LAUNCHER]
    assert (inline_signed["build"] / MARK).is_file()
    assert not inline_signed["dist"].with_name("dist.partial").exists()
    inline_signed["sentinels"].check()


def test_signed_launcher_runs_under_wine(inline_signed):
    assert inline_signed["result"].returncode == 0, explain(inline_signed["result"])
    env = dict(os.environ, WINEPREFIX=os.environ.get("WINEPREFIX", str(REPO / "build" / "wineprefix")),
               WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d")
    env.pop("DISPLAY", None)
    result = subprocess.run(["wine", str(inline_signed["dist"] / LAUNCHER), "-help"], capture_output=True,
                            env=env, timeout=300)
    assert result.returncode == 0, result.stderr
    # Wine may say something of its own first (e.g. when it creates the prefix).
    assert re.search(rb"^Usage of \S*quillmoth-launcher\.exe:\n  -check\n", result.stderr, re.M), result.stderr
    assert b"-uninstall" in result.stderr


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("settings, message", [
    ({"QUILLMOTH_SIGN_TIMESTAMP_URL": "http://127.0.0.1:{port}/"}, "time-stamp server"),
    ({"QUILLMOTH_SIGN_PASSWORD_FILE": "{pki}/other-ca.key"}, "signing quillmoth-launcher.exe failed"),
    ({"QUILLMOTH_SIGN_CERT": None}, "go together"),
    ({"QUILLMOTH_SIGN_KEY": "{pki}/missing.key"}, "cannot read"),
], ids=["time-stamp-server-down", "wrong-password", "key-without-certificate", "missing-key"])
def test_signing_fails_loudly_and_leaves_the_folder_unsigned(unsigned, pki, tmp_path, settings, message):
    folder = tmp_path / "dist"
    shutil.copytree(unsigned, folder)
    env = key_env(pki, "cert-and-key")
    for name, value in settings.items():
        if value is None:
            env.pop(name)
        else:
            env[name] = value.format(port=closed_port(), pki=pki)
    result = release("--sign-only", folder, env=env)
    assert result.returncode != 0
    assert message in result.stderr, explain(result)
    assert sorted(p.name for p in folder.iterdir()) == [MARK, "SHA256SUMS", LAUNCHER]
    for name in (MARK, "SHA256SUMS", LAUNCHER):
        assert (folder / name).read_bytes() == (unsigned / name).read_bytes(), name


@pytest.mark.parametrize("env, args, message", [
    ({"QUILLMOTH_SIGN_TIMESTAMP_URL": "http://127.0.0.1:1/"}, ["--sign-only", "{dist}"], "but no key"),
    ({}, ["--sign-only", "{dist}"], "no code-signing key"),
    ({**KEYLESS, "QUILLMOTH_DEFAULT_SERVER": "http://updates.example.org"}, ["--out", "{tmp}/out"],
     "must be an https:// URL"),
    (KEYLESS, ["--out", "{tmp}"], "holds files that this script did not put there"),
], ids=["time-stamp-without-key", "sign-without-key", "plain-http-server", "foreign-out-folder"])
def test_settings_that_cannot_make_a_release_stop_before_building(unsigned, tmp_path, env, args, message):
    (tmp_path / "keep.txt").write_text("not a release\n")
    folder = tmp_path / "dist"
    shutil.copytree(unsigned, folder)
    result = release(*[a.format(dist=folder, tmp=tmp_path) for a in args], env=env, timeout=120)
    assert result.returncode != 0
    assert message in result.stderr, explain(result)
    assert (tmp_path / "keep.txt").exists()
    assert not (tmp_path / "out").exists()


def test_signing_twice_is_refused(signed_copy, pki):
    before = (signed_copy / LAUNCHER).read_bytes()
    result = release("--sign-only", signed_copy, env=key_env(pki, "pkcs12"))
    assert result.returncode != 0
    assert "already signed" in result.stderr
    assert (signed_copy / LAUNCHER).read_bytes() == before


# --- What a release needs before it builds ------------------------------------------------------------

KEYS_REFUSED = "QUILLMOTH_RELEASE_KEYS is not set or empty"
NOT_OURS = "holds files that this script did not put there"


@pytest.mark.parametrize("env, args, refused, keyless", [
    # A CI job whose key secret went missing must not ship a launcher that accepts any manifest.
    ({}, [], KEYS_REFUSED, False),
    ({"QUILLMOTH_RELEASE_KEYS": ""}, [], KEYS_REFUSED, False),
    ({"QUILLMOTH_RELEASE_KEYS": " ; \n"}, [], KEYS_REFUSED, False),
    ({}, ["--check-reproducible"], KEYS_REFUSED, False),
    # Keyless on purpose, or a local launcher-only build: accepted, said once; the foreign --out
    # then stops it before anything is built.
    (KEYLESS, [], NOT_OURS, True),
    ({}, ["--launcher-only"], NOT_OURS, True),
], ids=["unset", "empty-secret", "blank", "check-unset", "none", "launcher-only"])
def test_a_release_names_its_keys_or_says_none(tmp_path, sentinels, env, args, refused, keyless):
    area = tmp_path / "area"
    out = area / "dist"
    out.mkdir(parents=True)
    sentinels.around(out).inside(out)
    result = release(*args, "--out", out, "--build-dir", area / "build", "--work", area / "work", env=env,
                     timeout=120)
    assert result.returncode != 0
    assert refused in result.stderr, explain(result)
    assert result.stdout.count("KEYLESS") == (1 if keyless else 0), explain(result)
    assert sorted(p.name for p in area.iterdir()) == ["dist", "sentinel-beside.txt", "sentinel-sibling"]



# --- Folders release.sh may empty ---------------------------------------------------------------------

def user_files(folder):
    folder.mkdir(parents=True)
    (folder / "notes.txt").write_bytes(b"a user's file\r\n\0\xff")


def earlier_release(folder):
    """A release folder from before the script marked its folders: it is not known to be the script's."""
    folder.mkdir(parents=True)
    (folder / LAUNCHER).write_bytes(b"MZ")
    (folder / "SHA256SUMS").write_text("0" * 64 + f"  {LAUNCHER}\n")


def marked(folder):
    folder.mkdir(parents=True)
    (folder / MARK).write_text("an earlier run\n")
    (folder / "stale").mkdir()
    (folder / "stale" / "object.o").write_bytes(b"stale")


# A key the configure rejects: a build that gets past every folder check stops there, seconds later.
BAD_KEY = {"QUILLMOTH_RELEASE_KEYS": "P256:not-a-key"}
CONFIGURE_FAILED = "configuring the Windows build failed"


@pytest.mark.parametrize("which, prepare, env, refused, after", [
    # Refused before any folder is made, and nothing in the folder touched.
    ("dist", user_files, KEYLESS, "(--out) " + NOT_OURS, None),
    ("build", user_files, KEYLESS, "(--build-dir) " + NOT_OURS, None),
    ("work", user_files, {}, "(--work) " + NOT_OURS, None),
    ("dist", earlier_release, KEYLESS, "(--out) " + NOT_OURS, None),
    ("dist", lambda f: f.write_bytes(b"a file"), KEYLESS, "(--out) is not a folder", None),
    # Taken: an empty folder is marked; a marked build folder is emptied (its mark kept) and used; a
    # marked release folder stays as it was until a build has succeeded.
    ("dist", pathlib.Path.mkdir, BAD_KEY, CONFIGURE_FAILED, [MARK]),
    ("build", pathlib.Path.mkdir, BAD_KEY, CONFIGURE_FAILED, [MARK, "windows", "windows-configure.log"]),
    ("build", marked, BAD_KEY, CONFIGURE_FAILED, [MARK, "windows", "windows-configure.log"]),
    ("dist", marked, BAD_KEY, CONFIGURE_FAILED, [MARK, "stale"]),
], ids=["out-of-the-user", "build-dir-of-the-user", "work-of-the-user", "out-with-an-unmarked-release",
        "out-is-a-file", "empty-out", "empty-build-dir", "marked-build-dir", "marked-out-kept-on-failure"])
def test_only_folders_the_script_made_are_emptied(tmp_path, sentinels, which, prepare, env, refused, after):
    area = tmp_path / "area"
    area.mkdir()
    folders = {"dist": area / "dist", "build": area / "build", "work": area / "work"}
    target = folders[which]
    prepare(target)
    sentinels.around(target)
    # Guarded: the contents of every folder the script must leave alone (not a marked build folder's,
    # which it empties, nor an empty one's, which a sentinel would make foreign).
    if target.is_dir() and any(target.iterdir()) and not (which == "build" and after):
        sentinels.inside(target)
    before = {p: p.read_bytes() for p in sorted(target.rglob("*")) if p.is_file()} if target.is_dir() else {}
    mode = ["--check-reproducible", "--launcher-only"] if which == "work" else ["--launcher-only"]
    result = release(*mode, "--out", folders["dist"], "--build-dir", folders["build"], "--work", folders["work"],
                     env=env, timeout=300)
    assert result.returncode != 0
    assert refused in result.stderr, explain(result)
    if after is None:
        assert str(target) in result.stderr
        assert sorted(p.name for p in area.iterdir()) == sorted([which, "sentinel-beside.txt", "sentinel-sibling"])
        if target.is_dir():
            assert {p: p.read_bytes() for p in sorted(target.rglob("*")) if p.is_file()} == before
        else:
            assert target.read_bytes() == b"a file"
        return
    guarded = ["sentinel-guarded.txt"] if (target / "sentinel-guarded.txt").exists() else []
    assert sorted(p.name for p in target.iterdir()) == sorted(after + guarded)
    for folder in (folders["dist"], folders["build"], area / "dist.partial"):
        assert (folder / MARK).is_file(), folder
    if which == "dist" and before:
        assert {p: p.read_bytes() for p in sorted(target.rglob("*")) if p.is_file()} == before

"""`release`: the site's layout and byte identities, republication, and the exports it refuses
(each leaving the site exactly as it was)."""
import gzip
import json
import os
import pty
import shutil
import signal
import subprocess
import time

import pytest

from conftest import PUBLISH, check_complete, read_manifest, run_publish, sha256, snapshot, temp_files


def release(export, site, version):
    result = run_publish("release", export, site, "--version", version)
    assert result.returncode == 0, result.stderr
    return result


def test_a_release_is_laid_out_as_the_launcher_reads_it(game, tmp_path):
    site = tmp_path / "site"
    export = game(changes={"windows/Thumbs.db": b"", ".git/HEAD": b"ref"})
    result = release(export, site, "1.0")
    assert result.stdout == (
        "Left out (left behind by an export tool): .git\n"
        "Left out (left behind by an export tool): windows/Thumbs.db\n"
        "Release 1.0 is published and current.\n"
        "  5 file(s), 0.0 MB in the release\n"
        "  5 new object(s) written, 0.0 MB\n"
        "  A new player downloads 3 file(s), 0.0 MB\n")  # the Windows selection only

    data = (site / "updates/manifest.json").read_bytes()
    assert data.endswith(b"]}\n")
    assert (site / "updates/releases/1.0.json").read_bytes() == data
    coded = (site / "updates/manifest.json.gz").read_bytes()
    assert gzip.decompress(coded) == data
    assert coded[4:8] == b"\0\0\0\0" and coded[9] == 255  # no time, no system: the same bytes every run
    release(export, tmp_path / "again", "1.0")
    assert (tmp_path / "again/updates/manifest.json.gz").read_bytes() == coded
    manifest = check_complete(site, data)
    assert manifest["version"] == "1.0"
    names = [e["name"] for e in manifest["files"]]
    assert names == sorted(game.files, key=lambda n: n.encode())  # byte order, leftovers out
    for entry in manifest["files"]:
        assert entry["sha256"] == sha256(game.files[entry["name"]])
        assert list(entry) == ["name", "size", "sha256", "url"]
    objects = sorted(p.name for p in (site / "updates/objects").rglob("*") if p.is_file())
    assert objects == sorted({sha256(d) for d in game.files.values()})
    assert temp_files(site) == []
    history = json.loads((site / ".quillmoth-publish/history.json").read_text())["events"]
    assert [(e["event"], e["version"]) for e in history] == [("published", "1.0"), ("current", "1.0")]


def test_a_second_release_writes_only_new_content_and_keeps_every_old_url(game, tmp_path):
    site = tmp_path / "site"
    release(game("v1"), site, "1")
    first = (site / "updates/manifest.json").read_bytes()
    # One changed file for Windows, one new file with content the site has already (no new object).
    export = game("v2", {"windows/quillmoth.pck": b"new pack", "windows/copy.exe": b"MZ game"})
    result = release(export, site, "2")
    assert result.stdout.endswith("  6 file(s), 0.0 MB in the release\n"
                                  "  1 new object(s) written, 0.0 MB\n"
                                  "  A player on 1 downloads 2 file(s), 0.0 MB\n")
    old = {e["name"]: e["url"] for e in read_manifest(first)["files"]}
    new = {e["name"]: e["url"] for e in check_complete(site, (site / "updates/manifest.json").read_bytes())["files"]}
    assert {n for n in old if old[n] != new.get(n)} == {"windows/quillmoth.pck"}
    assert new["windows/copy.exe"] == new["windows/quillmoth.exe"]
    # The old release is still whole: a client holding its manifest gets every file it names.
    assert (site / "updates/releases/1.json").read_bytes() == first
    check_complete(site, first)


def test_each_served_manifest_is_a_second_younger_than_the_one_it_replaces(game, tmp_path):
    # A web server's validators are the modification time in whole seconds and the size (nginx's
    # ETag is exactly those): releases and a rollback within one second, their manifests all of one
    # size, would otherwise share them, and a cache revalidating the older one would keep it.
    site = tmp_path / "site"
    steps = [("release", game("v1"), site, "--version", "1"),
             ("release", game("v2", {"BUILD_INFO.txt": b"build 2"}), site, "--version", "2"),
             ("promote", site, "1")]
    seen = []
    for args in steps:
        result = run_publish(*args)
        assert result.returncode == 0, result.stderr
        seen.append([(site / name).stat() for name in ("updates/manifest.json", "updates/manifest.json.gz")])
    assert len({stats[0].st_size for stats in seen}) == 1  # the trap's condition holds
    for name in (0, 1):
        times = [int(stats[name].st_mtime) for stats in seen]
        assert times[0] < times[1] < times[2], times


def test_the_same_version_again(game, tmp_path):
    site = tmp_path / "site"
    v1, v2 = game("v1"), game("v2", {"windows/quillmoth.pck": b"2"})
    release(v1, site, "1")
    release(v2, site, "2")
    before = snapshot(site)

    # Same content: nothing to do while it is current...
    result = release(v2, site, "2")
    assert result.stdout == "Release 2 is already published with this content, and current: nothing changed.\n"
    assert snapshot(site) == before

    # ...and made current again when it is not (the rollback by republication).
    result = release(v1, site, "1")
    assert result.stdout == "Release 1 was already published with this content; it is current now (it was 2).\n"
    assert (site / "updates/manifest.json").read_bytes() == (site / "updates/releases/1.json").read_bytes()

    # Other content under a published version is refused, naming what differs.
    before = snapshot(site)
    result = run_publish("release", game("v3", {"windows/quillmoth.exe": b"MZ 3", "windows/new.dll": b"dll",
                                                "linux/quillmoth.x86_64": None}), site, "--version", "1",
                         "--quiet")  # the refusal alone on standard error
    assert result.returncode == 1
    assert result.stderr == (
        "quillmoth-publish: release 1 is already published with other content (updates/releases/1.json); "
        "publish this export under a new version\n"
        "quillmoth-publish:   not in the published release: windows/new.dll\n"
        "quillmoth-publish:   other content than published: windows/quillmoth.exe\n"
        "quillmoth-publish:   missing from the export: linux/quillmoth.x86_64\n")
    assert snapshot(site) == before


def fifo(path):
    os.mkfifo(path)


REFUSED = [
    # (why, changes to the good export, setup(export) or None, version, the problems on stderr)
    ("a link is never followed", {}, lambda e: os.symlink("/etc/passwd", e / "windows/passwd"), "2",
     ["windows/passwd: a link or junction (links are never followed)"]),
    ("a special file", {}, lambda e: fifo(e / "windows/pipe"), "2", ["windows/pipe: not a regular file"]),
    ("a name that is not UTF-8", {"linux/caf\udce9": b"x"}, None, "2",
     ['"linux/caf\\xe9": the name is not valid UTF-8']),
    ("a backslash", {"windows/a\\b.txt": b"x"}, None, "2", ["windows/a\\b.txt: the name holds a backslash"]),
    ("names equal but for case", {"windows/QUILLMOTH.pck": b"x"}, None, "2",
     ["windows/QUILLMOTH.pck, windows/quillmoth.pck: one file in the install directory (the same name, "
      "letter case aside)"]),
    ("a reserved device name and a trailing dot", {"windows/aux.dat": b"x", "notes.": b"x"}, None, "2",
     ['notes.: Windows cannot store a file named "notes."',
      'windows/aux.dat: Windows cannot store a file named "aux.dat"']),
    ("no game for Windows", {"windows/quillmoth.exe": None}, None, "2",
     ["no file for Windows is named quillmoth.exe (the launcher starts it)"]),
    ("nothing for Windows at all",
     {"windows/quillmoth.exe": None, "windows/quillmoth.pck": None, "windows/donn\u00e9es/\u00e9t\u00e9 map.bin": None},
     None, "2", ["no file is meant for Windows (none under windows/ and none at the top but BUILD_INFO.txt)"]),
    ("an empty version", {}, None, "", ["the version is empty"]),
    ("a version too long", {}, None, "v" * 129, [f'version "{"v" * 129}": longer than 128 characters']),
    ("a version that is a folder's name", {}, None, "..", ['version "..": not a name for a file']),
    ("a version with a slash and a control character", {}, None, "1/\t",
     ['version "1/\\t": holds "/" or "\\"', 'version "1/\\t": holds a control character']),
    ("a version the next run would take for its own leftover", {}, None, ".publish-1",
     ["version \".publish-1\": starts with a dot (the publisher's temporary files do)"]),
    ("a version Windows keeps for a device", {}, None, "CON", ['version "CON": a name Windows keeps for a device']),
    ("a version with a colon", {}, None, "1:2",
     ['version "1:2": holds ":", which Windows cannot store in a file name']),
    ("a version breaking several rules", {}, None, "aux.a*b.",
     ['version "aux.a*b.": holds "*", which Windows cannot store in a file name',
      'version "aux.a*b.": a name Windows keeps for a device',
      'version "aux.a*b.": ends in a dot or a space, which Windows drops from a file name']),
]


@pytest.mark.parametrize("why,changes,setup,version,problems", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_exports_leave_the_site_as_it_was(game, tmp_path, why, changes, setup, version, problems):
    site = tmp_path / "site"
    release(game("v1"), site, "1")
    export = game("bad", changes)
    if setup:
        setup(export)
    for target in (site, tmp_path / "new-site"):  # an existing site, and one that does not exist yet
        before = snapshot(target)
        result = run_publish("release", export, target, "--version", version)
        assert result.returncode == 1, result.stdout
        assert result.stderr == "".join(f"quillmoth-publish: {p}\n" for p in problems)
        assert snapshot(target) == before


def test_a_version_differing_only_in_letter_case_is_refused(game, tmp_path):
    site = tmp_path / "site"
    export = game()
    release(export, site, "1.0-beta")
    before = snapshot(site)
    result = run_publish("release", export, site, "--version", "1.0-BETA")
    assert result.returncode == 1
    assert result.stderr == ('quillmoth-publish: version "1.0-BETA": differs only in letter case from the published '
                             'version "1.0-beta" (one file on a disk that ignores case)\n')
    assert snapshot(site) == before
    # The same version again is a republication, as before.
    assert "already published with this content" in release(export, site, "1.0-beta").stdout


def held_at_the_lock(export, site, version, change, trace):
    """Runs a release that strace holds for two seconds as it takes the site's lock, after the
    export was walked and before any file is read; `change()` runs as soon as it is held there (strace
    writes the call to `trace` before the wait)."""
    strace = ["strace", "-f", "-o", str(trace), "-e", "trace=flock", "-e", "inject=flock:delay_enter=2000000"]
    env = {**os.environ, "ASAN_OPTIONS": "detect_leaks=0"}  # LeakSanitizer cannot run under ptrace
    # --quiet: standard error holds the refusal alone.
    process = subprocess.Popen([*strace, str(PUBLISH), "release", str(export), str(site), "--version", version,
                                "--quiet"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                               start_new_session=True)
    deadline = time.monotonic() + 30
    while process.poll() is None and time.monotonic() < deadline:
        if trace.exists() and "flock(" in trace.read_text():
            break
        time.sleep(0.01)
    change()
    try:
        out, err = process.communicate(timeout=60)  # a FIFO opened for reading would wait forever
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)  # strace and the publisher it runs
        process.communicate()
        pytest.fail("the release hung on what was swapped in")
    return process.returncode, out, err


def swap_for_link(path, secret):
    path.unlink()
    path.symlink_to(secret)


def swap_for_fifo(path, secret):
    path.unlink()
    os.mkfifo(path)


def swap_folder_for_link(path, secret):
    # The file's folder becomes a link to a folder holding a copy: the path reads the same bytes.
    copy = secret.parent / "copy"
    copy.mkdir()
    (copy / path.name).write_bytes(path.read_bytes())
    shutil.rmtree(path.parent)
    path.parent.symlink_to(copy)


@pytest.mark.parametrize("swap,name", [(swap_for_link, "windows/quillmoth.pck"),
                                       (swap_for_fifo, "windows/quillmoth.pck"),
                                       (swap_folder_for_link, "windows/donn\u00e9es/\u00e9t\u00e9 map.bin")],
                         ids=["a link to a secret", "a FIFO", "its folder a link elsewhere"])
def test_a_file_swapped_after_the_walk_is_never_read(game, tmp_path, swap, name):
    site = tmp_path / "site"
    release(game("v1"), site, "1")
    export = game("v2", {"windows/quillmoth.pck": b"new pack"})
    secret = tmp_path / "private" / "secret.key"
    secret.parent.mkdir()
    secret.write_bytes(b"a local secret")
    before = snapshot(site)
    returncode, out, err = held_at_the_lock(export, site, "2", lambda: swap(export / name, secret),
                                            tmp_path / "strace.out")
    assert returncode == 1, out
    assert err == f"quillmoth-publish: {name}: changed while it was being published; publish again once the export " \
                  "is complete\n"
    assert snapshot(site) == before
    assert secret.read_bytes() == b"a local secret"


def apart_cases():
    """(why, layout(tmp_path, export, site) -> (export as given, site as given, what is refused),
    wrapper). The site is published before it is moved into place."""
    def site_in_export(tmp, export, site):
        inner = export / "build-site"
        site.rename(inner)
        return export, inner, "inside"

    def export_in_site(tmp, export, site):
        inner = site / "updates/export"
        export.rename(inner)
        return inner, site, "export-inside"

    def same_folder(tmp, export, site):
        for path in export.iterdir():
            path.rename(site / path.name)
        export.rmdir()
        return site, site, "same"

    def via_link(layout):
        def linked(tmp, export, site):
            given_export, given_site, what = layout(tmp, export, site)
            link = tmp / "link"
            if what == "export-inside":
                link.symlink_to(given_export)
                return link, given_site, what
            link.symlink_to(given_site)
            return given_export, link, what
        return linked

    def via_dotdot(tmp, export, site):
        inner = export / "build-site"
        site.rename(inner)
        return export, export / "windows" / ".." / "build-site", "inside"

    def not_made_yet(tmp, export, site):
        return export, export / "new" / "site", "inside"

    return [
        ("site inside the export", site_in_export, ()),
        ("export inside the site", export_in_site, ()),
        ("the same folder", same_folder, ()),
        ("site inside the export, through a link", via_link(site_in_export), ()),
        ("export inside the site, through a link", via_link(export_in_site), ()),
        ("the same folder, through a link", via_link(same_folder), ()),
        ("site inside the export, through ..", via_dotdot, ()),
        ("a site to be made inside the export", not_made_yet, ()),
    ]


APART = apart_cases()


@pytest.mark.parametrize("why,layout,wrapper", APART, ids=[c[0] for c in APART])
def test_site_and_export_are_kept_apart(game, tmp_path, why, layout, wrapper):
    site = tmp_path / "site"
    release(game("v1"), site, "1")
    export = game("v2", {"windows/quillmoth.pck": b"2"})
    given_export, given_site, what = layout(tmp_path, export, site)
    before = snapshot(tmp_path)
    result = run_publish("release", given_export, given_site, "--version", "2", wrapper=wrapper)
    assert result.returncode == 1, result.stdout
    want = {
        "inside": f"site {given_site} is inside the export {given_export} (the next release would publish the site "
                  "itself); keep them apart",
        "export-inside": f"export {given_export} is inside the site {given_site} (everything in a site is served); "
                         "keep them apart",
        "same": f"site {given_site} and export {given_export} are the same folder; keep them apart",
    }[what]
    assert result.stderr == f"quillmoth-publish: {want}\n"
    assert snapshot(tmp_path) == before


def test_a_site_mounted_inside_the_export_is_kept_apart(game, tmp_path):
    # A second mount of the site's folder inside the export: no link and no "..", the same folder.
    site = tmp_path / "site"
    release(game("v1"), site, "1")
    export = game("v2")
    (export / "mnt").mkdir()
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace here (unshare -m needs CAP_SYS_ADMIN)")
    before = snapshot(tmp_path)
    wrapper = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", str(site),
               str(export / "mnt")]
    result = run_publish("release", export, site, "--version", "2", wrapper=wrapper)
    assert result.returncode == 1, result.stdout
    assert result.stderr == (f"quillmoth-publish: site {site} is inside the export {export} (the next release would "
                             "publish the site itself); keep them apart\n")
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("kind", ["missing", "a file"])
def test_an_export_that_is_no_folder_is_refused(tmp_path, kind):
    export = tmp_path / "export"
    if kind == "a file":
        export.write_bytes(b"")
    result = run_publish("release", export, tmp_path / "site", "--version", "1")
    assert result.returncode == 1
    assert result.stderr == f"quillmoth-publish: export {export}: {'no such folder' if kind == 'missing' else 'not a folder'}\n"
    assert not (tmp_path / "site").exists()


def test_usage_errors_and_help():
    result = run_publish("release", "a", "b")
    assert result.returncode == 2
    assert result.stderr.startswith("quillmoth-publish: release: --version TEXT is required\n\nUsage:\n")
    result = run_publish("--help")
    assert result.returncode == 0 and result.stdout.startswith("Usage:\n") and result.stderr == ""


def test_the_progress_line_shows_on_a_terminal_only(game, tmp_path):
    export = game(changes={"windows/big.pck": os.urandom(3 << 20)})
    primary, secondary = pty.openpty()
    process = subprocess.Popen([str(PUBLISH), "release", str(export), str(tmp_path / "site"), "--version", "1"],
                               stdout=secondary, stderr=secondary)
    os.close(secondary)
    output = b""
    while chunk := read_or_nothing(primary):
        output += chunk
    assert process.wait(timeout=60) == 0
    os.close(primary)
    assert b"\r  hashing and copying" in output and b"100.0%" in output
    assert "\r" not in release(export, tmp_path / "site2", "1").stdout  # a pipe: the report alone


def read_or_nothing(fd):
    try:
        return os.read(fd, 4096)
    except OSError:  # EIO once the program has closed its end of the terminal
        return b""

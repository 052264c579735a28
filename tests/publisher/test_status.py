"""`status` (what a site holds and costs, read without its lock) and the dry runs of `release` and
`deploy`, which judge and report exactly as the run would and leave the site and the target byte
for byte as they were."""
import fcntl
import re
import shutil

import pytest

from conftest import make_export, read_manifest, run_publish, sha256, snapshot
from prune_support import write_history

MB = 1 << 20  # the reports' "MB", as base/text.h counts them
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"


def megabytes(n):
    return f"{n / MB:.1f} MB"


# Four releases: each a game and a pack of its own size; 3 and 4 also share c.pck, so a player on 3
# downloads less than one on 2.
RELEASES = {
    "1": {"windows/quillmoth.exe": b"MZ", "windows/a.pck": b"1" * 100_000},
    "2": {"windows/quillmoth.exe": b"MZ", "windows/a.pck": b"2" * 200_000},
    "3": {"windows/quillmoth.exe": b"MZ", "windows/a.pck": b"3" * 300_000, "windows/c.pck": b"c" * 250_000},
    "4": {"windows/quillmoth.exe": b"MZ", "windows/a.pck": b"4" * 400_000, "windows/c.pck": b"c" * 250_000},
}


def publish(tmp_path, site, version, *extra):
    export = make_export(tmp_path / f"export-{version}", RELEASES[version])
    result = run_publish("release", export, site, "--version", version, *extra)
    assert result.returncode == 0, result.stderr
    return export, result.stdout


def status(site):
    result = run_publish("status", site)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    return result.stdout


def objects_on_disk(site):
    files = [p for p in (site / "updates/objects").glob("*/*") if p.is_file()]
    return len(files), sum(p.stat().st_size for p in files)


@pytest.fixture
def aged_site(tmp_path):
    """Releases 1 to 4 published 40, 30, 20 and 2 days ago, each current from then on."""
    site = tmp_path / "site"
    for version in RELEASES:
        publish(tmp_path, site, version)
    write_history(site, [(40, "published", "1"), (40, "current", "1"), (30, "published", "2"), (30, "current", "2"),
                         (20, "published", "3"), (20, "current", "3"), (2, "published", "4"), (2, "current", "4")])
    return site


def test_status_names_the_current_release_each_kept_one_with_its_age_and_verdict_and_the_costs(aged_site):
    site = aged_site
    before = snapshot(site)
    out = status(site)
    assert snapshot(site) == before
    count, size = objects_on_disk(site)
    assert count == 6  # the game, four a.pck, one c.pck
    assert re.fullmatch(
        "Site " + re.escape(str(site)) + "\n"
        r"Current release: 4 \(3 file\(s\), " + re.escape(megabytes(650_002)) +
        rf"; published 2 days ago; current since {TIME}\)\n"
        "  unsigned\n"
        "Archived releases \\(by prune's defaults: --keep 3 --min-age 7\\):\n"
        "  1  published 40 days ago; prune would drop it\n"
        "  2  published 30 days ago; kept \\(among the 3 most recently published\\)\n"
        "  3  published 20 days ago; kept \\(among the 3 most recently published\\)\n"
        "  4  published 2 days ago; kept \\(current\\)\n"
        + re.escape(f"Objects: {count}, {megabytes(size)}\n") +
        "To reach 4:\n", out.split("  a player on")[0]), out
    # Each kept release's player, and a new one, by the launcher's own comparison of digests.
    for row, reason in [
        (f"  a player on 2 downloads 2 file(s), {megabytes(650_000)}\n", "a.pck and c.pck"),
        (f"  a player on 3 downloads 1 file(s), {megabytes(400_000)}\n", "a.pck only: c.pck is the same"),
        (f"  a new player downloads 3 file(s), {megabytes(650_002)}\n", "everything"),
    ]:
        assert row in out, (reason, out)
    assert "a player on 1 " not in out, "a release prune would drop is no player's to price"
    assert "a player on 4 " not in out, "the current release costs nothing"

    # The verdicts are prune's own.
    pruned = run_publish("prune", site, "--dry-run")
    assert "Would drop:\n  1\n" in pruned.stdout


@pytest.fixture(scope="module")
def key(tmp_path_factory):
    path = tmp_path_factory.mktemp("key") / "release.pem"
    result = run_publish("keygen", path)
    assert result.returncode == 0, result.stderr
    return path, result.stdout.strip()


def short(key_text):
    return key_text[:18] + "\u2026"


@pytest.mark.parametrize("row", [
    # (signing options, the signature line's pattern after the key, why)
    (["--expires-days", "30"], rf" on {TIME}; expires on {TIME} \(30 days left\)", "an expiry, in days begun"),
    (["--no-expiry"], rf" on {TIME}; no expiry", "signed for ever"),
], ids=["expiry", "no expiry"])
def test_status_shows_a_signature_its_key_time_and_days_left(tmp_path, key, row):
    options, pattern, why = row
    site = tmp_path / "site"
    publish(tmp_path, site, "1", "--sign-key", key[0], *options)
    out = status(site)
    line = out.splitlines()[2]
    assert re.fullmatch("  signed with " + re.escape(short(key[1])) + pattern, line), (why, out)

    # A value changed after its signing: its key is named, and that the signature does not verify.
    manifest = site / "updates/manifest.json"
    manifest.write_bytes(manifest.read_bytes().replace(b'"version":"1"', b'"version":"7"', 1))
    out = status(site)
    assert out.splitlines()[2].startswith("  signed with " + short(key[1]) + " (does not verify) on "), out


@pytest.mark.parametrize("kind", ["missing", "a file", "an empty folder", "an export"])
def test_status_refuses_a_folder_that_is_no_site_and_makes_nothing(tmp_path, kind):
    where = tmp_path / "here"
    if kind == "a file":
        where.write_bytes(b"not a site")
    elif kind == "an empty folder":
        where.mkdir()
    elif kind == "an export":
        make_export(where, RELEASES["1"])
    before = snapshot(tmp_path)
    result = run_publish("status", where)
    assert result.returncode == 1 and result.stdout == ""
    expected = {
        "missing": f"quillmoth-publish: site {where}: ",
        "a file": f"quillmoth-publish: site {where}: not a folder\n",
        "an empty folder": f"quillmoth-publish: {where} is no update site: it has no updates/manifest.json\n",
        "an export": f"quillmoth-publish: {where} is no update site: it has no updates/manifest.json\n",
    }[kind]
    assert result.stderr.startswith(expected), result.stderr
    assert snapshot(tmp_path) == before


def test_status_neither_takes_nor_waits_for_the_lock_and_says_when_a_run_holds_it(tmp_path):
    site = tmp_path / "site"
    publish(tmp_path, site, "1")
    lock = site / ".quillmoth-publish/lock"
    lock.unlink()  # a site copied without its lock file: status does not make one
    before = snapshot(site)
    assert not status(site).startswith("Note:")
    assert snapshot(site) == before

    lock.touch()
    with open(lock, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # what a running publisher holds
        out = status(site)
        assert out.startswith("Note: another publisher holds this site (.quillmoth-publish/lock); what follows may "
                              "change while it runs.\n"), out
        assert "Current release: 1 " in out
        # A dry run is refused as the run would be: a temporary condition, worth retrying.
        export = make_export(tmp_path / "export-2", RELEASES["2"])
        dry = run_publish("release", export, site, "--version", "2", "--dry-run")
        assert dry.returncode == 75
        assert dry.stderr == (f"quillmoth-publish: site {site} is in use by another publisher (it holds {lock}); "
                              "try again once it has finished\n")
    # Status held nothing: a publisher starts at once afterwards, and while status could not block it.
    assert run_publish("release", export, site, "--version", "2").returncode == 0


def cost_lines(report):
    """The lines that count a release and its cost, with the run's and the dry run's words made one."""
    return [line.replace("would be written", "written") for line in report.splitlines()
            if re.match(r"  (\d+ file|\d+ new object|A player|A new player|\d+ object)", line)]


@pytest.mark.parametrize("row", [
    # (releases published before, objects then lost, the version asked, the first line the dry run
    # prints, why)
    ([], [], "1", "Release 1 would be published and made current.", "a first release, into a site not made yet"),
    (["1", "2"], [], "3", "Release 3 would be published and made current.", "a new version"),
    (["1", "2"], [b"MZ"], "3", "Release 3 would be published and made current.", "a lost object counts as new"),
    (["1", "2"], [], "1", "Release 1 is already published with this content; it would be made current (it is 2).",
     "a rollback by republication"),
    (["1"], [], "1", "Release 1 is already published with this content, and current.", "nothing to do"),
    (["1"], [b"1" * 100_000], "1", "Release 1 is already published with this content, and current.",
     "an object lost since, written again from the export"),
], ids=["first", "new", "new-repairing", "republished", "current", "current-repairing"])
def test_a_release_dry_run_writes_nothing_and_reports_what_the_run_then_does(tmp_path, row):
    published, lost, version, first_line, why = row
    site = tmp_path / "deep" / "site"
    for v in published:
        publish(tmp_path, site, v)
    for data in lost:
        (site / "updates/objects" / sha256(data)[:2] / sha256(data)).unlink()
    export = make_export(tmp_path / f"export-{version}", RELEASES[version])
    before = snapshot(tmp_path / "deep")
    dry = run_publish("release", export, site, "--version", version, "--dry-run")
    assert dry.returncode == 0, dry.stderr
    assert snapshot(tmp_path / "deep") == before, why  # None stays None: no site, no parent made
    lines = dry.stdout.splitlines()
    assert lines[0] == first_line and lines[-1] == "Nothing written (--dry-run).", dry.stdout

    real = run_publish("release", export, site, "--version", version)
    assert real.returncode == 0, real.stderr
    assert cost_lines(dry.stdout) == cost_lines(real.stdout), why
    if lost:
        assert any(re.match(r"  [1-9]\d* (new )?object", line) for line in cost_lines(dry.stdout)), dry.stdout


@pytest.mark.parametrize("row", [
    # (how the run is refused, its arguments after SITE, why)
    ("other content", ["--version", "1"], "the same version with other files"),
    ("bad version", ["--version", "CON"], "the version rules"),
    ("inside", ["--version", "2"], "an export inside the site"),
], ids=["content", "version", "inside"])
def test_a_release_dry_run_gives_every_refusal_the_run_gives(tmp_path, row):
    kind, args, why = row
    site = tmp_path / "site"
    publish(tmp_path, site, "1")
    export = make_export(tmp_path / ("site/export" if kind == "inside" else "export"), RELEASES["2"])
    before = snapshot(site)
    # --quiet: the refusals alone (the hashing's timings differ from run to run).
    dry = run_publish("release", export, site, *args, "--dry-run", "--quiet")
    real = run_publish("release", export, site, *args, "--quiet")
    assert dry.returncode == real.returncode == 1, why
    assert dry.stderr == real.stderr and dry.stderr, why
    assert snapshot(site) == before, why


def test_a_deploy_dry_run_lists_each_steps_copies_and_changes_nothing(tmp_path):
    if shutil.which("rclone") is None:
        pytest.skip("deploy needs rclone (Debian's package: rclone)")
    site = tmp_path / "site"
    publish(tmp_path, site, "1")
    target = tmp_path / "target"

    def dry_run():
        site_before, target_before = snapshot(site), snapshot(target)
        result = run_publish("deploy", site, target, "--dry-run")
        assert result.returncode == 0, result.stderr
        assert (snapshot(site), snapshot(target)) == (site_before, target_before)
        return result.stdout

    def objects(*versions):
        digests = sorted({sha256(data) for v in versions for data in RELEASES[v].values()})
        return [f"    updates/objects/{d[:2]}/{d}" for d in digests]

    out = dry_run()  # a target not made yet: everything goes, and nothing is made there
    assert snapshot(target) is None
    lines = out.splitlines()
    assert lines[0].startswith(f"Would deploy release 1 to {target} ") and lines[-1] == "Nothing copied (--dry-run)."
    steps = lines[lines.index(next(l for l in lines if l.startswith("  1/4"))):-1]
    assert steps == [f"  1/4 objects the target lacks: 2, {megabytes(100_002)}", *objects("1"),
                     "  2/4 archived manifests: 1", "    updates/releases/1.json",
                     "  3/4 updates/manifest.json.gz, always uploaded (its headers set anew)",
                     "  4/4 updates/manifest.json, last, always uploaded"], out

    assert run_publish("deploy", site, target).returncode == 0
    publish(tmp_path, site, "2")
    # An archive changed on the target, and an object cut short there: both are copied again.
    (target / "updates/releases/1.json").write_bytes((target / "updates/releases/1.json").read_bytes() + b" ")
    game = f"updates/objects/{sha256(b'MZ')[:2]}/{sha256(b'MZ')}"
    (target / game).write_bytes(b"M")
    steps = dry_run().splitlines()[3:-1]
    pack = sha256(RELEASES["2"]["windows/a.pck"])
    new = sorted([f"    updates/objects/{pack[:2]}/{pack}", f"    {game} (cut short there)"])
    assert steps[0] == f"  1/4 objects the target lacks: 2, {megabytes(200_002)}"
    assert sorted(steps[1:3]) == new
    assert steps[3:6] == ["  2/4 archived manifests: 2",
                          "    updates/releases/1.json (replacing the target's, which differs)",
                          "    updates/releases/2.json"]


def test_a_signed_release_dry_run_says_how_it_would_sign_and_keeps_no_record(tmp_path, key):
    site = tmp_path / "site"
    publish(tmp_path, site, "1", "--sign-key", key[0], "--expires-days", "30")
    export = make_export(tmp_path / "export-2", RELEASES["2"])
    before = snapshot(site)
    dry = run_publish("release", export, site, "--version", "2", "--sign-key", key[0], "--dry-run")
    assert dry.returncode == 0, dry.stderr
    assert snapshot(site) == before  # the signing record and policy too
    newest = read_manifest((site / "updates/manifest.json").read_bytes())["signed"]
    assert re.search(r"\n  would be signed with " + re.escape(short(key[1])) + rf" on {TIME} \(the site's newest: "
                     rf"{newest}\); expires on {TIME} \(30 days, the site's policy\)\n", dry.stdout), dry.stdout

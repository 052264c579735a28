#!/usr/bin/python3
"""The benchmark: the launcher's verification, download, memory and start-up against their floors,
the publisher's releases against openssl and cp, and the bytes an update of a changed pack costs.

Generates its releases under build/bench (once; reused while their shape is unchanged), serves
each from the local update server (tests/e2e/update_server.py), runs the launcher and the floor
programs (bench/programs) under Wine, and prints one table. Times are medians of hyperfine runs, a
command and its floor taking turns; memory is the peak resident size of the program's own process.

    bench/run.py [--quick] [--runs N] [--build DIR] [--publisher FILE] [--data DIR] [--only SECTIONS]
                 [--json FILE] [--delta-sizes SIZES] [--kept-releases COUNTS]

The "publish" section runs natively, no Wine: quillmoth-publish (an optimised build without
sanitizers: the release-linux preset, build/release/linux) publishes exports made of the same generated files, timed against
`openssl dgst -sha256` and `cp` of the same files in the same run; then the unchanged 10,000 files
again on sites that keep 3, 10 and 30 releases, and `status` of each (rows 5d N kept and 5s), since
neither may grow with the releases a site keeps.

The "delta" section: a Godot-4-style pack (bench/gen_pack.py; 1 GiB and 4 GiB, quick 48 MiB) is
published and installed by the launcher, then each change of it (a texture re-imported, a script
edited, an asset inserted or removed, a content patch, 300 scripts poked) is published as a new
release and the install updated, over nginx with the project's locations file; zsync (zsyncmake
on the new file, the old file as its seed) fetches the same update over the same nginx as the
anchor. Bytes and requests come from nginx's log; the launcher's CPU time and peak memory from GNU
time. One row also runs against nginx with max_ranges 0 (a server that ignores ranges).

Run it through scripts/bench.sh, which installs the tools, builds the windows preset and keeps one
Wine server running (without one, every Wine start pays for a server of its own). --quick uses a
few MiB and a few hundred files, one run each: the smoke run the end-to-end tests make.

Peak resident size: GNU time's maximum resident size of `wine PROGRAM`, which becomes the Windows
program's own process (see peak_rss), cross-checked against VmHWM polled from /proc.

Wine stops its system processes soon after the last program of a prefix exits; the benchmark holds
one program (session_holder.exe) open throughout, so that no run pays for restarting them.
"""
import argparse
import hashlib
import json
import os
import pathlib
import platform
import random
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from nginx_server import Nginx  # noqa: E402
from update_server import UpdateServer  # noqa: E402

sys.path.insert(0, str(REPO / "bench"))
import gen_pack  # noqa: E402

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
SECTIONS = ("verify", "download", "memory", "startup", "publish", "delta")
WINE_SECTIONS = ("verify", "download", "memory", "startup", "delta")
# The delta rows: an update from one pack to a changed one. Quick: one small pack, two changes.
DELTA_SIZES = (1 * GIB, 4 * GIB)
DELTA_QUICK_SIZES = (48 * MIB,)
DELTA_QUICK_CHANGES = ("script-edited", "asset-inserted")
# The bench's own nginx log, beside the tests' one: what each response cost and on which connection.
DELTA_LOG_FORMAT = "log_format bench '$request_method\\t$request_uri\\t$status\\t$bytes_sent\\t" \
                   "$body_bytes_sent\\t$http_range\\t$connection\\t$connection_requests';"


# --- Releases ---------------------------------------------------------------------------------

def mixed_shape(scale):
    """A release like a game's: a few large packs, some middling files, many small ones.

    scale 1 is about 300 MiB in 352 files; the sizes of the small files come from a fixed seed, so
    every machine builds the same shape.
    """
    draw = random.Random(1234)
    files = []
    files += [(f"pack-{i:02d}.pak", 80 * MIB // scale) for i in range(2)]
    files += [(f"textures-{i:02d}.bin", 8 * MIB // scale) for i in range(12)]
    files += [(f"sound-{i:02d}.ogg", 1 * MIB // scale) for i in range(40)]
    files += [(f"script-{i:03d}.lua", draw.randint(1 * KIB, 64 * KIB)) for i in range(300 // scale)]
    return files


def release_shapes(quick):
    """Every release the benchmark uses: name -> [(file name, size)], all flat (the install is)."""
    if quick:
        return {
            "one-file": [("data.pak", 4 * MIB)],
            "small-files": [(f"f{i:05d}.dat", 4 * KIB) for i in range(300)],
            "mixed": mixed_shape(40),
            "mem-small": [("data.pak", 1 * MIB)],
            "startup": [("quillmoth.exe", 4 * KIB)],
        }
    return {
        "one-file": [("data.pak", 1 * GIB)],
        "small-files": [(f"f{i:05d}.dat", 4 * KIB) for i in range(10000)],
        "mixed": mixed_shape(1),
        "mem-small": [("data.pak", 16 * MIB)],
        "startup": [("quillmoth.exe", 4 * KIB)],
    }


def size_text(n):
    if n >= GIB and n % GIB == 0:
        return f"{n // GIB} GiB"
    if n >= MIB:
        return f"{n / MIB:.0f} MiB"
    return f"{n / KIB:.0f} KiB"


def shape_text(files):
    total = sum(size for _, size in files)
    if len(files) == 1:
        return f"one {size_text(total)} file"
    sizes = {size for _, size in files}
    if len(sizes) == 1:
        return f"{len(files):,} files of {size_text(sizes.pop())}"
    return f"mixed, {len(files)} files, {size_text(total)}"


def write_random(path, size):
    with open(path, "wb") as out:
        left = size
        while left:
            n = min(left, 4 * MIB)
            out.write(os.urandom(n))
            left -= n


def ensure_release(data, name, files):
    """The release folder, generated unless one of exactly this shape is already there."""
    folder = data / name
    stamp = data / f"{name}.shape.json"
    shape = json.dumps(files)
    if folder.is_dir() and stamp.is_file() and stamp.read_text() == shape:
        return folder
    print(f"bench: generating {name} ({shape_text(files)}) in {folder}", file=sys.stderr, flush=True)
    stamp.unlink(missing_ok=True)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for file_name, size in files:
        write_random(folder / file_name, size)
    stamp.write_text(shape)
    return folder


# --- Running things ---------------------------------------------------------------------------

def windows_path(path):
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def wine_env():
    env = dict(os.environ)
    env.setdefault("WINEPREFIX", os.environ.get("QUILLMOTH_WINEPREFIX", str(REPO / "build" / "wineprefix")))
    env["WINEDEBUG"] = "-all"
    env["WINEARCH"] = "win64"
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d"
    env.pop("DISPLAY", None)
    for name in ("QUILLMOTH_SERVER", "QUILLMOTH_CONNECT", "QUILLMOTH_DIR"):
        env.pop(name, None)
    return env


def command_line(argv):
    return " ".join(shlex.quote(str(a)) for a in argv)


def run_checked(argv, expect, what):
    """Runs a command once (also a warm-up) and insists that its output shows it did its job."""
    try:
        done = subprocess.run(argv, capture_output=True, env=wine_env(), timeout=1800)
    except subprocess.TimeoutExpired as hung:
        out = (hung.stdout or b"").decode(errors="replace") + (hung.stderr or b"").decode(errors="replace")
        raise SystemExit(f"bench: {what} did not end in {hung.timeout:.0f} s; its output so far:\n{out}") from None
    out = done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace")
    if done.returncode != 0 or expect not in out:
        raise SystemExit(f"bench: {what} did not work (exit {done.returncode}):\n{out}")
    return out


def hyperfine(commands, runs, warmup, scratch):
    """{name: (median seconds, median CPU seconds)} for [(name, shell command, prepare command or None)].

    The commands take turns: each round is one hyperfine call that times every command once, in
    order (the first round after `warmup` untimed runs of each). On a shared machine the load drifts
    over minutes; a command timed in one block and its floor in the next would each meet a different
    load, while taking turns gives both the same. The CPU time (user + system of the command's
    processes; Wine's server is not among them) is shown beside the ratio of medians: on a busy
    machine it tells a difference of ours from a difference of load.
    """
    export = scratch / "hyperfine.json"
    times = {name: [] for name, _, _ in commands}
    cpu = {name: [] for name, _, _ in commands}
    for round_number in range(runs):
        argv = ["hyperfine", "--style", "none", "--runs", "1", "--warmup", str(warmup if round_number == 0 else 0),
                "--export-json", str(export)]
        if any(prepare for _, _, prepare in commands):
            for _, _, prepare in commands:
                argv += ["--prepare", prepare or "true"]
        for name, command, _ in commands:
            argv += ["--command-name", name, command]
        done = subprocess.run(argv, capture_output=True, env=wine_env(), text=True)
        if done.returncode != 0:
            raise SystemExit(f"bench: hyperfine failed:\n{done.stdout}{done.stderr}")
        for result in json.loads(export.read_text())["results"]:
            times[result["command"]] += result["times"]
            cpu[result["command"]].append(result["user"] + result["system"])
    return {name: (statistics.median(times[name]), statistics.median(cpu[name])) for name in times}


def peak_rss(argv, scratch, prepare=None):
    """(peak resident size in bytes of the process that runs `argv`, the largest VmHWM polled).

    The figure is GNU time's maximum resident size (wait4's ru_maxrss) for its child, which execs
    `wine`, a shell script that execs Wine's loader, which execs the preloader that maps the
    Windows program: all one process, so the figure is the Windows program's peak. Linux carries a
    process's high-water mark across exec, so the figure also covers what the child held when it
    was forked: hence GNU time (about 1 MiB) and not a fork of this benchmark, which holds the
    served release in memory (a fork of even a bare Python interpreter starts at about the size of
    a small Wine program). While the child runs, its VmHWM is polled from /proc as a cross-check.
    """
    if prepare:
        prepare()
    report = scratch / "time.txt"
    process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", str(report), *map(str, argv)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=wine_env())
    children = f"/proc/{process.pid}/task/{process.pid}/children"
    polled = 0
    while process.poll() is None:
        try:
            with open(children) as text:
                pids = text.read().split()
            for pid in pids:
                with open(f"/proc/{pid}/status") as status:
                    for line in status:
                        if line.startswith("VmHWM:"):
                            polled = max(polled, int(line.split()[1]) * KIB)
        except OSError:
            pass
        time.sleep(0.002)
    if process.returncode != 0:
        raise SystemExit(f"bench: {command_line(argv)} exited {process.returncode}")
    peak = int(report.read_text().split()[-1]) * KIB
    # Both figures come from the kernel's per-CPU resident-page counters, read at different moments
    # and summed only approximately; they may differ by a few hundred KiB, never by more.
    if polled > peak + MIB:
        raise SystemExit(f"bench: VmHWM {polled} above the maximum resident size {peak} of {command_line(argv)}")
    return peak, polled


def last_line(done):
    """The last line a finished program printed (its error, when it failed)."""
    lines = (done.stdout + done.stderr).decode(errors="replace").strip().splitlines()
    return f"exit {done.returncode}: {lines[-1].strip() if lines else 'no output'}"


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MIB):
            digest.update(chunk)
    return digest.hexdigest()


def folder_digests(folder):
    out = {}
    for path in sorted(pathlib.Path(folder).iterdir()):
        if path.is_file() and not path.name.endswith(".bat"):
            digest = hashlib.sha256()
            with open(path, "rb") as f:
                while chunk := f.read(4 * MIB):
                    digest.update(chunk)
            out[path.name] = digest.hexdigest()
    return out


# --- The benchmark ----------------------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.quick = args.quick
        self.runs = args.runs or (1 if args.quick else 5)
        self.warmup = 0 if args.quick else 1
        self.build = pathlib.Path(args.build).resolve()
        self.data = pathlib.Path(args.data).resolve() / ("quick" if args.quick else "full")
        self.work = self.data / "work"
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="quillmoth-bench-"))
        self.launcher = self.build / "quillmoth-launcher.exe"
        self.floor_hash = self.build / "floor_hash.exe"
        self.floor_download = self.build / "floor_download.exe"
        self.floor_empty = self.build / "floor_empty.exe"
        self.session_holder = self.build / "session_holder.exe"
        self.wine = any(section in WINE_SECTIONS for section in args.sections)
        for exe in (self.launcher, self.floor_hash, self.floor_download, self.floor_empty, self.session_holder):
            if self.wine and not exe.is_file():
                raise SystemExit(f"bench: {exe} is missing: build the windows preset first")
        self.publisher = pathlib.Path(args.publisher).resolve()
        if args.quick and not self.publisher.is_file():
            # The smoke run only shows that the rows still run: the test build (sanitizers on) serves.
            self.publisher = REPO / "build" / "host" / "quillmoth-publish"
        if "publish" in args.sections and not self.publisher.is_file():
            raise SystemExit(f"bench: {self.publisher} is missing: build the release-linux preset first")
        self.shapes = release_shapes(args.quick)
        self.releases = {}
        self.rows = []  # (section, row) for the table
        self.results = {}  # everything, for --json

    def startup_runs(self):
        return 2 if self.quick else max(self.runs, 20)

    def memory_runs(self):
        return 1 if self.quick else 3

    def release(self, name):
        if name not in self.releases:
            folder = ensure_release(self.data, name, self.shapes[name])
            names = self.data / f"{name}.names"
            names.write_text("".join(f"{n}\n" for n, _ in self.shapes[name]))
            self.releases[name] = folder
        return self.releases[name]

    def names_file(self, name):
        return self.data / f"{name}.names"

    def serve(self, name):
        server = UpdateServer().start()
        server.serve_release(self.release(name))
        return server

    def url_list(self, name, server):
        """floor_download's list for a release: "<url path>\\t<file name>" per line."""
        path = self.data / f"{name}.urls"
        manifest = json.loads(server._route(server.path("/updates/manifest.json")).body)
        path.write_text("".join(f"{server.path(f['url'])}\t{f['name']}\n" for f in manifest["files"]))
        return path

    def curl_config(self, name, server, dest):
        path = self.scratch / f"{name}.curlrc"
        manifest = json.loads(server._route(server.path("/updates/manifest.json")).body)
        path.write_text("".join(f'url = "{server.url}{f["url"]}"\noutput = "{dest / f["name"]}"\n'
                                for f in manifest["files"]))
        return path

    def launcher_argv(self, server, folder, *flags):
        return ["wine", self.launcher, "-server", server.url, "-dir", windows_path(folder), *flags]

    # 1. Verification

    def verify(self, case, name):
        folder = self.release(name)
        names = self.names_file(name)
        with self.serve(name) as server:
            launcher = self.launcher_argv(server, folder, "-check")
            floor = ["wine", self.floor_hash, windows_path(folder), windows_path(names)]
            run_checked(launcher, "Up to date.", "the launcher's -check")
            run_checked(floor, f"{len(self.shapes[name])} files", "floor_hash")
            inside = f"cd {shlex.quote(str(folder))} && xargs -d '\\n' -a {shlex.quote(str(names))}"
            times = hyperfine([
                ("launcher", command_line(launcher), None),
                ("floor", command_line(floor), None),
                ("sha256sum", f"{inside} sha256sum >/dev/null", None),
                ("openssl", f"{inside} openssl dgst -sha256 >/dev/null", None),
            ], self.runs, self.warmup, self.scratch)
        goal = 1.15 if case == "b" else 1.05
        self.add_time_row("verify", f"1{case}", f"verify {shape_text(self.shapes[name])}", times, goal,
                          ["sha256sum", "openssl"])

    # 2. Download

    def download(self, case, name):
        folder = self.release(name)
        dests = {who: self.work / f"download-{who}" for who in ("launcher", "floor", "curl")}
        with self.serve(name) as server:
            urls = self.url_list(name, server)
            launcher = self.launcher_argv(server, dests["launcher"], "-update-only")
            floor = ["wine", self.floor_download, "127.0.0.1", str(server.port), windows_path(dests["floor"]),
                     windows_path(urls)]
            curl = ["curl", "--silent", "--fail", "--config", self.curl_config(name, server, dests["curl"])]
            prepare = {who: f"rm -rf {shlex.quote(str(d))} && mkdir -p {shlex.quote(str(d))}"
                       for who, d in dests.items()}
            times = hyperfine([
                ("launcher", command_line(launcher), prepare["launcher"]),
                ("floor", command_line(floor), prepare["floor"]),
                ("curl", command_line(curl), prepare["curl"]),
            ], self.runs, self.warmup, self.scratch)
        want = folder_digests(folder)
        for who, dest in dests.items():
            if folder_digests(dest) != want:
                raise SystemExit(f"bench: the {who} download in {dest} differs from the release")
            shutil.rmtree(dest)
        self.add_time_row("download", f"2{case}", f"download {shape_text(self.shapes[name])}", times, 1.10,
                          ["curl"])

    # 3. Memory

    def memory(self):
        small, large = "mem-small", "one-file"
        runs = self.memory_runs()
        dest = self.work / "memory-download"

        def empty_dest():
            shutil.rmtree(dest, ignore_errors=True)
            dest.mkdir(parents=True)

        peaks = {}
        for name in (small, large):
            folder = self.release(name)
            with self.serve(name) as server:
                urls = self.url_list(name, server)
                programs = {
                    ("verify", "launcher"): (self.launcher_argv(server, folder, "-check"), None),
                    ("verify", "floor"): (["wine", self.floor_hash, windows_path(folder),
                                           windows_path(self.names_file(name))], None),
                    ("download", "launcher"): (self.launcher_argv(server, dest, "-update-only"), empty_dest),
                    ("download", "floor"): (["wine", self.floor_download, "127.0.0.1", str(server.port),
                                             windows_path(dest), windows_path(urls)], empty_dest),
                }
                for key, (argv, prepare) in programs.items():
                    figures = [peak_rss(argv, self.scratch, prepare) for _ in range(runs)]
                    peaks[key + (name,)] = statistics.median(peak for peak, _ in figures)
                    self.results[" ".join(key + (name,))] = figures
        shutil.rmtree(dest, ignore_errors=True)
        for mode in ("verify", "download"):
            row = {
                "id": f"3 {mode}",
                "what": f"peak RSS, {mode}, {size_text(self.shapes[small][0][1])} → {size_text(self.shapes[large][0][1])}",
                "launcher_small": peaks[(mode, "launcher", small)],
                "launcher_large": peaks[(mode, "launcher", large)],
                "floor_small": peaks[(mode, "floor", small)],
                "floor_large": peaks[(mode, "floor", large)],
                "goal": 1.05,
            }
            row["ratio"] = row["launcher_large"] / row["launcher_small"]
            row["floor_ratio"] = row["floor_large"] / row["floor_small"]
            row["met"] = row["ratio"] <= row["goal"]
            self.rows.append(("memory", row))

    # 4. Start-up

    def startup(self):
        name = "startup"
        folder = self.release(name)
        with self.serve(name) as server:
            launcher = self.launcher_argv(server, folder, "-check")
            run_checked(launcher, "Up to date.", "the launcher's -check")
            get_list = self.scratch / "manifest.urls"
            get_list.write_text(f"{server.path('/updates/manifest.json')}\tmanifest.json\n")
            get_dest = self.work / "startup-get"
            get_dest.mkdir(parents=True, exist_ok=True)
            one_get = ["wine", self.floor_download, "127.0.0.1", str(server.port), windows_path(get_dest),
                       windows_path(get_list)]
            runs = self.startup_runs()
            times = hyperfine([
                ("launcher", command_line(launcher), None),
                ("empty", command_line(["wine", self.floor_empty]), None),
                ("one WinHTTP GET", command_line(one_get), None),
            ], runs, 0 if self.quick else 3, self.scratch)
            shutil.rmtree(get_dest, ignore_errors=True)
        row = {"id": "4", "what": f"start-up, -check of {shape_text(self.shapes[name])}",
               "launcher": times["launcher"][0], "floor": times["empty"][0], "get": times["one WinHTTP GET"][0],
               "goal": 0.050}
        row["difference"] = row["launcher"] - row["floor"]
        row["met"] = row["difference"] <= row["goal"]
        self.rows.append(("startup", row))

    # 5. Publishing (native)

    def export(self, name):
        """A game export of the release's files (hard links: no copy) and the quillmoth.exe that
        every release must hold for Windows, with the list of its file names."""
        folder = self.release(name)
        export = self.data / f"export-{name}"
        names = [n for n, _ in self.shapes[name]] + ["quillmoth.exe"]
        if not (export / "quillmoth.exe").is_file():
            shutil.rmtree(export, ignore_errors=True)
            export.mkdir(parents=True)
            for file_name, _ in self.shapes[name]:
                os.link(folder / file_name, export / file_name)
            (export / "quillmoth.exe").write_bytes(b"MZ" + bytes(4094))
        listing = self.data / f"export-{name}.names"
        listing.write_text("".join(f"{n}\n" for n in names))
        return export, listing

    def publish_case(self, case, name):
        export, listing = self.export(name)
        sites = self.work / f"publish-{name}"
        fresh_site, copy, synced = sites / "fresh", sites / "copy", sites / "copy-synced"
        unchanged_site = sites / "unchanged"
        shutil.rmtree(sites, ignore_errors=True)
        sites.mkdir(parents=True)
        publisher = command_line([self.publisher, "release", export, fresh_site, "--version", "1"]) + " >/dev/null"
        run_checked([self.publisher, "release", export, unchanged_site, "--version", "0"], "is published",
                    "quillmoth-publish")
        hashing = f"(cd {shlex.quote(str(export))} && xargs -d '\\n' -a {shlex.quote(str(listing))} " \
                  f"openssl dgst -sha256 >/dev/null)"
        # A fresh publication against hashing plus copying. The reference adds what makes the copy
        # durable (syncfs, as the publisher does before its manifest names an object); it comes last
        # in each round so that no one's dirty pages are written back on another's time.
        times = hyperfine([
            ("publisher", publisher, f"rm -rf {shlex.quote(str(fresh_site))}"),
            ("floor", f"{hashing} && cp -r {shlex.quote(str(export))} {shlex.quote(str(copy))}",
             f"rm -rf {shlex.quote(str(copy))}"),
            ("cp + sync", f"{hashing} && cp -r {shlex.quote(str(export))} {shlex.quote(str(synced))} "
                          f"&& sync -f {shlex.quote(str(synced))}", f"rm -rf {shlex.quote(str(synced))}; sync"),
        ], self.runs, self.warmup, self.scratch)
        self.add_time_row("publish", f"5{case}", f"fresh {shape_text(self.shapes[name])}", times, 1.30, ["cp + sync"])
        # The same export again as a new release: every file hashed, nothing copied.
        again = command_line([self.publisher, "release", export, unchanged_site, "--version"]) + \
            ' "again-$(date +%s%N)" >/dev/null'
        times = hyperfine([("publisher", again, None), ("floor", hashing, None)], self.runs, self.warmup,
                          self.scratch)
        self.add_time_row("publish", f"5{chr(ord(case) + 1)}", f"unchanged {shape_text(self.shapes[name])}", times,
                          1.10, [])
        shutil.rmtree(sites, ignore_errors=True)

    def publish_kept(self, name, counts):
        """Row 5d again on a site that keeps each of `counts` releases, and status on that site: a
        release prices the update from every kept one, so neither should grow with their number."""
        export, listing = self.export(name)
        sites = self.work / f"publish-kept-{name}"
        base, site = sites / "base", sites / "run"
        shutil.rmtree(sites, ignore_errors=True)
        sites.mkdir(parents=True)
        hashing = f"(cd {shlex.quote(str(export))} && xargs -d '\\n' -a {shlex.quote(str(listing))} " \
                  f"openssl dgst -sha256 >/dev/null)"
        # Each timed run starts from the same site: a copy of the base, its writes flushed so that
        # the publisher's syncfs does not pay for them.
        prepare = f"rm -rf {shlex.quote(str(site))} && cp -a {shlex.quote(str(base))} {shlex.quote(str(site))} " \
                  f"&& sync -f {shlex.quote(str(site))}"
        again = command_line([self.publisher, "release", export, site, "--version"]) + \
            ' "again-$(date +%s%N)" >/dev/null'
        status = command_line([self.publisher, "status", base]) + " >/dev/null"
        published = 0
        figures = []
        for kept in sorted(counts):
            while published < kept:
                published += 1
                run_checked([self.publisher, "release", export, base, "--version", f"k{published:03d}", "--quiet"],
                            "is published", "quillmoth-publish")
            times = hyperfine([("publisher", again, prepare), ("floor", hashing, None)], self.runs, self.warmup,
                              self.scratch)
            self.add_time_row("publish", f"5d {kept} kept", f"unchanged {shape_text(self.shapes[name])}, "
                              f"{kept} releases kept", times, 1.50, [])
            times = hyperfine([("status", status, None)], self.runs, self.warmup, self.scratch)
            figures.append((kept, times["status"]))
        fewest = figures[0][1][0]
        for kept, (wall, cpu) in figures:
            self.rows.append(("publish-status", {"id": f"5s {kept} kept", "kept": kept, "status": wall, "cpu": cpu,
                                                 "growth": wall / fewest}))
        shutil.rmtree(sites, ignore_errors=True)

    def publish_memory(self):
        peaks = {}
        site = self.work / "publish-memory"
        for name in ("mem-small", "one-file"):
            export, _ = self.export(name)
            argv = [self.publisher, "release", export, site, "--version", "1"]
            figures = [peak_rss(argv, self.scratch, lambda: shutil.rmtree(site, ignore_errors=True))
                       for _ in range(self.memory_runs())]
            peaks[name] = statistics.median(peak for peak, _ in figures)
            self.results[f"publish memory {name}"] = figures
        shutil.rmtree(site, ignore_errors=True)
        row = {"id": "5e", "what": f"fresh, {size_text(self.shapes['mem-small'][0][1])} → "
                                   f"{size_text(self.shapes['one-file'][0][1])}",
               "small": peaks["mem-small"], "large": peaks["one-file"], "goal": 1.05}
        row["ratio"] = row["large"] / row["small"]
        row["met"] = row["ratio"] <= row["goal"]
        self.rows.append(("publish-memory", row))

    # 6. Updates of a changed pack (delta)

    def delta(self, size):
        """Old pack installed by the launcher, then each change published and the install updated,
        over nginx with the project's locations; zsync (the new file's .zsync, the old file as its
        seed) over the same nginx as the anchor. Counts come from nginx's log."""
        root = self.data / f"delta-{size_text(size).replace(' ', '')}"
        shutil.rmtree(root, ignore_errors=True)
        exports = {which: root / f"export-{which}" for which in ("old", "new")}
        for export in exports.values():
            export.mkdir(parents=True)
            (export / "quillmoth.exe").write_bytes(b"MZ" + bytes(4094))
        started = time.monotonic()
        generator = gen_pack.Generator(1, size)
        old = generator.write_old(exports["old"] / "quillmoth.pck")
        print(f"bench: delta, {size_text(size)} pack of {len(old.files)} files generated in "
              f"{time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)
        base_site, base_install = root / "site-old", root / "install-old"
        run_checked([self.publisher, "release", exports["old"], base_site, "--version", "1", "--quiet"],
                    "is published", "quillmoth-publish")
        with self.nginx(base_site, root / "nginx-old") as server:
            done = subprocess.run(self.launcher_argv(server, base_install, "-update-only"), capture_output=True,
                                  env=wine_env(), timeout=3600)
            if done.returncode != 0:
                # Wine's WinHTTP ends a body at 2 GiB - 1 bytes: place the files, and let the launcher
                # judge them.
                print(f"bench: the launcher's install failed ({last_line(done)}); the old release copied into "
                      f"the install instead", file=sys.stderr, flush=True)
                for name in ("quillmoth.exe", "quillmoth.pck"):
                    shutil.copyfile(exports["old"] / name, base_install / name)
                run_checked(self.launcher_argv(server, base_install, "-check"), "Up to date.", "the launcher's -check")
        if folder_digests(base_install) != folder_digests(exports["old"]):
            raise SystemExit(f"bench: the install in {base_install} differs from the old release")
        changes = DELTA_QUICK_CHANGES if self.quick else gen_pack.CHANGES
        no_index = self.publisher_no_index()
        for number, kind in enumerate(changes):
            row_id = f"6{chr(ord('a') + gen_pack.CHANGES.index(kind))}"
            new, changed = generator.write_changed(kind, exports["new"] / "quillmoth.pck")
            site = self.site_copy(base_site, root / "site")
            publish = self.publish_timed(exports["new"], site, "2", [])
            manifest = json.loads((site / "updates" / "manifest.json").read_text())
            entry = next(f for f in manifest["files"] if f["name"] == "quillmoth.pck")
            chunks = entry.get("chunks")
            publish_plain = None
            if no_index:
                plain_site = self.site_copy(base_site, root / "site-plain")
                publish_plain = self.publish_timed(exports["new"], plain_site, "2", no_index)
                shutil.rmtree(plain_site)
            row = {"id": row_id, "change": kind, "pack": new.size, "changed": changed, "whole": entry["size"],
                   "goal": changed + new.size * 5 // 10000 + MIB, "index": chunks["size"] if chunks else None,
                   "publish": publish, "publish_plain": publish_plain}
            zsync_dir = root / "zsync"
            zsync_dir.mkdir(exist_ok=True)
            with self.nginx(site, root / f"nginx-{kind}", zsync_dir) as server:
                row.update(self.launcher_update(server, base_install, root / "install", entry))
                row.update(self.zsync_update(server, exports["new"] / "quillmoth.pck", base_install, zsync_dir,
                                             entry))
            row["met"] = row["ours_bytes"] <= row["goal"] and not row["failed"]
            self.rows.append(("delta", row))
            print(f"bench: delta, {size_text(size)} {kind}: changed {changed / MIB:.2f} MiB, ours "
                  f"{row['ours_bytes'] / MIB:.2f} MiB in {row['ours_requests']}, zsync {row['zsync_bytes'] / MIB:.2f} "
                  f"MiB in {row['zsync_requests']}", file=sys.stderr, flush=True)
            if number == 0:  # a server that ignores ranges: today's download plus the index
                with self.nginx(site, root / "nginx-fallback", extra="        max_ranges 0;\n") as server:
                    fallback = self.launcher_update(server, base_install, root / "install", entry)
                self.rows.append(("delta-fallback", {"id": "6 fallback", "change": kind, "pack": new.size,
                                                     "whole": entry["size"], "index": row["index"], **fallback}))
            shutil.rmtree(site)
        shutil.rmtree(root, ignore_errors=True)

    def nginx(self, site, prefix, zsync_dir=None, extra=""):
        """nginx with the project's locations, logging every response's bytes (bytes.log); zsync's
        control files under /bench-zsync/."""
        shutil.rmtree(prefix, ignore_errors=True)
        lines = extra + f"        access_log {prefix}/access.log requests;\n" \
                        f"        access_log {prefix}/bytes.log bench;\n"
        if zsync_dir:
            lines += f"        location /bench-zsync/ {{ alias {zsync_dir}/; gzip off; }}\n"
        return Nginx(site, prefix, extra=lines, http_extra="    " + DELTA_LOG_FORMAT)

    @staticmethod
    def logged(server, since):
        """[(uri, status, body bytes, range, connection)] logged after the first `since` lines."""
        log = server.prefix / "bytes.log"
        lines = log.read_text().splitlines()[since:] if log.exists() else []
        out = []
        for line in lines:
            _, uri, status, _, body, ranges, connection, _ = line.split("\t")
            out.append((uri, int(status), int(body), ranges, connection))
        return out

    @staticmethod
    def log_length(server):
        log = server.prefix / "bytes.log"
        return len(log.read_text().splitlines()) if log.exists() else 0

    def site_copy(self, base, site):
        """A copy of the site `base`: objects hard-linked (never rewritten), the rest copied."""
        shutil.rmtree(site, ignore_errors=True)
        objects = base / "updates" / "objects"
        for folder, _, files in os.walk(base):
            folder = pathlib.Path(folder)
            (site / folder.relative_to(base)).mkdir(parents=True, exist_ok=True)
            for name in files:
                target = site / folder.relative_to(base) / name
                if objects in (folder, *folder.parents):
                    os.link(folder / name, target)
                else:
                    shutil.copy2(folder / name, target)
        return site

    def publisher_no_index(self):
        """The publisher's option that writes no index, if it has one."""
        done = subprocess.run([self.publisher, "--help"], capture_output=True, text=True)
        return ["--no-index"] if "--no-index" in done.stdout + done.stderr else None

    def publish_timed(self, export, site, version, options):
        report = self.scratch / "publish-time.txt"
        argv = ["/usr/bin/time", "-f", "%e %U %S", "-o", report, self.publisher, "release", export, site,
                "--version", version, "--quiet", *options]
        run_checked(argv, "is published", "quillmoth-publish")
        wall, user, system = map(float, report.read_text().split()[-3:])
        return {"wall": wall, "cpu": user + system}

    def launcher_update(self, server, base_install, install, entry):
        """Updates a copy of the old install; what it fetched, its CPU time and peak memory."""
        shutil.rmtree(install, ignore_errors=True)
        shutil.copytree(base_install, install)
        since = self.log_length(server)
        report = self.scratch / "launcher-time.txt"
        argv = ["/usr/bin/time", "-f", "%e %U %S %M", "-o", report,
                *self.launcher_argv(server, install, "-update-only")]
        done = subprocess.run(argv, capture_output=True, env=wine_env(), timeout=3600)
        wall, user, system, peak = report.read_text().split()[-4:]
        failed = last_line(done) if done.returncode != 0 else None
        if failed:
            print(f"bench: the launcher's update failed: {failed}", file=sys.stderr, flush=True)
        elif file_digest(install / "quillmoth.pck") != entry["sha256"]:
            raise SystemExit(f"bench: the launcher's update in {install} is not the new pack")
        shutil.rmtree(install)
        requests = self.logged(server, since)
        return {"ours_bytes": sum(body for _, _, body, _, _ in requests), "ours_requests": len(requests),
                "ours_connections": len({c for *_, c in requests}), "wall": float(wall),
                "cpu": float(user) + float(system), "peak": int(peak) * KIB, "failed": failed,
                "ours_log": requests}

    def zsync_update(self, server, new_pack, base_install, zsync_dir, entry):
        """zsync from the old pack to the new object, over the same server."""
        control = zsync_dir / "new.zsync"
        run_checked(["zsyncmake", "-u", f"{server.url}{entry['url']}", "-o", control, new_pack], "",
                    "zsyncmake")
        out = zsync_dir / "new.pck"
        out.unlink(missing_ok=True)
        since = self.log_length(server)
        run_checked(["zsync", "-q", "-i", base_install / "quillmoth.pck", "-o", out,
                     f"{server.url}/bench-zsync/new.zsync"], "", "zsync")
        if file_digest(out) != entry["sha256"]:
            raise SystemExit(f"bench: zsync's {out} is not the new pack")
        out.unlink()
        requests = self.logged(server, since)
        return {"zsync_bytes": sum(body for _, _, body, _, _ in requests), "zsync_requests": len(requests),
                "zsync_control": control.stat().st_size}

    def add_time_row(self, section, row_id, what, times, goal, references):
        program = "publisher" if section == "publish" else "launcher"
        row = {"id": row_id, "what": what, program: times[program][0], "floor": times["floor"][0],
               "goal": goal, "references": {ref: times[ref][0] for ref in references}}
        row["ratio"] = row[program] / row["floor"]
        row["cpu_ratio"] = times[program][1] / times["floor"][1]
        row["met"] = row["ratio"] <= goal
        self.rows.append((section, row))

    # The table

    def table(self):
        out = []
        mark = {True: "met", False: "MISSED"}

        def rows_of(section):
            return [r for s, r in self.rows if s == section]

        if rows := rows_of("verify"):
            out += ["Verification: -check of an up-to-date install; floor: floor_hash.exe (Win32 reads of "
                    "32 KiB + BCrypt SHA-256). Median seconds.", "",
                    "| row | release | launcher | floor | ratio | goal | | CPU ratio | sha256sum | openssl dgst |",
                    "|---|---|---:|---:|---:|---:|---|---:|---:|---:|"]
            out += [f"| {r['id']} | {r['what'].removeprefix('verify ')} | {r['launcher']:.3f} | {r['floor']:.3f} "
                    f"| {r['ratio']:.3f} | ≤ {r['goal']:.2f} | {mark[r['met']]} | {r['cpu_ratio']:.3f} "
                    f"| {r['references']['sha256sum']:.3f} | {r['references']['openssl']:.3f} |" for r in rows]
            out.append("")
        if rows := rows_of("download"):
            out += ["Download: -update-only into an empty folder; floor: floor_download.exe (WinHTTP reads of "
                    "32 KiB, written and hashed with BCrypt). Median seconds.", "",
                    "| row | release | launcher | floor | ratio | goal | | CPU ratio | curl |",
                    "|---|---|---:|---:|---:|---:|---|---:|---:|"]
            out += [f"| {r['id']} | {r['what'].removeprefix('download ')} | {r['launcher']:.3f} | {r['floor']:.3f} "
                    f"| {r['ratio']:.3f} | ≤ {r['goal']:.2f} | {mark[r['met']]} | {r['cpu_ratio']:.3f} "
                    f"| {r['references']['curl']:.3f} |" for r in rows]
            out.append("")
        if rows := rows_of("memory"):
            out += ["Memory: peak resident size of the process (MiB), small file → large file.", "",
                    "| row | measure | launcher small | launcher large | ratio | goal | | floor small "
                    "| floor large | floor ratio |",
                    "|---|---|---:|---:|---:|---:|---|---:|---:|---:|"]
            out += [f"| {r['id']} | {r['what'].removeprefix('peak RSS, ')} | {r['launcher_small'] / MIB:.1f} "
                    f"| {r['launcher_large'] / MIB:.1f} | {r['ratio']:.3f} | ≤ {r['goal']:.2f} | {mark[r['met']]} "
                    f"| {r['floor_small'] / MIB:.1f} | {r['floor_large'] / MIB:.1f} | {r['floor_ratio']:.3f} |"
                    for r in rows]
            out.append("")
        if rows := rows_of("startup"):
            out += ["Start-up: -check of a one-file release; floor: floor_empty.exe (does nothing). "
                    "Median milliseconds; for reference, floor_download.exe fetching the manifest once.", "",
                    "| row | measure | launcher | floor | difference | goal | | one WinHTTP GET |",
                    "|---|---|---:|---:|---:|---:|---|---:|"]
            out += [f"| {r['id']} | {r['what'].removeprefix('start-up, ')} | {r['launcher'] * 1000:.1f} "
                    f"| {r['floor'] * 1000:.1f} | {r['difference'] * 1000:+.1f} | ≤ +{r['goal'] * 1000:.0f} "
                    f"| {mark[r['met']]} | {r['get'] * 1000:.1f} |" for r in rows]
            out.append("")
        if rows := rows_of("publish"):
            out += ["Publishing (native, no Wine): quillmoth-publish release; floor: openssl dgst -sha256 plus cp -r "
                    "of the same files for a fresh export, openssl dgst alone for an unchanged one. Median seconds.",
                    "",
                    "| row | export | publisher | floor | ratio | goal | | CPU ratio | floor + sync -f |",
                    "|---|---|---:|---:|---:|---:|---|---:|---:|"]
            out += [f"| {r['id']} | {r['what']} | {r['publisher']:.3f} | {r['floor']:.3f} | {r['ratio']:.3f} "
                    f"| ≤ {r['goal']:.2f} | {mark[r['met']]} | {r['cpu_ratio']:.3f} "
                    f"| {r['references']['cp + sync']:.3f} |" if r['references'] else
                    f"| {r['id']} | {r['what']} | {r['publisher']:.3f} | {r['floor']:.3f} | {r['ratio']:.3f} "
                    f"| ≤ {r['goal']:.2f} | {mark[r['met']]} | {r['cpu_ratio']:.3f} | — |" for r in rows]
            out.append("")
        if rows := rows_of("publish-status"):
            out += ["Status: quillmoth-publish status of the site of rows 5d N kept (N releases of the same export). "
                    "Median seconds; growth: against the fewest releases kept.", "",
                    "| row | releases kept | status | CPU s | growth |", "|---|---:|---:|---:|---:|"]
            out += [f"| {r['id']} | {r['kept']} | {r['status']:.3f} | {r['cpu']:.3f} | {r['growth']:.3f} |"
                    for r in rows]
            out.append("")
        if rows := rows_of("publish-memory"):
            out += ["Publishing memory: peak resident size of quillmoth-publish (MiB), small export → large export.",
                    "", "| row | measure | small | large | ratio | goal | |", "|---|---|---:|---:|---:|---:|---|"]
            out += [f"| {r['id']} | {r['what']} | {r['small'] / MIB:.1f} | {r['large'] / MIB:.1f} | {r['ratio']:.3f} "
                    f"| ≤ {r['goal']:.2f} | {mark[r['met']]} |" for r in rows]
            out.append("")
        if rows := rows_of("delta"):
            out += ["Updates of a changed pack (delta): the old pack installed, the new release published, then "
                    "the launcher's -update-only and zsync (the new file's .zsync, the old file as its seed) over "
                    "the same nginx, counted from its log (response bodies, MiB; requests). Changed: the new "
                    "pack's packed bytes that the old lacks. Goal: ours ≤ changed + 0.05% of the pack + 1 MiB.",
                    "",
                    "| row | change | pack | changed | goal | ours | requests | | zsync | requests | whole file "
                    "| launcher s | CPU s | peak MiB |",
                    "|---|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|"]
            out += [f"| {r['id']} | {r['change']} | {size_text(r['pack'])} | {r['changed'] / MIB:.2f} "
                    f"| ≤ {r['goal'] / MIB:.2f} | {r['ours_bytes'] / MIB:.2f} | {r['ours_requests']} "
                    f"| {'FAILED' if r['failed'] else mark[r['met']]} "
                    f"| {r['zsync_bytes'] / MIB:.2f} | {r['zsync_requests']} "
                    f"| {r['whole'] / MIB:.2f} | {r['wall']:.2f} | {r['cpu']:.2f} | {r['peak'] / MIB:.1f} |"
                    for r in rows]
            out += [f"| {r['id']} | {r['change']}, nginx max_ranges 0 | {size_text(r['pack'])} | — | ≤ "
                    f"{(r['whole'] + (r['index'] or 0)) / MIB:.2f} | {r['ours_bytes'] / MIB:.2f} "
                    f"| {r['ours_requests']} "
                    f"| {'FAILED' if r['failed'] else mark[r['ours_bytes'] <= r['whole'] + (r['index'] or 0) + MIB]} "
                    f"| — | — "
                    f"| {r['whole'] / MIB:.2f} | {r['wall']:.2f} | {r['cpu']:.2f} | {r['peak'] / MIB:.1f} |"
                    for r in rows_of("delta-fallback")]
            failures = [r for r in rows + rows_of("delta-fallback") if r["failed"]]
            out += [f"{r['id']} ({r['change']}, {size_text(r['pack'])}): the launcher failed, {r['failed']}"
                    for r in failures]
            out.append("")
            out += ["Publishing the new release of each change (quillmoth-publish release into a copy of the old "
                    "site; seconds, one run): with chunk indexes (the default) and without (— when the publisher "
                    "has no --no-index).", "",
                    "| row | change | pack | with indexes | CPU s | without | CPU s | index KiB |",
                    "|---|---|---:|---:|---:|---:|---:|---:|"]
            for r in rows:
                plain = r["publish_plain"]
                out.append(f"| {r['id']} publish | {r['change']} | {size_text(r['pack'])} | {r['publish']['wall']:.2f} "
                           f"| {r['publish']['cpu']:.2f} | "
                           + (f"{plain['wall']:.2f} | {plain['cpu']:.2f}" if plain else "— | —")
                           + (f" | {r['index'] / KIB:.1f} |" if r["index"] else " | none |"))
            out.append("")
        return "\n".join(out)


def machine_text():
    def first(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True, timeout=30).stdout.strip().splitlines()[0]
        except (OSError, IndexError, subprocess.SubprocessError):
            return "?"

    cpu = "?"
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    memory = next((line.split()[1] for line in pathlib.Path("/proc/meminfo").read_text().splitlines()
                   if line.startswith("MemTotal:")), "0")
    debian = pathlib.Path("/etc/debian_version").read_text().strip() if pathlib.Path("/etc/debian_version").exists() \
        else "?"
    return (f"Machine: {cpu}, {os.cpu_count()} cores, {int(memory) / MIB:.1f} GiB; Debian {debian}, "
            f"Linux {platform.release()}; {first(['wine', '--version'])}; {first(['hyperfine', '--version'])}; "
            f"{first(['x86_64-w64-mingw32-g++-posix', '--version'])}")


def load_text():
    return "load average " + " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="tiny sizes, one run each (the smoke run)")
    parser.add_argument("--runs", type=int, default=0, help="timed runs per command (default 5; quick 1)")
    parser.add_argument("--build", default=os.environ.get("QUILLMOTH_BUILD_DIR", str(REPO / "build" / "windows")))
    parser.add_argument("--publisher", default=os.environ.get(
        "QUILLMOTH_PUBLISH_BENCH", str(REPO / "build" / "release" / "linux" / "quillmoth-publish")))
    parser.add_argument("--data", default=str(REPO / "build" / "bench"))
    parser.add_argument("--only", default=",".join(SECTIONS), help="comma-separated: " + ",".join(SECTIONS))
    parser.add_argument("--json", help="also write every figure to this file")
    parser.add_argument("--delta-sizes", type=lambda text: [gen_pack.parse_size(t) for t in text.split(",") if t],
                        help="the delta rows' pack sizes, comma-separated (K, M, G suffixes; default 1G,4G, "
                             "quick 48M)")
    parser.add_argument("--kept-releases", type=lambda text: [int(t) for t in text.split(",") if t],
                        help="rows 5d N kept and 5s: the numbers of releases the site keeps, comma-separated "
                             "(default 3,10,30; quick 2,3)")
    args = parser.parse_args()
    sections = [s for s in args.only.split(",") if s]
    if unknown := set(sections) - set(SECTIONS):
        parser.error(f"unknown section(s): {', '.join(sorted(unknown))}")
    args.sections = sections

    bench = Bench(args)
    started = time.monotonic()
    load_before = load_text()
    holder = None
    if bench.wine:
        holder = subprocess.Popen(["wine", bench.session_holder], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=wine_env())
    try:
        if "verify" in sections:
            for case, name in (("a", "one-file"), ("b", "small-files"), ("c", "mixed")):
                bench.verify(case, name)
        if "download" in sections:
            for case, name in (("a", "one-file"), ("c", "mixed")):
                bench.download(case, name)
        if "memory" in sections:
            bench.memory()
        if "startup" in sections:
            bench.startup()
        if "publish" in sections:
            for case, name in (("a", "one-file"), ("c", "small-files")):
                bench.publish_case(case, name)
            bench.publish_kept("small-files", args.kept_releases or ((2, 3) if bench.quick else (3, 10, 30)))
            bench.publish_memory()
        if "delta" in sections:
            for size in args.delta_sizes or (DELTA_QUICK_SIZES if bench.quick else DELTA_SIZES):
                bench.delta(size)
    finally:
        if holder:
            holder.stdin.close()
            holder.wait(timeout=60)
        shutil.rmtree(bench.scratch, ignore_errors=True)

    runs_text = f"{bench.runs} run(s) per command, taking turns, after {bench.warmup} warm-up (start-up: " \
                f"{bench.startup_runs()} runs); memory: median of {bench.memory_runs()}"
    print(machine_text())
    print(f"Command: {' '.join(['bench/run.py'] + sys.argv[1:])}; {runs_text}")
    print(f"Load: {load_before} at the start, {load_text()} at the end; {time.monotonic() - started:.0f} s")
    if bench.quick:
        print("Quick run: the sizes are far too small for the goals to mean anything; it only shows that every "
              "row still runs.")
    print()
    print(bench.table())
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"rows": [r for _, r in bench.rows], "peaks": bench.results},
                                                      indent=1))


if __name__ == "__main__":
    main()

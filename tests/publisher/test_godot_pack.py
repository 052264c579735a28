"""A real Godot 3 export read by the core's pack directory reader (pack_listing): a tiny project
(scripts, a scene, resources, a texture Godot imports, a plain file an include filter adds)
exported with Debian's godot3-server --export-pack, after the editor's first scan that imports the
texture. The reader must list exactly the files Godot says it stored ("Storing File: ..." in its
log), each extent holding that file's bytes as they lie in the project (project.binary, which the
export writes, starts with its magic), and every byte of the pack outside the header, the directory
and the files must be Godot's zero padding: a file the reader missed would show there.

Godot 4 cannot be exported here: its layouts are checked against tests/support/pack_fixture.h in
tests/unit/pack_directory_test.cpp."""
import os
import pathlib
import re
import shutil
import struct
import subprocess
import zlib

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PACK_LISTING = pathlib.Path(os.environ.get("QUILLMOTH_PACK_LISTING", REPO / "build" / "host" / "pack_listing"))
GODOT = shutil.which("godot3-server")

PRESETS = """[preset.0]

name="Linux/X11"
platform="Linux/X11"
runnable=true
custom_features=""
export_filter="all_resources"
include_filter="*.txt"
exclude_filter=""
export_path=""
script_export_mode=0
script_encryption_key=""

[preset.0.options]
"""

PROJECT = """config_version=4

[application]

config/name="Tiny"
run/main_scene="res://main.tscn"
"""


def png(width, height):
    """A small RGB PNG, so that the editor's scan imports a texture (a .stex and its .import)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(v for x in range(width) for v in (x * 30 % 256, y * 30 % 256, 128))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def make_project(root):
    files = {
        "project.godot": PROJECT,
        "export_presets.cfg": PRESETS,
        "main.tscn": '[gd_scene load_steps=2 format=2]\n\n[ext_resource path="res://scripts/main.gd" '
                     'type="Script" id=1]\n\n[node name="Main" type="Node"]\nscript = ExtResource( 1 )\n',
        "default_env.tres": "[gd_resource type=\"Environment\" format=2]\n\n[resource]\nbackground_mode = 1\n",
        "notes.txt": "packed by the include filter\n",
        "empty.txt": "",
    }
    for i in range(5):
        files[f"scripts/s{i}.gd"] = f"extends Node\n\nvar speed = {i}\n" + "# padding\n" * (i * 40)
    files["scripts/main.gd"] = 'extends Node\n\nfunc _ready():\n\tprint("hi")\n'
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    (root / "art").mkdir()
    (root / "art" / "icon.png").write_bytes(png(8, 8))
    (root / "art" / "wall.png").write_bytes(png(32, 16))


def godot(world, *args):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
           "HOME": str(world / "home"), "XDG_CONFIG_HOME": str(world / "config"),
           "XDG_DATA_HOME": str(world / "data"), "XDG_CACHE_HOME": str(world / "cache")}
    done = subprocess.run([GODOT, *args], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout + done.stderr


def listing(path):
    done = subprocess.run([str(PACK_LISTING), str(path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    head = lines[0].split()
    extents = {name: (int(head[i + 1]), int(head[i + 2])) for i, name in enumerate(head) if name in
               ("pack", "header", "directory")}
    entries = []
    for line in lines[1:]:
        offset, size, name = line.split(" ", 2)
        entries.append((int(offset), int(size), name))
    return head[:3], extents, entries


def test_a_godot3_export_is_read_entry_for_entry(tmp_path):
    if GODOT is None:
        if os.environ.get("CI"):
            pytest.fail("godot3-server is missing (scripts/setup.sh installs it)")
        pytest.skip("godot3-server is not installed (scripts/setup.sh installs it)")
    world = tmp_path / "world"
    for folder in ("home", "config", "data", "cache"):
        (world / folder).mkdir(parents=True)
    project = tmp_path / "project"
    project.mkdir()
    make_project(project)
    # The editor's first scan imports the textures; the export then packs what it made.
    godot(world, "--path", str(project), "--editor", "--quit")
    pack = tmp_path / "game.pck"
    log = godot(world, "--path", str(project), "--export-pack", "Linux/X11", str(pack))
    stored = re.findall(r"Storing File: (res://\S+)", log)
    assert "res://project.binary" in stored and "res://notes.txt" in stored

    kind, extents, entries = listing(pack)
    assert kind == ["format", "1", "standalone"]
    data = pack.read_bytes()
    assert extents["pack"] == (0, len(data))
    assert sorted(name for _, _, name in entries) == sorted(stored)
    assert [e[0] for e in entries] == sorted(e[0] for e in entries)
    imported = [name for _, _, name in entries if name.startswith("res://.import/") and name.endswith(".stex")]
    assert len(imported) == 2, entries

    for offset, size, name in entries:
        packed = data[offset:offset + size]
        if name == "res://project.binary":
            assert packed[:4] == b"ECFG"
        else:
            assert packed == (project / name[len("res://"):]).read_bytes(), name
    # Every byte outside the header, the directory and the files is padding.
    covered = bytearray(len(data))
    for offset, size in [extents["header"], extents["directory"]] + [(o, s) for o, s, _ in entries]:
        assert not any(covered[offset:offset + size]), f"bytes at {offset} listed twice"
        covered[offset:offset + size] = b"\1" * size
    assert all(byte == 0 for byte, used in zip(data, covered) if not used)

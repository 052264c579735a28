#!/usr/bin/python3
"""Godot-4-style packs for the delta benchmark, and the changes a game's release makes to one.

A pack: the header ("GDPC", the pack format and engine version, flags, where the files and the
directory start), the files in path order, each at a 16-byte boundary, then the directory at the
end (the file count; per file its path, offset, size, MD5 and flags), sorted by path. Godot 4 lays
out an export this way: imported textures and audio under res://.godot/imported/ (compressed, so as
random as random bytes), scenes and scripts as text in the project's folders beside their small
.import and .remap files.

Everything is a function of the seed and the total size: the same arguments give the same bytes on
any machine. A binary's bytes come from random.Random seeded by its path (no numpy, no
os.urandom); text from templates and words drawn the same way. A changed pack copies every
unchanged file's bytes from the old pack (copy_file_range) and generates only what changed.

    bench/gen_pack.py OLD.pck --size 48M [--seed 1]            # the old pack
    bench/gen_pack.py OLD.pck --size 48M --change script-edited NEW.pck

Changes (CHANGES): texture-resized (one texture in the middle re-imported at another size),
script-edited (37 bytes typed into one script), asset-inserted (a 2 MiB texture in the middle),
asset-removed (one in the middle), content-patch (5 textures re-imported, 40 scripts edited),
scripts-poked (300 scripts with 4 bytes changed each). Each reports the changed packed bytes: the
packed size (padding included) of every file of the new pack whose bytes the old pack does not
hold, plus the directory and the header when their bytes changed: what an ideal update must fetch.
"""
import argparse
import hashlib
import os
import pathlib
import random
import struct
import sys
from dataclasses import dataclass, field

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
ALIGN = 16
PACK_FORMAT = 3
ENGINE = (4, 4, 1)
FLAG_RELATIVE_BASE = 2
HEADER = struct.Struct("<4sIIIIIQQ64x")  # magic, format, major, minor, patch, flags, file base, directory
HEADER_SIZE = -(-HEADER.size // ALIGN) * ALIGN
WRITE_BLOCK = 16 * MIB

CHANGES = ("texture-resized", "script-edited", "asset-inserted", "asset-removed", "content-patch",
           "scripts-poked")

AREAS = ("actors", "levels", "ui", "fx", "audio", "items", "quests", "world", "props", "vehicles")
WORDS = ("player", "enemy", "health", "speed", "target", "door", "inventory", "spawn", "camera", "anim",
         "state", "timer", "hit", "jump", "path", "light", "sound", "shield", "coin", "quest", "dialog",
         "wave", "boss", "spell", "mana", "loot", "chest", "key", "lever", "bridge", "cloud", "water")


def padded(n):
    return -(-n // ALIGN) * ALIGN


def seed_of(*parts):
    return int.from_bytes(hashlib.sha256("/".join(map(str, parts)).encode()).digest()[:8], "little")


@dataclass(frozen=True)
class Entry:
    """One file of a pack. Its bytes are base(path, base_size, salt) with `edits` applied in order."""

    path: str
    size: int
    base_size: int
    edits: tuple = ()
    salt: int = 0  # a re-import: new bytes for the same path

    @property
    def binary(self):
        return self.path.startswith("res://.godot/imported/")


# --- Content ------------------------------------------------------------------------------------

def gdscript(draw, size):
    """GDScript of exactly `size` bytes (ending in a newline)."""
    word = lambda: draw.choice(WORDS)  # noqa: E731
    lines = [f"extends {draw.choice(('Node3D', 'CharacterBody3D', 'Control', 'Area3D', 'Resource'))}",
             f"class_name {word().title()}{word().title()}{draw.randrange(1000)}", ""]
    lines += [f"signal {word()}_{word()}(value)" for _ in range(draw.randrange(1, 4))]
    lines += [f"const {word().upper()}_{word().upper()} := {draw.uniform(0, 100):.2f}" for _ in range(3)]
    lines += [f"@export var {word()}_{word()}: int = {draw.randrange(500)}" for _ in range(4)]
    total = sum(len(line) + 1 for line in lines)
    while total < size:
        name = f"{word()}_{word()}"
        body = [f"func _{name}(delta: float) -> void:"]
        for _ in range(draw.randrange(3, 12)):
            a, b = word(), word()
            body.append(draw.choice((
                f"\tif {a}_{b} > {draw.randrange(100)}:\n\t\t{a} -= delta * {b.upper()}",
                f"\t{a}_{b} = lerp({a}_{b}, {draw.uniform(0, 1):.3f}, delta)",
                f"\temit_signal(\"{a}_{b}\", {draw.randrange(64)})",
                f"\tvar {a} := get_node(\"{b.title()}/{word().title()}\")",
                f"\tfor i in range({draw.randrange(2, 32)}):\n\t\t{a}.append(i * {b.upper()})",
                f"\t# {a} {b} {word()} {word()}",
            )))
        body.append("")
        lines += body
        total += sum(len(line) + 1 for line in body)
    text = "\n".join(lines).encode()
    return text[:size - 1] + b"\n"


def scene(draw, size, path):
    """A text scene (.tscn) of exactly `size` bytes."""
    lines = [f"[gd_scene load_steps={draw.randrange(2, 20)} format=3 uid=\"uid://{draw.getrandbits(60):x}\"]", ""]
    n = 0
    total = sum(len(line) + 1 for line in lines)
    while total < size:
        n += 1
        a, b = draw.choice(WORDS), draw.choice(WORDS)
        block = [f"[node name=\"{a.title()}{n}\" type=\"{draw.choice(('Node3D', 'MeshInstance3D', 'Label'))}\" "
                 f"parent=\"{'.' if n == 1 else b.title()}\"]",
                 f"transform = Transform3D(1, 0, 0, 0, 1, 0, 0, 0, 1, {draw.uniform(-50, 50):.3f}, "
                 f"{draw.uniform(-5, 5):.3f}, {draw.uniform(-50, 50):.3f})",
                 f"script = ExtResource(\"{draw.randrange(1, 40)}_{b}\")",
                 f"metadata/{a} = \"{path}:{draw.randrange(10 ** 6)}\"", ""]
        lines += block
        total += sum(len(line) + 1 for line in block)
    return "\n".join(lines).encode()[:size - 1] + b"\n"


def small_text(draw, size, path):
    """An .import or .remap file: a few lines naming the imported file."""
    lines = ["[remap]", "", f"importer=\"{draw.choice(('texture', 'oggvorbisstr', 'scene'))}\"",
             f"path=\"res://.godot/imported/{pathlib.PurePosixPath(path).stem}-{draw.getrandbits(128):032x}\"",
             ""]
    text = "\n".join(lines).encode()
    while len(text) < size:
        text += f"; {draw.choice(WORDS)}={draw.randrange(10 ** 6)}\n".encode()
    return text[:size - 1] + b"\n"


def base_bytes(seed, path, size, salt):
    draw = random.Random(seed_of(seed, path, size, salt))
    if path.startswith("res://.godot/imported/"):
        return draw.randbytes(size)
    if path.endswith(".gd"):
        return gdscript(draw, size)
    if path.endswith(".tscn"):
        return scene(draw, size, path)
    return small_text(draw, size, path)


def content(seed, entry):
    data = base_bytes(seed, entry.path, entry.base_size, entry.salt)
    for edit in entry.edits:
        kind = edit[0]
        if kind == "insert":  # ("insert", at, text): typed into the file
            _, at, text = edit
            data = data[:at] + text + data[at:]
        elif kind == "poke":  # ("poke", at, 4 bytes): overwritten in place
            _, at, new = edit
            data = data[:at] + new + data[at + len(new):]
        else:
            raise ValueError(edit)
    assert len(data) == entry.size, (entry, len(data))
    return data


# --- Layout -------------------------------------------------------------------------------------

def layout(seed, total):
    """The files of a pack of about `total` bytes, sorted by path."""
    draw = random.Random(seed_of(seed, "layout", total))
    scripts = max(600, min(4000, total // (256 * KIB)))
    entries = {}

    def add(path, size):
        entries[path] = Entry(path, size, size)

    for i in range(scripts):
        area = AREAS[i % len(AREAS)]
        stem = f"{draw.choice(WORDS)}_{draw.choice(WORDS)}_{i:04d}"
        add(f"res://{area}/{stem}.gd", draw.randint(1 * KIB, 24 * KIB))
        if i % 3 == 0:
            add(f"res://{area}/{stem}.tscn", draw.randint(2 * KIB, 40 * KIB))
            add(f"res://{area}/{stem}.tscn.remap", draw.randint(80, 160))
    text = sum(padded(e.size) for e in entries.values())
    budget = total - HEADER_SIZE - text - 80 * len(entries)  # directory: about 80 bytes an entry
    i = 0
    while budget > 0:
        audio = draw.random() < 0.25
        stem = f"{draw.choice(WORDS)}_{draw.choice(WORDS)}_{i:05d}"
        size = int(min(budget, 2 ** draw.uniform(16, 23)))  # 64 KiB to 8 MiB, log-uniform
        size = max(size, 1)
        digest = f"{seed_of(seed, stem):016x}{seed_of(stem, seed):016x}"
        kind = "oggvorbisstr" if audio else "s3tc.ctex"
        source = "ogg" if audio else "png"
        area = AREAS[i % len(AREAS)]
        add(f"res://.godot/imported/{stem}.{source}-{digest}.{kind}", size)
        add(f"res://{area}/{stem}.{source}.import", draw.randint(200, 400))
        budget -= padded(size) + padded(entries[f"res://{area}/{stem}.{source}.import"].size) + 160
        i += 1
    return [entries[p] for p in sorted(entries)]


# --- Changes ------------------------------------------------------------------------------------

def middle(entries, want):
    """The index of the entry for which want(entry) holds that starts nearest the middle of the
    pack's bytes."""
    starts, at = [], 0
    for e in entries:
        starts.append(at)
        at += padded(e.size)
    return min((k for k, e in enumerate(entries) if want(e)), key=lambda k: abs(starts[k] - at // 2))


def is_texture(e):
    return e.path.endswith(".ctex")


def is_script(e):
    return e.path.endswith(".gd")


def typed(entry, draw, n):
    """`entry` with n bytes of GDScript typed in at a line start."""
    data_len = entry.size
    at = draw.randrange(data_len // 4, data_len * 3 // 4)
    text = (f"\t{draw.choice(WORDS)} += {draw.randrange(10 ** 9)}" + " " * n)[:n - 1].encode() + b"\n"
    return Entry(entry.path, entry.size + n, entry.base_size, entry.edits + (("insert", at, text),), entry.salt)


def poked(entry, draw):
    at = draw.randrange(0, entry.size - 4)
    new = bytes(draw.randrange(0x21, 0x7f) for _ in range(4))
    return Entry(entry.path, entry.size, entry.base_size, entry.edits + (("poke", at, new),), entry.salt)


def reimported(entry, size):
    """The same texture path imported anew: new bytes (a new base) of `size`."""
    return Entry(entry.path, size, size, (), entry.salt + 1)


def change(entries, kind, seed):
    """The entries of the new pack: `entries` with the change `kind` made."""
    draw = random.Random(seed_of(seed, "change", kind))
    new = list(entries)
    if kind == "texture-resized":
        k = middle(new, is_texture)
        new[k] = reimported(new[k], new[k].size * 5 // 4 + 4096)
    elif kind == "script-edited":
        scripts = [k for k, e in enumerate(new) if is_script(e)]
        k = scripts[len(scripts) // 2]
        new[k] = typed(new[k], draw, 37)
    elif kind == "asset-inserted":
        k = middle(new, is_texture)
        path = new[k].path.replace(".s3tc.ctex", "") + "_hd.png-inserted.s3tc.ctex"
        new.append(Entry(path, 2 * MIB, 2 * MIB))
    elif kind == "asset-removed":
        k = middle(new, is_texture)
        del new[k]
    elif kind == "content-patch":
        textures = [k for k, e in enumerate(new) if is_texture(e)]
        scripts = [k for k, e in enumerate(new) if is_script(e)]
        for k in draw.sample(textures, min(5, len(textures))):
            new[k] = reimported(new[k], max(4096, int(new[k].size * draw.uniform(0.8, 1.25))))
        for k in draw.sample(scripts, min(40, len(scripts))):
            new[k] = typed(new[k], draw, draw.randrange(20, 400))
    elif kind == "scripts-poked":
        scripts = [k for k, e in enumerate(new) if is_script(e)]
        for k in draw.sample(scripts, min(300, len(scripts))):
            new[k] = poked(new[k], draw)
    else:
        raise ValueError(f"unknown change {kind}")
    return sorted(new, key=lambda e: e.path)


# --- Writing ------------------------------------------------------------------------------------

@dataclass
class Packed:
    """Where each file went, and what the pack's own parts are."""

    files: dict = field(default_factory=dict)  # Entry -> (offset in the pack, md5)
    directory: bytes = b""
    header: bytes = b""
    size: int = 0


def directory_bytes(placed):
    out = [struct.pack("<I", len(placed))]
    for entry, offset, md5 in placed:
        name = entry.path.encode()
        name += bytes(-len(name) % 4)
        out.append(struct.pack("<I", len(name)) + name + struct.pack("<QQ", offset - HEADER_SIZE, entry.size)
                   + md5 + struct.pack("<I", 0))
    return b"".join(out)


def write_pack(path, entries, seed, old=None):
    """Writes the pack of `entries`; files that `old` (a Packed, with its file at old_path) holds
    byte for byte are copied from it. Returns the new Packed."""
    old_path, old_packed = old if old else (None, Packed())
    packed = Packed()
    placed = []
    with open(path, "wb") as out, (open(old_path, "rb") if old_path else open(os.devnull, "rb")) as source:
        buffer = bytearray(bytes(HEADER_SIZE))  # the header, written last
        offset = HEADER_SIZE

        def flush():
            out.write(buffer)
            buffer.clear()

        for entry in entries:
            if entry in old_packed.files:
                old_offset, md5 = old_packed.files[entry]
                flush()
                out.flush()
                left, at = entry.size, old_offset
                while left:
                    n = os.copy_file_range(source.fileno(), out.fileno(), left, at, offset + entry.size - left)
                    if n <= 0:
                        raise OSError(f"copy from {old_path} stopped")
                    left -= n
                    at += n
                out.seek(offset + entry.size)
                buffer += bytes(padded(entry.size) - entry.size)
            else:
                data = content(seed, entry)
                md5 = hashlib.md5(data).digest()
                buffer += data
                buffer += bytes(padded(entry.size) - entry.size)
            placed.append((entry, offset, md5))
            packed.files[entry] = (offset, md5)
            offset += padded(entry.size)
            if len(buffer) >= WRITE_BLOCK:
                flush()
        packed.directory = directory_bytes(placed)
        buffer += packed.directory
        flush()
        packed.size = offset + len(packed.directory)
        packed.header = HEADER.pack(b"GDPC", PACK_FORMAT, *ENGINE, FLAG_RELATIVE_BASE, HEADER_SIZE, offset)
        packed.header += bytes(HEADER_SIZE - len(packed.header))
        out.seek(0)
        out.write(packed.header)
    return packed


def changed_bytes(old, new):
    """What an ideal update fetches: the packed bytes of the new pack that the old one lacks."""
    total = sum(padded(e.size) for e in new.files if e not in old.files)
    if new.directory != old.directory:
        total += len(new.directory)
    if new.header != old.header:
        total += len(new.header)
    return total


class Generator:
    """The old pack of (seed, size), kept in memory as its layout, and the changed packs made from it."""

    def __init__(self, seed, size):
        self.seed = seed
        self.size = size
        self.entries = layout(seed, size)
        self.old_path = None
        self.old = None

    def write_old(self, path):
        self.old_path = pathlib.Path(path)
        self.old = write_pack(self.old_path, self.entries, self.seed)
        return self.old

    def write_changed(self, kind, path):
        """Writes the new pack of change `kind`; returns (its Packed, the changed packed bytes)."""
        new = write_pack(path, change(self.entries, kind, self.seed), self.seed, (self.old_path, self.old))
        return new, changed_bytes(self.old, new)


def parse_size(text):
    units = {"K": KIB, "M": MIB, "G": GIB}
    if text[-1:].upper() in units:
        return int(float(text[:-1]) * units[text[-1].upper()])
    return int(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("old", help="the old pack (written)")
    parser.add_argument("--size", type=parse_size, required=True, help="its total size (K, M, G suffixes)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--change", action="append", nargs=2, metavar=("KIND", "NEW"), default=[],
                        help="also write the new pack of a change: " + ", ".join(CHANGES))
    args = parser.parse_args()
    generator = Generator(args.seed, args.size)
    old = generator.write_old(args.old)
    print(f"{args.old}: {old.size} bytes, {len(old.files)} files, directory {len(old.directory)} bytes")
    for kind, path in args.change:
        if kind not in CHANGES:
            parser.error(f"unknown change {kind}: one of {', '.join(CHANGES)}")
        new, changed = generator.write_changed(kind, path)
        print(f"{path}: {kind}, {new.size} bytes, {changed} changed packed bytes")


if __name__ == "__main__":
    sys.exit(main())

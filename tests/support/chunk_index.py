"""Chunk indexes for the tests, in the format of core/chunk_index.h, written here on their own so
that a test can also make the faulty ones a server might hand out (another version, another file,
chunk ids that lie). The cut points come from the chunker itself: chunk_cuts, built by the host
preset (cutting in Python would take minutes for a large file).

    cuts = chunk_cuts(path)                   # [(length, sha256 hex), ...]
    index = encode(cuts, size, sha256_hex)    # the index's bytes
"""
import hashlib
import os
import pathlib
import struct
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
CHUNK_CUTS = pathlib.Path(os.environ.get("QUILLMOTH_CHUNK_CUTS", REPO / "build" / "host" / "chunk_cuts"))

MAGIC = b"QMCI"
VERSION = 1
SIZES = (16 * 1024, 64 * 1024, 256 * 1024)  # min, average, max, as version 1 fixes them
HEADER_SIZE = 68
ENTRY_SIZE = 20


def chunk_cuts(path):
    """The chunker's chunks of the file at `path`: [(length, sha256 hex), ...]."""
    if not CHUNK_CUTS.exists():
        pytest.fail(f"{CHUNK_CUTS} is missing: build the host preset first (or set QUILLMOTH_CHUNK_CUTS)")
    out = subprocess.run([str(CHUNK_CUTS), str(path)], capture_output=True, check=True, timeout=300).stdout
    cuts = []
    for line in out.decode().splitlines():
        length, digest = line.split(" ")
        cuts.append((int(length), digest))
    return cuts


def encode(cuts, file_size, file_sha256, version=VERSION, sizes=SIZES):
    """An index of `cuts` for a file of `file_size` bytes and digest `file_sha256` (hex)."""
    out = bytearray(MAGIC)
    out += struct.pack("<IIII", version, *sizes)
    out += struct.pack("<Q", file_size)
    out += bytes.fromhex(file_sha256)
    out += struct.pack("<Q", len(cuts))
    for length, digest in cuts:
        out += struct.pack("<I", length) + bytes.fromhex(digest)[:16]
    return bytes(out)


def index_of(path):
    """The true index of the file at `path` and its chunks: (index bytes, cuts)."""
    data = pathlib.Path(path).read_bytes()
    cuts = chunk_cuts(path)
    return encode(cuts, len(data), hashlib.sha256(data).hexdigest()), cuts


def chunks_key(index, url):
    """The manifest entry's "chunks" value for `index` served at `url`."""
    return {"url": url, "sha256": hashlib.sha256(index).hexdigest(), "size": len(index)}


def decode(index):
    """The chunks an index lists: [(offset, length, first 16 bytes of the chunk's SHA-256), ...]."""
    assert index[:4] == MAGIC, "not a chunk index"
    (count,) = struct.unpack_from("<Q", index, HEADER_SIZE - 8)
    chunks, offset = [], 0
    for n in range(count):
        (length,) = struct.unpack_from("<I", index, HEADER_SIZE + n * ENTRY_SIZE)
        start = HEADER_SIZE + n * ENTRY_SIZE + 4
        chunks.append((offset, length, bytes(index[start:start + 16])))
        offset += length
    return chunks

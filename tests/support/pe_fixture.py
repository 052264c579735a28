"""Tiny Windows executables for the publisher's tests (and the launcher's, as one that cannot start):
a PE32+ image for AMD64 with a version record and nothing else, since the real launcher is built for
Windows only and the native tests run first.
The layout is the one core/pe_version.cpp reads (and tests/unit/pe_version_test.cpp
builds the same image)."""

import struct

_SECTION_RVA = 0x1000
_SECTION_FILE = 0x200


def _version_record(version):
    a, b, c, d = version
    key = "VS_VERSION_INFO\0".encode("utf-16-le")
    fixed = struct.pack(
        "<13I", 0xFEEF04BD, 0x10000, (a << 16) | b, (c << 16) | d, (a << 16) | b, (c << 16) | d, 0x3F, 0, 0x40004, 1, 0, 0, 0
    )
    body = key + b"\0\0" + fixed  # padded to 32 bits before the fixed file info
    return struct.pack("<HHH", 6 + len(body), len(fixed), 0) + body


def _resources(version):
    record = _version_record(version)
    # Type directory (RT_VERSION = 16) -> name directory (1) -> language directory (0x409) -> data entry.
    out = struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 1) + struct.pack("<II", 16, 0x80000000 | 0x18)
    out += struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 1) + struct.pack("<II", 1, 0x80000000 | 0x30)
    out += struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 1) + struct.pack("<II", 0x409, 0x48)
    out += struct.pack("<IIII", _SECTION_RVA + 0x58, len(record), 0, 0)
    return out + record


def pe_image(version=(0, 2, 0, 0), machine=0x8664, pe32plus=True, version_record=True, tail=b"", subsystem=0):
    """The bytes of an executable whose version record says `version`; `tail` is appended (other bytes,
    the same version); `subsystem` goes into the optional header (3: a console program). No system
    can run it: it has no code."""
    rsrc = _resources(version) if version_record else b"\0" * 16
    raw = rsrc + b"\0" * (-len(rsrc) % 0x200)
    header = bytearray(_SECTION_FILE)
    header[0:2] = b"MZ"
    struct.pack_into("<I", header, 0x3C, 0x40)
    header[0x40:0x44] = b"PE\0\0"
    optional_size = 240 if pe32plus else 224
    struct.pack_into("<HHIIIHH", header, 0x44, machine, 1, 0, 0, 0, optional_size, 0x22)
    opt = 0x58
    struct.pack_into("<H", header, opt, 0x20B if pe32plus else 0x10B)
    struct.pack_into("<H", header, opt + 68, subsystem)
    directories = opt + (112 if pe32plus else 96)
    struct.pack_into("<I", header, directories - 4, 16)
    if version_record:
        struct.pack_into("<II", header, directories + 16, _SECTION_RVA, len(rsrc))
    table = opt + optional_size
    header[table : table + 8] = b".rsrc\0\0\0"
    struct.pack_into("<IIII", header, table + 8, len(rsrc), _SECTION_RVA, len(raw), _SECTION_FILE)
    return bytes(header) + raw + tail


def write_launcher(path, version=(0, 2, 0, 0), **kwargs):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(pe_image(version, **kwargs))
    return path

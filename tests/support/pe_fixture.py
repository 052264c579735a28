"""Tiny Windows executables for the publisher's tests (and the launcher's, as one that cannot start):
a PE32+ image for AMD64 with a version record, the list of release keys a launcher's build writes
beside it, and nothing else, since the real launcher is built for Windows only and the native tests
run first. The layout is the one core/pe_version.cpp and core/pe_resources.cpp read
(tests/unit/pe_version_test.cpp and tests/unit/pe_resources_test.cpp build the same images)."""

import struct

_SECTION_RVA = 0x1000
_SECTION_FILE = 0x200
_RT_RCDATA, _RT_VERSION = 10, 16
RELEASE_KEYS = "QUILLMOTH_RELEASE_KEYS"  # the resource's name, as core/pe_resources.h gives it


def _version_record(version):
    a, b, c, d = version
    key = "VS_VERSION_INFO\0".encode("utf-16-le")
    fixed = struct.pack(
        "<13I", 0xFEEF04BD, 0x10000, (a << 16) | b, (c << 16) | d, (a << 16) | b, (c << 16) | d, 0x3F, 0, 0x40004, 1, 0, 0, 0
    )
    body = key + b"\0\0" + fixed  # padded to 32 bits before the fixed file info
    return struct.pack("<HHH", 6 + len(body), len(fixed), 0) + body


def _resources(resources):
    """The .rsrc section of [(type, name: a number or a text, data)], by type in ascending order, one
    language (0x409) each: the directories, then the data entries, the names and the data, as windres
    orders them."""
    types = sorted({t for t, _, _ in resources})
    by_type = {t: [r for r in resources if r[0] == t] for t in types}
    at = 16 + 8 * len(types)
    name_dirs = {}
    for t in types:
        name_dirs[t] = at
        at += 16 + 8 * len(by_type[t])
    languages = at
    entries = languages + 24 * len(resources)
    names = entries + 16 * len(resources)
    data = names + sum(2 + 2 * len(n) for _, n, _ in resources if isinstance(n, str))
    out = bytearray(max(data, 16))
    struct.pack_into("<HH", out, 12, 0, len(types))
    for k, t in enumerate(types):
        struct.pack_into("<II", out, 16 + 8 * k, t, 0x80000000 | name_dirs[t])
    blobs = b""
    index = 0
    for t in types:
        listed = sorted(by_type[t], key=lambda r: (isinstance(r[1], int), r[1]))  # names before numbers
        named = sum(isinstance(n, str) for _, n, _ in listed)
        struct.pack_into("<HH", out, name_dirs[t] + 12, named, len(listed) - named)
        for slot, (_, name, payload) in enumerate(listed):
            language, entry = languages + 24 * index, entries + 16 * index
            if isinstance(name, str):
                text = name.encode("utf-16-le")
                struct.pack_into("<H", out, names, len(name))
                out[names + 2:names + 2 + len(text)] = text
                field = 0x80000000 | names
                names += 2 + len(text)
            else:
                field = name
            struct.pack_into("<II", out, name_dirs[t] + 16 + 8 * slot, field, 0x80000000 | language)
            struct.pack_into("<HHII", out, language + 12, 0, 1, 0x409, entry)
            blobs += b"\0" * (-(data + len(blobs)) % 8)
            struct.pack_into("<II", out, entry, _SECTION_RVA + data + len(blobs), len(payload))
            blobs += payload
            index += 1
    return bytes(out[:data]) + blobs


def pe_image(version=(0, 2, 0, 0), machine=0x8664, pe32plus=True, version_record=True, tail=b"", release_keys="",
             subsystem=0):
    """The bytes of an executable whose version record says `version`; `tail` is appended (other bytes,
    the same version). `release_keys`: the keys it trusts, as QUILLMOTH_RELEASE_KEYS lists them ("" for a
    launcher that checks no signature, the build's default); None: no list at all, as in a launcher built
    before launchers carried one. Without a version record the image has no resources at all.
    `subsystem` goes into the optional header (3: a console program). No system can run it: it has no
    code."""
    resources = []
    if version_record:
        resources.append((_RT_VERSION, 1, _version_record(version)))
        if release_keys is not None:
            resources.append((_RT_RCDATA, RELEASE_KEYS, release_keys.encode() + b"\n"))
    rsrc = _resources(resources) if resources else b"\0" * 16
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
    if resources:
        struct.pack_into("<II", header, directories + 16, _SECTION_RVA, len(rsrc))
    table = opt + optional_size
    header[table : table + 8] = b".rsrc\0\0\0"
    struct.pack_into("<IIII", header, table + 8, len(rsrc), _SECTION_RVA, len(raw), _SECTION_FILE)
    return bytes(header) + raw + tail


def write_launcher(path, version=(0, 2, 0, 0), **kwargs):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(pe_image(version, **kwargs))
    return path

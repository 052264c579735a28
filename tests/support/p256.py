"""ECDSA P-256 for the tests, done with the openssl command-line tool: an implementation apart from
the program's own, to sign what the publisher would never sign (an expired manifest) and to check
what it signed.

    sign(message, key_pem)          -> base64 of r||s
    verify(message, sig_b64, key)   -> bool ("P256:..." key text)
    key_text(key_pem)               -> "P256:..." of a private key file
"""
import base64
import os
import subprocess
import tempfile

# DER SubjectPublicKeyInfo of a P-256 key up to its point (id-ecPublicKey, prime256v1, BIT STRING).
_SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")


def _der_integer(value):
    body = value.lstrip(b"\0") or b"\0"
    if body[0] & 0x80:
        body = b"\0" + body
    return b"\x02" + bytes([len(body)]) + body


def raw_to_der(raw):
    body = _der_integer(raw[:32]) + _der_integer(raw[32:])
    return b"\x30" + bytes([len(body)]) + body


def der_to_raw(der):
    assert der[0] == 0x30
    at, out = 2, b""
    for _ in range(2):
        assert der[at] == 0x02
        length = der[at + 1]
        out += der[at + 2:at + 2 + length].lstrip(b"\0").rjust(32, b"\0")
        at += 2 + length
    return out


def _openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


def sign(message, key_pem):
    with tempfile.NamedTemporaryFile() as f:
        f.write(message)
        f.flush()
        der = _openssl("dgst", "-sha256", "-sign", str(key_pem), f.name)
    return base64.b64encode(der_to_raw(der)).decode()


def key_text(key_pem):
    der = _openssl("pkey", "-in", str(key_pem), "-pubout", "-outform", "DER")
    assert der.startswith(_SPKI_PREFIX) and len(der) == len(_SPKI_PREFIX) + 65
    return "P256:" + base64.b64encode(der[len(_SPKI_PREFIX):]).decode()


def verify(message, sig_b64, key):
    point = base64.b64decode(key[len("P256:"):])
    with tempfile.TemporaryDirectory() as d:
        paths = {name: os.path.join(d, name) for name in ("pub.der", "sig.der", "message")}
        for name, data in (("pub.der", _SPKI_PREFIX + point), ("sig.der", raw_to_der(base64.b64decode(sig_b64))),
                           ("message", message)):
            with open(paths[name], "wb") as f:
                f.write(data)
        result = subprocess.run(["openssl", "dgst", "-sha256", "-verify", paths["pub.der"], "-keyform", "DER",
                                 "-signature", paths["sig.der"], paths["message"]], capture_output=True)
    return result.returncode == 0


def split_manifest(data):
    """A manifest file's (first value's bytes, what follows it), by the JSON reader."""
    import json
    text = data.decode()
    stripped = text.lstrip(" \t\r\n")
    _, end = json.JSONDecoder().raw_decode(stripped)
    start = len(text) - len(stripped)
    return data[start:start + len(stripped[:end].encode())], data[start + len(stripped[:end].encode()):]

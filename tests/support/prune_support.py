"""For the prune tests: objects that share a folder, a history dated at will, and sentinels in an
update site's folders.

A site keeps each object in updates/objects/<first two hex digits of its SHA-256>/, so one folder
holds objects of several releases: pruning one release must take its objects from that folder and
leave the others, and the folder itself, in place.
"""
import hashlib
import json
import pathlib
import time

DAY = 86400


def digest(data):
    return hashlib.sha256(data).hexdigest()


def sharing_a_folder_with(kept, stem=b"pruned pack "):
    """Content other than `kept` whose object lies in the same folder (its digest begins with the same
    two hex digits): the first of `stem` + 0, 1, 2, ... that does (about one in 256)."""
    prefix = digest(kept)[:2]
    for n in range(100000):
        candidate = stem + str(n).encode()
        if candidate != kept and digest(candidate)[:2] == prefix:
            return candidate
    raise AssertionError(f"no content with a digest beginning {prefix}")


def object_path(site, data):
    sha = digest(data)
    return pathlib.Path(site) / "updates" / "objects" / sha[:2] / sha


def plant_in_site(sentinels, site, pruned):
    """Sentinels in the site's folders (its root, updates/, the releases' folder, the state folder) and
    around the object of `pruned` (beside it, a folder next to it, and in the objects folder above)."""
    site = pathlib.Path(site)
    for folder in (site, site / "updates", site / "updates" / "releases", site / ".quillmoth-publish"):
        sentinels.inside(folder)
    sentinels.around(object_path(site, pruned))
    return sentinels


def write_history(site, events):
    """Replaces the site's history. events: (days ago, "published" or "current", version), oldest first."""
    now = time.time()
    lines = [json.dumps({"time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - days * DAY)),
                         "event": event, "version": version}, separators=(",", ":"))
             for days, event, version in events]
    (pathlib.Path(site) / ".quillmoth-publish/history.json").write_text('{"events":[\n' + ",\n".join(lines) + "\n]}\n")

#pragma once
// The publisher's reading and writing of a release value (the first JSON value of a manifest file)
// as the manifest's records (core/manifest.h): the keys it interprets as their fields, and every key
// with the exact JSON text of its value, so a value read and written again loses nothing the
// publisher does not know; and every object of the site the value refers to.
//
// The publisher's form of a value, which encodeRelease writes and which reads back byte for byte:
//   {"version":"…",<top-level keys in the order read>,"files":[
//   {"name":"…","size":N,"sha256":"…","url":"…",<the entry's other keys in the order read>},
//   …
//   ]}
// with no blank outside the kept JSON texts but the line feed before each entry and before "]".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/manifest.h"
#include "publisher/rules/site_layout.h"

namespace qm::publish {

// The JSON text of a launcher's "launcher" value, as the publisher writes it.
std::string launcherJson(const LauncherRelease& launcher);

// An object of the site a value refers to: its path in the site ("updates/objects/ab/abcd…") and size.
struct ObjectRef {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
  bool operator==(const ObjectRef&) const = default;
};

// A new value: "version", then "files" sorted by name, each with its object's URL and, when it has
// one, its "chunks".
manifest newRelease(std::string_view version, std::vector<manifestFile> files);

// The first JSON value of `text` (a manifest file or the value alone) with every key kept: the
// launcher's own reading of it (decodeManifestTexts), judged by the publisher's stricter rules. Refused:
// malformed JSON, a value that is not an object, "version" or "files" missing, a known key of the
// wrong type, a key twice in the same object, a key the launcher would read as a known one under its
// letter-case rules ("Files", "SHA256", "Chunks", "Launcher", "Signed"), an entry's "chunks" that is
// not an index object's reference, and a "launcher" that is not one of a launcher's object (a
// launcher would ignore either; the publisher never writes one).
Result<manifest> readRelease(std::string_view text);

// What a launcher reads of a value readRelease accepted, without reading the bytes again: the same
// records (readRelease refuses whatever the two could read differently), less the texts kept to write
// the value back, and "expires" and "signed" only for a reading that takes them (`times`).
manifest launcherReading(manifest release, ManifestTimes times);

// The publisher's form (above): for newRelease the bytes every site so far holds; for a value
// readRelease read that the publisher wrote, exactly the bytes read.
std::string encodeRelease(const manifest& release);

// Sets "launcher" where it stands, or right before "files" when not there yet.
void setLauncher(manifest& release, const LauncherRelease& launcher);
// Takes "launcher" from `other` as its exact text, or removes it when `other` has none.
void keepLauncherOf(manifest& release, const manifest& other);

// Sets "expires" or "signed" (`key`; nullopt removes it) with its text. A key not there yet goes
// right before "files", so a signed value reads "version", "expires", "signed", "files".
void setTime(manifest& release, std::string_view key, std::optional<ManifestTime> time);

// The top-level keys the publisher does not interpret (neither "version", "files", "expires" nor
// "signed"), in the order read.
std::vector<JsonMember> otherKeys(const manifest& release);

// Takes from `published` what the publisher does not interpret, and so an export cannot say: its
// top-level keys other than "expires" and "signed", where they stood, and each entry's other keys
// where `release` has the same file (name, size, digest and url alike). A republication's export,
// so completed, is the same release as the published one exactly when its files are.
void keepOtherKeysOf(manifest& release, const manifest& published);

// Every object the value refers to, once each, in the order first named (each file's object, then
// its chunk index; then the launcher's), or the problems that keep it from being this site's: a
// digest that is not 64 lower-case hexadecimal digits, an entry whose url is not its object's url, a
// negative size, one object named with two sizes.
Result<std::vector<ObjectRef>> releaseObjects(const manifest& release);

// The same release: version and files alike, every entry's other keys too ("chunks" included: a
// value whose only difference is an index is another value, which launchers build files by
// differently); top-level "expires" and "signed" left out (a signing changes those only). Other
// top-level keys count, and where they stand.
bool sameRelease(const manifest& a, const manifest& b);

}  // namespace qm::publish

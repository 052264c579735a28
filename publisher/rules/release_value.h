#pragma once
// The publisher's own model of a release value: the first JSON value of a manifest file. It reads
// the keys the publisher interprets and keeps every other key as the exact JSON text of its value,
// so a value read and written again loses nothing the publisher does not know, and it names every
// object of the site the value refers to.
//
// The publisher's form of a value, which encode() writes and which reads back byte for byte:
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
#include "publisher/rules/site_layout.h"

namespace qm::publish {

// A key the publisher does not interpret, with its value's JSON text exactly as read.
struct OtherKey {
  std::string key;
  std::string json;
  bool operator==(const OtherKey&) const = default;
};

// One entry of "files".
struct ReleaseEntry {
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
  std::string url;
  std::vector<OtherKey> others;  // in the order read, written back after "url" ("chunks" among them)
  // "chunks" as read (its text stays in `others`, where it stood): the file's chunk index.
  std::optional<IndexRef> chunks = {};
  bool operator==(const ReleaseEntry&) const = default;
};

// The top-level "launcher": the launcher executable the release ships, as its content-addressed object.
struct LauncherRef {
  std::string version;  // "a.b.c.d", as parseLauncherVersion reads it
  std::int64_t size = 0;
  std::string sha256;
  std::string url;
  bool operator==(const LauncherRef&) const = default;
};

// The JSON text of a launcher reference, as the publisher writes it.
std::string launcherJson(const LauncherRef& launcher);

// An object of the site a value refers to: its path in the site ("updates/objects/ab/abcd…") and size.
struct ObjectRef {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;
  bool operator==(const ObjectRef&) const = default;
};

class ReleaseValue {
 public:
  // A new value: "version", then "files" sorted by name, each with its object's URL.
  static ReleaseValue fromFiles(std::string_view version, std::vector<ReleaseFile> files);
  // The first JSON value of `text` (a manifest file or the value alone) with every key kept. Refused:
  // malformed JSON, a value that is not an object, "version" or "files" missing, a known key of
  // the wrong type, a key twice in the same object, a key the launcher would read as a known
  // one under its letter-case rules ("Files", "SHA256", "Chunks", "Launcher"), an entry's "chunks"
  // that is not an index object's reference, and a "launcher" that is not one of a launcher's
  // object (a launcher would ignore either; the publisher never writes one).
  static Result<ReleaseValue> parse(std::string_view text);

  // The publisher's form (above): for fromFiles the bytes every site so far holds; for a parsed
  // value written by the publisher, exactly the bytes read.
  std::string encode() const;

  const std::string& version() const { return version_; }
  const std::vector<ReleaseEntry>& files() const { return files_; }
  std::vector<ReleaseFile> releaseFiles() const;

  // "launcher" as read or set: the launcher the release ships (its text stays among the top-level
  // keys, where it stood).
  const std::optional<LauncherRef>& launcher() const { return launcher_; }
  // Sets "launcher" where it stands, or right before "files" when not there yet.
  void setLauncher(const LauncherRef& launcher);
  // Takes "launcher" from `other` as its exact text, or removes it when `other` has none.
  void keepLauncherOf(const ReleaseValue& other);

  // Top-level string keys the signing interprets ("expires", "signed"): nullopt when absent.
  std::optional<std::string> text(std::string_view key) const;
  // The same key as the time it states (its text, and its value when it is one).
  std::optional<ManifestTime> time(std::string_view key) const;
  // Sets a top-level string key (nullopt removes it); not for "version" or "files". A key not there
  // yet goes right before "files", so a signed value reads "version", "expires", "signed", "files".
  void setText(std::string_view key, std::optional<std::string> value);

  // The top-level keys the publisher does not interpret (neither "version", "files", "expires" nor
  // "signed"), in the order read.
  std::vector<OtherKey> otherKeys() const;

  // Takes from `published` what the publisher does not interpret, and so an export cannot say: its
  // top-level keys other than "expires" and "signed", where they stood, and each entry's other keys
  // where this value has the same file (name, size, digest and url alike). A republication's
  // export, so completed, is the same release as the published one exactly when its files are.
  void keepOtherKeysOf(const ReleaseValue& published);

  // Every object the value refers to, once each, in the order first named (each file's object, then
  // its chunk index; then the launcher's), or the problems that keep it from being this site's: a digest
  // that is not 64 lower-case hexadecimal digits, an entry whose url is not its object's url, a
  // negative size, one object named with two sizes.
  Result<std::vector<ObjectRef>> objects() const;

  // The same release: version and files alike, every entry's other keys too ("chunks" included: a
  // value whose only difference is an index is another value, which launchers build files by
  // differently); top-level "expires" and "signed" left out (a signing changes those only). Other
  // top-level keys count, and where they stand.
  bool sameRelease(const ReleaseValue& other) const;

 private:
  // Every top-level key in the order read. "version" and "files" stand here as markers with an
  // empty `json`; their values are version_ and files_.
  std::vector<OtherKey> top_;
  std::string version_;
  std::vector<ReleaseEntry> files_;
  std::optional<LauncherRef> launcher_;
};

}  // namespace qm::publish

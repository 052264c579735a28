#pragma once
// The release manifest: its format, the selection of the Windows entries and the names they are
// installed under. The rules alone: fetching it and reading local files live in fetch.h and
// same_file.h. The publisher applies the same rules to what it publishes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

// Where a site keeps each content-addressed object (a release's file, a chunk index, a launcher):
// below the folder the API base URL names, in "updates/objects/<first two hex digits>/<sha256>".
inline constexpr std::string_view kObjectsFolder = "updates/objects";
// updates/objects/<first two hex digits>/<sha256>
std::string objectPath(std::string_view sha256);
// The object's URL as a manifest gives it: "/" and its path. It never changes meaning: an object is
// never rewritten, so every cache and every client holding an old manifest gets the bytes it expects.
std::string objectUrl(std::string_view sha256);

// A key of a JSON object with its value's text exactly as read: what a reading that writes the value
// back keeps of the keys it does not interpret.
struct JsonMember {
  std::string Key;
  std::string Json;
  bool operator==(const JsonMember&) const = default;
};

// Where the chunk index of a file lies (core/chunk_index.h): an object of the site, like the file.
struct chunksRef {
  std::string URL;        // appended to the API base URL, as a file's
  std::string SHA256;     // of the index's bytes, 64 lower-case hexadecimal characters
  std::int64_t Size = 0;  // of the index, from 1 to chunking::maxIndexSize(the file's Size)
  bool operator==(const chunksRef&) const = default;
};

// One file of the release.
struct manifestFile {
  std::string Name;       // path within the release, "/" between directories
  std::int64_t Size = 0;  // bytes, for display only
  std::string SHA256;     // 64 lower-case hexadecimal characters
  std::string URL;        // appended to the API base URL to download it
  // The entry's "chunks" when it is usable: an object with a non-empty "url", a well-formed "sha256"
  // and a "size" a file of this Size can need. A "chunks" that is anything else reads as none: an
  // entry never fails for it, and the file is downloaded whole as it always was.
  std::optional<chunksRef> Chunks{};
  // The entry's keys after "url" in the order read, each with its text ("chunks" among them), for a
  // reader that writes the value back (the publisher's); the launcher's reading leaves it empty.
  std::vector<JsonMember> Others{};
  bool operator==(const manifestFile&) const = default;
};

// A launcher's four-part file version (its version record's dwFileVersionMS and LS), compared part
// by part as numbers.
using LauncherVersion = std::array<std::uint16_t, 4>;

// "a.b.c.d": four decimal numbers from 0 to 65535, none with a leading zero (but "0" itself);
// nullopt for any other text.
std::optional<LauncherVersion> parseLauncherVersion(std::string_view text);
// The same four numbers written back as "a.b.c.d".
std::string launcherVersionText(const LauncherVersion& version);

// The launcher executable a release publishes, from the manifest's top-level "launcher".
struct LauncherRelease {
  std::string Version;       // as the manifest writes it
  LauncherVersion Number{};  // the same, read
  std::int64_t Size = 0;     // bytes, at least 1: the download must be exactly this long
  std::string SHA256;        // 64 lower-case hexadecimal characters
  std::string URL;           // appended to the API base URL, as a file's
  bool operator==(const LauncherRelease&) const = default;
};

// A time a manifest states at its top ("expires", "signed"): the text as read, which is what a value
// written back holds (signatures cover those bytes), and the time it names, read once.
struct ManifestTime {
  std::string Text;
  std::optional<std::int64_t> Seconds;  // nullopt: not a time in the form rfc3339 writes
  bool operator==(const ManifestTime&) const = default;
};
// `text` read as a manifest's time.
ManifestTime manifestTime(std::string text);
// A new time (seconds since 1970, UTC), in the form rfc3339 writes.
ManifestTime manifestTime(std::int64_t seconds);
// The text of a time a manifest may state; nullopt when it states none.
std::optional<std::string> timeText(const std::optional<ManifestTime>& time);

struct manifest {
  std::string Version;
  std::vector<manifestFile> Files;
  // The top-level "launcher" when it is usable: an object with a version parseLauncherVersion reads,
  // a size of at least 1, a well-formed "sha256" and a non-empty "url". Anything else reads as none:
  // the manifest never fails for it.
  std::optional<LauncherRelease> Launcher{};
  // The top-level "expires" and "signed" (the time the release was signed), read by the same key
  // rules as the other keys when the reader is asked to (a launcher with release keys): a string, or
  // null for none. To any other reader they are unknown keys, whatever they hold, and stay nullopt.
  std::optional<ManifestTime> Expires{};
  std::optional<ManifestTime> Signed{};
  // Every top-level key in the order read, each with its value's text ("launcher", "expires" and
  // "signed" beside their fields; "version" and "files" as markers with an empty text, their values
  // being the fields), for a reader that writes the value back (the publisher's); the launcher's
  // reading leaves it empty.
  std::vector<JsonMember> Keys{};
  bool operator==(const manifest&) const = default;
};

// Whether a reading takes "expires" and "signed" as the manifest's times or as unknown keys.
enum class ManifestTimes { unknown, read };

// Decodes the first JSON value of `body` into a manifest; whatever follows it is never read.
Result<manifest> decodeManifest(std::istream& body, ManifestTimes times = ManifestTimes::unknown);

// A reading of a JSON value in memory for a reader that writes it back and judges it more strictly
// than a launcher (the publisher's): the records a launcher with release keys reads, with every key
// kept in the order read, top-level keys in Keys and an entry's in Others, each with its value's
// text. A known key whose value has the kind its field takes keeps an empty text (the field holds
// the value); any other key keeps its text whole, and so does a known key with a value of another
// kind, which fails no reading here but is noted so. "chunks", "launcher", "expires" and "signed"
// keep their texts beside their fields. Of a repeated "files", the first array is read.
struct ManifestTexts {
  manifest Release;
  // The first entry of "files" that is no object: where it stands, and what it is ("a number").
  struct Entry {
    std::size_t Index = 0;
    std::string Kind;
  };
  std::optional<Entry> NotAnObject{};
};
// Fails for malformed JSON only (the text must hold the value alone, blanks around it at most).
Result<ManifestTexts> decodeManifestTexts(std::string_view value);

// The first step of the selection, by name alone: under "windows/", or at the top of the release
// but for BUILD_INFO.txt. Such an entry is selected when its local name is a plain file name.
bool meantForWindows(std::string_view name);

// The entries a Windows install needs, in manifest order; at least one, or an error.
Result<std::vector<manifestFile>> forThisPlatform(const manifest& m);

// The part of a manifest name after its last "/".
std::string_view localName(std::string_view name);
// A name that stands for one file directly in the install directory, whatever Windows makes of it:
// not empty, not "." or "..", no backslash, no colon, no control character (U+0000 to U+001F,
// U+007F), no trailing dot or blank, and not a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9,
// alone or before an extension, in any letter case), and not the launcher's own record of the
// signing time (kSigningRecordFile, in any letter case).
bool isPlainFileName(std::string_view name);

}  // namespace qm

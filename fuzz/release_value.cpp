// Fuzzes the publisher's model of a release value with any bytes as a manifest file.
//
// Properties:
// - it never crashes, and returns a value or an error with a message;
// - a value the model accepts reads to the same records through the launcher's lenient decoder: it
//   accepts the same bytes and finds the same version, the same files field by field in the same
//   order with the same chunk indexes, the same launcher, and (read as a launcher with release keys
//   reads them) the same "expires" and "signed" (the model refuses whatever the two could read
//   differently: a repeated key, a key that folds to a known one);
// - what encode() writes the model reads back to the same bytes and the same release, and the
//   launcher reads the same files from it;
// - a signing key set on it is read back, and leaves it the same release;
// - every object it names lies in the objects folder under its own digest.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/unicode.h"
#include "core/manifest.h"
#include "publisher/rules/release_value.h"
#include "publisher/rules/site_layout.h"

#include "require.h"

namespace {

qm::Result<qm::manifest> launcherReads(const std::string& bytes, qm::ManifestTimes times = qm::ManifestTimes::unknown) {
  std::istringstream stream(bytes);
  return qm::decodeManifest(stream, times);
}

bool sameFiles(const qm::publish::ReleaseValue& v, const qm::manifest& m) {
  if (v.version() != m.Version || v.files().size() != m.Files.size()) return false;
  for (std::size_t i = 0; i < m.Files.size(); ++i) {
    const qm::publish::ReleaseEntry& e = v.files()[i];
    const qm::manifestFile& f = m.Files[i];
    if (e.name != f.Name || e.size != f.Size || e.sha256 != f.SHA256 || e.url != f.URL) return false;
    if (e.chunks.has_value() != f.Chunks.has_value()) return false;
    if (e.chunks && (e.chunks->sha256 != f.Chunks->SHA256 || e.chunks->size != f.Chunks->Size ||
                     qm::objectUrl(e.chunks->sha256) != f.Chunks->URL))
      return false;
  }
  const auto& l = v.launcher();
  if (l.has_value() != m.Launcher.has_value()) return false;
  return !l || (l->version == m.Launcher->Version && l->size == m.Launcher->Size && l->sha256 == m.Launcher->SHA256 &&
                l->url == m.Launcher->URL);
}

// The model's "expires" and "signed" are those a launcher with release keys reads. The model
// refuses a top-level key that folds to "expires", but keeps one that folds to "signed" ("Signed")
// as a key of its own, which such a launcher reads as "signed": its times are not compared then.
bool sameTimes(const qm::publish::ReleaseValue& v, const qm::manifest& keyed) {
  for (const qm::publish::OtherKey& k : v.otherKeys())
    if (qm::equalFold(k.key, "signed")) return true;
  return v.time("expires") == keyed.Expires && v.time("signed") == keyed.Signed;
}

bool isLowerHex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qm::publish::ReleaseValue;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto value = ReleaseValue::parse(bytes);
  if (!value) {
    REQUIRE(!value.error().message().empty());
    return 0;
  }

  auto launcher = launcherReads(bytes);
  REQUIRE(launcher.has_value());
  REQUIRE(sameFiles(*value, *launcher));
  auto keyed = launcherReads(bytes, qm::ManifestTimes::read);
  REQUIRE(keyed.has_value());
  REQUIRE(sameFiles(*value, *keyed) && sameTimes(*value, *keyed));

  const std::string encoded = value->encode();
  auto again = ReleaseValue::parse(encoded);
  REQUIRE(again.has_value());
  REQUIRE(again->encode() == encoded);
  REQUIRE(again->sameRelease(*value) && value->sameRelease(*again));
  auto launcherAgain = launcherReads(encoded + "\n");
  REQUIRE(launcherAgain.has_value());
  REQUIRE(sameFiles(*again, *launcherAgain));

  ReleaseValue signedValue = *value;
  signedValue.setText("signed", "2026-12-14T00:00:00Z \"x\"");
  auto signedAgain = ReleaseValue::parse(signedValue.encode());
  REQUIRE(signedAgain.has_value());
  REQUIRE(signedAgain->text("signed") == std::optional<std::string>("2026-12-14T00:00:00Z \"x\""));
  REQUIRE(signedAgain->sameRelease(*value));

  if (auto objects = value->objects()) {
    for (const qm::publish::ObjectRef& ref : *objects) {
      REQUIRE(isLowerHex(ref.sha256));
      REQUIRE(ref.path == qm::objectPath(ref.sha256));
      REQUIRE(ref.size >= 0);
    }
  } else {
    REQUIRE(!objects.error().message().empty());
  }
  return 0;
}

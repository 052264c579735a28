// Fuzzes the publisher's model of a release value with any bytes as a manifest file.
//
// Properties:
// - it never crashes, and returns a value or an error with a message;
// - a value the model accepts reads the same to the launcher: its decoder accepts the same bytes
//   and finds the same version and the same files, field by field, in the same order (the model
//   refuses whatever the two could read differently: a repeated key, a key that folds to a known
//   one);
// - what encode() writes the model reads back to the same bytes and the same release, and the
//   launcher reads the same files from it;
// - a signing key set on it is read back, and leaves it the same release;
// - every object it names lies in the objects folder under its own digest.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "core/manifest.h"
#include "publisher/rules/release_value.h"
#include "publisher/rules/site_layout.h"

#include "require.h"

namespace {

qm::Result<qm::manifest> launcherReads(const std::string& bytes) {
  std::istringstream stream(bytes);
  return qm::decodeManifest(stream);
}

bool sameFiles(const qm::publish::ReleaseValue& v, const qm::manifest& m) {
  if (v.version() != m.Version || v.files().size() != m.Files.size()) return false;
  for (std::size_t i = 0; i < m.Files.size(); ++i) {
    const qm::publish::ReleaseEntry& e = v.files()[i];
    const qm::manifestFile& f = m.Files[i];
    if (e.name != f.Name || e.size != f.Size || e.sha256 != f.SHA256 || e.url != f.URL) return false;
  }
  return true;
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

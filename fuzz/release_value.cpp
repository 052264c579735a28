// Fuzzes the publisher's reading of a release value with any bytes as a manifest file.
//
// Properties:
// - it never crashes, and returns a value or an error with a message;
// - a value the publisher accepts reads, through the launcher's lenient decoder, to the same records
//   (launcherReading of it: the same version, files, chunk indexes and launcher, and, read as a
//   launcher with release keys reads them, the same "expires" and "signed"); the publisher refuses
//   whatever the two could read differently: a repeated key, a key that folds to a known one;
// - what encodeRelease writes reads back to the same bytes and the same release, and the launcher
//   reads the same records from it;
// - a signing time set on it is read back, and leaves it the same release;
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

qm::Result<qm::manifest> launcherReads(const std::string& bytes, qm::ManifestTimes times = qm::ManifestTimes::unknown) {
  std::istringstream stream(bytes);
  return qm::decodeManifest(stream, times);
}

bool isLowerHex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto value = qm::publish::readRelease(bytes);
  if (!value) {
    REQUIRE(!value.error().message().empty());
    return 0;
  }

  for (qm::ManifestTimes times : {qm::ManifestTimes::unknown, qm::ManifestTimes::read}) {
    auto launcher = launcherReads(bytes, times);
    REQUIRE(launcher.has_value());
    REQUIRE(qm::publish::launcherReading(*value, times) == *launcher);
  }

  const std::string encoded = qm::publish::encodeRelease(*value);
  auto again = qm::publish::readRelease(encoded);
  REQUIRE(again.has_value());
  REQUIRE(qm::publish::encodeRelease(*again) == encoded);
  REQUIRE(qm::publish::sameRelease(*again, *value) && qm::publish::sameRelease(*value, *again));
  auto launcherAgain = launcherReads(encoded + "\n", qm::ManifestTimes::read);
  REQUIRE(launcherAgain.has_value());
  REQUIRE(qm::publish::launcherReading(*again, qm::ManifestTimes::read) == *launcherAgain);

  qm::manifest signedValue = *value;
  qm::publish::setTime(signedValue, "signed", qm::manifestTime("2026-12-14T00:00:00Z \"x\""));
  auto signedAgain = qm::publish::readRelease(qm::publish::encodeRelease(signedValue));
  REQUIRE(signedAgain.has_value());
  REQUIRE(qm::timeText(signedAgain->Signed) == std::optional<std::string>("2026-12-14T00:00:00Z \"x\""));
  REQUIRE(qm::publish::sameRelease(*signedAgain, *value));

  if (auto objects = qm::publish::releaseObjects(*value)) {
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

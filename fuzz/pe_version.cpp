// Fuzzes the reader of an executable's version record with any bytes as the file: it
// reads a launcher the studio's build left, which may be anything.
//
// Properties:
// - it never crashes nor reads outside the bytes (AddressSanitizer), and returns a version or a
//   one-line refusal;
// - a version it reads is written "a.b.c.d" and parses back to itself, as the manifest carries it;
// - readPeImage (the launcher's check of a launcher it downloaded) accepts exactly what
//   readPeFileVersion accepts, with the same version or the same refusal.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/pe_version.h"

#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto version = qm::readPeFileVersion(bytes);
  auto image = qm::readPeImage(bytes);
  REQUIRE(image.has_value() == version.has_value());
  if (!version) {
    const std::string& message = version.error().message();
    REQUIRE(!message.empty() && message.find('\n') == std::string::npos);
    REQUIRE(image.error().message() == message);
    return 0;
  }
  REQUIRE(image->fileVersion == *version);
  const std::string text = qm::launcherVersionText(*version);
  auto parsed = qm::parseLauncherVersion(text);
  REQUIRE(parsed.has_value() && *parsed == *version);
  return 0;
}

// Fuzzes the finder of a resource in an executable's bytes, and the reader of a launcher's release
// keys built on it, with any bytes as the file: the publisher reads a launcher the studio's build
// left, which may be anything.
//
// Properties:
// - it never crashes nor reads outside the bytes (AddressSanitizer), and returns a result or a
//   one-line refusal;
// - a resource it finds lies within the bytes;
// - the keys it reads are the keys of the list it found, written back as they parse.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/pe_resources.h"

#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto found = qm::findPeResource(bytes, qm::kRawDataResource, qm::kReleaseKeysResource);
  if (!found) {
    const std::string& message = found.error().message();
    REQUIRE(!message.empty() && message.find('\n') == std::string::npos);
  } else if (*found) {
    REQUIRE((*found)->data() >= bytes.data() && (*found)->data() + (*found)->size() <= bytes.data() + bytes.size());
  }
  auto keys = qm::readPeReleaseKeys(bytes);
  REQUIRE(keys.has_value() == (found.has_value() && (!*found || qm::parseKeyList(**found).has_value())));
  if (keys && *keys) REQUIRE((*keys)->size() == qm::parseKeyList(**found)->size());
  return 0;
}

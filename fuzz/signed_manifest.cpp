// Fuzzes what a launcher with release keys does with a manifest body, with any bytes as the body
// and a stand-in for the cryptography (a signature is "valid" when its first byte is 0x5A), so that
// the fuzzer reaches the decoding behind a good signature as easily as the refusals before it.
//
// Properties:
// - it never crashes, and returns a manifest or an error, never both;
// - a manifest is returned only after a check said yes, and that check was asked about exactly the
//   bytes of the body's first value, which are then what was decoded, and its signing time, when it
//   states one, is a time in the form rfc3339 writes;
// - the keyed and the ordinary reading agree: whenever the ordinary decoder reads a manifest from
//   the body, decoding the first value's extent alone gives the same manifest;
// - the extent starts at the first byte that is not a blank and is never empty;
// - base64 and the key texts read back what they write.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <spanstream>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/rfc3339.h"
#include "core/json.h"
#include "core/manifest.h"
#include "core/signed_manifest.h"

#include "require.h"

namespace {

// RFC 6979's P-256 test key: the one key the stand-in trusts.
constexpr std::string_view kTrustedKey =
    "P256:BGD+1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p+2eQP+EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpk=";

bool same(const qm::manifest& a, const qm::manifest& b) {
  if (a.Version != b.Version || a.Files.size() != b.Files.size()) return false;
  for (std::size_t i = 0; i < a.Files.size(); ++i) {
    const auto &x = a.Files[i], &y = b.Files[i];
    if (x.Name != y.Name || x.Size != y.Size || x.SHA256 != y.SHA256 || x.URL != y.URL) return false;
  }
  return true;
}

qm::Result<qm::manifest> decode(std::string_view bytes) {
  std::ispanstream in(std::span<const char>(bytes.data(), bytes.size()));
  return qm::decodeManifest(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  static const qm::PublicKey trusted = *qm::parsePublicKey(kTrustedKey);

  auto extent = qm::firstValueExtent(body);
  if (extent) {
    REQUIRE(extent->begin < extent->end && extent->end <= body.size());
    for (std::size_t i = 0; i < extent->begin; ++i)
      REQUIRE(std::string_view(" \t\r\n").find(body[i]) != std::string_view::npos);
    REQUIRE(std::string_view(" \t\r\n").find(body[extent->begin]) == std::string_view::npos);
  }

  std::optional<std::string> checked;
  auto check = [&](const qm::PublicKey& key, std::string_view message, const qm::RawSignature& signature) {
    REQUIRE(key == trusted);
    checked = std::string(message);
    return qm::Result<bool>(signature[0] == 0x5A);
  };
  auto opened = qm::openSignedManifest(body, std::span(&trusted, 1), check, 1'800'000'000);
  if (opened) {
    for (const auto* time : {&opened->Expires, &opened->Signed})
      REQUIRE(!*time || ((*time)->Seconds && (*time)->Seconds == qm::parseRfc3339((*time)->Text)));
    REQUIRE(!opened->Expires || *opened->Expires->Seconds > 1'800'000'000);
    REQUIRE(extent && checked);
    std::string_view value = body.substr(extent->begin, extent->end - extent->begin);
    REQUIRE(*checked == value);
    auto again = decode(value);
    REQUIRE(again && same(*again, *opened));
  } else {
    REQUIRE(!opened.error().message().empty());
  }

  // An ordinary launcher's reading of the same body is the keyed one's, given a good signature.
  if (auto plain = decode(body); plain && extent) {
    auto keyed = decode(body.substr(extent->begin, extent->end - extent->begin));
    REQUIRE(keyed && same(*keyed, *plain));
  }

  if (auto bytes = qm::base64Decode(body)) REQUIRE(qm::base64Encode(*bytes) == body);
  if (auto key = qm::parsePublicKey(body)) REQUIRE(qm::publicKeyText(*key) == body);
  return 0;
}

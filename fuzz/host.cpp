// Fuzzes hostOf, which reads the game server host out of the API base URL, and the resolution of
// a redirect's Location, which comes straight from the network.
//
// Properties: hostOf never crashes and never returns an empty text; what it returns holds no
// character that ends or splits an authority ("/", "?", "#", "@") and no control character.
// resolveReference never crashes, and resolving its result again settles at once: the base's own
// path is taken as it stands when the Location has none (RFC 3986 5.2.2), so the first round may
// still remove dot segments, but a second round changes nothing more.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/url.h"
#include "launcher/rules/launch.h"

#include "require.h"

namespace {

bool hasScheme(std::string_view url) {
  std::size_t colon = url.find_first_of(":/?#");
  if (colon == std::string_view::npos || colon == 0 || url[colon] != ':') return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string host = qm::hostOf(input);
  REQUIRE(!host.empty());
  REQUIRE(host.find_first_of("/?#@") == std::string::npos);
  for (char c : host) REQUIRE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);

  // The first line is the URL a response came from, the rest its Location.
  std::size_t newline = input.find('\n');
  if (newline == std::string::npos) return 0;
  const std::string base = input.substr(0, newline);
  const std::string location = input.substr(newline + 1);
  const std::string resolved = qm::url::resolveReference(base, location);
  if (hasScheme(resolved)) {
    const std::string again = qm::url::resolveReference(base, resolved);
    REQUIRE(qm::url::resolveReference(base, again) == again);
  }
  return 0;
}

#include "launcher/rules/launch.h"

#include "base/text.h"
#include "base/url.h"

namespace qm {

std::string hostOf(std::string_view text) {
  std::string fallback = "127.0.0.1";
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fallback;  // not a valid URL

  url::Parts parts = url::split(text);
  if (!parts.hasAuthority) return fallback;  // no "//" authority, so no host
  // The host must be valid exactly (a blank or a stray "%" makes the whole text no URL), and the
  // port digits only; user information, path, query and fragment are read leniently.
  url::Authority authority = url::splitAuthority(parts.authority);
  if (!authority.valid) return fallback;

  std::string_view host = authority.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return fallback;
  return std::string(host);
}

std::string exitStatusMessage(std::uint32_t code) {
  if (code >= 65536) return format("exit status 0x%x", static_cast<unsigned>(code));
  return format("exit status %u", static_cast<unsigned>(code));
}

}  // namespace qm

#include <cctype>

#include "launcher/base/text.h"
#include "launcher/main/driver.h"

namespace qm {
namespace {

// ":" followed by nothing but digits (or by nothing).
bool isPortSuffix(std::string_view s) {
  if (s.empty() || s[0] != ':') return false;
  for (char c : s.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string hostOf(std::string_view url) {
  const std::string fallback = "127.0.0.1";
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fallback;  // not a valid URL

  std::string_view rest = url.substr(0, url.find_first_of("#?"));
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    std::size_t i = 1;
    while (i < rest.size() && isSchemeChar(rest[i])) ++i;
    if (i < rest.size() && rest[i] == ':') rest.remove_prefix(i + 1);
  }
  if (!rest.starts_with("//")) return fallback;  // no authority, so no host

  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);

  // Validity: a bracketed host needs its "]" and nothing but a port after it; otherwise whatever
  // follows the last ":" must be a port.
  if (host.starts_with('[')) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fallback;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !isPortSuffix(after)) return fallback;
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos && !isPortSuffix(host.substr(colon))) {
    return fallback;
  }

  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos && isPortSuffix(host.substr(colon)))
    host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return fallback;
  return std::string(host);
}

std::string exitStatusMessage(std::uint32_t code) {
  if (code >= 65536) return format("exit status 0x%x", static_cast<unsigned>(code));
  return format("exit status %u", static_cast<unsigned>(code));
}

}  // namespace qm

#pragma once
// URLs by the generic syntax of RFC 3986, read leniently except where a rule says otherwise: the
// parts of a URL, its authority and host, and the resolution of a reference against a base URL.

#include <string>
#include <string_view>

namespace qm::url {

// The five parts of RFC 3986 appendix B. Views into the text that was split.
struct Parts {
  std::string_view scheme;  // without ':'; empty when there is none
  bool hasAuthority = false;
  std::string_view authority;  // after "//", up to the path
  std::string_view path;
  bool hasQuery = false;
  std::string_view query;  // without '?'
  bool hasFragment = false;
  std::string_view fragment;  // without '#'
};
Parts split(std::string_view text);

// An authority's user information (up to the last '@'), host and port (after the host's ':').
struct Authority {
  bool hasUserInfo = false;
  std::string_view userInfo;
  std::string_view host;  // IP literals keep their brackets
  bool hasPort = false;
  std::string_view port;
  bool valid = false;  // the host is valid and the port is digits only (possibly none)
};
Authority splitAuthority(std::string_view authority);

// RFC 3986's host exactly: an IP literal in brackets (IPv6 address or IPvFuture), or a registered
// name made of unreserved characters, percent-escapes and sub-delims (which covers IPv4
// addresses). The empty host is valid.
bool isValidHost(std::string_view host);

// The absolute URL that the reference `ref` (a redirect's Location) names when read against the
// absolute URL `base`, by the resolution rules of RFC 3986 section 5.2 (fragment kept).
std::string resolveReference(std::string_view base, std::string_view ref);

}  // namespace qm::url

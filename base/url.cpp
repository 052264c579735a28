// URLs by the generic syntax of RFC 3986: splitting into parts, the authority and its host, and
// resolving a reference (a redirect's Location) against the URL it came from.

#include "base/url.h"

#include <string>

namespace qm::url {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

// A scheme must begin with a letter; digits, "+", "-" and "." may follow.
bool isSchemeChar(char c, bool first) {
  if (first) return isAlpha(c);
  return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
}

// Characters that are unreserved, sub-delims, any in `extra`, or "%" with two hex digits.
bool onlyAllowed(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // i + 2 is the index of the second digit, so "%4" at the end is refused without reading past
      // it.
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isDecOctet(std::string_view s) {
  // The limit of three digits also keeps std::stoi below from overflowing.
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  // No leading zeros: "0" passes, "01" does not.
  if (s.size() > 1 && s[0] == '0') return false;
  return std::stoi(std::string(s)) <= 255;
}

bool isIpv4(std::string_view s) {
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = s.find('.');
    // The first three numbers must be followed by a dot and the fourth must not: "1.2.3" fails at
    // its third number, "1.2.3.4.5" at its fourth.
    if ((i < 3) == (dot == std::string_view::npos)) return false;
    if (!isDecOctet(s.substr(0, dot))) return false;
    s = i < 3 ? s.substr(dot + 1) : std::string_view();
  }
  return true;
}

// IPv6address of RFC 3986 section 3.2.2: eight groups of one to four hex digits, the last two of
// which may be an IPv4 address, with at most one "::" standing for one or more zero groups.
bool isIpv6(std::string_view s) {
  int groups = 0;
  bool elided = false;
  // A leading "::" is taken off here because the loop expects a group before each colon. "::"
  // alone is the all-zero address.
  if (s.starts_with("::")) {
    elided = true;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  for (;;) {
    std::size_t colon = s.find(':');
    std::string_view piece = s.substr(0, colon);
    if (colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      if (!isIpv4(piece)) return false;
      // An IPv4 tail fills 32 bits, the room of two groups, and must be the last piece.
      groups += 2;
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    for (char c : piece)
      if (!isHexDigit(c)) return false;
    ++groups;
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    // A second colon right after the first is the "::" in the middle or at the end. A second
    // elision would leave the number of zero groups in each open, so it is refused.
    if (s.starts_with(':')) {
      if (elided) return false;
      elided = true;
      s.remove_prefix(1);
      if (s.empty()) break;
    } else if (s.empty()) {
      return false;  // a single trailing ":"
    }
  }
  // "::" stands for at least one group, so at most seven may be written out: "1::2" counts 2 and
  // passes, while "1:2" without it fails.
  return elided ? groups <= 7 : groups == 8;
}

}  // namespace

bool isValidHost(std::string_view host) {
  if (host.starts_with('[')) {
    if (host.size() < 2 || host.back() != ']') return false;
    std::string_view inside = host.substr(1, host.size() - 2);
    // IPvFuture: "v", hex digits, ".", then unreserved, sub-delims or ":".
    if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
      std::size_t dot = inside.find('.');
      // dot < 2 means no hex digit between the "v" and the dot; nothing after the dot is refused
      // too.
      if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
      for (char c : inside.substr(1, dot - 1))
        if (!isHexDigit(c)) return false;
      for (char c : inside.substr(dot + 1))
        if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
      return true;
    }
    return isIpv6(inside);
  }
  // A registered name (an IPv4 address is one as well): possibly empty.
  return onlyAllowed(host, "");
}

// Cuts off the user information, then the port, and leaves the host. The parts are filled in even
// when the authority is malformed, so `valid` has to be checked before they are relied on.
Authority splitAuthority(std::string_view authority) {
  Authority a;
  // The split is at the last "@", so an earlier one stays in the user information and never
  // becomes part of the host.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    a.hasUserInfo = true;
    a.userInfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  // The port follows the last ":" that is not inside an IP literal's brackets.
  std::size_t close = authority.starts_with('[') ? authority.find(']') : 0;
  // Starting at the closing bracket skips the colons of an IPv6 address. The first colon from
  // there on is taken: "a:1:2" gives the port "1:2", which fails the digit check below. With an
  // unclosed bracket no port is split off, and the host check refuses the rest.
  std::size_t colon = close == std::string_view::npos ? std::string_view::npos : authority.find(':', close);
  if (colon != std::string_view::npos) {
    a.hasPort = true;
    a.port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  a.host = authority;
  a.valid = isValidHost(a.host);
  // An empty port, as in "host:", passes; the number's range is not checked.
  for (char c : a.port) a.valid = a.valid && isDigit(c);
  return a;
}

// Splits without validating: the characters of the parts and the authority's form are left as
// found. The has... flags tell an empty part from an absent one, so "x?" has a query and "x" has
// none.
Parts split(std::string_view s) {
  Parts u;
  // A colon starts a scheme only when no "/", "?" or "#" comes before it: "a/b:c" is all path.
  std::size_t colon = s.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && s[colon] == ':') {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) ok = ok && isSchemeChar(s[i], i == 0);
    if (ok) {
      u.scheme = s.substr(0, colon);
      s.remove_prefix(colon + 1);
    }
  }
  // The order of the cuts matters. A fragment may hold "?", and a query may hold "/", so each is
  // removed before the search for the next: "//h?x/y" has the authority "h" and the query "x/y".
  if (std::size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (std::size_t q = s.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    u.hasAuthority = true;
    std::size_t end = s.find('/', 2);
    u.authority = s.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  u.path = s;
  return u;
}

namespace {

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // Moves one segment at a time from `in` to `out`, each with its leading slash, so that ".." can
  // drop the last one. "/a/b/../c" builds "/a/b", falls back to "/a" and ends as "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);  // "./" goes; "/./" becomes "/"
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      std::size_t last = out.rfind('/');
      // With nothing left to drop, `out` stays empty: "/../a" gives "/a".
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      std::size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace

std::string resolveReference(std::string_view base, std::string_view ref) {
  Parts b = split(base);
  Parts r = split(ref);
  Parts t;
  std::string path;
  if (!r.scheme.empty()) {
    t = r;
    path = removeDotSegments(r.path);
  } else {
    t.scheme = b.scheme;
    if (r.hasAuthority) {
      t.hasAuthority = true;
      t.authority = r.authority;
      path = removeDotSegments(r.path);
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    } else {
      t.hasAuthority = b.hasAuthority;
      t.authority = b.authority;
      if (r.path.empty()) {
        // An empty path keeps the base's path as it stands, and its query too unless the reference
        // brings one: "?x" replaces just the query, "#f" keeps it.
        path = std::string(b.path);
        t.hasQuery = r.hasQuery || b.hasQuery;
        t.query = r.hasQuery ? r.query : b.query;
      } else {
        if (r.path.front() == '/') {
          path = removeDotSegments(r.path);
        } else {
          // RFC 3986 section 5.2.3: merge with the base path.
          std::string merged;
          if (b.hasAuthority && b.path.empty()) {
            merged = "/" + std::string(r.path);
          } else {
            // The base's last segment is replaced, so all up to and including its last slash is
            // kept.
            std::size_t slash = b.path.rfind('/');
            merged = slash == std::string_view::npos ? std::string(r.path)
                                                     : std::string(b.path.substr(0, slash + 1)) + std::string(r.path);
          }
          path = removeDotSegments(merged);
        }
        t.hasQuery = r.hasQuery;
        t.query = r.query;
      }
    }
    t.hasFragment = r.hasFragment;
    t.fragment = r.fragment;
  }

  std::string out;
  // The path comes from `path`, not t.path, which may still hold the dot segments. Testing the
  // flags rather than the text keeps an empty query or fragment with its "?" or "#".
  if (!t.scheme.empty()) out.append(t.scheme).append(":");
  if (t.hasAuthority) out.append("//").append(t.authority);
  out.append(path);
  if (t.hasQuery) out.append("?").append(t.query);
  if (t.hasFragment) out.append("#").append(t.fragment);
  return out;
}

}  // namespace qm::url

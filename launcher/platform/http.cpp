// The portable part of the HTTP client: resolving a redirect's Location against the URL it came
// from. The redirects are followed by hand so that the overall limit and the request count are
// ours to enforce, which makes this resolution ours too.

#include "launcher/platform/http.h"

namespace qm::http {

namespace {

// The views point into the text given to split, which must outlive them. The flags tell an empty
// part from an absent one: "p?" has a query, "p" has none.
struct UriParts {
  std::string_view scheme;  // without ':'
  bool hasAuthority = false;
  std::string_view authority;
  std::string_view path;
  bool hasQuery = false;
  std::string_view query;  // without '?'
  bool hasFragment = false;
  std::string_view fragment;  // without '#'
};

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// RFC 3986 appendix B, by hand.
UriParts split(std::string_view s) {
  UriParts u;
  // A scheme counts only if ":" comes before any "/", "?" or "#": "a/b:c" is all path.
  std::size_t colon = s.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && s[colon] == ':') {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) ok = ok && isSchemeChar(s[i], i == 0);
    if (ok) {
      u.scheme = s.substr(0, colon);
      s.remove_prefix(colon + 1);
    }
  }
  // The fragment is cut off before the query is looked for, since it may hold a "?" itself:
  // "p#a?b" has no query.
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

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // Whole segments move from the front of the input to out, and ".." takes the last one back: for
  // "/a/b/../c", out grows to "/a/b", shrinks to "/a" and ends as "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      std::size_t last = out.rfind('/');
      // With nothing left to take back, out stays empty, so "/../x" gives "/x" and cannot climb
      // above the root.
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading "/", so that a segment moves together with it. At least one
      // character moves each time, which lets the loop end.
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
  UriParts b = split(base);
  UriParts r = split(ref);
  UriParts t;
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
      // An empty path keeps the base's path as it stands, and the base's query unless the
      // reference has one: against "/a?x=1", "?x=2" gives "/a?x=2" and "#f" gives "/a?x=1#f".
      if (r.path.empty()) {
        path = std::string(b.path);
        t.hasQuery = r.hasQuery || b.hasQuery;
        t.query = r.hasQuery ? r.query : b.query;
      } else {
        if (r.path.front() == '/') {
          path = removeDotSegments(r.path);
        } else {
          // RFC 3986 section 5.2.3: merge with the base path.
          std::string merged;
          // Without this slash, the base "//h" and the reference "a" would fuse into "//ha".
          if (b.hasAuthority && b.path.empty()) {
            merged = "/" + std::string(r.path);
          } else {
            // The base's last segment is replaced: "/a/b" with "c" gives "/a/c".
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
    // The base's fragment is never carried over.
    t.hasFragment = r.hasFragment;
    t.fragment = r.fragment;
  }

  std::string out;
  if (!t.scheme.empty()) out.append(t.scheme).append(":");
  if (t.hasAuthority) out.append("//").append(t.authority);
  out.append(path);
  // Testing the flag and not the text keeps a bare "?" at the end.
  if (t.hasQuery) out.append("?").append(t.query);
  if (t.hasFragment) out.append("#").append(t.fragment);
  return out;
}

}  // namespace qm::http

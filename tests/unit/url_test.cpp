// Redirect targets are resolved by the launcher itself (it follows redirects one request at a
// time), so the resolution rules of RFC 3986 are ours to get right.

#include <gtest/gtest.h>

#include "base/url.h"

namespace qm {
namespace {

TEST(ResolveReference, Rfc3986Examples) {
  // RFC 3986 section 5.4's examples, against its base.
  const char* base = "http://a/b/c/d;p?q";
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
  };
  for (const Case& c : cases) EXPECT_EQ(url::resolveReference(base, c.ref), c.want) << c.ref;
}

}  // namespace
}  // namespace qm

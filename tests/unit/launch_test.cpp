#include <gtest/gtest.h>

#include "launcher/rules/launch.h"

namespace qm {
namespace {

TEST(HostOf, TakesTheHostOutOfTheApiBaseUrl) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://updates.example.org", "updates.example.org"},
      {"https://updates.example.org:8443/api/", "updates.example.org"},  // port and path dropped
      {"http://Play.Example.ORG/", "Play.Example.ORG"},                  // letters keep their case
      {"http://user:pw@host.example:80", "host.example"},                // user information dropped
      {"http://[::1]:8080/", "::1"},                                     // IPv6 brackets removed
      {"http://[fe80::1]", "fe80::1"},
      {"http://host:/x", "host"},  // empty port
      {"http://host?x=1", "host"},
      {"http://host#frag", "host"},
      {"//host.only/path", "host.only"},  // no scheme, authority still there
      {"host.example", "127.0.0.1"},      // no "//" authority
      {"localhost:8080", "127.0.0.1"},    // "localhost" is read as a scheme
      {"", "127.0.0.1"},
      {"http://", "127.0.0.1"},
      {"http://user@", "127.0.0.1"},     // only user information
      {"http://:8080", "127.0.0.1"},     // only a port
      {"http://host:80a", "127.0.0.1"},  // invalid port: not a URL
      {"http://[::1", "127.0.0.1"},      // "[" without "]"
      {"http://[::1]x", "127.0.0.1"},
      {"http://ho\nst", "127.0.0.1"},  // control characters are invalid
      // The host itself must be valid: unreserved characters, percent-escapes and sub-delims in a
      // registered name, an IPv6 address or IPvFuture in brackets.
      {"http://my host/", "127.0.0.1"},  // a blank
      {"http://a%zz/", "127.0.0.1"},     // a bad percent-escape
      {"http://a%4/", "127.0.0.1"},
      {"http://a%41b.example/", "a%41b.example"},  // a good one stays as written
      {"http://a<b/", "127.0.0.1"},                // outside every allowed set
      {"http://b\xC3\xBC"
       "cher.example/",
       "127.0.0.1"},  // letters outside ASCII must be escaped
      {"http://a_b~c-d.example!$&'()*+,;=/", "a_b~c-d.example!$&'()*+,;="},
      {"http://10.0.0.1:8080/", "10.0.0.1"},
      {"http://[1:2:3:4:5:6:7:8]/", "1:2:3:4:5:6:7:8"},
      {"http://[::ffff:192.0.2.1]/", "::ffff:192.0.2.1"},
      {"http://[v7.a:b]/", "v7.a:b"},      // IPvFuture
      {"http://[1::2::3]/", "127.0.0.1"},  // two "::"
      {"http://[1:2:3:4:5:6:7:8:9]/", "127.0.0.1"},
      {"http://[::1%25eth0]/", "127.0.0.1"},  // zone identifiers are not RFC 3986
      {"http://[example.org]/", "127.0.0.1"},
      {"http://host/a path?q r#f g", "host"},  // path, query, fragment stay lenient
      {"http://us er@host/", "host"},          // and so does the user information
  };
  for (const Case& c : cases) EXPECT_EQ(hostOf(c.url), c.host) << c.url;
}

TEST(ExitStatusMessage, DecimalBelow65536HexadecimalFromThere) {
  EXPECT_EQ(exitStatusMessage(3), "exit status 3");
  EXPECT_EQ(exitStatusMessage(65535), "exit status 65535");
  EXPECT_EQ(exitStatusMessage(65536), "exit status 0x10000");
  EXPECT_EQ(exitStatusMessage(0xC0000005u), "exit status 0xc0000005");
}

}  // namespace
}  // namespace qm

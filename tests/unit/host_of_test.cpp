#include <gtest/gtest.h>

#include "launcher/main/driver.h"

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
      {"http://host:/x", "host"},                                        // empty port
      {"http://host?x=1", "host"},
      {"http://host#frag", "host"},
      {"//host.only/path", "host.only"},                                 // no scheme, authority still there
      {"host.example", "127.0.0.1"},                                     // no "//" authority
      {"localhost:8080", "127.0.0.1"},                                   // "localhost" is read as a scheme
      {"", "127.0.0.1"},
      {"http://", "127.0.0.1"},
      {"http://user@", "127.0.0.1"},                                     // only user information
      {"http://:8080", "127.0.0.1"},                                     // only a port
      {"http://host:80a", "127.0.0.1"},                                  // invalid port: not a URL
      {"http://[::1", "127.0.0.1"},                                      // "[" without "]"
      {"http://[::1]x", "127.0.0.1"},
      {"http://ho\nst", "127.0.0.1"},                                    // control characters are invalid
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

// The WinHTTP client against the local update server. The server is started by the end-to-end
// test test_http_client.py, which sets up the routes below and passes its addresses in
// QUILLMOTH_TEST_SERVER (plain HTTP), QUILLMOTH_TEST_TLS_SERVER (a certificate from a trusted test
// authority) and QUILLMOTH_TEST_UNTRUSTED_SERVER (from an authority nobody trusts). Without them
// the server cases skip; the cases that need no server always run.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/http.h"
#include "test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// The body the server uses for its pattern routes: byte i is (i * 7) % 251.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7) % 251);
  return out;
}

Result<std::string> readAll(http::Response& response) {
  std::string out;
  char buffer[32 * 1024];
  for (;;) {
    auto n = response.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

struct Fetched {
  int status = 0;
  std::string body;
  std::string error;  // of the request or of reading the body
};

Fetched fetch(const std::string& url, http::Options options = {}) {
  Fetched f;
  auto response = http::get(url, options);
  if (!response) {
    f.error = response.error().message();
    return f;
  }
  f.status = (*response)->status();
  auto body = readAll(**response);
  if (body) {
    f.body = *body;
  } else {
    f.error = body.error().message();
  }
  return f;
}

TEST(HttpClient, RequestFailuresNameTheUrlAndTheReason) {
  struct Case {
    const char* url;
    const char* wantInError;
  };
  const Case cases[] = {
      // Port 1 on loopback: nothing listens, the connection is refused at once.
      {"http://127.0.0.1:1/updates/manifest.json", "GET http://127.0.0.1:1/updates/manifest.json: "},
      {"http://127.0.0.1:1/x", "12029"},
      // No scheme: WinHTTP cannot crack it.
      {"localhost:8080/updates/manifest.json", "GET localhost:8080/updates/manifest.json: "},
      {"ftp://127.0.0.1/x", "recognized protocol"},
  };
  for (const Case& c : cases) {
    Fetched f = fetch(c.url);
    EXPECT_EQ(f.status, 0) << c.url;
    EXPECT_NE(f.error.find(c.wantInError), std::string::npos) << c.url << " -> " << f.error;
  }
  // The message holds words, not just a number, even where winhttp.dll has no message table.
  Fetched refused = fetch("http://127.0.0.1:1/x");
  EXPECT_NE(refused.error.find("connection"), std::string::npos) << refused.error;
}

TEST(HttpClient, StatusAndBody) {
  QM_REQUIRE_SERVER(base, "QUILLMOTH_TEST_SERVER");
  Fetched ok = fetch(base + "/plain");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello\n");

  // Any status is an answer, not an error: the callers decide.
  Fetched missing = fetch(base + "/missing");
  EXPECT_EQ(missing.error, "");
  EXPECT_EQ(missing.status, 404);

  Fetched big = fetch(base + "/pattern");
  EXPECT_EQ(big.error, "");
  EXPECT_EQ(big.body, pattern(300000));

  // No Content-Length: the body ends when the server closes the connection.
  Fetched unsized = fetch(base + "/unsized");
  EXPECT_EQ(unsized.error, "");
  EXPECT_EQ(unsized.body, pattern(100000));
}

TEST(HttpClient, GzipBodiesAreDecoded) {
  QM_REQUIRE_SERVER(base, "QUILLMOTH_TEST_SERVER");
  Fetched one = fetch(base + "/gzip");
  EXPECT_EQ(one.error, "");
  EXPECT_EQ(one.body, pattern(300000));

  // Two gzip members one after the other make one body, as gzip itself reads them.
  Fetched two = fetch(base + "/gzip-members");
  EXPECT_EQ(two.error, "");
  EXPECT_EQ(two.body, "first member;second member");

  // An empty body with gzip coding is an empty body.
  Fetched empty = fetch(base + "/gzip-empty");
  EXPECT_EQ(empty.error, "");
  EXPECT_EQ(empty.body, "");
}

TEST(HttpClient, BrokenBodiesAreErrors) {
  QM_REQUIRE_SERVER(base, "QUILLMOTH_TEST_SERVER");
  // Content-Length 1000, ten bytes sent, then the connection closes.
  Fetched cut = fetch(base + "/cut");
  EXPECT_EQ(cut.status, 200);
  EXPECT_NE(cut.error.find("reading " + base + "/cut: "), std::string::npos) << cut.error;

  // A complete response whose gzip stream stops half-way.
  Fetched gzipCut = fetch(base + "/gzip-truncated");
  EXPECT_NE(gzipCut.error.find("gzip"), std::string::npos) << gzipCut.error;

  Fetched garbage = fetch(base + "/gzip-garbage");
  EXPECT_NE(garbage.error.find("gzip"), std::string::npos) << garbage.error;

  // A valid member followed by bytes that are no gzip member.
  Fetched trailing = fetch(base + "/gzip-trailing-garbage");
  EXPECT_NE(trailing.error.find("gzip"), std::string::npos) << trailing.error;
}

TEST(HttpClient, RedirectsUpToTenRequests) {
  QM_REQUIRE_SERVER(base, "QUILLMOTH_TEST_SERVER");
  struct Case {
    const char* path;
    const char* body;   // expected body on success
    const char* error;  // expected part of the error otherwise
  };
  const Case cases[] = {
      {"/redirect-absolute", "hello\n", nullptr},
      {"/dir/redirect-relative", "hello\n", nullptr},  // Location "../plain"
      {"/redirect-301", "hello\n", nullptr},
      {"/redirect-307", "hello\n", nullptr},
      {"/redirect-308", "hello\n", nullptr},
      {"/chain9", "hello\n", nullptr},  // nine redirects: ten requests, the most allowed
      {"/chain10", nullptr, "stopped after 10 redirects"},
      {"/loop", nullptr, "stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    Fetched f = fetch(base + c.path);
    if (c.body) {
      EXPECT_EQ(f.error, "") << c.path;
      EXPECT_EQ(f.status, 200) << c.path;
      EXPECT_EQ(f.body, c.body) << c.path;
    } else {
      EXPECT_NE(f.error.find(c.error), std::string::npos) << c.path << " -> " << f.error;
    }
  }
  // A redirect without a Location is an answer like any other.
  Fetched bare = fetch(base + "/redirect-without-location");
  EXPECT_EQ(bare.error, "");
  EXPECT_EQ(bare.status, 302);
}

TEST(HttpClient, OverallLimitCoversEveryStep) {
  QM_REQUIRE_SERVER(base, "QUILLMOTH_TEST_SERVER");
  // Each route would take 20 s or more; with a limit of 1 s every one must fail well before.
  const char* paths[] = {
      "/slow-head",     // no response head for 20 s
      "/stall-body",    // head and a few bytes, then nothing for 20 s
      "/trickle",       // a byte every 200 ms for 20 s: every read succeeds, the sum is too slow
      "/slow-chain",    // five redirects, each answered after 400 ms
      "/gzip-trickle",  // the same trickle, gzip-coded
  };
  for (const char* path : paths) {
    auto started = std::chrono::steady_clock::now();
    Fetched f = fetch(base + path, http::Options{.overallLimit = 1000ms});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(f.error.find("time limit of 1 s exceeded"), std::string::npos) << path << " -> " << f.error;
    EXPECT_LT(took, 10s) << path;
  }
  // Without a limit a trickle is fine, however long it takes (this one takes about a second).
  Fetched slowButFine = fetch(base + "/trickle-short");
  EXPECT_EQ(slowButFine.error, "");
  EXPECT_EQ(slowButFine.body, "0123456789");
}

TEST(HttpClient, Https) {
  QM_REQUIRE_SERVER(trusted, "QUILLMOTH_TEST_TLS_SERVER");
  QM_REQUIRE_SERVER(untrusted, "QUILLMOTH_TEST_UNTRUSTED_SERVER");
  Fetched ok = fetch(trusted + "/plain");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.body, "hello\n");

  Fetched refused = fetch(untrusted + "/plain");
  EXPECT_EQ(refused.status, 0);
  EXPECT_NE(refused.error.find("GET " + untrusted + "/plain: "), std::string::npos) << refused.error;

  // From HTTPS down to plain HTTP is never followed.
  Fetched downgrade = fetch(trusted + "/to-plain-http");
  EXPECT_NE(downgrade.error.find("refusing the redirect from HTTPS"), std::string::npos) << downgrade.error;
}

}  // namespace
}  // namespace qm

// The HTTP client (platform/http.h) against the routes of tests/contract/http_server.py: libcurl
// natively, WinHTTP under Wine, the same cases. Errors are checked by the shape the header
// promises ("GET <url>: ", "reading <url>: ") and by the client's own words after it, never by the
// system's wording.

#include <cctype>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contract/contract_support.h"
#include "platform/http.h"

namespace qm::contract {
namespace {

using namespace std::chrono_literals;

#define QM_REQUIRE_HTTP_SERVERS(var)                   \
  const HttpServers& var = httpServers();              \
  if (!(var).missing.empty()) {                        \
    if (kHttpServersRequired) FAIL() << (var).missing; \
    GTEST_SKIP() << (var).missing;                     \
  }

// The body the server uses for its pattern routes: byte i is (i * 7) % 251.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7) % 251);
  return out;
}

// What the launcher reads at once.
constexpr std::size_t kChunk = std::size_t{32} * 1024;

struct Fetched {
  int status = 0;
  std::string body;
  std::string error;       // of the request or of reading the body
  bool temporary = false;  // the error's: a failure of the network's, worth a later try
};

Fetched fetch(const std::string& url, http::Options options = {}, std::size_t chunk = kChunk) {
  Fetched f;
  auto response = http::get(url, options);
  if (!response) {
    f.error = response.error().message();
    f.temporary = response.error().temporary();
    return f;
  }
  f.status = (*response)->status();
  std::vector<char> buffer(chunk);
  for (;;) {
    auto n = (*response)->read(buffer);
    if (!n) {
      f.error = n.error().message();
      f.temporary = n.error().temporary();
      return f;
    }
    if (*n == 0) return f;
    f.body.append(buffer.data(), *n);
  }
}

// A large body compared without printing it.
::testing::AssertionResult sameBody(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were due, the first difference at byte " << at;
}

// One request the servers received: which server, the path, the header names in lower case.
struct Seen {
  std::string server;
  std::string path;
  std::map<std::string, std::string> headers;
};

// Every request the servers have received so far, by the plain server's record route.
std::vector<Seen> requestsSeen(const HttpServers& servers) {
  std::vector<Seen> seen;
  Fetched record = fetch(servers.plain + "/_requests");
  EXPECT_EQ(record.error, "") << "the servers' record";
  nlohmann::json list = nlohmann::json::parse(record.body, nullptr, false);
  if (!list.is_array()) {
    ADD_FAILURE() << "the servers' record is no list: " << record.body.substr(0, 200);
    return seen;
  }
  for (const auto& r : list) {
    Seen s{r["server"], r["path"], {}};
    for (const auto& h : r["headers"]) {
      std::string name = h[0];
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s.headers.emplace(name, h[1]);
    }
    seen.push_back(std::move(s));
  }
  return seen;
}

std::size_t count(const std::vector<Seen>& seen, const std::string& server, const std::string& path) {
  std::size_t n = 0;
  for (const Seen& s : seen) n += s.server == server && s.path == path;
  return n;
}

// The headers the system's HTTP stack adds to a request by itself: Host everywhere, and WinHTTP's
// Connection and Cache-Control. Beside them only the client's own Accept-Encoding may appear.
const std::set<std::string>& transportHeaders() {
  static const std::set<std::string> names =
      kWindows ? std::set<std::string>{"host", "connection", "cache-control"} : std::set<std::string>{"host"};
  return names;
}

TEST(HttpContract, RequestFailuresNameTheUrlAndTheReason) {
  struct Case {
    const char* url;
    const char* reason;  // what follows "GET <url>: ", or nullptr where the words are the system's
    bool temporary;      // the network's failure, which may pass; the URL's own never does
  };
  const Case cases[] = {
      // Port 1 on loopback: nothing listens, the connection is refused at once.
      {"http://127.0.0.1:1/updates/manifest.json", nullptr, true},
      // No scheme: "localhost" reads as one.
      {"localhost:8080/updates/manifest.json", "unsupported protocol scheme", false},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme", false},
      {"http:///x", "no host in URL", false},
      // A name with a space: WinHTTP looks it up (and finds nothing, which may pass), libcurl refuses the URL.
      {"http://my host/x", nullptr, kWindows},
  };
  for (const Case& c : cases) {
    Fetched f = fetch(c.url);
    EXPECT_EQ(f.status, 0) << c.url;
    EXPECT_EQ(f.temporary, c.temporary) << c.url << " -> " << f.error;
    std::string prefix = std::string("GET ") + c.url + ": ";
    if (c.reason == nullptr) {
      EXPECT_TRUE(f.error.starts_with(prefix) && f.error.size() > prefix.size()) << c.url << " -> " << f.error;
    } else {
      EXPECT_EQ(f.error, prefix + c.reason);
    }
  }
  // The reason is words, not just a number, even where the system has no text for its code
  // (Wine's winhttp.dll); the code follows in parentheses.
  Fetched refused = fetch("http://127.0.0.1:1/x");
  EXPECT_NE(refused.error.find(kWindows ? "connection" : "connect"), std::string::npos) << refused.error;
  EXPECT_TRUE(refused.error.ends_with(kWindows ? "(WinHTTP error 12029)" : "(curl error 7)")) << refused.error;
}

TEST(HttpContract, StatusAndBodyWhateverTheReadSize) {
  QM_REQUIRE_HTTP_SERVERS(servers);
  // Any status is an answer, not an error: the callers decide. Reads smaller than what arrives at
  // once keep the rest for the next read, in order; larger ones take what there is.
  struct Case {
    const char* path;
    std::size_t chunk;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/plain", kChunk, 200, "hello\n"},
      {"/status-404", kChunk, 404, "missing\n"},
      {"/missing", kChunk, 404, "not found\n"},  // no route: the server's own 404
      {"/status-500", kChunk, 500, "broken\n"},
      {"/status-204", kChunk, 204, ""},
      {"/pattern", 1, 200, pattern(300000)},
      {"/pattern", 1000, 200, pattern(300000)},
      {"/pattern", kChunk, 200, pattern(300000)},
      {"/pattern", std::size_t{1} << 20, 200, pattern(300000)},
      // No Content-Length: the body ends with the connection.
      {"/unsized", 7, 200, pattern(100000)},
      {"/unsized", kChunk, 200, pattern(100000)},
      {"/gzip", 1, 200, pattern(300000)},
      {"/gzip", kChunk, 200, pattern(300000)},
      // Chunked, with a Content-Length for the coded size beside it, which counts for nothing.
      {"/chunked", kChunk, 200, "first;second;third"},
      {"/chunked", 1, 200, "first;second;third"},
  };
  for (const Case& c : cases) {
    Fetched f = fetch(servers.plain + c.path, {}, c.chunk);
    EXPECT_EQ(f.error, "") << c.path << " by " << c.chunk;
    EXPECT_EQ(f.status, c.status) << c.path << " by " << c.chunk;
    EXPECT_TRUE(sameBody(f.body, c.body)) << c.path << " by " << c.chunk;
  }
}

TEST(HttpContract, HeadersAreThoseOfTheFinalResponse) {
  QM_REQUIRE_HTTP_SERVERS(servers);
  auto response = http::get(servers.plain + "/redirect-to-headers", {});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ((*response)->header("cache-control"), "public, max-age=60");  // letter case ignored
  EXPECT_EQ((*response)->header("X-Repeated"), "first");
  EXPECT_EQ((*response)->header("Location"), std::nullopt);  // the redirect's own is gone
  EXPECT_EQ((*response)->header("X-Missing"), std::nullopt);

  // A coded body is read decoded, and the response still says how it came.
  auto zipped = http::get(servers.plain + "/gzip", {});
  ASSERT_TRUE(zipped) << zipped.error().message();
  EXPECT_EQ((*zipped)->header("Content-Encoding"), "gzip");
}

TEST(HttpContract, GzipBodiesAreDecodedAndBrokenOnesAreErrors) {
  QM_REQUIRE_HTTP_SERVERS(servers);
  struct Case {
    const char* path;
    const char* body;   // the decoded body, when it is fine
    const char* error;  // else how what follows "reading <url>: " starts
  };
  const Case cases[] = {
      // Two gzip members one after the other make one body, as gzip itself reads them.
      {"/gzip-members", "first member;second member", nullptr},
      {"/gzip-empty", "", nullptr},
      // A complete response whose gzip stream stops half-way.
      {"/gzip-truncated", nullptr, "gzip: the compressed body ends early"},
      {"/gzip-garbage", nullptr, "gzip: incorrect header check"},
      // A valid member followed by bytes that are no gzip member.
      {"/gzip-trailing-garbage", nullptr, "gzip: incorrect header check"},
      // Content-Length 1000, ten bytes sent, then the connection closes.
      {"/cut", nullptr, "the connection closed after 10 of 1000 bytes"},
      {"/gzip-cut", nullptr, "the connection closed after 100 of "},
  };
  for (const Case& c : cases) {
    Fetched f = fetch(servers.plain + c.path);
    if (c.body != nullptr) {
      EXPECT_EQ(f.error, "") << c.path;
      EXPECT_EQ(f.body, c.body) << c.path;
    } else {
      EXPECT_EQ(f.status, 200) << c.path;
      EXPECT_TRUE(f.error.starts_with("reading " + servers.plain + c.path + ": " + c.error))
          << c.path << " -> " << f.error;
      // A connection cut may pass on a later try; a body that is broken as sent will not.
      EXPECT_EQ(f.temporary, std::string_view(c.error).starts_with("the connection closed")) << c.path;
    }
  }
}

TEST(HttpContract, RedirectsUpToTenRequestsInAll) {
  QM_REQUIRE_HTTP_SERVERS(servers);
  const std::string& base = servers.plain;
  struct Case {
    const char* path;
    const char* error;      // nullptr: ends at /plain
    const char* stoppedAt;  // the URL path of the last request, named in the error
  };
  const Case cases[] = {
      {"/redirect-absolute", nullptr, nullptr},
      {"/dir/redirect-relative", nullptr, nullptr},  // Location "../plain", resolved by RFC 3986
      {"/redirect-301", nullptr, nullptr},
      {"/redirect-303", nullptr, nullptr},
      {"/redirect-307", nullptr, nullptr},
      {"/redirect-308", nullptr, nullptr},
      {"/chain9", nullptr, nullptr},  // nine redirects: ten requests, the most allowed
      {"/chain10", "stopped after 10 redirects", "/chain10/hop9"},
      {"/loop", "stopped after 10 redirects", "/loop"},
  };
  std::vector<Seen> before = requestsSeen(servers);
  for (const Case& c : cases) {
    Fetched f = fetch(base + c.path);
    if (c.error == nullptr) {
      EXPECT_EQ(f.error, "") << c.path;
      EXPECT_EQ(f.status, 200) << c.path;
      EXPECT_EQ(f.body, "hello\n") << c.path;
    } else {
      EXPECT_EQ(f.error, "GET " + base + c.stoppedAt + ": " + c.error) << c.path;
    }
  }
  // Never an eleventh request: the loop is asked for ten times, the longer chain's end never.
  std::vector<Seen> after = requestsSeen(servers);
  EXPECT_EQ(count(after, "plain", "/loop") - count(before, "plain", "/loop"), 10u);
  EXPECT_EQ(count(after, "plain", "/chain10/hop9") - count(before, "plain", "/chain10/hop9"), 1u);
  // The six single redirects and /chain9.
  EXPECT_EQ(count(after, "plain", "/plain") - count(before, "plain", "/plain"), 7u);

  // A redirect without a Location is an answer like any other.
  Fetched bare = fetch(base + "/redirect-without-location");
  EXPECT_EQ(bare.error, "");
  EXPECT_EQ(bare.status, 302);
  EXPECT_EQ(bare.body, "nowhere");

  // No header of our own on any request or hop: the host, the gzip we can decode, and what the
  // system's HTTP stack adds by itself.
  ASSERT_FALSE(after.empty());
  for (const Seen& request : after) {
    std::set<std::string> ours;
    for (const auto& [name, value] : request.headers)
      if (!transportHeaders().contains(name)) ours.insert(name);
    EXPECT_EQ(ours, std::set<std::string>{"accept-encoding"}) << request.server << " " << request.path;
    EXPECT_TRUE(request.headers.contains("host")) << request.server << " " << request.path;
    if (request.headers.contains("accept-encoding")) {
      EXPECT_EQ(request.headers.at("accept-encoding"), "gzip") << request.server << " " << request.path;
    }
  }
}

TEST(HttpContract, OverallLimitCoversEveryStep) {
  QM_REQUIRE_HTTP_SERVERS(servers);
  const std::string& base = servers.plain;
  // Each route would take 20 s or more; with a limit of 1 s every one must fail soon after it.
  struct Case {
    const char* path;
    const char* step;  // "GET" (no answer yet) or "reading" (the body)
  };
  const Case cases[] = {
      {"/slow-head", "GET"},         // no response head for 20 s
      {"/slow-chain", "GET"},        // five redirects, each answered after 400 ms
      {"/stall-body", "reading"},    // head and a few bytes, then nothing for 20 s
      {"/trickle", "reading"},       // a byte every 200 ms: every read succeeds, the sum is too slow
      {"/gzip-trickle", "reading"},  // the same trickle, gzip-coded
  };
  for (const Case& c : cases) {
    auto started = std::chrono::steady_clock::now();
    Fetched f = fetch(base + c.path, http::Options{.overallLimit = 1000ms});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(f.error.starts_with(std::string(c.step) + " " + base)) << c.path << " -> " << f.error;
    EXPECT_TRUE(f.error.ends_with(": time limit of 1 s exceeded")) << c.path << " -> " << f.error;
    EXPECT_TRUE(f.temporary) << c.path << ": a time-out may pass";
    EXPECT_LT(took, 10s) << c.path;
  }
  // Odd limits are named in milliseconds.
  Fetched odd = fetch(base + "/stall-body", http::Options{.overallLimit = 1500ms});
  EXPECT_EQ(odd.error, "reading " + base + "/stall-body: time limit of 1500 ms exceeded");
  // Without a limit a trickle is fine, however long it takes (this one takes about a second).
  Fetched slowButFine = fetch(base + "/trickle-short");
  EXPECT_EQ(slowButFine.error, "");
  EXPECT_EQ(slowButFine.body, "0123456789");
}

TEST(HttpContract, HttpsTrustsTheTestsAuthorityAndNoOther) {
  QM_REQUIRE_HTTP_SERVERS(servers);
  TrustTestsAuthority authority;
  std::vector<Seen> before = requestsSeen(servers);

  Fetched ok = fetch(servers.tls + "/plain");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello\n");
  Fetched zipped = fetch(servers.tls + "/gzip", {}, 1000);
  EXPECT_EQ(zipped.error, "");
  EXPECT_TRUE(sameBody(zipped.body, pattern(300000)));

  Fetched refused = fetch(servers.untrusted + "/plain");
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.error.starts_with("GET " + servers.untrusted + "/plain: ")) << refused.error;
  EXPECT_NE(refused.error.find("certificate"), std::string::npos) << refused.error;
  EXPECT_FALSE(refused.temporary) << "a certificate stays refused however often it is tried";

  // From HTTPS down to plain HTTP is never followed.
  Fetched downgrade = fetch(servers.tls + "/to-plain-http");
  EXPECT_EQ(downgrade.error,
            "GET " + servers.tls + "/to-plain-http: refusing the redirect from HTTPS to " + servers.plain + "/plain");

  std::vector<Seen> after = requestsSeen(servers);
  EXPECT_EQ(count(after, "plain", "/plain"), count(before, "plain", "/plain"));
  // The handshake failed: no request was made.
  EXPECT_EQ(count(after, "untrusted", "/plain"), count(before, "untrusted", "/plain"));
  EXPECT_EQ(count(after, "tls", "/plain") - count(before, "tls", "/plain"), 1u);
}

TEST(HttpContract, HttpsWithoutTheTestsAuthorityIsRefused) {
  if (kWindows) {
    GTEST_SKIP() << "the tests' Wine prefix trusts their authority for every program in it; the untrusted "
                    "server shows the refusal";
  }
  QM_REQUIRE_HTTP_SERVERS(servers);
  // The system's store does not know the test authority: refused before any request is made.
  Fetched unknown = fetch(servers.tls + "/plain");
  EXPECT_EQ(unknown.status, 0);
  EXPECT_TRUE(unknown.error.starts_with("GET " + servers.tls + "/plain: ")) << unknown.error;
  EXPECT_NE(unknown.error.find("certificate"), std::string::npos) << unknown.error;
}

}  // namespace
}  // namespace qm::contract

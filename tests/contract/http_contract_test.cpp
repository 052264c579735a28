// The HTTP client (platform/http.h) against the routes of tests/contract/http_server.py: libcurl
// natively, WinHTTP under Wine, the same cases. Errors are checked by the shape the header
// promises ("GET <url>: ", "reading <url>: ") and by the client's own words after it, never by the
// system's wording.

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"
#include "contract/contract_support.h"
#include "platform/gzip.h"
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
  // The response's headers that a ranged download judges it by.
  std::optional<std::string> contentRange;
  std::optional<std::string> contentEncoding;
  std::optional<std::string> contentLength;
  std::optional<std::uint64_t> announced;  // contentLength(): the header as the client reads it
};

// The response read to its end (a read of 0 bytes) in reads of `chunk` bytes.
Fetched readAll(Result<std::unique_ptr<http::Response>> response, std::size_t chunk) {
  Fetched f;
  if (!response) {
    f.error = response.error().message();
    f.temporary = response.error().temporary();
    return f;
  }
  f.status = (*response)->status();
  f.contentRange = (*response)->header("Content-Range");
  f.contentEncoding = (*response)->header("Content-Encoding");
  f.contentLength = (*response)->header("Content-Length");
  f.announced = (*response)->contentLength();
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

Fetched fetch(const std::string& url, http::Options options = {}, std::size_t chunk = kChunk) {
  return readAll(http::get(url, options), chunk);
}

Fetched fetchOn(http::Session& session, const std::string& url, std::optional<http::ByteRange> range,
                http::Options options = {}) {
  return readAll(session.get(url, range, options), kChunk);
}

std::unique_ptr<http::Session> openSession() {
  auto session = http::openSession();
  EXPECT_TRUE(session) << session.error().message();
  return session ? std::move(*session) : nullptr;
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
  int connection = 0;  // the server's number for the TCP connection it came on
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
    s.connection = r.value("connection", 0);
    seen.push_back(std::move(s));
  }
  return seen;
}

// The requests `server` received between the two records (each server's list only grows).
std::vector<Seen> newRequests(const std::vector<Seen>& before, const std::vector<Seen>& after,
                              const std::string& server) {
  std::size_t skip = 0;
  for (const Seen& s : before) skip += s.server == server;
  std::vector<Seen> out;
  for (const Seen& s : after) {
    if (s.server != server) continue;
    if (skip > 0) {
      --skip;
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// The session cases' routes: their requests ask for identity and ranges, not for gzip.
bool sessionPath(const std::string& path) { return path.starts_with("/session/"); }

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

TEST(HttpContract, TheAnnouncedLengthIsTheBodysAsServed) {
  QM_REQUIRE_HTTP_SERVERS(servers);
  struct Case {
    const char* path;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {"/plain", 6},
      {"/unsized", std::nullopt},  // the body ends with the connection
      {"/chunked", std::nullopt},  // its Content-Length beside Transfer-Encoding counts for nothing
      {"/redirect-absolute", 6},   // the final answer's, not the redirect's
  };
  for (const Case& c : cases) {
    auto response = http::get(servers.plain + c.path, {});
    ASSERT_TRUE(response) << c.path << ": " << response.error().message();
    EXPECT_EQ((*response)->contentLength(), c.length) << c.path;
  }
  // A gzip-coded body: the length of the coded bytes, though the reads give the decoded ones.
  Fetched zipped = fetch(servers.plain + "/gzip");
  ASSERT_TRUE(zipped.announced && zipped.contentLength);
  EXPECT_EQ(std::to_string(*zipped.announced), *zipped.contentLength);
  EXPECT_LT(*zipped.announced, zipped.body.size());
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
    if (sessionPath(request.path)) continue;  // a session's requests, checked by the session cases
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

// The headers a session's request carries: Host, the client's Range and Accept-Encoding, and on
// Windows the Connection header WinHTTP adds by itself (it adds no Cache-Control to these).
std::set<std::string> sessionHeaders(bool ranged) {
  std::set<std::string> names = kWindows ? std::set<std::string>{"host", "connection"} : std::set<std::string>{"host"};
  names.insert("accept-encoding");
  if (ranged) names.insert("range");
  return names;
}

TEST(HttpContract, SessionRangesAreHandedOverAsServed) {
  QM_REQUIRE_HTTP_SERVERS(servers);
  TrustTestsAuthority authority;
  const std::string body = pattern(300000);
  // Every answer is handed over as the server sent it, whatever its status, with the headers a
  // ranged download judges it by: the caller decides what to accept.
  struct Case {
    const char* why;
    const std::string* base;
    const char* path;
    std::optional<http::ByteRange> range;
    int status;
    std::string body;
    std::optional<std::string> contentRange;
    std::optional<std::string> contentEncoding;
  };
  const Case cases[] = {
      {"a range from the start", &servers.plain, "/session/pattern", http::ByteRange{0, 99}, 206, body.substr(0, 100),
       "bytes 0-99/300000", std::nullopt},
      {"the last bytes", &servers.plain, "/session/pattern", http::ByteRange{299990, 299999}, 206, body.substr(299990),
       "bytes 299990-299999/300000", std::nullopt},
      {"one byte", &servers.plain, "/session/pattern", http::ByteRange{123457, 123457}, 206, body.substr(123457, 1),
       "bytes 123457-123457/300000", std::nullopt},
      {"a range larger than a read", &servers.plain, "/session/pattern", http::ByteRange{1000, 200999}, 206,
       body.substr(1000, 200000), "bytes 1000-200999/300000", std::nullopt},
      {"a range past the end, cut by the server", &servers.plain, "/session/pattern", http::ByteRange{299990, 400000},
       206, body.substr(299990), "bytes 299990-299999/300000", std::nullopt},
      {"a range that starts past the end", &servers.plain, "/session/pattern", http::ByteRange{300000, 300010}, 416, "",
       "bytes */300000", std::nullopt},
      {"no range: the whole body", &servers.plain, "/session/pattern", std::nullopt, 200, body, std::nullopt,
       std::nullopt},
      {"a server that ignores ranges answers 200 with everything", &servers.plain, "/session/no-ranges",
       http::ByteRange{0, 99}, 200, body, std::nullopt, std::nullopt},
      {"a Content-Encoding is the caller's to refuse: bytes that are no gzip are not decoded", &servers.plain,
       "/session/mislabelled", http::ByteRange{10, 19}, 206, pattern(1000).substr(10, 10), "bytes 10-19/1000", "gzip"},
      {"the headers are those of the final answer after a redirect", &servers.plain, "/session/redirect",
       http::ByteRange{10, 19}, 206, body.substr(10, 10), "bytes 10-19/300000", std::nullopt},
      {"a relative redirect keeps the range", &servers.plain, "/session/dir/redirect-relative", http::ByteRange{5, 5},
       206, body.substr(5, 1), "bytes 5-5/300000", std::nullopt},
      {"nine redirects: ten requests, the most allowed", &servers.plain, "/session/chain9", http::ByteRange{0, 9}, 206,
       body.substr(0, 10), "bytes 0-9/300000", std::nullopt},
      {"over HTTPS", &servers.tls, "/session/pattern", http::ByteRange{250000, 299999}, 206, body.substr(250000),
       "bytes 250000-299999/300000", std::nullopt},
  };
  auto session = openSession();
  ASSERT_TRUE(session);
  for (const Case& c : cases) {
    Fetched f = fetchOn(*session, *c.base + c.path, c.range);
    EXPECT_EQ(f.error, "") << c.why;
    EXPECT_EQ(f.status, c.status) << c.why;
    EXPECT_TRUE(sameBody(f.body, c.body)) << c.why;
    EXPECT_EQ(f.contentRange, c.contentRange) << c.why;
    EXPECT_EQ(f.contentEncoding, c.contentEncoding) << c.why;
    EXPECT_EQ(f.contentLength, std::to_string(c.body.size())) << c.why;
    EXPECT_EQ(f.announced, c.body.size()) << c.why;
  }

  // A gzip-coded answer comes as the gzip stream it is, its coding named.
  Fetched coded = fetchOn(*session, servers.plain + "/session/gzip", http::ByteRange{0, 99});
  EXPECT_EQ(coded.error, "");
  EXPECT_EQ(coded.status, 200);
  EXPECT_EQ(coded.contentEncoding, "gzip");
  EXPECT_TRUE(coded.body.starts_with("\x1f\x8b")) << "not the gzip stream as served";
  auto decoded = gunzip(coded.body);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(sameBody(*decoded, body));
}

TEST(HttpContract, SessionFailuresAreThoseOfGet) {
  QM_REQUIRE_HTTP_SERVERS(servers);
  TrustTestsAuthority authority;
  const std::string& base = servers.plain;
  struct Case {
    const char* why;
    std::string url;
    std::optional<http::ByteRange> range;
    std::string error;  // the whole message, or how it starts when `prefixOnly`
    bool prefixOnly;
    bool temporary;
  };
  const Case cases[] = {
      {"a range that ends before it starts", base + "/session/pattern", http::ByteRange{5, 4},
       "GET " + base + "/session/pattern: invalid byte range 5-4", false, false},
      {"a negative offset", base + "/session/pattern", http::ByteRange{-1, 4},
       "GET " + base + "/session/pattern: invalid byte range -1-4", false, false},
      {"ten redirects", base + "/session/chain10", http::ByteRange{0, 9},
       "GET " + base + "/session/chain10/hop9: stopped after 10 redirects", false, false},
      {"from HTTPS down to plain HTTP", servers.tls + "/session/to-plain-http", http::ByteRange{0, 9},
       "GET " + servers.tls + "/session/to-plain-http: refusing the redirect from HTTPS to " + base +
           "/session/pattern",
       false, false},
      {"an untrusted certificate", servers.untrusted + "/session/pattern", http::ByteRange{0, 9},
       "GET " + servers.untrusted + "/session/pattern: ", true, false},
      {"nothing listens", "http://127.0.0.1:1/x", http::ByteRange{0, 9}, "GET http://127.0.0.1:1/x: ", true, true},
      {"not HTTP", "ftp://127.0.0.1/x", http::ByteRange{0, 9}, "GET ftp://127.0.0.1/x: unsupported protocol scheme",
       false, false},
  };
  auto session = openSession();
  ASSERT_TRUE(session);
  for (const Case& c : cases) {
    Fetched f = fetchOn(*session, c.url, c.range);
    EXPECT_EQ(f.status, 0) << c.why;
    if (c.prefixOnly) {
      EXPECT_TRUE(f.error.starts_with(c.error) && f.error.size() > c.error.size()) << c.why << " -> " << f.error;
    } else {
      EXPECT_EQ(f.error, c.error) << c.why;
    }
    EXPECT_EQ(f.temporary, c.temporary) << c.why << " -> " << f.error;
    // The session goes on after every failure.
    Fetched after = fetchOn(*session, base + "/session/pattern", http::ByteRange{7, 7});
    EXPECT_EQ(after.status, 206) << "after " << c.why << ": " << after.error;
    EXPECT_EQ(after.body, pattern(8).substr(7)) << "after " << c.why;
  }

  // The overall limit covers the head and the body of each request.
  Fetched slowHead = fetchOn(*session, base + "/session/slow-head", http::ByteRange{0, 9}, {.overallLimit = 1000ms});
  EXPECT_EQ(slowHead.error, "GET " + base + "/session/slow-head: time limit of 1 s exceeded");
  EXPECT_TRUE(slowHead.temporary);
  Fetched stalled = fetchOn(*session, base + "/session/stall-body", http::ByteRange{0, 9}, {.overallLimit = 1000ms});
  EXPECT_EQ(stalled.error, "reading " + base + "/session/stall-body: time limit of 1 s exceeded");
  EXPECT_TRUE(stalled.temporary);
  // A body cut short is an error, as for get(), never a short range.
  Fetched cut = fetchOn(*session, base + "/session/cut", http::ByteRange{0, 9});
  EXPECT_EQ(cut.error, "reading " + base + "/session/cut: the connection closed after 10 of 1000 bytes");
  EXPECT_TRUE(cut.temporary);
}

TEST(HttpContract, SessionRequestsCarryHostRangeAndIdentityOnly) {
  QM_REQUIRE_HTTP_SERVERS(servers);
  std::vector<Seen> before = requestsSeen(servers);
  auto session = openSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(fetchOn(*session, servers.plain + "/session/pattern", http::ByteRange{0, 1233456789012}).status, 206);
  EXPECT_EQ(fetchOn(*session, servers.plain + "/session/pattern", std::nullopt).status, 200);
  // Both hops of a redirect carry the range.
  EXPECT_EQ(fetchOn(*session, servers.plain + "/session/redirect", http::ByteRange{10, 19}).status, 206);

  std::vector<Seen> seen = newRequests(before, requestsSeen(servers), "plain");
  ASSERT_EQ(seen.size(), 4u);
  struct Want {
    const char* path;
    const char* range;  // nullptr: none
  };
  const Want wanted[] = {
      {"/session/pattern", "bytes=0-1233456789012"},  // offsets beyond 32 bits written whole
      {"/session/pattern", nullptr},
      {"/session/redirect", "bytes=10-19"},
      {"/session/pattern", "bytes=10-19"},
  };
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Seen& request = seen[i];
    const Want& want = wanted[i];
    EXPECT_EQ(request.path, want.path) << i;
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) names.insert(name);
    EXPECT_EQ(names, sessionHeaders(want.range != nullptr)) << request.path << " " << i;
    if (request.headers.contains("accept-encoding")) {
      EXPECT_EQ(request.headers.at("accept-encoding"), "identity") << i;
    }
    if (request.headers.contains("connection")) {
      EXPECT_EQ(request.headers.at("connection"), "Keep-Alive") << i;
    }
    if (want.range != nullptr && request.headers.contains("range")) {
      EXPECT_EQ(request.headers.at("range"), want.range) << i;
    }
  }
}

TEST(HttpContract, SessionRangesReadToTheEndShareOneConnection) {
  QM_REQUIRE_HTTP_SERVERS(servers);
  TrustTestsAuthority authority;
  const std::string body = pattern(300000);
  struct Case {
    const char* server;
    const std::string* base;
  };
  const Case cases[] = {{"plain", &servers.plain}, {"tls", &servers.tls}};
  constexpr int kRanges = 8;
  for (const Case& c : cases) {
    std::vector<Seen> before = requestsSeen(servers);
    auto session = openSession();
    ASSERT_TRUE(session);
    for (int i = 0; i < kRanges; ++i) {
      // Ranges of different sizes, forwards and back, as a build plan asks for them.
      std::int64_t first = (i * 37000) % 290000;
      std::int64_t last = first + 1000 * (i + 1) * (i + 1) - 1;
      Fetched f = fetchOn(*session, *c.base + "/session/keep-alive", http::ByteRange{first, last});
      EXPECT_EQ(f.error, "") << c.server << " " << i;
      EXPECT_EQ(f.status, 206) << c.server << " " << i;
      EXPECT_TRUE(
          sameBody(f.body, body.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1))))
          << c.server << " " << i;
    }
    std::set<int> connections;
    std::size_t requests = 0;
    for (const Seen& s : newRequests(before, requestsSeen(servers), c.server)) {
      if (s.path != "/session/keep-alive") continue;
      ++requests;
      connections.insert(s.connection);
    }
    EXPECT_EQ(requests, static_cast<std::size_t>(kRanges)) << c.server;
    EXPECT_EQ(connections.size(), 1u) << c.server << ": every range on one connection";
  }
}

TEST(HttpContract, SessionGoesOnAfterAResponseDroppedHalfWay) {
  QM_REQUIRE_HTTP_SERVERS(servers);
  const std::string body = pattern(300000);
  const std::string url = servers.plain + "/session/dropped";
  // How much of a 200000-byte range is read before the response goes.
  const std::size_t readBeforeDrop[] = {0, 1, 1000, 100000, 199999, 200000};
  auto session = openSession();
  ASSERT_TRUE(session);
  for (std::size_t wanted : readBeforeDrop) {
    {
      auto response = (*session).get(url, http::ByteRange{0, 199999}, {});
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ((*response)->status(), 206);
      std::string got;
      std::vector<char> buffer(kChunk);
      while (got.size() < wanted) {
        auto n = (*response)->read(std::span(buffer).first(std::min(kChunk, wanted - got.size())));
        ASSERT_TRUE(n) << n.error().message();
        ASSERT_GT(*n, 0u) << "the body ended early";
        got.append(buffer.data(), *n);
      }
      EXPECT_TRUE(sameBody(got, body.substr(0, wanted))) << wanted;
    }
    // The next requests on the session are whole and right, however the last one ended.
    for (std::int64_t first : {std::int64_t{5000}, std::int64_t{250000}}) {
      Fetched next = fetchOn(*session, url, http::ByteRange{first, first + 9999});
      EXPECT_EQ(next.error, "") << "after dropping at " << wanted;
      EXPECT_EQ(next.status, 206) << "after dropping at " << wanted;
      EXPECT_TRUE(sameBody(next.body, body.substr(static_cast<std::size_t>(first), 10000)))
          << "after dropping at " << wanted;
    }
  }
}

TEST(HttpContract, SessionRangesFromNginxShareOneConnection) {
  QM_REQUIRE_HTTP_SERVERS(servers);
  if (servers.nginx.empty()) GTEST_SKIP() << "nginx is not installed (/usr/sbin/nginx)";
  const std::string body = pattern(300000);
  std::vector<Seen> before = requestsSeen(servers);
  auto session = openSession();
  ASSERT_TRUE(session);
  // The site's own locations under an http block that gzips every type: the objects' location
  // must hand out plain ranges all the same.
  const http::ByteRange ranges[] = {{0, 65535}, {200000, 299999}, {70000, 70000}, {100, 199}, {299999, 299999}};
  for (const http::ByteRange& range : ranges) {
    std::string expectedRange =
        format("bytes %lld-%lld/300000", static_cast<long long>(range.first), static_cast<long long>(range.last));
    Fetched f = fetchOn(*session, servers.nginx + kNginxObject, range);
    EXPECT_EQ(f.error, "") << expectedRange;
    EXPECT_EQ(f.status, 206) << expectedRange;
    EXPECT_TRUE(sameBody(f.body, body.substr(static_cast<std::size_t>(range.first),
                                             static_cast<std::size_t>(range.last - range.first + 1))))
        << expectedRange;
    EXPECT_EQ(f.contentRange, expectedRange);
    EXPECT_EQ(f.contentEncoding, std::nullopt) << expectedRange;
  }
  // nginx logs a request once it has ended, which may come a moment after the client has the body.
  std::vector<Seen> seen;
  for (int tries = 0; tries < 50; ++tries) {
    seen = newRequests(before, requestsSeen(servers), "nginx");
    if (seen.size() >= std::size(ranges)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(seen.size(), std::size(ranges));
  std::set<int> connections;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    connections.insert(seen[i].connection);
    EXPECT_EQ(seen[i].headers["range"], format("bytes=%lld-%lld", static_cast<long long>(ranges[i].first),
                                               static_cast<long long>(ranges[i].last)));
  }
  EXPECT_EQ(connections.size(), 1u) << "every range on one connection";
}

}  // namespace
}  // namespace qm::contract

// The libcurl client against the end-to-end tests' update server (tests/e2e/update_server.py),
// started here through tests/posix/http_server.py with the routes these cases use. The server is
// part of the test: when it cannot start, the cases fail.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/http.h"

extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;

// The servers of one test: plain HTTP, and with TLS a server whose authority is in `caFile` and one
// whose authority nobody trusts. They stop when this object closes their standard input.
class TestServers {
 public:
  explicit TestServers(bool tls) {
    // The servers are on loopback: a proxy set in the environment must not stand in between.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::string script = std::string(QM_SOURCE_DIR) + "/tests/posix/http_server.py";
    std::string python = QM_PYTHON;
    std::vector<char*> argv = {python.data(), script.data()};
    std::string tlsFlag = "--tls";
    if (tls) argv.push_back(tlsFlag.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
    if (rc != 0) {
      pid_ = 0;
      error_ = "cannot start " + python + ": " + std::strerror(rc);
      return;
    }
    // Making the test authorities takes a few seconds on a busy machine.
    std::string line = readLine(60s);
    try {
      address_ = nlohmann::json::parse(line);
    } catch (const std::exception&) {
      error_ = "the test server did not start (" + script + "): " + (line.empty() ? "no output" : line);
    }
  }
  ~TestServers() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  TestServers(const TestServers&) = delete;
  TestServers& operator=(const TestServers&) = delete;

  // Empty when the servers run.
  const std::string& error() const { return error_; }
  std::string url(const char* which) const { return address_.value(which, ""); }

  // Every request the servers have received: (server, path, header names in lower case).
  struct Seen {
    std::string server;
    std::string path;
    std::map<std::string, std::string> headers;
  };
  std::vector<Seen> requests() {
    std::vector<Seen> seen;
    if (::write(input_, "requests\n", 9) != 9) return seen;
    nlohmann::json record = nlohmann::json::parse(readLine(10s), nullptr, false);
    if (!record.is_array()) return seen;
    for (const auto& r : record) {
      Seen s{r["server"], r["path"], {}};
      for (const auto& h : r["headers"]) {
        std::string name = h[0];
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s.headers[name] = h[1];
      }
      seen.push_back(std::move(s));
    }
    return seen;
  }
  std::size_t count(const std::string& server, const std::string& path) {
    std::size_t n = 0;
    for (const Seen& s : requests()) n += s.server == server && s.path == path;
    return n;
  }

 private:
  std::string readLine(std::chrono::milliseconds limit) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + limit;
    while (!line.ends_with('\n')) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{output_, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (::read(output_, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }

  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  std::string error_;
  nlohmann::json address_;
};

#define REQUIRE_SERVERS(servers) ASSERT_EQ((servers).error(), "") << "the local test server is needed"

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
  std::string error;  // of the request or of reading the body
};

Fetched fetch(const std::string& url, http::Options options = {}, std::size_t chunk = kChunk) {
  Fetched f;
  auto response = http::get(url, options);
  if (!response) {
    f.error = response.error().message();
    return f;
  }
  f.status = (*response)->status();
  std::vector<char> buffer(chunk);
  for (;;) {
    auto n = (*response)->read(buffer);
    if (!n) {
      f.error = n.error().message();
      return f;
    }
    if (*n == 0) return f;
    f.body.append(buffer.data(), *n);
  }
}

TEST(HttpClient, RequestFailuresNameTheUrlAndTheReason) {
  struct Case {
    const char* url;
    const char* error;  // the whole message, or its start when `prefixOnly`
    bool prefixOnly;
  };
  const Case cases[] = {
      // Port 1 on loopback: nothing listens, the connection is refused at once.
      {"http://127.0.0.1:1/updates/manifest.json", "GET http://127.0.0.1:1/updates/manifest.json: ", true},
      {"localhost:8080/updates/manifest.json", "GET localhost:8080/updates/manifest.json: unsupported protocol scheme",
       false},
      {"ftp://127.0.0.1/x", "GET ftp://127.0.0.1/x: unsupported protocol scheme", false},
      {"http:///x", "GET http:///x: no host in URL", false},
      {"http://my host/x", "GET http://my host/x: ", true},
  };
  for (const Case& c : cases) {
    Fetched f = fetch(c.url);
    EXPECT_EQ(f.status, 0) << c.url;
    if (c.prefixOnly) {
      EXPECT_TRUE(f.error.starts_with(c.error)) << c.url << " -> " << f.error;
    } else {
      EXPECT_EQ(f.error, c.error);
    }
  }
  // The reason is words, not just a number.
  Fetched refused = fetch("http://127.0.0.1:1/x");
  EXPECT_NE(refused.error.find("connect"), std::string::npos) << refused.error;
}

TEST(HttpClient, StatusAndBodyWhateverTheReadSize) {
  TestServers servers(false);
  REQUIRE_SERVERS(servers);
  std::string base = servers.url("plain");
  Fetched ok = fetch(base + "/plain");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello\n");

  // Any status is an answer, not an error: the callers decide.
  Fetched missing = fetch(base + "/status-404");
  EXPECT_EQ(missing.error, "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "missing\n");

  // Reads smaller than what arrives at once keep the rest for the next read, in order; larger
  // ones take what there is.
  struct Case {
    const char* path;
    std::size_t chunk;
  };
  const Case cases[] = {
      {"/pattern", 1}, {"/pattern", 1000},   {"/pattern", kChunk}, {"/pattern", std::size_t{1} << 20},
      {"/unsized", 7}, {"/unsized", kChunk},  // no Content-Length: the body ends with the connection
      {"/gzip", 1},    {"/gzip", kChunk},
  };
  for (const Case& c : cases) {
    Fetched f = fetch(base + c.path, {}, c.chunk);
    EXPECT_EQ(f.error, "") << c.path << " by " << c.chunk;
    EXPECT_TRUE(f.body == pattern(c.path == std::string("/unsized") ? 100000 : 300000))
        << c.path << " by " << c.chunk << ": " << f.body.size() << " bytes";
  }
  // Chunked, with a Content-Length for the coded size beside it, which counts for nothing.
  Fetched chunked = fetch(base + "/chunked");
  EXPECT_EQ(chunked.error, "");
  EXPECT_EQ(chunked.body, "first;second;third");
}

TEST(HttpClient, HeadersAreThoseOfTheFinalResponse) {
  TestServers servers(false);
  REQUIRE_SERVERS(servers);
  std::string base = servers.url("plain");
  auto response = http::get(base + "/redirect-to-headers", {});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ((*response)->header("cache-control"), "public, max-age=60");  // letter case ignored
  EXPECT_EQ((*response)->header("X-Repeated"), "first");
  EXPECT_EQ((*response)->header("Location"), std::nullopt);  // the redirect's own is gone
  EXPECT_EQ((*response)->header("X-Missing"), std::nullopt);

  // A coded body is read decoded, and the response still says how it came.
  auto zipped = http::get(base + "/gzip", {});
  ASSERT_TRUE(zipped) << zipped.error().message();
  EXPECT_EQ((*zipped)->header("Content-Encoding"), "gzip");
}

TEST(HttpClient, GzipBodiesAreDecodedAndBrokenOnesAreErrors) {
  TestServers servers(false);
  REQUIRE_SERVERS(servers);
  std::string base = servers.url("plain");
  struct Case {
    const char* path;
    const char* body;   // the decoded body, when it is fine
    const char* error;  // else what follows "reading <url>: "
  };
  const Case cases[] = {
      // Two gzip members one after the other make one body, as gzip itself reads them.
      {"/gzip-members", "first member;second member", nullptr},
      {"/gzip-empty", "", nullptr},
      {"/gzip-truncated", nullptr, "gzip: the compressed body ends early"},
      {"/gzip-garbage", nullptr, "gzip: incorrect header check"},
      {"/gzip-trailing-garbage", nullptr, "gzip: incorrect header check"},
      // Content-Length 1000, ten bytes sent, then the connection closes.
      {"/cut", nullptr, "the connection closed after 10 of 1000 bytes"},
      {"/gzip-cut", nullptr, "the connection closed after 100 of "},
  };
  for (const Case& c : cases) {
    Fetched f = fetch(base + c.path);
    if (c.body != nullptr) {
      EXPECT_EQ(f.error, "") << c.path;
      EXPECT_EQ(f.body, c.body) << c.path;
    } else {
      EXPECT_EQ(f.status, 200) << c.path;
      EXPECT_TRUE(f.error.starts_with("reading " + base + c.path + ": " + c.error)) << c.path << " -> " << f.error;
    }
  }
}

TEST(HttpClient, RedirectsUpToTenRequestsInAll) {
  TestServers servers(false);
  REQUIRE_SERVERS(servers);
  std::string base = servers.url("plain");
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
  EXPECT_EQ(servers.count("plain", "/loop"), 10u);
  EXPECT_EQ(servers.count("plain", "/chain10/hop9"), 1u);
  EXPECT_EQ(servers.count("plain", "/plain"), 7u);  // the six single redirects and /chain9

  // A redirect without a Location is an answer like any other.
  Fetched bare = fetch(base + "/redirect-without-location");
  EXPECT_EQ(bare.error, "");
  EXPECT_EQ(bare.status, 302);
  EXPECT_EQ(bare.body, "nowhere");

  // No header of our own on any request or hop: the host, and the gzip we can decode.
  std::vector<TestServers::Seen> seen = servers.requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& request : seen) {
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"accept-encoding", "host"})) << request.path;
    EXPECT_EQ(request.headers.at("accept-encoding"), "gzip") << request.path;
  }
}

TEST(HttpClient, OverallLimitCoversEveryStep) {
  TestServers servers(false);
  REQUIRE_SERVERS(servers);
  std::string base = servers.url("plain");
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

// Sets SSL_CERT_FILE for one scope: the test's own authority, never the machine's store.
class TrustedAuthority {
 public:
  explicit TrustedAuthority(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~TrustedAuthority() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST(HttpClient, HttpsTrustsOnlyWhatItShould) {
  TestServers servers(true);
  REQUIRE_SERVERS(servers);
  std::string trusted = servers.url("tls");
  std::string untrusted = servers.url("untrusted");
  ::unsetenv("SSL_CERT_FILE");

  // The system's store does not know the test authority: refused before any request is made.
  Fetched unknown = fetch(trusted + "/plain");
  EXPECT_EQ(unknown.status, 0);
  EXPECT_TRUE(unknown.error.starts_with("GET " + trusted + "/plain: ")) << unknown.error;
  EXPECT_NE(unknown.error.find("certificate"), std::string::npos) << unknown.error;

  TrustedAuthority authority(servers.url("ca"));
  Fetched ok = fetch(trusted + "/plain");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.body, "hello\n");
  Fetched zipped = fetch(trusted + "/gzip", {}, 1000);
  EXPECT_EQ(zipped.error, "");
  EXPECT_TRUE(zipped.body == pattern(300000));

  Fetched refused = fetch(untrusted + "/plain");
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.error.starts_with("GET " + untrusted + "/plain: ")) << refused.error;
  EXPECT_NE(refused.error.find("certificate"), std::string::npos) << refused.error;

  // From HTTPS down to plain HTTP is never followed.
  Fetched downgrade = fetch(trusted + "/to-plain-http");
  EXPECT_EQ(downgrade.error, "GET " + trusted + "/to-plain-http: refusing the redirect from HTTPS to " +
                                 servers.url("plain") + "/plain");
  EXPECT_EQ(servers.count("plain", "/plain"), 0u);
  EXPECT_EQ(servers.count("untrusted", "/plain"), 0u);  // the handshake failed: no request was made
}

}  // namespace
}  // namespace qm

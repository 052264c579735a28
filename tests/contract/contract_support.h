#pragma once
// What the contract tests need from the system they run on: a scratch folder, small file
// utilities, the system's path separator, and a symbolic link of the kind the system can show.
// The contract tests (tests/contract/*_contract_test.cpp) state each portable header's behaviour
// once and are compiled into the native test binary and into the Windows one alike.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "windows/test_support.h"
#else
#include "posix/test_support.h"
#endif

namespace qm::contract {

using testing::exists;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// `dir` and `name` with the system's separator between them.
std::string join(std::string_view dir, std::string_view name);

// Creates the folder `path` (its parent must exist).
void makeFolder(const std::string& path);

// Makes `link` a symbolic link to `target` (a path as the system names it): a POSIX link natively,
// a Unix link under Wine (which shows it as a reparse point with tag 0, or a file that opens as its
// target). False when the system cannot make one (Windows itself: CreateSymbolicLinkW needs a right
// an ordinary account does not have); the case then skips with that reason.
bool makeLink(const std::string& target, const std::string& link);
// Removes a link made by makeLink as itself, never what it points to.
void removeLink(const std::string& link);
// Makes `path` a FIFO (a named pipe of the file system); false where the system has none (Windows).
bool makeFifo(const std::string& path);

// Asks this process to stop as a user or a service manager would: SIGINT or SIGTERM; on Windows
// Ctrl+C or Ctrl+Break delivered as the console delivers it (a thread at CtrlRoutine). False when
// the system offers no way.
enum class StopRequest { interrupt, terminate };
bool sendStopRequest(StopRequest request);

// The tests' data folder (tests/data) as the system names it.
std::string testDataDir();

// Whether the tests run under Wine (always false natively).
bool underWine();

// The servers of tests/contract/http_server.py, as URLs without a trailing slash: plain HTTP, HTTPS
// with a certificate from the tests' authority, and HTTPS from an authority nobody trusts.
struct HttpServers {
  std::string plain;
  std::string tls;
  std::string untrusted;
  std::string missing;  // why there are none; empty when they run
  // Debian's nginx with the site's own locations, serving kNginxObject; empty where nginx is not
  // installed (the cases that need it skip).
  std::string nginx;
};
inline constexpr const char* kNginxObject = "/updates/objects/pa/pattern-300000";
// Natively the first call starts the script, which serves until the test binary ends. On Windows
// the end-to-end wrapper (tests/e2e/test_http_client.py) starts it and passes its URLs in
// QUILLMOTH_TEST_SERVER, QUILLMOTH_TEST_TLS_SERVER, QUILLMOTH_TEST_UNTRUSTED_SERVER and
// QUILLMOTH_TEST_NGINX_SERVER.
const HttpServers& httpServers();

// Whether a case without the servers fails (natively, where the test starts them itself) or skips
// (on Windows, run without the end-to-end wrapper).
inline constexpr bool kHttpServersRequired = !kWindows;

// The HTTP client trusts the tests' authority while this lives: natively through SSL_CERT_FILE,
// never the machine's store; on Windows the tests' Wine prefix trusts it in its Root store already.
class TrustTestsAuthority {
 public:
  TrustTestsAuthority();
  ~TrustTestsAuthority();
  TrustTestsAuthority(const TrustTestsAuthority&) = delete;
  TrustTestsAuthority& operator=(const TrustTestsAuthority&) = delete;
};

// A program that reports on its standard output what it was given: "fake-game: started", then
// "arg: <argument>" for each argument, "cwd: <its working directory>" and "stdin: empty" (or "data",
// or "unreadable"), one line each; it exits with the code in the variable FAKE_GAME_EXIT (0 when
// unset). With FAKE_GAME_WAIT set it is busy that many seconds first (natively it then exits 0: the
// shell becomes the sleep, so that ending it ends the program). Started by process::Child, it finds
// its channel in the variable FAKE_GAME_CHANNEL names: it says FAKE_GAME_SAY on it, or with
// FAKE_GAME_CLOSE set closes it, before it waits, and reports "channel: said", "channel: closed" or
// "channel: unusable". On Windows the stand-in game (tests/support/fake_game.cpp); natively a
// /bin/sh script.
struct ReportingProgram {
  std::string path;
  std::vector<std::string> leadingArgs;  // before the arguments it reports
};
ReportingProgram reportingProgram();

// Sets the variable `name` of this process, which its children inherit; nullptr removes it.
void setVariable(const char* name, const char* value);

// The folder `path` as a process that runs in it names its working directory: natively with every
// link resolved, on Windows as it was given.
std::string workingDirectoryName(const std::string& path);

// A pipe whose write end this process holds as a program that process::Child started holds its
// channel: text() is what ChannelToParent::open takes for it, and the write end is the opened
// channel's to close.
class TestChannel {
 public:
  TestChannel();
  ~TestChannel();
  TestChannel(const TestChannel&) = delete;
  TestChannel& operator=(const TestChannel&) = delete;

  const std::string& text() const { return text_; }
  // Whether a program started now would inherit the write end.
  bool inheritable() const;
  // What reached the read end so far, and whether the write end has closed; never waits.
  std::pair<std::string, bool> heard();
  // The same kind of text naming this process's standard output.
  static std::string standardOutputText();

 private:
  std::string text_;
  std::intptr_t read_ = -1;
  std::intptr_t write_ = -1;
  bool closed_ = false;
};

// One standard stream of this process on a pipe for as long as the object lives.
class RedirectedStream {
 public:
  enum class Which { input, output, error };
  explicit RedirectedStream(Which which);
  ~RedirectedStream();
  RedirectedStream(const RedirectedStream&) = delete;
  RedirectedStream& operator=(const RedirectedStream&) = delete;

  // Standard input: what it will read, then its end.
  void feed(std::string_view text);
  // Standard output or error: everything written so far; the stream is ours again afterwards.
  std::string written();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Files of known bytes planted around what a test removes. intact() is true only when each one is
// still there with exactly the bytes it was given. Planting is confined to the test's scratch
// folder: a path outside it fails the test instead of being written.
class Sentinels {
 public:
  explicit Sentinels(const ScratchDir& scratch) : root_(scratch.path()) {}
  // A file at `path`, whose folder must exist.
  void plant(const std::string& path);
  // A file beside `target`, one in the folder above that, and one in a sibling folder of `target`
  // (made here): the places a removal that goes too far reaches first. Those that would lie outside
  // the scratch folder are left out.
  void plantAround(const std::string& target);
  ::testing::AssertionResult intact() const;

 private:
  bool inScratch(const std::string& path) const;
  std::string root_;
  std::vector<std::pair<std::string, std::string>> planted_;  // path, bytes
};

}  // namespace qm::contract

#pragma once
// The publisher's command line: its commands, their arguments and options, the usage text and the
// usage errors. Pure: nothing is printed or touched here, so that the entry point alone decides
// what goes where and with which exit status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "publisher/rules/history.h"

namespace qm::publish {

// --sign-key's value for a key read from standard input rather than from a file.
inline constexpr std::string_view kKeyFromStandardInput = "-";

// The smallest file `release` writes a chunk index for: below it, a changed file costs little
// whole, and an index would cost a request of its own.
inline constexpr std::int64_t kDefaultIndexMinSize = std::int64_t{16} << 20;

// A size in bytes with an optional K, M or G suffix (binary: 1K is 1024), as --index-min-size
// takes it; nullopt for anything else (a sign, a fraction, a blank, an overflow).
std::optional<std::int64_t> parseByteSize(std::string_view text);

// The launcher `release` ships with the release: a path given with --launcher (none: the export's
// launcher/quillmoth-launcher.exe when there is one), and whether one older than the current
// release's launcher is accepted (--allow-older-launcher).
struct LauncherChoice {
  std::optional<std::string> path;
  bool allowOlder = false;
};

// What a command line asks for.
struct Invocation {
  enum class Action {
    release,     // publish `exportDir` as release `version` into `site` and make it current (`dryRun`: judge only)
    promote,     // make the archived release `version` of `site` current again
    prune,       // delete what no kept release of `site` needs (`keep`, `dryRun`)
    deploy,      // copy `site` to the rclone target `target`, in the order that keeps it whole (`dryRun`)
    status,      // report on `site`: its current release, kept releases, objects and costs; changes nothing
    verify,      // fetch the release served at `baseUrl` as a launcher does, and check every file
    keygen,      // make a new signing key in `keyFile` and print its public half
    resign,      // sign the current manifest of `site` again (`signing`)
    help,        // write the usage text to standard output, exit status 0
    version,     // write the publisher's version to standard output, exit status 0
    usageError,  // write `message`, then the usage text, to standard error, exit status 2
  };
  Action action = Action::help;
  std::string exportDir;
  std::string site;
  std::string version;
  std::string target;                   // deploy: an rclone target ("remote:path" or a local path)
  std::string baseUrl;                  // verify: the API base URL the launcher is given
  std::vector<std::string> verifyKeys;  // verify: the release keys (P256:... texts, --key) to check it by
  KeepRules keep;
  bool dryRun = false;
  // release: files of at least this many bytes get a chunk index (--index-min-size), none with
  // --no-index.
  std::int64_t indexMinSize = kDefaultIndexMinSize;
  bool noIndex = false;
  LauncherChoice launcher;  // release
  bool deep = false;        // verify --deep: every object re-chunked against its index
  bool quiet = false;       // --quiet: no progress lines (the report and the errors stay)
  bool json = false;        // release, promote, prune, resign, verify, status: the report as JSON on standard output
  std::string keyFile;      // keygen
  // release, promote, resign: the keys to sign the manifest with (--sign-key, once per key; none:
  // unsigned; kKeyFromStandardInput at most once), the days until it expires (--expires-days) or none (--no-expiry;
  // neither: the site's policy), and for resign and promote the release keys (--key) whose signature vouches for a
  // value to be signed again.
  struct Signing {
    std::vector<std::string> keyFiles;
    std::optional<std::int64_t> expiresDays;
    bool noExpiry = false;
    std::vector<std::string> trustedKeys;
  } signing;
  std::string message;  // usageError: the one line that says what is wrong
};

// Parses `args` (the program name first). Options may come before, between or after the
// arguments, as "--name VALUE" or "--name=VALUE"; "--" ends the options; "--help" or "-h"
// anywhere asks for help. Values are passed on unchanged.
Invocation parseCommandLine(const std::vector<std::string>& args);

// The usage text: the commands, their options and the exit statuses, ending in a line feed.
std::string usageText();

}  // namespace qm::publish

// The publisher's command line: every command with its arguments and options, and the usage
// errors, each with the message the user sees.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "publisher/rules/command_line.h"

namespace qm::publish {
namespace {

using Action = Invocation::Action;
using Args = std::vector<std::string>;

// A release key's text, as keygen prints it.
const std::string kKey =
    "P256:BC8RR3Ofd36EduaHzGvA1QpLO631To2SJtkYqFinOla9cG8r2ebO//w56tGe3fRNOrERDRdL8HuqYnOalwfa76k=";

// Renders the signing options as a suffix for the lines that describeAction builds. Each piece
// brings its own leading blank, so a signing with nothing set gives an empty string and the caller
// appends it without a separator. The pieces come in a fixed order, whatever order the command
// line had: a.pem, b.pem and 30 days give " key a.pem key b.pem days 30".
std::string signing(const Invocation& in) {
  std::string out;
  // Key files appear in the order they are stored, and repeats are kept. The row with a.pem before
  // b.pem therefore fails if the parser reorders or merges them.
  for (const std::string& k : in.signing.keyFiles) out += " key " + k;
  // Tests whether a value is present, not whether it is nonzero. An expiry of 0 that slipped
  // through the parser would show up as " days 0" instead of vanishing.
  if (in.signing.expiresDays) out += " days " + std::to_string(*in.signing.expiresDays);
  // Printed independently of the days above, so an invocation that carried both would show both.
  // The parser is expected to refuse that pair, and its row compares the error text.
  if (in.signing.noExpiry) out += " no-expiry";
  // The first nine characters are "P256:" and four of the key's own, so kKey reads "P256:BC8R".
  // That keeps the rows short, but two keys that differ only further on look the same here. A text
  // shorter than nine characters is printed whole, since substr clips the length.
  for (const std::string& k : in.signing.trustedKeys) out += " trusting " + k.substr(0, 9);
  return out;
}

// Flattens an invocation to one line, so that a row can state its outcome as plain text and a
// failure shows both sides readably. Only the fields named in an action's case are compared: a
// field set by mistake for another action goes unnoticed until it is printed there. The quiet and
// json flags are left to describe, which adds them for whatever action comes out.
std::string describeAction(const Invocation& in) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when Action gains one.
  switch (in.action) {
    case Action::help: return "help";
    case Action::version: return "version";
    // The whole message is part of the comparison, so rewording an error in the parser means
    // changing its rows in the table too.
    case Action::usageError: return "error: " + in.message;
    case Action::release:
      // The version stands without a marker, so an empty one leaves a trailing blank, as in
      // "release out site ". The parentheses around each conditional are needed because + binds
      // tighter than ?:, and without them the text built so far would become part of the
      // condition. An index size equal to the default is left out, so a row cannot tell a default
      // given explicitly from one not given; 1M shows as " index 1048576". The optional parts keep
      // this order however the arguments were arranged.
      return "release " + in.exportDir + " " + in.site + " " + in.version + signing(in) + (in.dryRun ? " dry" : "") +
             (in.indexMinSize != kDefaultIndexMinSize ? " index " + std::to_string(in.indexMinSize) : "") +
             (in.noIndex ? " no-index" : "") + (in.launcher.path ? " launcher " + *in.launcher.path : "") +
             (in.launcher.allowOlder ? " allow-older" : "");
    case Action::promote: return "promote " + in.site + " " + in.version + signing(in);
    case Action::prune:
      // Both numbers are always printed, unlike the release's index size. A row that passes
      // neither option therefore pins the defaults: "prune site" must read as keep 3 and days 7,
      // and changing either default breaks it.
      return "prune " + in.site + " keep " + std::to_string(in.keep.keep) + " days " +
             std::to_string(in.keep.minAgeDays) + (in.dryRun ? " dry" : "");
    case Action::deploy: return "deploy " + in.site + " " + in.target + (in.dryRun ? " dry" : "");
    case Action::status: return "status " + in.site;
    // The braces give the local string its own scope. Without them the later case labels would
    // jump past its initialization, which C++ does not allow.
    case Action::verify: {
      std::string text = "verify " + in.baseUrl;
      // These keys are printed in full, not cut to nine characters as in signing, so verify's rows
      // check the complete text. They also come from a field of their own: --key fills verifyKeys
      // for verify, but the signing's trustedKeys for resign and promote.
      for (const std::string& key : in.verifyKeys) text += " key " + key;
      return text + (in.deep ? " deep" : "");
    }
    case Action::keygen: return "keygen " + in.keyFile;
    case Action::resign: return "resign " + in.site + signing(in);
  }
  // Reached only if action holds a value that has no case above. It keeps the function from
  // running off its end without a return, and no row expects "?", so such a value fails the test.
  return "?";
}

// Adds the flags that do not depend on the action, always with json before quiet. The suffixes go
// on errors as well: the row that gives --quiet twice expects its message with nothing after it,
// so the parser must hand back a usage error with quiet unset.
std::string describe(const Invocation& in) {
  if (in.quiet) {
    // The argument is const, so the flag is cleared on a copy. With it cleared the nested call
    // takes the other path, and the recursion ends after one step.
    Invocation loud = in;
    loud.quiet = false;
    return describe(loud) + " quiet";
  }
  return describeAction(in) + (in.json ? " json" : "");
}

// Each row goes through parseCommandLine and then describe, and the resulting text is compared
// whole. Rows share no state, so they can be added or moved freely. An option that only some
// commands take needs rows on both sides: one where it is accepted, and one where another command
// calls it unknown.
TEST(PublishCommandLine, CommandsOptionsAndErrors) {
  struct Case {
    Args args;  // after the program name
    // An owned string, not a literal pointer, because some rows build their text from kKey at run
    // time.
    std::string expected;
  } cases[] = {
      {{"release", "out", "site", "--version", "1.2"}, "release out site 1.2"},
      {{"release", "--version=1.2", "out", "site"}, "release out site 1.2"},       // options anywhere
      {{"release", "out", "site", "--version", "-rc1"}, "release out site -rc1"},  // a value is taken as it is
      {{"release", "out", "site", "--version="}, "release out site "},  // empty: the version rules refuse it later
      {{"release", "--version", "2", "--", "-export", "site"}, "release -export site 2"},
      {{"promote", "site", "1.0"}, "promote site 1.0"},
      {{"prune", "site"}, "prune site keep 3 days 7"},
      {{"prune", "site", "--keep", "0", "--min-age=0", "--dry-run"}, "prune site keep 0 days 0 dry"},
      {{"--help"}, "help"},
      // --version alone is the publisher's own; after a command it stays the release's version.
      {{"--version"}, "version"},
      {{"release", "o", "s", "--version", "1.2"}, "release o s 1.2"},
      {{"--version", "release", "o", "s"},
       "error: --version comes alone (a release's version goes after the command: release EXPORT SITE --version "
       "TEXT)"},
      {{"--version", "--help"}, "help"},                       // help still wins
      {{"prune", "site", "--bogus", "-h"}, "help"},            // help wins
      {{"promote", "--", "--help", "x"}, "promote --help x"},  // after "--" it is an argument
      {{"deploy", "site", "s3:bucket/game"}, "deploy site s3:bucket/game"},
      {{"verify", "https://updates.example.org/"}, "verify https://updates.example.org/"},  // passed on as given
      {{"publish", "a", "b"},
       "error: unknown command \"publish\" (release, promote, prune, keygen, resign, deploy, verify or status)"},
      // Dry runs: release and deploy judge and report, writing nothing; status only ever reads.
      {{"release", "o", "s", "--version", "1", "--dry-run"}, "release o s 1 dry"},
      {{"deploy", "site", "remote:b", "--dry-run"}, "deploy site remote:b dry"},
      // --quiet: on every command, anywhere, a flag like the others.
      {{"release", "--quiet", "o", "s", "--version", "1"}, "release o s 1 quiet"},
      {{"deploy", "site", "remote:b", "--quiet"}, "deploy site remote:b quiet"},
      {{"verify", "http://h/", "--quiet"}, "verify http://h/ quiet"},
      {{"status", "site", "--quiet"}, "status site quiet"},
      {{"keygen", "k.pem", "--quiet"}, "keygen k.pem quiet"},
      {{"prune", "site", "--quiet", "--quiet"}, "error: prune: --quiet given twice"},
      {{"promote", "site", "1", "--quiet=yes"}, "error: promote: --quiet takes no value"},
      {{"status", "site"}, "status site"},
      // --json: every command with a report a pipeline reads; deploy's is rclone's, keygen's one key.
      {{"release", "o", "s", "--version", "1", "--dry-run", "--json"}, "release o s 1 dry json"},
      {{"promote", "site", "1", "--json"}, "promote site 1 json"},
      {{"prune", "--json", "site"}, "prune site keep 3 days 7 json"},
      {{"resign", "site", "--sign-key", "k", "--json"}, "resign site key k json"},
      {{"verify", "http://h/api", "--json"}, "verify http://h/api json"},
      {{"status", "site", "--json"}, "status site json"},
      {{"deploy", "site", "remote:b", "--json"}, "error: deploy: unknown option \"--json\""},
      {{"keygen", "k", "--json"}, "error: keygen: unknown option \"--json\""},
      {{"status", "site", "--json=yes"}, "error: status: --json takes no value"},
      {{"promote", "site", "1", "--dry-run"}, "error: promote: unknown option \"--dry-run\""},
      {{"status", "site", "--dry-run"}, "error: status: unknown option \"--dry-run\""},  // it never writes
      {{"status"}, "error: status: wants SITE, got 0 argument(s)"},
      {{"status", "a", "b"}, "error: status: wants SITE, got 2 argument(s)"},
      // Signing: a key file per --sign-key, in order; an expiry only with a key.
      {{"release", "out", "site", "--version", "1", "--sign-key", "a.pem", "--sign-key=b.pem", "--expires-days", "30"},
       "release out site 1 key a.pem key b.pem days 30"},
      {{"promote", "site", "1.0", "--sign-key", "k"}, "promote site 1.0 key k"},
      {{"resign", "site", "--sign-key", "k", "--expires-days=3650"}, "resign site key k days 3650"},
      {{"keygen", "k.pem"}, "keygen k.pem"},
      {{"resign", "site"}, "error: resign: --sign-key KEYFILE is required"},
      {{"release", "o", "s", "--version", "1", "--expires-days", "7"},
       "error: release: --expires-days needs --sign-key (an expiry nobody signed protects nothing)"},
      {{"resign", "site", "--sign-key", "k", "--expires-days", "0"},
       "error: resign: --expires-days wants a number of days from 1 to 3650, not \"0\""},
      {{"resign", "site", "--sign-key", "k", "--expires-days", "3651"},
       "error: resign: --expires-days wants a number of days from 1 to 3650, not \"3651\""},
      {{"release", "o", "s", "--version", "1", "--sign-key="}, "error: release: --sign-key needs a key file"},
      // "-": the key from standard input, which can be read once.
      {{"release", "o", "s", "--version", "1", "--sign-key", "-", "--sign-key", "b.pem"},
       "release o s 1 key - key b.pem"},
      {{"resign", "site", "--sign-key=-"}, "resign site key -"},
      {{"promote", "site", "1", "--sign-key", "-", "--sign-key=-"},
       "error: promote: --sign-key - given twice: standard input holds one key"},
      {{"prune", "site", "--sign-key", "k"}, "error: prune: unknown option \"--sign-key\""},
      {{"keygen"}, "error: keygen: wants KEYFILE, got 0 argument(s)"},
      // verify --key: a launcher's key text, checked as the build checks QUILLMOTH_RELEASE_KEYS.
      {{"verify", "https://u.example", "--key", kKey, "--key=" + kKey},
       "verify https://u.example key " + kKey + " key " + kKey},
      {{"verify", "https://u.example", "--key", "P256:AAAA"},
       "error: verify: --key \"P256:AAAA\" holds 3 bytes, not the 65 of an uncompressed P-256 point"},
      {{"release", "o", "s", "--version", "1", "--key", kKey}, "error: release: unknown option \"--key\""},
      // --no-expiry: a choice of its own, kept apart from --expires-days, and only with a key.
      {{"release", "o", "s", "--version", "1", "--sign-key", "k", "--no-expiry"}, "release o s 1 key k no-expiry"},
      {{"resign", "site", "--sign-key", "k", "--no-expiry"}, "resign site key k no-expiry"},
      {{"promote", "site", "1", "--sign-key", "k", "--no-expiry"}, "promote site 1 key k no-expiry"},
      {{"resign", "site", "--sign-key", "k", "--no-expiry", "--expires-days", "7"},
       "error: resign: --expires-days and --no-expiry ask for opposite things; give one"},
      {{"promote", "site", "1", "--no-expiry"},
       "error: promote: --no-expiry needs --sign-key (it says how long a signature lasts)"},
      {{"resign", "site", "--sign-key", "k", "--no-expiry=yes"}, "error: resign: --no-expiry takes no value"},
      {{"verify", "https://u.example", "--no-expiry"}, "error: verify: unknown option \"--no-expiry\""},
      // --key for resign and promote: the keys that vouch for the value signed again; checked as
      // verify checks them, and meaningless without a signing.
      {{"resign", "site", "--sign-key", "k", "--key", kKey, "--key=" + kKey},
       "resign site key k trusting P256:BC8R trusting P256:BC8R"},
      {{"promote", "site", "1", "--sign-key", "k", "--key", kKey}, "promote site 1 key k trusting P256:BC8R"},
      {{"promote", "site", "1", "--key", kKey},
       "error: promote: --key needs --sign-key (it vouches for a manifest that is signed again)"},
      {{"resign", "site", "--sign-key", "k", "--key", "P256:AAAA"},
       "error: resign: --key \"P256:AAAA\" holds 3 bytes, not the 65 of an uncompressed P-256 point"},
      {{"prune", "site", "--key", kKey}, "error: prune: unknown option \"--key\""},
      // Chunk indexes: the smallest file that gets one, in bytes with a binary suffix; or none.
      {{"release", "o", "s", "--version", "1", "--index-min-size", "1M"}, "release o s 1 index 1048576"},
      {{"release", "o", "s", "--version", "1", "--index-min-size=0"}, "release o s 1 index 0"},
      {{"release", "o", "s", "--version", "1", "--no-index"}, "release o s 1 no-index"},
      {{"release", "o", "s", "--version", "1", "--no-index", "--index-min-size", "2G"},
       "error: release: --index-min-size and --no-index ask for opposite things; give one"},
      {{"release", "o", "s", "--version", "1", "--index-min-size", "1m"},
       "error: release: --index-min-size wants a size in bytes (a K, M or G suffix allowed), not \"1m\""},
      {{"prune", "site", "--index-min-size", "1M"}, "error: prune: unknown option \"--index-min-size\""},
      {{"release", "o", "s", "--version", "1", "--no-index=yes"}, "error: release: --no-index takes no value"},
      {{"release", "o", "s", "--version", "1", "--launcher", "build/l.exe"}, "release o s 1 launcher build/l.exe"},
      {{"release", "o", "s", "--version", "1", "--launcher=l.exe", "--allow-older-launcher"},
       "release o s 1 launcher l.exe allow-older"},
      // Older than the export's launcher/ file too: the flag stands without --launcher.
      {{"release", "o", "s", "--version", "1", "--allow-older-launcher"}, "release o s 1 allow-older"},
      {{"release", "o", "s", "--version", "1", "--launcher="},
       "error: release: --launcher needs the launcher's executable"},
      {{"release", "o", "s", "--version", "1", "--launcher"}, "error: release: --launcher needs a value"},
      {{"release", "o", "s", "--version", "1", "--launcher", "a", "--launcher", "b"},
       "error: release: --launcher given twice"},
      {{"release", "o", "s", "--version", "1", "--allow-older-launcher=1"},
       "error: release: --allow-older-launcher takes no value"},
      {{"promote", "site", "1", "--launcher", "l.exe"}, "error: promote: unknown option \"--launcher\""},
      {{"verify", "http://h/", "--deep"}, "verify http://h/ deep"},
      {{"release", "o", "s", "--version", "1", "--deep"}, "error: release: unknown option \"--deep\""},
      {{"release", "out", "site"}, "error: release: --version TEXT is required"},
      {{"release", "out", "--version", "1"}, "error: release: wants EXPORT and SITE, got 1 argument(s)"},
      {{"release", "out", "site", "--version"}, "error: release: --version needs a value"},
      {{"release", "a", "b", "--version", "1", "--version", "2"}, "error: release: --version given twice"},
      {{"promote", "site", "1.0", "--version", "2"}, "error: promote: unknown option \"--version\""},
      {{"promote", "site"}, "error: promote: wants SITE and VERSION, got 1 argument(s)"},
      {{"prune", "site", "--keep", "-1"}, "error: prune: --keep wants a number of releases, not \"-1\""},
      {{"prune", "site", "--min-age", "1.5"}, "error: prune: --min-age wants a number of days, not \"1.5\""},
      {{"prune", "site", "--min-age", "99999999999"},
       "error: prune: --min-age wants a number of days, not \"99999999999\""},
      {{"prune", "site", "--dry-run=yes"}, "error: prune: --dry-run takes no value"},
      // Each option by its own kind: refusals name it, and one option's value never sets another.
      {{"prune", "site", "--dry-run="}, "error: prune: --dry-run takes no value"},  // a flag, even with nothing
      {{"prune", "site", "--dry-run", "--dry-run"}, "error: prune: --dry-run given twice"},
      {{"prune", "site", "--keep", "--dry-run"}, "error: prune: --keep wants a number of releases, not \"--dry-run\""},
      {{"prune", "site", "--min-age"}, "error: prune: --min-age needs a value"},
      {{"resign", "site", "--sign-key"}, "error: resign: --sign-key needs a value"},
      {{"resign", "site", "--sign-key", "k", "--expires-days"}, "error: resign: --expires-days needs a value"},
      {{"verify", "https://u.example", "--key"}, "error: verify: --key needs a value"},
      {{"prune", "site", "--dry"}, "error: prune: unknown option \"--dry\""},  // no abbreviations
      {{"prune", "site", "-n"}, "error: prune: unknown option \"-n\""},
      {{"prune", "site", "--verbose=1"}, "error: prune: unknown option \"--verbose\""},
      {{"prune"}, "error: prune: wants SITE, got 0 argument(s)"},
      {{"deploy", "site"}, "error: deploy: wants SITE and TARGET, got 1 argument(s)"},
      {{"verify", "site", "--keep", "1"}, "error: verify: unknown option \"--keep\""},
  };
  for (const Case& c : cases) {
    // The parser gets the program name as the first element, as in argv, so it is put in front
    // here and the rows can leave it out. The vector is built anew for each row, so no arguments
    // carry over.
    Args args = {"quillmoth-publish"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The row's arguments are printed on failure because the rows have no description of their
    // own. A mismatch does not stop the loop, so one run reports every failing row.
    EXPECT_EQ(describe(parseCommandLine(args)), c.expected) << ::testing::PrintToString(c.args);
  }
  // The program name alone is a usage error, not a request for help. The message carries no
  // command prefix, since there is no command to name.
  EXPECT_EQ(describe(parseCommandLine({"quillmoth-publish"})), "error: no command given");
}

// Checks the size parser directly, at its limits and on malformed text. The largest size with a G
// suffix follows from the signed 64-bit range: 8589934591 is 2^33 - 1, and shifted by 30 bits it
// gives 2^63 - 2^30, which fits. One more gives exactly 2^63, one past INT64_MAX, and must come
// back empty, not wrapped to a negative number.
TEST(PublishCommandLine, ByteSizes) {
  struct Case {
    const char* text;
    // Empty means the text was refused. Zero could not serve for that, because "0" is a valid
    // size.
    std::optional<std::int64_t> bytes;
  } cases[] = {
      {"0", 0},
      {"16777216", std::int64_t{16} << 20},
      {"1K", 1024},
      {"16M", std::int64_t{16} << 20},
      {"2G", std::int64_t{2} << 30},
      {"8589934591G", std::int64_t{8589934591} << 30},  // the largest that fits
      {"8589934592G", std::nullopt},                    // past 64 bits
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"M", std::nullopt},    // a suffix alone
      {"1k", std::nullopt},   // binary suffixes in capitals only
      {"1MB", std::nullopt},  // one suffix letter
      {"1.5M", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  // Two optionals are equal when both are empty or both hold the same number, so one comparison
  // covers accepted and refused texts. The quotes in the message make the empty text and the ones
  // with a leading or trailing blank visible.
  for (const Case& c : cases) EXPECT_EQ(parseByteSize(c.text), c.bytes) << '"' << c.text << '"';
}

}  // namespace
}  // namespace qm::publish

/*
 * Turns the argument list into an Invocation, or into one whose action is usageError and which
 * carries the message. Two tables drive the parse: one gives each command's name and number of
 * positional words, the other each option's kind, the commands that accept it and a function that
 * stores its value. parseCommandLine settles help and the lone --version, finds the command, walks
 * the other arguments against the option table, and only then checks rules that span several
 * options and hands the words to their fields. It stops at the first mistake, so a run reports
 * one. usageText() is written by hand and has to follow the tables.
 */
#include "publisher/rules/command_line.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "core/signed_manifest.h"

namespace qm::publish {
namespace {

using Action = Invocation::Action;

// Starts from a fresh Invocation, so whatever the parse had stored before the mistake is dropped
// with the half-filled one.
Invocation usageError(std::string message) {
  Invocation out;
  out.action = Action::usageError;
  out.message = std::move(message);
  return out;
}

// A whole number from 0 to a billion, in decimal digits only ("+1", "1.0", " 1" are not): days
// beyond that would overflow the arithmetic of seconds, and no studio keeps a billion releases.
std::optional<std::int64_t> count(std::string_view text) {
  std::int64_t value = 0;
  // from_chars itself accepts a leading minus, so the first character is checked here; the empty
  // test has to come before front().
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so `end` must be the end of the text:
  // "30d" parses as 30 but is refused. A billion itself still passes.
  if (error != std::errc() || end != text.data() + text.size() || value > 1'000'000'000) return std::nullopt;
  return value;
}

// The longest expiry: past it an expiry protects nothing, and ten years keeps the year of any
// "expires" within the four digits of its format.
constexpr std::int64_t kMaxExpiresDays = 3650;

// One command. `positionals` is an exact count, not a minimum, and parseCommandLine indexes the
// words by it, so a change here needs the matching change in its last branches.
struct CommandRule {
  std::string_view name;
  Action action;
  std::size_t positionals;
  std::string_view wanted;  // the positionals, for the usage error
};

// Built at the first call and kept for the process, so pointers to its entries stay valid. The
// order of the entries is also the order in which an unknown command's error lists the names.
const std::vector<CommandRule>& commandRules() {
  static const std::vector<CommandRule> rules = {
      {"release", Action::release, 2, "EXPORT and SITE"},
      {"promote", Action::promote, 2, "SITE and VERSION"},
      {"prune", Action::prune, 1, "SITE"},
      {"keygen", Action::keygen, 1, "KEYFILE"},
      {"resign", Action::resign, 1, "SITE"},
      {"deploy", Action::deploy, 2, "SITE and TARGET"},
      {"verify", Action::verify, 1, "BASE_URL"},
      {"status", Action::status, 1, "SITE"},
  };
  return rules;
}

// What an option is: a flag stands alone ("--dry-run"; "--dry-run=x" is refused), a value comes
// after it ("--keep 3", "--keep=3") and is given once, a repeated value may be given several times.
enum class OptionKind { flag, value, repeatedValue };

// Stores an option's value in the invocation (a flag's value is empty); returns what is wrong with
// the value, as the usage error's text after "COMMAND: ", or nothing.
using ApplyOption = std::optional<std::string> (*)(Invocation& out, const std::string& value);

// One option. `name` is compared with the argument's text before any "=", and `apply` is a plain
// function pointer, so its lambda can capture nothing and reaches only the Invocation it is given.
struct OptionRule {
  std::string_view name;
  OptionKind kind;
  std::vector<Action> commands;  // where it is accepted
  ApplyOption apply;
};

// The shared body of the options that take a plain count. `into` is written only when the value is
// good, and 0 is accepted; `name` and `what` only shape the message.
std::optional<std::string> keepCount(std::string_view name, const std::string& value, const char* what,
                                     std::int64_t& into) {
  std::optional<std::int64_t> number = count(value);
  if (!number) return std::string(name) + " wants " + what + ", not " + quote(value);
  into = *number;
  return std::nullopt;
}

// An option missing from a command's list here is refused for that command as unknown. Lambdas
// that return both a text and nullopt have to spell out their return type, as the two would not
// deduce to one.
const std::vector<OptionRule>& optionRules() {
  static const std::vector<OptionRule> rules = {
      {"--version",
       OptionKind::value,
       {Action::release},
       [](Invocation& out, const std::string& value) -> std::optional<std::string> {
         out.version = value;
         return std::nullopt;
       }},
      {"--keep",
       OptionKind::value,
       {Action::prune},
       [](Invocation& out, const std::string& value) {
         return keepCount("--keep", value, "a number of releases", out.keep.keep);
       }},
      {"--min-age",
       OptionKind::value,
       {Action::prune},
       [](Invocation& out, const std::string& value) {
         return keepCount("--min-age", value, "a number of days", out.keep.minAgeDays);
       }},
      {"--dry-run",
       OptionKind::flag,
       {Action::prune, Action::release, Action::deploy},
       [](Invocation& out, const std::string&) -> std::optional<std::string> {
         out.dryRun = true;
         return std::nullopt;
       }},
      // Every command: a CI job that wants only the report and the errors.
      {"--quiet",
       OptionKind::flag,
       {Action::release, Action::promote, Action::prune, Action::deploy, Action::status, Action::verify, Action::keygen,
        Action::resign},
       [](Invocation& out, const std::string&) -> std::optional<std::string> {
         out.quiet = true;
         return std::nullopt;
       }},
      {"--json",
       OptionKind::flag,
       {Action::release, Action::promote, Action::prune, Action::resign, Action::verify, Action::status},
       [](Invocation& out, const std::string&) -> std::optional<std::string> {
         out.json = true;
         return std::nullopt;
       }},
      // Once per key: during a change of keys, a manifest signed by both is read by launchers that
      // know either.
      {"--sign-key",
       OptionKind::repeatedValue,
       {Action::release, Action::promote, Action::resign},
       [](Invocation& out, const std::string& value) -> std::optional<std::string> {
         if (value.empty()) return "--sign-key needs a key file";
         // Standard input ends once read: a second key from it would find nothing.
         if (value == kKeyFromStandardInput &&
             std::ranges::find(out.signing.keyFiles, value) != out.signing.keyFiles.end())
           return "--sign-key - given twice: standard input holds one key";
         // Kept in command-line order. A non-empty keyFiles is what the checks after the loop take
         // to mean that signing was asked for.
         out.signing.keyFiles.push_back(value);
         return std::nullopt;
       }},
      {"--expires-days",
       OptionKind::value,
       {Action::release, Action::promote, Action::resign},
       [](Invocation& out, const std::string& value) -> std::optional<std::string> {
         // count() allows 0 and goes up to a billion, so this option needs its own limits: 1 and
         // 3650 pass, 0 and 3651 do not.
         std::optional<std::int64_t> days = count(value);
         if (!days || *days < 1 || *days > kMaxExpiresDays)
           return format("--expires-days wants a number of days from 1 to %lld, not ",
                         static_cast<long long>(kMaxExpiresDays)) +
                  quote(value);
         out.signing.expiresDays = *days;
         return std::nullopt;
       }},
      {"--no-expiry",
       OptionKind::flag,
       {Action::release, Action::promote, Action::resign},
       [](Invocation& out, const std::string&) -> std::optional<std::string> {
         // Kept apart from an absent expiresDays, because giving neither option is a third case:
         // the usage text then lets the site's policy hold.
         out.signing.noExpiry = true;
         return std::nullopt;
       }},
      {"--index-min-size",
       OptionKind::value,
       {Action::release},
       [](Invocation& out, const std::string& value) -> std::optional<std::string> {
         // "16M" is stored as 16777216. A conflict with --no-index is not looked for here, since
         // that option may still follow.
         std::optional<std::int64_t> size = parseByteSize(value);
         if (!size) return "--index-min-size wants a size in bytes (a K, M or G suffix allowed), not " + quote(value);
         out.indexMinSize = *size;
         return std::nullopt;
       }},
      {"--no-index",
       OptionKind::flag,
       {Action::release},
       [](Invocation& out, const std::string&) -> std::optional<std::string> {
         out.noIndex = true;
         return std::nullopt;
       }},
      {"--launcher",
       OptionKind::value,
       {Action::release},
       [](Invocation& out, const std::string& value) -> std::optional<std::string> {
         if (value.empty()) return "--launcher needs the launcher's executable";
         out.launcher.path = value;
         return std::nullopt;
       }},
      {"--allow-older-launcher",
       OptionKind::flag,
       {Action::release},
       [](Invocation& out, const std::string&) -> std::optional<std::string> {
         // Not tied to --launcher: by the usage text, a launcher can also come from the export.
         out.launcher.allowOlder = true;
         return std::nullopt;
       }},
      {"--deep",
       OptionKind::flag,
       {Action::verify},
       [](Invocation& out, const std::string&) -> std::optional<std::string> {
         out.deep = true;
         return std::nullopt;
       }},
      // Once per key, as a launcher may be built with several. For resign and promote, the keys
      // whose signature shows that a value is the studio's before it is signed again.
      {"--key",
       OptionKind::repeatedValue,
       {Action::verify, Action::promote, Action::resign},
       [](Invocation& out, const std::string& value) -> std::optional<std::string> {
         // The key is parsed only to refuse a malformed one; what is stored is the text. For
         // verify it goes to verifyKeys, otherwise to trustedKeys, which is why the later demand
         // for --sign-key does not touch verify.
         if (auto key = parsePublicKey(value); !key) return "--key " + quote(value) + " " + key.error().message();
         (out.action == Action::verify ? out.verifyKeys : out.signing.trustedKeys).push_back(value);
         return std::nullopt;
       }},
  };
  return rules;
}

}  // namespace

// Reads a whole number of bytes with at most one suffix letter, upper case only, in powers of
// 1024. Returns nullopt for anything else, including a product beyond 64 bits.
std::optional<std::int64_t> parseByteSize(std::string_view text) {
  std::int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': unit = std::int64_t{1} << 10; break;
      case 'M': unit = std::int64_t{1} << 20; break;
      case 'G': unit = std::int64_t{1} << 30; break;
      default: break;
    }
    // A unit above 1 means that the last character was a suffix; for "512" the last digit has to
    // stay.
    if (unit > 1) text.remove_suffix(1);
  }
  // The emptiness test comes after the suffix is cut, so that a lone "K" is refused as well.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses what is left over: "16MB" ends in no known suffix and stops at "M", and "1.5G" stops
  // at the point.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Divides the limit instead of multiplying first, as signed overflow is undefined. With G the
  // largest value is 8589934591; one more would make 2^63, which does not fit.
  if (value > std::numeric_limits<std::int64_t>::max() / unit) return std::nullopt;
  return value * unit;
}

// The defaults and the limit of 3650 days are typed into the text, not taken from the constants,
// so a change of either has to be made here too.
std::string usageText() {
  return "Usage:\n"
         "  quillmoth-publish release EXPORT SITE --version TEXT [--dry-run] [--index-min-size SIZE | --no-index]\n"
         "                   [--launcher EXE] [--allow-older-launcher]\n"
         "      publish the game export EXPORT as release TEXT in the site folder SITE and make it current;\n"
         "      --dry-run judges the export and prints the report and costs, writing nothing; each file of\n"
         "      at least SIZE bytes (K, M or G allowed; default 16M) gets a chunk index, so that launchers\n"
         "      fetch only its changed parts; --no-index writes none; --launcher EXE (else the export's\n"
         "      launcher/quillmoth-launcher.exe) ships a launcher that players' launchers update themselves\n"
         "      to, never one older than the current release's unless --allow-older-launcher; without\n"
         "      either, the current release's launcher stays\n"
         "  quillmoth-publish promote SITE VERSION\n"
         "      make the earlier release VERSION current again (a rollback); on a site whose current\n"
         "      release is signed, it must be signed anew (--sign-key)\n"
         "  quillmoth-publish prune SITE [--keep N] [--min-age DAYS] [--dry-run]\n"
         "      delete the releases and files that no player can still need; kept: the current release,\n"
         "      the N most recently published (default 3) and every release that was current in the\n"
         "      last DAYS days (default 7; a release stops being current when the next one becomes\n"
         "      current, so 0 keeps none but the current one for this); --dry-run lists what would go\n"
         "      and deletes nothing\n"
         "  quillmoth-publish deploy SITE TARGET [--dry-run]\n"
         "      copy the site to TARGET (an rclone target: a bucket, an SFTP server, a folder) in the safe\n"
         "      order: missing files, then archived manifests, then the manifest; nothing there is rewritten;\n"
         "      --dry-run lists what each step would copy and changes nothing\n"
         "  quillmoth-publish status SITE\n"
         "      report the current release and its signature, the kept releases (and whether prune would\n"
         "      drop them), the objects, and what players download; reads only, never holds up a publisher\n"
         "  quillmoth-publish verify BASE_URL [--key P256:...] [--deep]\n"
         "      fetch the release served at BASE_URL as the launcher does and check every file of it and\n"
         "      every chunk index, reading none past its size and the manifest to 64 MiB at most; with\n"
         "      --key (once per key), also its signature and expiry, as a launcher built with the keys;\n"
         "      --deep also cuts each indexed file into chunks against its index\n"
         "  quillmoth-publish keygen KEYFILE\n"
         "      make a new release-signing key in the new file KEYFILE (never overwritten) and print its\n"
         "      public key, the P256:... line that launchers are built with\n"
         "  quillmoth-publish resign SITE --sign-key KEYFILE [--expires-days N | --no-expiry] [--key P256:...]\n"
         "      sign the current manifest again: for a new expiry, or with a new key\n"
         "  quillmoth-publish --help\n"
         "  quillmoth-publish --version\n"
         "      print the publisher's version\n"
         "\n"
         "Signing: release and promote take --sign-key KEYFILE (once per key; - reads one key from standard\n"
         "input, as a CI job passes a secret) to sign the manifest, and\n"
         "--expires-days N (1 to 3650) to make launchers with release keys refuse it N days from now, or\n"
         "--no-expiry; without either, the site's policy (the last one given) holds. resign and promote\n"
         "sign again only a manifest this site wrote (its record in .quillmoth-publish/signed-values) or\n"
         "one signed by a key given with --key P256:... (once per key).\n"
         "\n"
         "Progress: release, deploy and verify show how far they are: on a terminal one line rewritten in\n"
         "place, otherwise (a CI log) a line on standard error when the work starts, every 5 seconds and when\n"
         "it ends. --quiet (any command) shows none; the report and the errors stay.\n"
         "\n"
         "JSON: release, promote, prune, resign, verify and status take --json to write their report as one\n"
         "JSON document on standard output (the words go to standard error), a failure too: \"ok\": false,\n"
         "its exit status and its problems (docs/json.md). A usage error stays text on standard error.\n"
         "\n"
         "Exit status: 0 done, 1 refused or failed for a reason in the input or the site (each problem on\n"
         "standard error), 2 usage error, 75 a temporary failure worth retrying later: the site is locked by\n"
         "another run, or the network failed in deploy or verify.\n";
}

// args[0] is the program's name and is not looked at. The command must be args[1]: "--quiet
// release" fails as an unknown command. The search for help comes before any parsing, so it also
// finds a --help standing where an option's value would be; a default Invocation stands for help.
Invocation parseCommandLine(const std::vector<std::string>& args) {
  // Help wins over everything else, wherever it stands before "--".
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i)
    if (args[i] == "--help" || args[i] == "-h") return Invocation{};
  // Also guards the reads of args[1] below, an empty list included.
  if (args.size() < 2) return usageError("no command given");
  // Only alone: after a command, --version is the release's version.
  if (args[1] == "--version") {
    if (args.size() > 2)
      return usageError(
          "--version comes alone (a release's version goes after the command: release EXPORT SITE "
          "--version TEXT)");
    Invocation out;
    out.action = Action::version;
    return out;
  }

  Invocation out;
  const std::string& command = args[1];
  const CommandRule* commandRule = nullptr;
  for (const CommandRule& c : commandRules())
    if (c.name == command) commandRule = &c;
  if (commandRule == nullptr) {
    // Joins the names for the message: none before the first, " or " before the last and ", "
    // before the others, as in "release, promote, ... verify or status".
    std::string names;
    const auto& rules = commandRules();
    for (std::size_t i = 0; i < rules.size(); ++i)
      names += std::string(i == 0 ? "" : i + 1 == rules.size() ? " or " : ", ") + std::string(rules[i].name);
    return usageError("unknown command " + quote(command) + " (" + names + ")");
  }
  // Has to be set before the loop: the test of which options are accepted and the storing of --key
  // both read it.
  out.action = commandRule->action;

  std::vector<std::string> words;
  // The rule names of the options met so far. They refuse repeats, and after the loop they tell
  // whether an option was given at all, whatever its value.
  std::vector<std::string_view> seen;
  bool optionsEnded = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Words and options may be mixed in any order. A lone "-" counts as a word, and after "--"
    // everything does: "promote SITE -- -beta" names the version "-beta".
    if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
      words.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Without "=" find() gives npos and the name is the whole argument. Only the first "=" splits,
    // so "--launcher=a=b" has the value "a=b".
    std::string_view name = arg.substr(0, arg.find('='));
    std::optional<std::string> value;
    // A name shorter than the argument means an "=" was there. "--launcher=" therefore has an
    // empty value, which differs from having none and does not take the next argument.
    if (name.size() < arg.size()) value = std::string(arg.substr(name.size() + 1));
    const OptionRule* rule = nullptr;
    for (const OptionRule& r : optionRules())
      if (r.name == name) rule = &r;
    // An option that exists but belongs to other commands gets the same answer as one that does
    // not exist: "prune --deep" is an unknown option.
    if (rule == nullptr || std::find(rule->commands.begin(), rule->commands.end(), out.action) == rule->commands.end())
      return usageError(command + ": unknown option " + quote(name));
    // Flags are covered too, so a second --dry-run is refused. The test has to run before this
    // option is added to `seen`.
    if (rule->kind != OptionKind::repeatedValue && std::find(seen.begin(), seen.end(), rule->name) != seen.end())
      return usageError(command + ": " + std::string(name) + " given twice");
    seen.push_back(rule->name);
    if (rule->kind == OptionKind::flag) {
      if (value) return usageError(command + ": " + std::string(name) + " takes no value");
      // Gives the flag an empty value, so that the call of apply() below can read *value for every
      // kind.
      value.emplace();
    } else if (!value) {
      if (i + 1 >= args.size()) return usageError(command + ": " + std::string(name) + " needs a value");
      // Takes the next argument as it stands, even with a leading dash: this lets "--sign-key -"
      // mean standard input, and makes "--keep --dry-run" fail as a bad number. Moving `i` on
      // keeps the loop from reading the value again.
      value = args[++i];
    }
    if (std::optional<std::string> wrong = rule->apply(out, *value)) return usageError(command + ": " + *wrong);
  }

  // The branches below index `words` without further tests and rely on this exact count. A mistake
  // in an option is reported before a wrong count, as the loop has already returned.
  if (words.size() != commandRule->positionals) {
    return usageError(command + ": wants " + std::string(commandRule->wanted) +
                      format(", got %zu argument(s)", words.size()));
  }
  // These rules wait until the loop is over because options may come in any order. The
  // contradiction is tested first, so giving both without a key reports that and not the missing
  // --sign-key.
  if (out.signing.expiresDays && out.signing.noExpiry)
    return usageError(command + ": --expires-days and --no-expiry ask for opposite things; give one");
  if (out.signing.expiresDays && out.signing.keyFiles.empty())
    return usageError(command + ": --expires-days needs --sign-key (an expiry nobody signed protects nothing)");
  if (out.signing.noExpiry && out.signing.keyFiles.empty())
    return usageError(command + ": --no-expiry needs --sign-key (it says how long a signature lasts)");
  if (!out.signing.trustedKeys.empty() && out.signing.keyFiles.empty())
    return usageError(command + ": --key needs --sign-key (it vouches for a manifest that is signed again)");
  // Asks `seen` and not the stored size, so that an --index-min-size equal to the default
  // conflicts as well.
  if (out.noIndex && std::find(seen.begin(), seen.end(), "--index-min-size") != seen.end())
    return usageError(command + ": --index-min-size and --no-index ask for opposite things; give one");
  if (out.action == Action::release) {
    out.exportDir = words[0];
    out.site = words[1];
    if (std::find(seen.begin(), seen.end(), "--version") == seen.end())
      return usageError("release: --version TEXT is required");
  } else if (out.action == Action::promote) {
    out.site = words[0];
    out.version = words[1];
  } else if (out.action == Action::deploy) {
    out.site = words[0];
    out.target = words[1];
  } else if (out.action == Action::verify) {
    out.baseUrl = words[0];
  } else if (out.action == Action::keygen) {
    out.keyFile = words[0];
  } else {
    // Left for prune, resign and status, each with SITE as its only word. A new command without a
    // branch of its own would land here too.
    out.site = words[0];
    if (out.action == Action::resign && out.signing.keyFiles.empty())
      return usageError("resign: --sign-key KEYFILE is required");
  }
  return out;
}

}  // namespace qm::publish

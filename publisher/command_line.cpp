/*
 * Turns the program's arguments into an Invocation, and holds the usage text. The command word
 * comes first and settles both how many positional words are wanted and which options are
 * accepted; one loop then sorts the rest into words and options, and the words are assigned to
 * fields last. Mistakes are not thrown or printed but returned as an Invocation whose action is
 * usageError.
 */
#include "publisher/command_line.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/text.h"

namespace qm::publish {
namespace {

using Action = Invocation::Action;

// Starts from a fresh Invocation, so nothing parsed before the mistake reaches the caller.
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
  // from_chars would accept a minus sign for a signed type, so the first character must be a
  // digit.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `end` must reach the end of the text, or "3x" would count as 3. Numbers too large for 64 bits
  // come back as an error.
  if (error != std::errc() || end != text.data() + text.size() || value > 1'000'000'000) return std::nullopt;
  return value;
}

struct OptionRule {
  std::string_view name;
  bool takesValue;
  std::vector<Action> commands;  // where it is accepted
};

// A new option needs more than a row here: parseCommandLine also has to store it, and its branches
// there rely on this exact set.
const std::vector<OptionRule>& optionRules() {
  static const std::vector<OptionRule> rules = {
      {"--version", true, {Action::release}},
      {"--keep", true, {Action::prune}},
      {"--min-age", true, {Action::prune}},
      {"--dry-run", false, {Action::prune}},
  };
  return rules;
}

}  // namespace

std::string usageText() {
  return "Usage:\n"
         "  quillmoth-publish release EXPORT SITE --version TEXT\n"
         "      publish the game export EXPORT as release TEXT in the site folder SITE and make it current\n"
         "  quillmoth-publish promote SITE VERSION\n"
         "      make the earlier release VERSION current again (a rollback)\n"
         "  quillmoth-publish prune SITE [--keep N] [--min-age DAYS] [--dry-run]\n"
         "      delete the releases and files that no player can still need; kept: the current release,\n"
         "      the N most recently published (default 3) and every release that was current in the\n"
         "      last DAYS days (default 7); --dry-run lists what would go and deletes nothing\n"
         "  quillmoth-publish deploy SITE TARGET\n"
         "      copy the site to TARGET (an rclone target: a bucket, an SFTP server, a folder) in the safe\n"
         "      order: missing files, then archived manifests, then the manifest; nothing there is rewritten\n"
         "  quillmoth-publish verify BASE_URL\n"
         "      fetch the release served at BASE_URL as the launcher does and check every file of it\n"
         "  quillmoth-publish --help\n"
         "\n"
         "Exit status: 0 done, 1 refused or failed (each problem on standard error), 2 usage error.\n";
}

// args[0] is the program's name and args[1] must be the command, so options can only follow it.
// Help is reported as a default-made Invocation.
Invocation parseCommandLine(const std::vector<std::string>& args) {
  // Help wins over everything else, wherever it stands before "--".
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i)
    if (args[i] == "--help" || args[i] == "-h") return Invocation{};
  // Covers an empty `args` as well, and makes args[1] below valid.
  if (args.size() < 2) return usageError("no command given");

  Invocation out;
  const std::string& command = args[1];
  std::size_t positionals = 0;
  if (command == "release") {
    out.action = Action::release;
    positionals = 2;
  } else if (command == "promote") {
    out.action = Action::promote;
    positionals = 2;
  } else if (command == "prune") {
    out.action = Action::prune;
    positionals = 1;
  } else if (command == "deploy") {
    out.action = Action::deploy;
    positionals = 2;
  } else if (command == "verify") {
    out.action = Action::verify;
    positionals = 1;
  } else {
    return usageError("unknown command " + quote(command) + " (release, promote, prune, deploy or verify)");
  }

  std::vector<std::string> words;
  // Views of the names in the static rule table, which outlive the loop.
  std::vector<std::string_view> seen;
  bool optionsEnded = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is a word, and so is everything after "--": "release -- -export site" has the
    // words "-export" and "site".
    if (optionsEnded || arg == "-" || !arg.starts_with("-")) {
      words.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Without "=", find() gives npos and the name is the whole argument. "--keep=5" splits into
    // "--keep" and "5"; "--keep=" has an empty value, which is not the same as none and is refused
    // by count().
    std::string_view name = arg.substr(0, arg.find('='));
    std::optional<std::string> value;
    if (name.size() < arg.size()) value = std::string(arg.substr(name.size() + 1));
    const OptionRule* rule = nullptr;
    for (const OptionRule& r : optionRules())
      if (r.name == name) rule = &r;
    // An option of another command is refused like one that does not exist, as in "release --keep
    // 3".
    if (rule == nullptr || std::find(rule->commands.begin(), rule->commands.end(), out.action) == rule->commands.end())
      return usageError(command + ": unknown option " + quote(name));
    if (std::find(seen.begin(), seen.end(), rule->name) != seen.end())
      return usageError(command + ": " + std::string(name) + " given twice");
    seen.push_back(rule->name);
    if (!rule->takesValue) {
      if (value) return usageError(command + ": " + std::string(name) + " takes no value");
      // --dry-run is the only option without a value, so its name is not tested; a second one
      // would need a test here.
      out.dryRun = true;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return usageError(command + ": " + std::string(name) + " needs a value");
      // The next argument is taken whatever it looks like, and skipped by the loop: "--keep -1"
      // gives the value "-1", which count() refuses.
      value = args[++i];
    }
    if (name == "--version") {
      out.version = *value;
    } else {
      // Only --keep and --min-age get here, so whatever is not --keep is the number of days.
      std::optional<std::int64_t> number = count(*value);
      const char* what = name == "--keep" ? "a number of releases" : "a number of days";
      if (!number) return usageError(command + ": " + std::string(name) + " wants " + what + ", not " + quote(*value));
      (name == "--keep" ? out.keep.keep : out.keep.minAgeDays) = *number;
    }
  }

  // Must come before the assignments below, which index `words` without checking. "prune a b" ends
  // here with "prune: wants SITE, got 2 argument(s)".
  if (words.size() != positionals) {
    std::string wanted = out.action == Action::release   ? "EXPORT and SITE"
                         : out.action == Action::promote ? "SITE and VERSION"
                         : out.action == Action::deploy  ? "SITE and TARGET"
                         : out.action == Action::verify  ? "BASE_URL"
                                                         : "SITE";
    return usageError(command + ": wants " + wanted + format(", got %zu argument(s)", words.size()));
  }
  // The site is the second word for release but the first for promote, deploy and prune.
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
  } else {
    out.site = words[0];
  }
  return out;
}

}  // namespace qm::publish

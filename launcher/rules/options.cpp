#include "launcher/rules/options.h"

#include <algorithm>

#include "base/text.h"
#include "base/winpath.h"

namespace qm {
namespace {

enum class Kind { text, boolean };

struct OptionRule {
  std::string_view name;
  Kind kind;
  std::string_view usage;
  std::string Options::*text = nullptr;
  bool Options::*boolean = nullptr;
};

// Kept in ascending byte order of the names: the usage text lists them in this order.
constexpr OptionRule kOptionTable[] = {
    {"check", Kind::boolean, "report what would change, then exit", nullptr, &Options::check},
    {"connect", Kind::text, "game server IP (default: the api's host)", &Options::connect, nullptr},
    {"dir", Kind::text, "install directory", &Options::dir, nullptr},
    {"server", Kind::text, "api base URL", &Options::server, nullptr},
    {"uninstall", Kind::boolean, "remove the client and its saved data, then exit", nullptr, &Options::uninstall},
    {"update-only", Kind::boolean, "download the update, then exit without launching", nullptr, &Options::updateOnly},
    {"y", Kind::boolean, "answer yes to the uninstall confirmation (for scripts)", nullptr, &Options::y},
};
static_assert(std::ranges::is_sorted(kOptionTable, {}, &OptionRule::name));

const OptionRule* findOption(std::string_view name) {
  for (const OptionRule& rule : kOptionTable)
    if (rule.name == name) return &rule;
  return nullptr;
}

std::optional<bool> parseBoolean(std::string_view value) {
  for (std::string_view on : {"1", "t", "T", "true", "TRUE", "True"})
    if (value == on) return true;
  for (std::string_view off : {"0", "f", "F", "false", "FALSE", "False"})
    if (value == off) return false;
  return std::nullopt;
}

}  // namespace

std::string defaultInstallDir(const Environment& environment) {
  std::optional<std::string> appData = nonEmptyVariable(environment, "AppData");
  if (!appData) return "quillmoth-client";
  return winpath::join({*appData, "quillmoth", "client"});
}

Options defaultOptions(const Environment& environment, std::string_view builtInServer) {
  Options options;
  options.server = nonEmptyVariable(environment, "QUILLMOTH_SERVER").value_or(std::string(builtInServer));
  options.connect = environment.variable("QUILLMOTH_CONNECT").value_or(std::string());
  std::optional<std::string> dir = nonEmptyVariable(environment, "QUILLMOTH_DIR");
  options.dir = dir ? *dir : defaultInstallDir(environment);
  return options;
}

std::string usageText(std::string_view programName, const Options& defaults) {
  std::string out = "Usage of " + std::string(programName) + ":\n";
  for (const OptionRule& rule : kOptionTable) {
    std::string entry = "  -" + std::string(rule.name);
    if (rule.kind == Kind::text) entry += " string";
    // A short entry (only -y's) keeps its usage on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // A line break inside a usage text would be indented like the first line; none has one.
    for (char c : rule.usage) entry += c == '\n' ? std::string_view("\n    \t") : std::string_view(&c, 1);
    if (rule.kind == Kind::text && !(defaults.*rule.text).empty())
      entry += " (default " + quote(defaults.*rule.text) + ")";
    out += entry + "\n";
  }
  return out;
}

CommandLine parseCommandLine(const std::vector<std::string>& args, const Environment& environment,
                             std::string_view builtInServer) {
  CommandLine result;
  result.options = defaultOptions(environment, builtInServer);
  std::string_view programName = args.empty() ? std::string_view() : std::string_view(args[0]);
  // The usage text shows the defaults, not values already parsed.
  const Options defaults = result.options;

  auto help = [&] {
    result.action = CommandLine::Action::help;
    result.message = usageText(programName, defaults);
    return result;
  };
  auto error = [&](const std::string& message) {
    result.action = CommandLine::Action::optionError;
    result.message = message + "\n" + usageText(programName, defaults);
    return result;
  };

  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view argument = args[i];
    if (argument == "--") break;
    // A plain word, or "-" alone, ends the options; it and everything after it are ignored.
    if (argument.size() < 2 || argument[0] != '-') break;
    std::string_view name = argument.substr(argument[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + std::string(argument));

    std::optional<std::string_view> value;
    // "=" can split name and value only after the name's first character.
    if (std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const OptionRule* rule = findOption(name);
    if (rule == nullptr) {
      if (name == "h" || name == "help") return help();
      return error("flag provided but not defined: -" + std::string(name));
    }

    if (rule->kind == Kind::boolean) {
      // A switch never takes the next argument as its value.
      std::optional<bool> on = value ? parseBoolean(*value) : true;
      if (!on)
        return error(format("invalid boolean value %s for -%s: parse error", quote(value.value_or("")).c_str(),
                            std::string(name).c_str()));
      result.options.*rule->boolean = *on;
    } else {
      // Without "=", the next argument is the value, whatever it looks like.
      if (!value) {
        if (i + 1 >= args.size()) return error("flag needs an argument: -" + std::string(name));
        value = args[++i];
      }
      result.options.*rule->text = std::string(*value);
    }
  }
  return result;
}

}  // namespace qm

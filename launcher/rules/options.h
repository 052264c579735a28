#pragma once
// The launcher's command line: seven options, their defaults from the environment, the usage
// text, help and the option errors. Pure: the environment comes in as a parameter, and nothing is
// printed here, so that the entry point can show the outcome and end the process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"

namespace qm {

// The built-in default API base URL, a setting of the build.
inline constexpr std::string_view kBuiltInServer = QUILLMOTH_DEFAULT_SERVER;

struct Options {
  std::string server;       // -server: the API base URL
  std::string connect;      // -connect: the game server host override; empty for none
  std::string dir;          // -dir: the install directory, absolute or relative to the working dir
  bool check = false;       // -check
  bool updateOnly = false;  // -update-only
  bool uninstall = false;   // -uninstall
  bool y = false;           // -y: the uninstall confirmation answered in advance
};

// What a command line asks for.
struct CommandLine {
  enum class Action {
    dispatch,     // run a command with `options`
    help,         // write `message` (the usage text) to standard error, exit status 0
    optionError,  // write `message` (the error line, then the usage text) to standard error, exit 2
  };
  Action action = Action::dispatch;
  Options options;
  std::string message;

  int exitStatus() const { return action == Action::optionError ? 2 : 0; }
};

// Parses `args` (the program name first, then the arguments as Windows split the command line).
// Option values and defaults are passed on unchanged: nothing is trimmed or made absolute.
CommandLine parseCommandLine(const std::vector<std::string>& args, const Environment& environment,
                             std::string_view builtInServer = kBuiltInServer);

// The options with their defaults only: -server, -connect and -dir from QUILLMOTH_SERVER,
// QUILLMOTH_CONNECT and QUILLMOTH_DIR, the switches off.
Options defaultOptions(const Environment& environment, std::string_view builtInServer = kBuiltInServer);

// "Usage of <programName>:" and one entry per option, showing the text options' defaults.
std::string usageText(std::string_view programName, const Options& defaults);

// <AppData>\quillmoth\client, cleaned; the relative "quillmoth-client" when AppData is unset or
// empty. Never fails.
std::string defaultInstallDir(const Environment& environment);

}  // namespace qm

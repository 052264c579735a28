// Fuzzes the option parser with any argument list and any values of its environment variables.
//
// The input is split at NUL bytes: the first three pieces are the values of QUILLMOTH_SERVER,
// QUILLMOTH_CONNECT and QUILLMOTH_DIR (a piece that is exactly "\x01" means unset), then AppData,
// then the program name and its arguments.
//
// Properties: every argument list ends in help, an option error or a dispatch, never a crash;
// help is the usage text alone (status 0); an option error is one known message line followed by
// the usage text (status 2); a dispatch carries no message (status 0) and its options do not
// change when "--" and more arguments follow the list.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/rules/options.h"
#include "support/fake_environment.h"

#include "input.h"
#include "require.h"

namespace {

bool operator==(const qm::Options& a, const qm::Options& b) {
  return a.server == b.server && a.connect == b.connect && a.dir == b.dir && a.check == b.check &&
         a.updateOnly == b.updateOnly && a.uninstall == b.uninstall && a.y == b.y;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces = splitAtNul(data, size);
  std::map<std::string, std::optional<std::string>, std::less<>> environment;
  const char* names[] = {"QUILLMOTH_SERVER", "QUILLMOTH_CONNECT", "QUILLMOTH_DIR", "AppData"};
  std::size_t next = 0;
  for (const char* name : names) {
    std::optional<std::string> value;
    if (next < pieces.size() && pieces[next] != "\x01") value = pieces[next];
    ++next;
    environment[name] = value;
  }
  std::vector<std::string> args;
  for (; next < pieces.size(); ++next) args.push_back(pieces[next]);

  qm::testing::FakeEnvironment lookup;
  for (const auto& [name, value] : environment)
    if (value) lookup.set(name, *value);
  const std::string builtIn = "https://updates.quillmoth.example";
  qm::CommandLine result = qm::parseCommandLine(args, lookup, builtIn);
  const std::string usage = qm::usageText(args.empty() ? std::string() : args[0], qm::defaultOptions(lookup, builtIn));

  switch (result.action) {
    case qm::CommandLine::Action::help:
      REQUIRE(result.exitStatus() == 0);
      REQUIRE(result.message == usage);
      break;
    case qm::CommandLine::Action::optionError: {
      REQUIRE(result.exitStatus() == 2);
      REQUIRE(result.message.size() > usage.size());
      REQUIRE(result.message.ends_with(usage));
      std::string line = result.message.substr(0, result.message.size() - usage.size());
      REQUIRE(line.ends_with("\n"));
      REQUIRE(line.starts_with("bad flag syntax: -") || line.starts_with("flag provided but not defined: -") ||
              line.starts_with("invalid boolean value \"") || line.starts_with("flag needs an argument: -"));
      break;
    }
    case qm::CommandLine::Action::dispatch: {
      REQUIRE(result.exitStatus() == 0);
      REQUIRE(result.message.empty());
      std::vector<std::string> longer = args.empty() ? std::vector<std::string>{""} : args;
      longer.insert(longer.end(), {"--", "-uninstall", "-server", "elsewhere"});
      qm::CommandLine again = qm::parseCommandLine(longer, lookup, builtIn);
      REQUIRE(again.action == qm::CommandLine::Action::dispatch);
      REQUIRE(again.options == result.options);
      break;
    }
    default: propertyFailed("an action outside the three");
  }
  return 0;
}

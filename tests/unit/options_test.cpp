/*
 * Checks how the launcher turns its argument list and environment variables into options, a help
 * text or an error, and what the usage text says. The tests describe an environment as a plain
 * map, which lookupIn turns into the fake that the tested functions read. parse and usageFor
 * supply a fixed program name, a server URL and an environment holding just AppData, so a case
 * states only what differs from those. Help and error tests take their expected text from
 * usageFor, while the ByteForByte test pins that text to a literal, so wording is held in one
 * place.
 */
#include "launcher/rules/options.h"

#include <gtest/gtest.h>

#include <map>

#include "support/fake_environment.h"

namespace qm {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;
using Args = std::vector<std::string>;

// Fills a new fake on each call and returns it by value, so a variable set for one case cannot
// reach the next.
testing::FakeEnvironment lookupIn(const Variables& variables) {
  testing::FakeEnvironment environment;
  for (const auto& [name, value] : variables) environment.set(name, value);
  return environment;
}

constexpr const char* kProgram = "C:\\Games\\quillmoth-launcher.exe";
constexpr const char* kServer = "https://updates.example";
// Sets AppData alone, leaving the QUILLMOTH_ variables undefined so that the defaults apply.
// kPlayerDir must stay this path with quillmoth\client joined to it, because whole strings are
// compared.
const Variables kPlayer = {{"AppData", "C:\\Users\\Ann\\AppData\\Roaming"}};
constexpr const char* kPlayerDir = "C:\\Users\\Ann\\AppData\\Roaming\\quillmoth\\client";

// Takes the arguments by value because it puts the program name in front of them: {"-dir", "X"}
// becomes {kProgram, "-dir", "X"}. The fake environment is a temporary that lives until
// parseCommandLine has returned.
CommandLine parse(Args arguments, const Variables& environment = kPlayer, std::string_view server = kServer) {
  arguments.insert(arguments.begin(), kProgram);
  return parseCommandLine(arguments, lookupIn(environment), server);
}

// Calls usageText directly instead of going through a parse, which gives the help and error tests
// something independent of the parser to compare with. The environment must equal the one given to
// parse, since its values appear in the text as defaults.
std::string usageFor(const Variables& environment = kPlayer) {
  return usageText(kProgram, defaultOptions(lookupIn(environment), kServer));
}

// The brackets keep empty arguments and spaces visible in a failure message: {"-dir", ""} becomes
// [-dir][].
std::string describe(const Args& arguments) {
  std::string out;
  for (const std::string& a : arguments) out += "[" + a + "]";
  return out;
}

TEST(DefaultInstallDir, AppDataJoinedAndCleanedOrTheRelativeFallback) {
  struct Case {
    std::optional<std::string> appData;
    const char* expected;
  } cases[] = {
      {"C:\\Users\\Ann\\AppData\\Roaming", kPlayerDir},
      {"C:/Users/Ann/AppData/Roaming/", kPlayerDir},  // slashes and a trailing separator
      {"C:\\Users\\Ann\\..\\Bo\\AppData\\Roaming", "C:\\Users\\Bo\\AppData\\Roaming\\quillmoth\\client"},
      {"\\\\srv\\profiles\\Ann", "\\\\srv\\profiles\\Ann\\quillmoth\\client"},  // roaming profile on a share
      {"roaming", "roaming\\quillmoth\\client"},                                // relative stays relative
      {"", "quillmoth-client"},                                                 // empty counts as undefined
      {std::nullopt, "quillmoth-client"},
  };
  for (const Case& c : cases) {
    Variables environment;
    // Without a value the name never enters the map, which is how the unset row differs from the
    // row holding an empty string. Both expect the same relative folder.
    if (c.appData) environment["AppData"] = *c.appData;
    EXPECT_EQ(defaultInstallDir(lookupIn(environment)), c.expected) << c.appData.value_or("<unset>");
  }
}

TEST(ParseCommandLine, OptionValuesAndDefaults) {
  // The expected Options are filled by position: server, connect and dir, then the switches, of
  // which check comes first and y last. A row that stops early leaves the remaining switches off,
  // so a change to the order of the fields in Options would silently shift the values in these
  // rows.
  struct Case {
    const char* why;
    Args args;
    Variables environment;
    Options expected;
  } cases[] = {
      {"nothing given", {}, kPlayer, {kServer, "", kPlayerDir}},
      {"no AppData", {}, {}, {kServer, "", "quillmoth-client"}},
      {"environment defaults",
       {},
       {{"QUILLMOTH_SERVER", "http://127.0.0.1:8080/"}, {"QUILLMOTH_CONNECT", "10.0.0.5"}, {"QUILLMOTH_DIR", "D:\\q"}},
       {"http://127.0.0.1:8080/", "10.0.0.5", "D:\\q"}},
      {"empty QUILLMOTH_SERVER and QUILLMOTH_DIR count as unset",
       {},
       {{"AppData", "C:\\R"}, {"QUILLMOTH_SERVER", ""}, {"QUILLMOTH_DIR", ""}, {"QUILLMOTH_CONNECT", ""}},
       {kServer, "", "C:\\R\\quillmoth\\client"}},
      {"environment values pass unchanged",
       {},
       {{"QUILLMOTH_DIR", " rel/../x/ "}, {"QUILLMOTH_SERVER", " https://a/ "}},
       {" https://a/ ", "", " rel/../x/ "}},
      {"-dir wins over QUILLMOTH_DIR", {"-dir", "E:\\games"}, {{"QUILLMOTH_DIR", "D:\\q"}}, {kServer, "", "E:\\games"}},
      {"-connect= clears QUILLMOTH_CONNECT",
       {"-connect="},
       {{"QUILLMOTH_CONNECT", "h"}},
       {kServer, "", "quillmoth-client"}},
      {"two dashes and =", {"--server=X"}, {}, {"X", "", "quillmoth-client"}},
      {"one dash and =", {"-server=X"}, {}, {"X", "", "quillmoth-client"}},
      {"value as the next argument", {"-server", "X"}, {}, {"X", "", "quillmoth-client"}},
      {"last one wins", {"-server", "a", "-server", "b"}, {}, {"b", "", "quillmoth-client"}},
      {"the value may hold =", {"-dir=a=b"}, {}, {kServer, "", "a=b"}},
      {"empty value after =", {"-server="}, {}, {"", "", "quillmoth-client"}},
      {"next argument taken whatever it is", {"-dir", "-check"}, {}, {kServer, "", "-check"}},
      {"empty next argument", {"-dir", ""}, {}, {kServer, "", ""}},
      {"next argument --",
       {"-connect", "--", "-y"},
       {},
       {kServer, "--", "quillmoth-client", false, false, false, true}},
      {"non-ASCII passes through", {"-dir", "C:\\Spiele\\Möwe—x"}, {}, {kServer, "", "C:\\Spiele\\Möwe—x"}},
      {"switches",
       {"-check", "--update-only", "-uninstall", "-y"},
       {},
       {kServer, "", "quillmoth-client", true, true, true, true}},
      {"a boolean never takes the next argument: false ends the options",
       {"-check", "false", "-y"},
       {},
       {kServer, "", "quillmoth-client", true}},
      {"=false leaves it off", {"-check=false"}, {}, {kServer, "", "quillmoth-client"}},
      {"last boolean wins", {"-y", "-y=0"}, {}, {kServer, "", "quillmoth-client"}},
      {"word ends the options", {"update", "-uninstall"}, {}, {kServer, "", "quillmoth-client"}},
      {"-- ends the options", {"--", "-check"}, {}, {kServer, "", "quillmoth-client"}},
      {"- alone ends the options", {"-", "-check"}, {}, {kServer, "", "quillmoth-client"}},
      {"empty argument ends the options", {"", "-check"}, {}, {kServer, "", "quillmoth-client"}},
      {"nothing after the end is looked at",
       {"-y", "run", "-Check", "-dir"},
       {},
       {kServer, "", "quillmoth-client", false, false, false, true}},
  };
  for (const Case& c : cases) {
    CommandLine result = parse(c.args, c.environment);
    SCOPED_TRACE(std::string(c.why) + " " + describe(c.args));
    // The action is asserted before the fields because the options are only worth comparing once
    // parsing got through. The message is printed on failure, as it holds the reason when a row
    // ends in an error.
    ASSERT_EQ(result.action, CommandLine::Action::dispatch) << result.message;
    EXPECT_EQ(result.options.server, c.expected.server);
    EXPECT_EQ(result.options.connect, c.expected.connect);
    EXPECT_EQ(result.options.dir, c.expected.dir);
    EXPECT_EQ(result.options.check, c.expected.check);
    EXPECT_EQ(result.options.updateOnly, c.expected.updateOnly);
    EXPECT_EQ(result.options.uninstall, c.expected.uninstall);
    EXPECT_EQ(result.options.y, c.expected.y);
    // Dispatch and help share status 0 and an option error gives 2, so the status alone does not
    // tell the first two apart.
    EXPECT_EQ(result.exitStatus(), 0);
  }
}

TEST(ParseCommandLine, EveryBooleanSpelling) {
  // The option starts out off, so seeing it on proves that the spelling was both accepted and
  // applied.
  for (const char* on : {"1", "t", "T", "true", "TRUE", "True"}) {
    CommandLine result = parse({std::string("-uninstall=") + on});
    ASSERT_EQ(result.action, CommandLine::Action::dispatch) << on;
    EXPECT_TRUE(result.options.uninstall) << on;
  }
  for (const char* off : {"0", "f", "F", "false", "FALSE", "False"}) {
    // The bare -uninstall switches the option on first. Without it the check below would pass even
    // if the false spelling were ignored, because off is also the default.
    CommandLine result = parse({"-uninstall", std::string("-uninstall=") + off});
    ASSERT_EQ(result.action, CommandLine::Action::dispatch) << off;
    EXPECT_FALSE(result.options.uninstall) << off;
  }
}

TEST(ParseCommandLine, HelpIsTheUsageTextAloneWithStatusZero) {
  // A value attached to the help option changes nothing, not even one such as yes that a boolean
  // would reject. Options before it may be valid and of either kind, and the result is still help.
  const Args cases[] = {
      {"-h"},
      {"-help"},
      {"--h"},
      {"--help"},
      {"-help=yes"},
      {"-h="},
      {"-check", "-h"},
      {"-h", "-Check"},  // the first cause counts
      {"-dir", "X", "-help"},
  };
  for (const Args& args : cases) {
    CommandLine result = parse(args);
    EXPECT_EQ(result.action, CommandLine::Action::help) << describe(args);
    // The usage shows the defaults, never values parsed before the request for help.
    EXPECT_EQ(result.message, usageFor()) << describe(args);
    EXPECT_EQ(result.exitStatus(), 0);
  }
}

TEST(ParseCommandLine, OptionErrorsAreTheMessageThenTheUsageWithStatusTwo) {
  // The message is only the first line of the output; the loop adds the line break and the usage.
  // Names are reported with one dash however they were typed, so --server appears as -server,
  // whereas a syntax error repeats the whole argument. Rejected values are quoted and escaped, so
  // a tab appears as \t and a backslash is doubled.
  struct Case {
    Args args;
    const char* message;
  } cases[] = {
      {{"-dir"}, "flag needs an argument: -dir"},
      {{"-check", "--server"}, "flag needs an argument: -server"},
      {{"-Check"}, "flag provided but not defined: -Check"},  // names are case-sensitive
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-HELP"}, "flag provided but not defined: -HELP"},
      {{"-nope=value"}, "flag provided but not defined: -nope"},  // the name only, not the value
      {{"-update_only"}, "flag provided but not defined: -update_only"},
      {{"-Check", "-h"}, "flag provided but not defined: -Check"},  // the first cause counts
      {{"---check"}, "bad flag syntax: ---check"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"---"}, "bad flag syntax: ---"},
      {{"-check=maybe"}, "invalid boolean value \"maybe\" for -check: parse error"},
      {{"-y="}, "invalid boolean value \"\" for -y: parse error"},
      {{"-y=yes"}, "invalid boolean value \"yes\" for -y: parse error"},
      {{"--update-only=tRUE"}, "invalid boolean value \"tRUE\" for -update-only: parse error"},
      {{"-check= true"}, "invalid boolean value \" true\" for -check: parse error"},
      {{"-check=C:\\x \"y\""}, "invalid boolean value \"C:\\\\x \\\"y\\\"\" for -check: parse error"},
      {{"-check=a\tb\x01"}, "invalid boolean value \"a\\tb\\x01\" for -check: parse error"},
  };
  for (const Case& c : cases) {
    CommandLine result = parse(c.args);
    EXPECT_EQ(result.action, CommandLine::Action::optionError) << describe(c.args);
    // Comparing the whole string also proves that nothing follows the usage and that only one
    // error is reported, even where a later argument is wrong too.
    EXPECT_EQ(result.message, std::string(c.message) + "\n" + usageFor()) << describe(c.args);
    EXPECT_EQ(result.exitStatus(), 2);
  }
}

// Options come in alphabetical order, not in the order of the fields. A one-letter switch has its
// description on the same line after a tab, while longer names and those taking a value put it on
// the next line after four spaces and a tab. Switches show no default, and backslashes in the
// directory are doubled by the quoting.
TEST(UsageText, ByteForByte) {
  EXPECT_EQ(usageFor(),
            "Usage of C:\\Games\\quillmoth-launcher.exe:\n"
            "  -check\n"
            "    \treport what would change, then exit\n"
            "  -connect string\n"
            "    \tgame server IP (default: the api's host)\n"
            "  -dir string\n"
            "    \tinstall directory (default \"C:\\\\Users\\\\Ann\\\\AppData\\\\Roaming\\\\quillmoth\\\\client\")\n"
            "  -server string\n"
            "    \tapi base URL (default \"https://updates.example\")\n"
            "  -uninstall\n"
            "    \tremove the client and its saved data, then exit\n"
            "  -update-only\n"
            "    \tdownload the update, then exit without launching\n"
            "  -y\tanswer yes to the uninstall confirmation (for scripts)\n");
}

TEST(UsageText, ShowsTheEnvironmentDefaultsQuoted) {
  std::string usage = usageFor({{"QUILLMOTH_CONNECT", "10.0.0.5"},
                                {"QUILLMOTH_DIR", "D:\\Spiele\\\"Möwe\"\t—"},
                                {"QUILLMOTH_SERVER", "http://[::1]:8080/"}});
  // The first bracket belongs to the fixed description and the second is the value from the
  // environment, so both appear when QUILLMOTH_CONNECT is set.
  EXPECT_NE(usage.find("  -connect string\n    \tgame server IP (default: the api's host) (default \"10.0.0.5\")\n"),
            std::string::npos)
      << usage;
  // Quotes, backslashes and the tab are escaped while the non-ASCII letters and the dash stay as
  // they are. A backslash followed by a quote thus becomes three backslashes and a quote.
  EXPECT_NE(usage.find("  -dir string\n    \tinstall directory (default \"D:\\\\Spiele\\\\\\\"Möwe\\\"\\t—\")\n"),
            std::string::npos)
      << usage;
  EXPECT_NE(usage.find("  -server string\n    \tapi base URL (default \"http://[::1]:8080/\")\n"), std::string::npos)
      << usage;
}

TEST(UsageText, TextOptionsWithAnEmptyDefaultShowNone) {
  // A build without a default server and no QUILLMOTH_SERVER: nothing to show for -server.
  std::string usage = usageText("q", defaultOptions(lookupIn({}), ""));
  // The line break straight after the description is what proves that no default is shown;
  // searching for the description alone would also match a line with one.
  EXPECT_NE(usage.find("  -server string\n    \tapi base URL\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("  -connect string\n    \tgame server IP (default: the api's host)\n"), std::string::npos);
  // The directory still shows a default here, because the relative fallback fills it when AppData
  // is missing.
  EXPECT_NE(usage.find("install directory (default \"quillmoth-client\")\n"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so the result is 0 for a
  // text that begins this way and npos otherwise.
  EXPECT_EQ(usage.rfind("Usage of q:\n", 0), 0u);
}

TEST(UsageText, ProgramNameExactlyAsGiven) {
  // Calls parseCommandLine itself because parse would put kProgram in front. The name mixes both
  // separators, a space and capitals, so any normalising or shortening to the file name would
  // show.
  CommandLine result = parseCommandLine({"..\\bin/Quill Moth.EXE", "-h"}, lookupIn({}), kServer);
  EXPECT_EQ(result.message.rfind("Usage of ..\\bin/Quill Moth.EXE:\n  -check\n", 0), 0u) << result.message;
  // No program name at all (an empty command line) still gives a usage text.
  EXPECT_EQ(parseCommandLine({}, lookupIn({}), kServer).action, CommandLine::Action::dispatch);
}

}  // namespace
}  // namespace qm

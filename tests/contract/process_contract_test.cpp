// Starting a program and waiting for it (platform/process.h): the arguments arrive unchanged, the
// program runs in the folder it is given with nothing to read, its exit code comes back, and a start
// that fails names the program. The program reports what it got (reportingProgram()). A program
// started to run in our stead (process::Child) is heard on its channel: its line, the channel's
// close, its end, or nothing in time; and the channel is found only by its own text.

#include <chrono>
#include <string>
#include <vector>

#include "contract/contract_support.h"
#include "platform/environment.h"
#include "platform/interrupt.h"
#include "platform/process.h"

namespace qm::contract {
namespace {

// Sets FAKE_GAME_EXIT for one scope.
class ExitCodeForTheChild {
 public:
  explicit ExitCodeForTheChild(const std::string& code) { setVariable("FAKE_GAME_EXIT", code.c_str()); }
  ~ExitCodeForTheChild() { setVariable("FAKE_GAME_EXIT", nullptr); }
  ExitCodeForTheChild(const ExitCodeForTheChild&) = delete;
  ExitCodeForTheChild& operator=(const ExitCodeForTheChild&) = delete;
};

std::vector<std::string> withLeading(std::vector<std::string> args) {
  std::vector<std::string> all = reportingProgram().leadingArgs;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

TEST(ProcessContract, ArgumentsFolderAndAnEmptyInputAsGiven) {
  ScratchDir dir;
  std::string work = join(dir.path(), "work");
  makeFolder(work);
  // Blanks, quotes, backslashes, an empty argument and text beyond ASCII arrive as they were given:
  // POSIX passes them as they are, Windows quotes them into one command line and the program's
  // own splitting gives them back.
  const std::vector<std::string> args = {"--",
                                         "--connect",
                                         "a host \"quoted\" \\",
                                         "a b",
                                         "\"q\"",
                                         "back\\slash",
                                         "",
                                         "caf\xC3\xA9 \xE2\x80\x94 \\\"end\\\\"};
  ExitCodeForTheChild exit("0");
  // The program writes to our standard output, here a pipe that we read afterwards.
  RedirectedStream ours(RedirectedStream::Which::output);
  auto code = process::runAndWait(reportingProgram().path, withLeading(args), work);
  std::string output = ours.written();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0u);
  std::string want = "fake-game: started\n";
  for (const std::string& arg : args) want += "arg: " + arg + "\n";
  want += "cwd: " + workingDirectoryName(work) + "\n";
  want += "stdin: empty\n";  // the null device, not our standard input
  EXPECT_EQ(output, want);
}

// Asked to, the program reads our own standard input (a launcher that hands its run to another).
TEST(ProcessContract, OurInputWhenAsked) {
  ScratchDir dir;
  struct Case {
    process::Input input;
    const char* want;
  };
  const Case cases[] = {{process::Input::ours, "stdin: data\n"}, {process::Input::none, "stdin: empty\n"}};
  for (const Case& c : cases) {
    ExitCodeForTheChild exit("0");
    RedirectedStream in(RedirectedStream::Which::input);
    in.feed("typed line\n");
    RedirectedStream ours(RedirectedStream::Which::output);
    auto code = process::runAndWait(reportingProgram().path, withLeading({}), dir.path(), {}, c.input);
    std::string output = ours.written();
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, 0u);
    EXPECT_TRUE(output.ends_with(c.want)) << output;
  }
}

// Through runAndWaitWithOutput, which differs from runAndWait only in where the output goes.
TEST(ProcessContract, ExitCodesComeBack) {
  ScratchDir dir;
  struct Case {
    const char* code;
    std::uint32_t want;
    bool windowsOnly;  // a POSIX exit status has eight bits
  };
  const Case cases[] = {
      {"0", 0, false},
      {"7", 7, false},
      {"255", 255, false},
      {"65536", 65536, true},
  };
  for (const Case& c : cases) {
    if (c.windowsOnly && !kWindows) continue;
    ExitCodeForTheChild exit(c.code);
    auto code = process::runAndWaitWithOutput(reportingProgram().path, withLeading({}), dir.path(),
                                              join(dir.path(), "out.txt"));
    ASSERT_TRUE(code) << c.code << ": " << code.error().message();
    EXPECT_EQ(*code, c.want) << c.code;
  }
}

// A request to stop that arrives while the child runs ends it (SIGTERM; TerminateProcess with the
// same 143), so that a run asked to stop does not first wait out a long copy. Made before the start,
// it is seen at the wait's first look: the child would otherwise be busy for a minute, and exit 0.
TEST(ProcessContract, ARequestToStopEndsTheChild) {
  ScratchDir dir;
  setVariable("FAKE_GAME_WAIT", "60");
  interrupt::setRequested(true);
  auto code =
      process::runAndWaitWithOutput(reportingProgram().path, withLeading({}), dir.path(), join(dir.path(), "out.txt"));
  interrupt::setRequested(false);
  setVariable("FAKE_GAME_WAIT", nullptr);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 143u);
  // Without a request, the same child runs to its end.
  auto whole =
      process::runAndWaitWithOutput(reportingProgram().path, withLeading({}), dir.path(), join(dir.path(), "out.txt"));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, 0u);
}

// Variables given for the child reach it over ours, or are left out of its environment, and leave
// ours alone. The child reports the one it sees as its exit code (0 when it has none).
TEST(ProcessContract, VariablesForTheChildOnly) {
  ScratchDir dir;
  struct Case {
    const char* why;
    const char* ours;  // FAKE_GAME_EXIT in our environment; nullptr: unset
    process::Variables given;
    std::uint32_t want;
    std::uint32_t wantOnWindows;
  };
  const Case cases[] = {
      {"a variable we do not have", nullptr, {{"FAKE_GAME_EXIT", "7"}}, 7, 7},
      {"set over ours", "3", {{"FAKE_GAME_EXIT", "9"}}, 9, 9},
      {"the rest of ours is inherited", "3", {{"QM_OTHER", "1"}}, 3, 3},
      {"several at once", nullptr, {{"QM_OTHER", "1"}, {"FAKE_GAME_EXIT", "5"}}, 5, 5},
      {"names match as the system matches them", "3", {{"fake_game_exit", "9"}}, 3, 9},
      {"without a value, ours is left out", "3", {{"FAKE_GAME_EXIT", std::nullopt}}, 0, 0},
      {"left out by the system's rule for names", "3", {{"fake_game_exit", std::nullopt}}, 3, 0},
      {"left out while another is set", "3", {{"FAKE_GAME_EXIT", std::nullopt}, {"QM_OTHER", "1"}}, 0, 0},
  };
  for (const Case& c : cases) {
    setVariable("FAKE_GAME_EXIT", c.ours);
    auto code = process::runAndWaitWithOutput(reportingProgram().path, withLeading({}), dir.path(),
                                              join(dir.path(), "out.txt"), c.given);
    ASSERT_TRUE(code) << c.why << ": " << code.error().message();
    EXPECT_EQ(*code, kWindows ? c.wantOnWindows : c.want) << c.why;
    EXPECT_EQ(processEnvironment().variable("FAKE_GAME_EXIT"),
              c.ours != nullptr ? std::optional<std::string>(c.ours) : std::nullopt)
        << c.why << ": ours changed";
    EXPECT_EQ(processEnvironment().variable("QM_OTHER"), std::nullopt) << c.why << ": ours changed";
  }
  setVariable("FAKE_GAME_EXIT", nullptr);
}

TEST(ProcessContract, StartFailuresNameTheProgram) {
  ScratchDir dir;
  struct Case {
    std::string program;
    std::string folder;
    const char* why;
  };
  const Case cases[] = {
      {join(dir.path(), kWindows ? "quillmoth.exe" : "quillmoth"), dir.path(), "no such program"},
      {reportingProgram().path, join(dir.path(), "no-folder"), "no such working directory"},
  };
  for (const Case& c : cases) {
    auto code = process::runAndWait(c.program, withLeading({}), c.folder);
    ASSERT_FALSE(code) << c.why;
    std::string prefix = "fork/exec " + c.program + ": ";
    EXPECT_TRUE(code.error().message().starts_with(prefix) && code.error().message().size() > prefix.size())
        << c.why << ": " << code.error().message();
  }
}

// Sets FAKE_GAME_* variables of ours, which the child inherits, for one scope.
class ChildBehaviour {
 public:
  ChildBehaviour(std::vector<std::pair<const char*, std::string>> settings) : settings_(std::move(settings)) {
    for (const auto& [name, value] : settings_) setVariable(name, value.c_str());
  }
  ~ChildBehaviour() {
    for (const auto& [name, value] : settings_) setVariable(name, nullptr);
  }
  ChildBehaviour(const ChildBehaviour&) = delete;
  ChildBehaviour& operator=(const ChildBehaviour&) = delete;

 private:
  std::vector<std::pair<const char*, std::string>> settings_;
};

constexpr const char* kChannelVariable = "QM_CHANNEL";

TEST(ProcessContract, AChildIsHeardOnItsChannel) {
  using Kind = process::Child::Heard::Kind;
  using namespace std::chrono_literals;
  ScratchDir dir;
  const std::string longLine(process::Child::kMostWords + 44, 'x');
  struct Case {
    const char* why;
    std::vector<std::pair<const char*, std::string>> behaviour;
    std::chrono::milliseconds limit;
    Kind want;
    std::string words;
    std::uint32_t exitCode;  // of a child that ends by itself (heard in `ended`)
    bool runsOn;             // still running when heard: end() ends it
  };
  const Case cases[] = {
      {"says its line and exits",
       {{"FAKE_GAME_SAY", "0.2.0.0"}, {"FAKE_GAME_EXIT", "3"}},
       20s,
       Kind::said,
       "0.2.0.0",
       3,
       false},
      {"says its line and runs on",
       {{"FAKE_GAME_SAY", "ready now"}, {"FAKE_GAME_WAIT", "60"}},
       20s,
       Kind::said,
       "ready now",
       0,
       true},
      {"a line longer than a line holds is cut there",
       {{"FAKE_GAME_SAY", longLine}, {"FAKE_GAME_WAIT", "60"}},
       20s,
       Kind::said,
       longLine.substr(0, process::Child::kMostWords),
       0,
       true},
      {"ends without a word", {{"FAKE_GAME_EXIT", "7"}}, 20s, Kind::ended, "", 7, false},
      {"closes its end without a word and runs on",
       {{"FAKE_GAME_CLOSE", "1"}, {"FAKE_GAME_WAIT", "60"}},
       20s,
       Kind::closed,
       "",
       0,
       true},
      {"says nothing in time", {{"FAKE_GAME_WAIT", "60"}}, 300ms, Kind::timedOut, "", 0, true},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<const char*, std::string>> settings = c.behaviour;
    settings.emplace_back("FAKE_GAME_CHANNEL", kChannelVariable);
    ChildBehaviour behaviour(settings);
    // The child's report is read once it has gone; what the test says waits until then.
    RedirectedStream ours(RedirectedStream::Which::output);
    auto child = process::Child::start(reportingProgram().path, withLeading({}), dir.path(), kChannelVariable,
                                       process::Input::none);
    process::Child::Heard heard;
    Result<std::uint32_t> code = fail("not started");
    if (child) {
      heard = child->listen(c.limit);
      if (c.runsOn) child->end();
      code = child->wait();
    }
    std::string output = ours.written();
    ASSERT_TRUE(child) << c.why << ": " << child.error().message();
    EXPECT_EQ(heard.kind, c.want) << c.why;
    EXPECT_EQ(heard.words, c.words) << c.why;
    if (c.want == Kind::ended) {
      EXPECT_EQ(heard.exitCode, c.exitCode) << c.why;
    }
    // Ended at once (TerminateProcess's 1, SIGKILL's 137), not after its minute; or by itself.
    ASSERT_TRUE(code) << c.why << ": " << code.error().message();
    EXPECT_EQ(*code, c.runsOn ? (kWindows ? 1u : 137u) : c.exitCode) << c.why;
    EXPECT_TRUE(output.starts_with("fake-game: started\n")) << c.why << ": " << output;
  }
}

TEST(ProcessContract, AChildThatCannotStartNamesTheProgram) {
  ScratchDir dir;
  std::string missing = join(dir.path(), kWindows ? "quillmoth-launcher.exe" : "quillmoth-launcher");
  auto child = process::Child::start(missing, {}, dir.path(), kChannelVariable, process::Input::none);
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().message().starts_with("fork/exec " + missing + ": ")) << child.error().message();
}

// The channel of a program started so: found only by its text, never inherited further, one line
// said and closed.
TEST(ProcessContract, AChannelToTheParentSaysOneLineAndCloses) {
  {
    TestChannel pipe;
    auto channel = process::ChannelToParent::open(pipe.text());
    ASSERT_TRUE(channel.has_value()) << pipe.text();
    EXPECT_FALSE(pipe.inheritable()) << "a program we start would get it";
    ASSERT_TRUE(channel->say("0.2.0.0"));
    EXPECT_EQ(pipe.heard(), std::make_pair(std::string("0.2.0.0\n"), true));
    EXPECT_FALSE(channel->say("again")) << "said once, then closed";
  }
  {
    TestChannel pipe;
    auto channel = process::ChannelToParent::open(pipe.text());
    ASSERT_TRUE(channel.has_value());
    channel->close();
    EXPECT_EQ(pipe.heard(), std::make_pair(std::string(), true));
  }
  struct Case {
    std::string text;
    const char* why;
  };
  const Case refused[] = {
      {"", "empty"},
      {"1", "what an older launcher sets (on POSIX our standard output)"},
      {TestChannel::standardOutputText(), "our standard output"},
      {"0", "the null handle, or standard input"},
      {"-4", "a sign"},
      {"12x", "not a number"},
      {"987654", "nothing this process holds"},
      {"987654 0", "nothing this process holds"},
  };
  for (const Case& c : refused) EXPECT_FALSE(process::ChannelToParent::open(c.text).has_value()) << c.why;
}

}  // namespace
}  // namespace qm::contract

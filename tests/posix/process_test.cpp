// Starting a program on POSIX: a signal's exit code, what it inherits, relative names, and the
// system's words for a failed start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/process.h"
#include "posix/test_support.h"

namespace qm {
namespace {

using testing::readFile;
using testing::ScratchDir;

// Runs the script through /bin/sh -c with the given directory as its working folder and waits for
// it, so relative names in a script land in that directory.
Result<std::uint32_t> shell(const std::string& script, const std::string& directory) {
  return process::runAndWait("/bin/sh", {"-c", script}, directory);
}

// Exit codes, arguments and start failures in general: tests/contract/process_contract_test.cpp.
TEST(Process, AKilledProgramIsReportedAsAShellWould) {
  ScratchDir dir;
  // $$ expands to the shell's own process id, so the shell itself dies by the signal. SIGTERM is
  // 15, which makes the expected code 143.
  auto code = shell("kill -TERM $$", dir.path());
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 128u + SIGTERM);
}

TEST(Process, RunsInItsFolderWithNothingButTheStandardStreams) {
  ScratchDir dir;
  // A descriptor of ours that is not close-on-exec, and an ignored SIGPIPE, as network code has.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  // dup2 leaves close-on-exec off on the copy, so descriptor 9 would reach the program unless the
  // start closes it; the fixed number lets the script look for it.
  ASSERT_GE(::dup2(leak, 9), 0);
  // An ignored signal stays ignored across exec, unlike one with a handler, so the program would
  // inherit this unless the start resets it.
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  auto code = shell(
      "pwd > where; cat > input; if [ -e /proc/self/fd/9 ]; then echo leaked; else echo closed; fi > fd9; "
      "grep SigIgn /proc/self/status > ignored",
      dir.path());
  ::signal(SIGPIPE, oldPipe);
  ::close(9);
  ::close(leak);
  ASSERT_TRUE(code) << code.error().message();
  char real[4096];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(readFile(dir / "where"), std::string(real) + "\n");
  EXPECT_EQ(readFile(dir / "input"), "");  // the null device, not our standard input
  EXPECT_EQ(readFile(dir / "fd9"), "closed\n");
  std::string ignored = readFile(dir / "ignored");
  // The line reads "SigIgn:", a tab and a hexadecimal mask; stoull skips the tab. Signal n is bit
  // n - 1, so SIGPIPE, 13, is 0x1000.
  unsigned long long mask = std::stoull(ignored.substr(ignored.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored;
}

TEST(Process, ARelativeProgramIsOursNotTheFolders) {
  ScratchDir dir;
  ::mkdir((dir / "bin").c_str(), 0755);
  ::mkdir((dir / "work").c_str(), 0755);
  // The script writes to a relative name, so where "ran" appears shows its working folder.
  testing::writeFile(dir / "bin/tool", "#!/bin/sh\necho ran > ran\n");
  ::chmod((dir / "bin/tool").c_str(), 0755);
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  // The working folder belongs to the whole test process, so it is put back before the result is
  // asserted: a failed assertion returns at once.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto code = process::runAndWait("bin/tool", {}, "work");
  ASSERT_EQ(::chdir(here), 0);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(readFile(dir / "work/ran"), "ran\n");
}

TEST(Process, OutputToAFileTakesTheStandardOutputOnly) {
  ScratchDir dir;
  ::mkdir((dir / "work").c_str(), 0755);
  // Longer than "to-out\n", so a file opened without truncation would show a leftover tail.
  testing::writeFile(dir / "out", "an older and longer content");
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // A relative file is ours, not the program's folder's; what was in it goes.
  auto code =
      process::runAndWaitWithOutput("/bin/sh", {"-c", "echo to-out; echo to-err >&2; pwd > where"}, "work", "out");
  ASSERT_EQ(::chdir(here), 0);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(readFile(dir / "out"), "to-out\n");
  EXPECT_TRUE(testing::exists(dir / "work/where"));
  EXPECT_FALSE(testing::exists(dir / "work/out"));
}

TEST(Process, StartFailuresNameTheProgram) {
  ScratchDir dir;
  testing::writeFile(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::string path;
    std::string directory;
    std::string error;
  };
  // In the last case the program exists and the folder does not, yet the message still names the
  // program.
  const Case cases[] = {
      {dir / "missing", dir.path(), "fork/exec " + (dir / "missing") + ": No such file or directory"},
      {dir / "not-executable", dir.path(), "fork/exec " + (dir / "not-executable") + ": Permission denied"},
      {"/bin/sh", dir / "no-folder", "fork/exec /bin/sh: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto code = process::runAndWait(c.path, {"-c", "exit 0"}, c.directory);
    ASSERT_FALSE(code) << c.path;
    EXPECT_EQ(code.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qm

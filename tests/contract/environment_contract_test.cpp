// The running process's environment (platform/environment.h, through the base/environment.h seam):
// variables read afresh at every call, set-but-empty apart from unset, names matched as the system
// matches them, and the program's own path.

#include <optional>
#include <string>

#include "contract/contract_support.h"
#include "platform/environment.h"

namespace qm::contract {
namespace {

// Sets (or with nullptr removes) a variable for one scope; removed again at the end.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) { setVariable(name, value); }
  ~ScopedVariable() { setVariable(name_, nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

TEST(EnvironmentContract, VariablesAreReadAfreshByTheSystemsRuleForNames) {
  const Environment& env = processEnvironment();
  ScopedVariable mixed("QM_CONTRACT_TEST_Mixed", "value");
  ScopedVariable empty("QM_CONTRACT_TEST_EMPTY", "");
  ScopedVariable text("QM_CONTRACT_TEST_TEXT", "caf\xC3\xA9 \xE2\x80\x94 \"x\"");
  EXPECT_EQ(env.variable("QM_CONTRACT_TEST_Mixed"), "value");
  // Case counts on POSIX; Windows ignores it.
  EXPECT_EQ(env.variable("QM_CONTRACT_TEST_MIXED"), kWindows ? std::optional<std::string>("value") : std::nullopt);
  EXPECT_EQ(env.variable("QM_CONTRACT_TEST_EMPTY"), "");  // set, though empty
  EXPECT_EQ(nonEmptyVariable(env, "QM_CONTRACT_TEST_EMPTY"), std::nullopt);
  EXPECT_EQ(nonEmptyVariable(env, "QM_CONTRACT_TEST_Mixed"), "value");
  EXPECT_EQ(env.variable("QM_CONTRACT_TEST_TEXT"), "caf\xC3\xA9 \xE2\x80\x94 \"x\"");
  EXPECT_EQ(env.variable("QM_CONTRACT_TEST_UNSET"), std::nullopt);
  {
    ScopedVariable changed("QM_CONTRACT_TEST_Mixed", "changed");
    EXPECT_EQ(env.variable("QM_CONTRACT_TEST_Mixed"), "changed");  // read afresh, never cached
  }
  EXPECT_EQ(env.variable("QM_CONTRACT_TEST_Mixed"), std::nullopt);
}

// A variable removed is gone; names match by the system's rule.
TEST(EnvironmentContract, RemovedVariablesAreGone) {
  const Environment& env = processEnvironment();
  struct Case {
    const char* set;
    const char* removed;
    bool gone;
    bool goneOnWindows;
  };
  const Case cases[] = {
      {"QM_CONTRACT_TEST_GONE", "QM_CONTRACT_TEST_GONE", true, true},
      {"QM_CONTRACT_TEST_Gone", "QM_CONTRACT_TEST_GONE", false, true},  // Windows ignores the case
      {"QM_CONTRACT_TEST_GONE", "QM_CONTRACT_TEST_OTHER", false, false},
  };
  for (const Case& c : cases) {
    ScopedVariable variable(c.set, "1");
    removeVariable(c.removed);
    bool gone = !env.variable(c.set).has_value();
    EXPECT_EQ(gone, kWindows ? c.goneOnWindows : c.gone) << c.set << " / " << c.removed;
  }
  removeVariable("QM_CONTRACT_TEST_NEVER_SET");  // nothing to remove: nothing happens
  EXPECT_EQ(env.variable("QM_CONTRACT_TEST_NEVER_SET"), std::nullopt);
}

TEST(EnvironmentContract, OwnPathAndCommandLine) {
  const std::string name = kWindows ? "windows_tests.exe" : "posix_tests";
  std::string self = processEnvironment().executablePath().value_or("(none)");
  // A full path: from the root, or from a drive letter on Windows.
  bool full = kWindows ? self.size() > 3 && self[1] == ':' && self[2] == '\\' : self.starts_with("/");
  EXPECT_TRUE(full && self.ends_with(join("", name))) << self;
  std::vector<std::string> args = commandLineArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(args[0].ends_with(kWindows ? "windows_tests.exe" : "posix_tests")) << args[0];
}

}  // namespace
}  // namespace qm::contract

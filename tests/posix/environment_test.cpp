// The running process's surroundings on POSIX: variables by their exact names, folders, own path.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/environment.h"

namespace qm {
namespace {

// Sets (or with nullptr unsets) a variable for one scope, putting the old value back after.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Environment, VariablesMatchTheirNamesExactly) {
  const Environment& env = processEnvironment();
  ScopedVariable mixed("QM_POSIX_TEST_Mixed", "value");
  ScopedVariable empty("QM_POSIX_TEST_EMPTY", "");
  EXPECT_EQ(env.variable("QM_POSIX_TEST_Mixed"), "value");
  EXPECT_EQ(env.variable("QM_POSIX_TEST_MIXED"), std::nullopt);  // case counts on POSIX
  EXPECT_EQ(env.variable("QM_POSIX_TEST_EMPTY"), "");            // set, though empty
  EXPECT_EQ(nonEmptyVariable(env, "QM_POSIX_TEST_EMPTY"), std::nullopt);
  {
    ScopedVariable changed("QM_POSIX_TEST_Mixed", "changed");
    EXPECT_EQ(env.variable("QM_POSIX_TEST_Mixed"), "changed");  // read afresh, never cached
  }
}

TEST(Environment, FoldersAndOwnPath) {
  const Environment& env = processEnvironment();
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(env.workingDirectory(), std::string(here));
  {
    ScopedVariable tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(env.tempDirectory(), "/var/tmp");
  }
  {
    ScopedVariable tmp("TMPDIR", "");
    EXPECT_EQ(env.tempDirectory(), "/tmp");
  }
  std::string self = env.executablePath().value_or("(none)");
  EXPECT_TRUE(self.starts_with("/") && self.ends_with("/posix_tests")) << self;
  std::vector<std::string> args = commandLineArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(args[0].ends_with("posix_tests")) << args[0];
}

}  // namespace
}  // namespace qm

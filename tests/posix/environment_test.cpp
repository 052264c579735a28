// The running process's surroundings on POSIX: the folders (TMPDIR).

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

// Variables, read afresh and matched by the system's rule: tests/contract/environment_contract_test.cpp.
TEST(Environment, Folders) {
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
  // The program's own path and command line: tests/contract/environment_contract_test.cpp.
}

}  // namespace
}  // namespace qm

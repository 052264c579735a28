// What only POSIX can show of release-signing keys (the rest is tests/contract/
// signature_contract_test.cpp): a new key file is its owner's alone, whatever the umask.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/signing.h"
#include "posix/test_support.h"

namespace qm {
namespace {

using testing::ScratchDir;

TEST(SigningKey, MadeIntoAFileOnlyItsOwnerReadsWhateverTheUmask) {
  ScratchDir dir;
  std::string path = dir / "release.pem";
  mode_t before = ::umask(0);  // the mode must not depend on the caller's umask
  auto key = signing::PrivateKey::generate(path);
  ::umask(before);
  ASSERT_TRUE(key) << key.error().message();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace qm

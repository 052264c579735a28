// The rules of the launcher's update of itself: when a release's launcher replaces the running one,
// and which names beside it are the copies an update put aside.

#include <gtest/gtest.h>

#include <string>

#include "launcher/rules/self_update.h"

namespace qm {
namespace {

LauncherRelease releaseOf(const LauncherVersion& version) {
  LauncherRelease release;
  release.Version = launcherVersionText(version);
  release.Number = version;
  return release;
}

TEST(ReplacesRunningLauncher, OnlyANewerVersion) {
  struct Case {
    LauncherVersion offered;
    bool replaces;
  };
  const LauncherVersion running{0, 1, 0, 0};
  const Case cases[] = {
      {{0, 2, 0, 0}, true},          {{0, 1, 0, 1}, true},
      {{1, 0, 0, 0}, true},          {{0, 1, 0, 0}, false},  // the same version
      {{0, 0, 9, 9}, false},                                 // an older one, whose later parts are larger
      {{0, 0, 65535, 65535}, false},
  };
  for (const Case& c : cases) {
    LauncherRelease release = releaseOf(c.offered);
    EXPECT_EQ(replacesRunningLauncher(release, running), c.replaces) << release.Version;
  }
  // Parts compare as numbers, not as text: 10 is after 9.
  EXPECT_TRUE(replacesRunningLauncher(releaseOf({0, 10, 0, 0}), LauncherVersion{0, 9, 0, 0}));
}

TEST(AsideName, IsTheLauncherNameTheMarkAndTheNumber) {
  EXPECT_EQ(asideName("quillmoth-launcher.exe", 123), "quillmoth-launcher.exe.old-123");
  EXPECT_EQ(asideName("Quillmoth.exe", 0), "Quillmoth.exe.old-0");
  EXPECT_TRUE(isAsideName(asideName("my launcher.exe", 4294967295u), "my launcher.exe"));
}

TEST(IsAsideName, OnlyTheLaunchersOwnAsideCopies) {
  struct Case {
    const char* name;
    bool aside;
    const char* why;
  };
  const char* launcher = "x.exe";
  const Case cases[] = {
      {"x.exe.old-1", true, "one digit"},
      {"x.exe.old-0123456789012345678901", true, "any number of digits"},
      {"X.EXE.old-5", true, "the launcher's name in another letter case: Windows names the same file"},
      {"x.EXE.old-5", true, "part of it in another case"},
      {"x.exe.OLD-5", false, "the mark is always written in lower case"},
      {"x.exe.old-", false, "no digits"},
      {"x.exe.old-12a", false, "a letter after the digits"},
      {"x.exe.old-1.txt", false, "an extension after the digits"},
      {"x.exe.old- 1", false, "a blank"},
      {"x.exe.old-+1", false, "a sign"},
      {"x.exe.old--1", false, "a second dash"},
      {"x.exe.old-\xD9\xA1", false, "a digit beyond ASCII"},
      {"notes.old-1.txt", false, "another file's name"},
      {"notes.old-1", false, "another file's aside name"},
      {"x.exe", false, "the launcher itself"},
      {"y.x.exe.old-1", false, "a longer name that ends like it"},
      {"x.ex.old-1", false, "a shorter name"},
      {"x.exe.old-1.old-2", false, "an aside copy of an aside copy is another name"},
      {".dl-123", false, "a download's temporary file"},
      {"", false, "empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(isAsideName(c.name, launcher), c.aside) << c.name << ": " << c.why;
  EXPECT_FALSE(isAsideName(".old-1", "")) << "no launcher name";
  // A name beyond ASCII compares under case folding too.
  EXPECT_TRUE(isAsideName("\xC3\x89LAN.EXE.old-7", "\xC3\xA9lan.exe"));
}

}  // namespace
}  // namespace qm

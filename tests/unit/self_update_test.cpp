// The rules of the launcher's update of itself: when a release's launcher replaces the running one,
// what a downloaded one must be before it is swapped in, what the old launcher makes of what the new
// one said or did, the record of one taken back, and which names beside it are the copies an update
// put aside.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "launcher/rules/self_update.h"

namespace qm {
namespace {

// Pins down, mostly through tables of cases, the pure decisions behind replacing a running
// launcher: comparing versions, checking a downloaded image, judging what the successor said or
// how it ended, and naming or recognising the files left beside the launcher. The tests share no
// state and start no process; each hands plain values to the rules and compares the returned flag
// or exact message. Two helpers build the releases, this one from version numbers and the later
// one from text, so that the text and the number of a release agree. Changing the wording of a
// refusal therefore means changing the tables too.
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
  // The release is kept in a variable so that a failing case can print its version text.
  for (const Case& c : cases) {
    LauncherRelease release = releaseOf(c.offered);
    EXPECT_EQ(replacesRunningLauncher(release, running), c.replaces) << release.Version;
  }
  // Parts compare as numbers, not as text: 10 is after 9.
  EXPECT_TRUE(replacesRunningLauncher(releaseOf({0, 10, 0, 0}), LauncherVersion{0, 9, 0, 0}));
}

// The last case feeds a made name back to the recogniser, so the two must agree on the format,
// even with a blank in the launcher's name and the largest unsigned 32-bit number.
TEST(AsideName, IsTheLauncherNameTheMarkAndTheNumber) {
  EXPECT_EQ(asideName("quillmoth-launcher.exe", 123), "quillmoth-launcher.exe.old-123");
  EXPECT_EQ(asideName("Quillmoth.exe", 0), "Quillmoth.exe.old-0");
  EXPECT_TRUE(isAsideName(asideName("my launcher.exe", 4294967295u), "my launcher.exe"));
}

// A name matches only as a whole: the launcher's name in any letter case, then the mark exactly as
// written, then one or more ASCII digits up to the end. The case of 22 digits is too large for a
// 64-bit integer, so the digits have to be checked as characters and not converted to a number.
TEST(IsAsideName, OnlyTheLaunchersOwnAsideCopies) {
  struct Case {
    const char* name;
    bool aside;
    const char* why;
  };
  // So short a name makes near misses easy to build: "y.x.exe.old-1" ends in a full match, so a
  // test of the ending alone would wrongly accept it.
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
  // With an empty launcher name the rest, ".old-1", would be a mark and a digit and so match; the
  // empty name has to be refused on its own.
  EXPECT_FALSE(isAsideName(".old-1", "")) << "no launcher name";
  // A name beyond ASCII compares under case folding too.
  EXPECT_TRUE(isAsideName("\xC3\x89LAN.EXE.old-7", "\xC3\xA9lan.exe"));
}

// Follows the same pattern as the aside names with another mark. The two marks must stay distinct,
// so that a file of one kind is not taken for the other.
TEST(BadName, IsTheLauncherNameTheMarkAndTheNumberAndNeverAnAsideName) {
  EXPECT_EQ(badName("quillmoth-launcher.exe", 77), "quillmoth-launcher.exe.bad-77");
  struct Case {
    const char* name;
    bool bad;
    const char* why;
  };
  const Case cases[] = {
      {"x.exe.bad-1", true, "one digit"},
      {"X.EXE.bad-42", true, "the launcher's name in another letter case"},
      {"x.exe.BAD-1", false, "the mark is always written in lower case"},
      {"x.exe.bad-", false, "no digits"},
      {"x.exe.bad-1.txt", false, "an extension after the digits"},
      {"x.exe.old-1", false, "an aside copy"},
      {"y.exe.bad-1", false, "another program's"},
      {"x.exe.taken-back", false, "the record of the launcher taken back"},
  };
  for (const Case& c : cases) EXPECT_EQ(isBadName(c.name, "x.exe"), c.bad) << c.name << ": " << c.why;
  // The reverse of the "x.exe.old-1" case above: neither recogniser accepts the other's names.
  EXPECT_FALSE(isAsideName(badName("x.exe", 1), "x.exe"));
}

// The text must be one that parseLauncherVersion accepts, because its result is dereferenced
// without a check.
LauncherRelease release(const char* version) {
  LauncherRelease r;
  r.Version = version;
  r.Number = *parseLauncherVersion(version);
  return r;
}

TEST(CheckDownloadedLauncher, OnlyAConsoleProgramOfTheManifestsVersion) {
  struct Case {
    const char* why;
    // Holds either the image's version and subsystem or the reader's failure, whose message must
    // come through unchanged behind the prefix "the downloaded launcher: ".
    Result<PeImage> read;
    const char* manifest;
    const char* refusal;  // nullptr: swapped in
  };
  const Case cases[] = {
      {"the manifest's version, a console program", PeImage{{0, 2, 0, 0}, kConsoleSubsystem}, "0.2.0.0", nullptr},
      {"labelled newer than it is (the running launcher under another label)", PeImage{{0, 1, 0, 0}, 3}, "9.0.0.0",
       "the downloaded launcher: its version record says 0.1.0.0, not 9.0.0.0 as the manifest does"},
      {"newer than its label", PeImage{{0, 3, 0, 0}, 3}, "0.2.0.0",
       "the downloaded launcher: its version record says 0.3.0.0, not 0.2.0.0 as the manifest does"},
      {"a window program", PeImage{{0, 2, 0, 0}, 2}, "0.2.0.0",
       "the downloaded launcher: not a console program (its subsystem is 2, not 3)"},
      {"no subsystem at all", PeImage{{0, 2, 0, 0}, 0}, "0.2.0.0",
       "the downloaded launcher: not a console program (its subsystem is 0, not 3)"},
      {"what the version reader refused", fail("not a Windows executable (no MZ header)"), "0.2.0.0",
       "the downloaded launcher: not a Windows executable (no MZ header)"},
  };
  for (const Case& c : cases) {
    Status checked = checkDownloadedLauncher(c.read, release(c.manifest));
    if (c.refusal == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked of
      // a successful status.
      EXPECT_TRUE(checked) << c.why << ": " << checked.error().message();
    } else {
      // ASSERT and not EXPECT: it leaves the test when the check unexpectedly passes, since the
      // next line reads an error that would not exist.
      ASSERT_FALSE(checked) << c.why;
      EXPECT_EQ(checked.error().message(), c.refusal) << c.why;
    }
  }
}

// What was heard is weighed before the player's stop. The right version confirms even after a
// Ctrl+C, and a wrong version is held against the release even then. The stop changes the verdict
// only where the successor ended or stayed silent: the reason becomes "interrupted before" and
// nothing is remembered.
TEST(JudgeHandover, OnlyItsOwnVersionConfirmsAndEveryOtherEndSaysWhy) {
  using Kind = SuccessorHeard::Kind;
  struct Case {
    const char* why;
    // The kind comes first, then the words received, then the exit code. The words matter for said
    // and the code for ended; the cases leave out what their kind does not use.
    SuccessorHeard heard;
    PlayerStop stop;
    bool confirmed;
    const char* reason;
    // True where the failure counts against the release itself, false when it was confirmed or the
    // player interrupted the wait.
    bool remember;
  };
  const Case cases[] = {
      {"its own version", {Kind::said, "0.2.0.0"}, PlayerStop::none, true, "", false},
      {"its own version after a Ctrl+C: it runs, and answers the player",
       {Kind::said, "0.2.0.0"},
       PlayerStop::asked,
       true,
       "",
       false},
      {"another version",
       {Kind::said, "9.9.9.9"},
       PlayerStop::none,
       false,
       "launcher 0.2.0.0 confirmed version 9.9.9.9 instead; it was ended",
       true},
      {"the version with a blank after it",
       {Kind::said, "0.2.0.0 "},
       PlayerStop::none,
       false,
       "launcher 0.2.0.0 answered with no version; it was ended",
       true},
      // Never repeated: they are whatever the new program wrote.
      {"words that are no version",
       {Kind::said, "\x1b[2J ok"},
       PlayerStop::none,
       false,
       "launcher 0.2.0.0 answered with no version; it was ended",
       true},
      {"exits at once",
       {Kind::ended, "", 1},
       PlayerStop::none,
       false,
       "launcher 0.2.0.0 ended before it confirmed that it runs: exit status 1",
       true},
      {"exits with 0 without a word",
       {Kind::ended, "", 0},
       PlayerStop::none,
       false,
       "launcher 0.2.0.0 ended before it confirmed that it runs: exit status 0",
       true},
      {"cannot load a DLL",
       {Kind::ended, "", 0xC0000135u},
       PlayerStop::none,
       false,
       "launcher 0.2.0.0 ended before it confirmed that it runs: status 0xC0000135, a DLL it needs was not found",
       true},
      {"crashes",
       {Kind::ended, "", 0xC0000005u},
       PlayerStop::none,
       false,
       "launcher 0.2.0.0 ended before it confirmed that it runs: status 0xC0000005, it crashed (access violation)",
       true},
      {"closes its channel and runs on",
       {Kind::closed},
       PlayerStop::none,
       false,
       "launcher 0.2.0.0 gave up before it confirmed that it runs; it was ended",
       true},
      {"says nothing in time",
       {Kind::timedOut},
       PlayerStop::none,
       false,
       "launcher 0.2.0.0 did not confirm that it runs within 60 s; it was ended",
       true},
      // The player's stop is not the new launcher's fault: it is tried again on a later run.
      {"ends after a Ctrl+C",
       {Kind::ended, "", 0xC000013Au},
       PlayerStop::asked,
       false,
       "interrupted before launcher 0.2.0.0 confirmed that it runs",
       false},
      {"says nothing in time after a Ctrl+C",
       {Kind::timedOut},
       PlayerStop::asked,
       false,
       "interrupted before launcher 0.2.0.0 confirmed that it runs",
       false},
      {"another version after a Ctrl+C",
       {Kind::said, "9.9.9.9"},
       PlayerStop::asked,
       false,
       "launcher 0.2.0.0 confirmed version 9.9.9.9 instead; it was ended",
       true},
  };
  for (const Case& c : cases) {
    HandoverVerdict verdict = judgeHandover(c.heard, release("0.2.0.0"), kConfirmationWait, c.stop);
    EXPECT_EQ(verdict.confirmed, c.confirmed) << c.why;
    // A confirmed handover must leave the reason empty, which the table checks as "".
    EXPECT_EQ(verdict.reason, c.reason) << c.why;
    EXPECT_EQ(verdict.remember, c.remember) << c.why;
  }
  // The confirmation is the version as the manifest writes it.
  EXPECT_TRUE(
      judgeHandover({Kind::said, confirmation({0, 2, 0, 0})}, release("0.2.0.0"), kConfirmationWait, PlayerStop::none)
          .confirmed);
}

// Codes up to 0x7FFFFFFF are written in decimal and those with the top bit set in hexadecimal, the
// way Windows status values are usually quoted. An explanation follows only for known values:
// 0xC0000135 gets one, while 0xE0434352 is given as the bare number.
TEST(SuccessorExitText, DecimalExitCodesAndNtStatusInHex) {
  struct Case {
    std::uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, "exit status 0"},
      {1, "exit status 1"},
      {65536, "exit status 65536"},
      {0x7FFFFFFFu, "exit status 2147483647"},
      {0x80000003u, "status 0x80000003"},  // a status without a meaning of ours
      {0xC0000135u, "status 0xC0000135, a DLL it needs was not found"},
      {0xC0000139u, "status 0xC0000139, a function it imports was not found"},
      {0xC000007Bu, "status 0xC000007B, it or a DLL it needs is not a valid image"},
      {0xC0000409u, "status 0xC0000409, it crashed (stack buffer overrun)"},
      {0xE0434352u, "status 0xE0434352"},
  };
  for (const Case& c : cases) EXPECT_EQ(successorExitText(c.code), c.text) << c.code;
}

// The record is read back strictly: exactly 64 lower-case hexadecimal digits and a single line
// feed. Anything else yields no digest at all, not a partial or corrected one.
TEST(TakenBack, OneLineNamingTheDigestBesideTheLauncher) {
  // The letter a is itself a hexadecimal digit, so 64 of them form a well-formed digest.
  const std::string digest(64, 'a');
  EXPECT_EQ(takenBackName("Quillmoth Launcher.exe"), "Quillmoth Launcher.exe.taken-back");
  EXPECT_EQ(takenBackText(digest), digest + "\n");
  EXPECT_EQ(takenBackDigest(takenBackText(digest)), digest);
  // Sixteen digits repeated four times, covering every lower-case hexadecimal digit. The cases
  // below each spoil this one valid text in a single way, so a refusal has one cause.
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    bool read;
    const char* why;
  };
  const Case cases[] = {
      {hex + "\n", true, "the digest and its line end"},
      {hex, false, "no line end"},
      {hex + "\r\n", false, "a CR before it"},
      {hex + "\n\n", false, "a second line"},
      {"0123456789ABCDEF" + hex.substr(16) + "\n", false, "upper case: never a manifest's digest"},
      {hex.substr(1) + "\n", false, "63 characters"},
      {hex + "0\n", false, "65 characters"},
      {"g" + hex.substr(1) + "\n", false, "not hexadecimal"},
      {"", false, "empty"},
  };
  // Only whether a digest came back is compared here; that it is the right one is checked above by
  // writing and reading the same digest.
  for (const Case& c : cases) EXPECT_EQ(takenBackDigest(c.text).has_value(), c.read) << c.why;
  LauncherRelease r = release("0.2.0.0");
  // The file named in the reason is the one takenBackName gives for "q.exe", so the player can
  // find the record that blocks the release.
  EXPECT_EQ(takenBackReason(r, "q.exe"),
            "launcher 0.2.0.0 failed here before and is not tried again (q.exe.taken-back "
            "names it)");
}

}  // namespace
}  // namespace qm

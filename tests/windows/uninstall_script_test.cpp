// writeUninstallScript against a real folder: what lands on disk, and what is left alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "contract/contract_support.h"
#include "launcher/rules/uninstall_script.h"
#include "launcher/uninstall/footprint.h"
#include "launcher/uninstall/uninstall_script.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "test_support.h"

namespace qm {
namespace {

using contract::Sentinels;
using testing::exists;
using testing::readFile;
using testing::ScratchDir;
using testing::wide;
using testing::writeFile;

std::string expectedScript(const std::string& installDir) {
  auto spots = footprint(installDir, processEnvironment());
  EXPECT_TRUE(spots);
  return uninstallFileFor(installDir, *spots).bytes;
}

TEST(WriteUninstallScript, WritesTheScriptBesideTheInstallDirectory) {
  ScratchDir scratch;
  std::string client = scratch / "game\\client";
  ASSERT_TRUE(fs::makeDirectories(client));
  writeFile(client + "\\quillmoth.exe", "MZ");
  Sentinels sentinels(scratch);
  sentinels.plantAround(client);

  writeUninstallScript(client, processEnvironment());
  std::string script = readFile(scratch / "game\\Uninstall Quillmoth.bat");
  EXPECT_EQ(script, expectedScript(client));
  EXPECT_TRUE(script.starts_with("@echo off\r\n"));
  EXPECT_NE(script.find("rd /s /q \"" + client + "\" 2>nul\r\n"), std::string::npos);
  EXPECT_FALSE(GetFileAttributesW(wide(scratch / "game\\Uninstall Quillmoth.bat").c_str()) & FILE_ATTRIBUTE_READONLY);

  // Rewritten, not appended to, when a longer file was there.
  writeFile(scratch / "game\\Uninstall Quillmoth.bat", std::string(10000, 'x'));
  writeUninstallScript(client, processEnvironment());
  EXPECT_EQ(readFile(scratch / "game\\Uninstall Quillmoth.bat"), script);
  EXPECT_TRUE(sentinels.intact());
}

// A footprint holding a link gets the notice, and the script an earlier run left goes (cmd.exe
// under Wine would follow the link): that script alone, never the link or what it points to.
TEST(WriteUninstallScript, ALinkInTheFootprintTakesTheOldScriptAwayAndNothingElse) {
  ScratchDir scratch;
  std::string client = scratch / "game\\client";
  std::string outside = scratch / "outside";
  ASSERT_TRUE(fs::makeDirectories(client));
  ASSERT_TRUE(fs::makeDirectories(outside));
  writeFile(client + "\\quillmoth.exe", "MZ");
  Sentinels sentinels(scratch);
  sentinels.plantAround(client);
  sentinels.plant(outside + "\\target.txt");
  if (!contract::makeLink(outside + "\\target.txt", client + "\\a-link"))
    GTEST_SKIP() << "this system cannot make a link here (CreateSymbolicLinkW needs a right a plain account lacks)";
  std::string script = scratch / "game\\Uninstall Quillmoth.bat";
  writeFile(script, "old script");

  writeUninstallScript(client, processEnvironment());
  EXPECT_FALSE(exists(script));
  EXPECT_EQ(readFile(scratch / "game\\Uninstall Quillmoth.txt"),
            "Run this to remove Quillmoth:\r\n\r\n    quillmoth-launcher.exe -uninstall\r\n");
  EXPECT_EQ(readFile(client + "\\quillmoth.exe"), "MZ");
  EXPECT_TRUE(sentinels.intact());
  contract::removeLink(client + "\\a-link");  // before the scratch folder goes: never through it
}

TEST(WriteUninstallScript, TrailingSeparatorPutsTheScriptInsideTheInstallDirectory) {
  ScratchDir scratch;
  std::string client = scratch / "game\\client";
  ASSERT_TRUE(fs::makeDirectories(client));
  writeUninstallScript(client + "\\", processEnvironment());
  EXPECT_FALSE(exists(scratch / "game\\Uninstall Quillmoth.bat"));
  std::string script = readFile(client + "\\Uninstall Quillmoth.bat");
  EXPECT_NE(script.find("\r\n(goto) 2>nul & del \"%~f0\" & rd \"" + scratch / "game" + "\" 2>nul\r\n"),
            std::string::npos)
      << script;
}

TEST(WriteUninstallScript, RefusedFootprintAndUnsafePathsLeaveAnOlderScriptAlone) {
  ScratchDir scratch;
  // Not an install: nothing written, the old script stays as it was.
  std::string client = scratch / "game\\client";
  ASSERT_TRUE(fs::makeDirectories(client));
  Sentinels sentinels(scratch);
  sentinels.plantAround(client);
  writeFile(client + "\\readme.txt", "mine");
  writeFile(scratch / "game\\Uninstall Quillmoth.bat", "old script");
  writeUninstallScript(client, processEnvironment());
  EXPECT_EQ(readFile(scratch / "game\\Uninstall Quillmoth.bat"), "old script");
  EXPECT_FALSE(exists(scratch / "game\\Uninstall Quillmoth.txt"));

  // Unsafe for cmd.exe: the notice beside the old script, which stays as it was.
  for (const char* folder : {"Q&A", "100%", "\xc3\x96sa"}) {
    std::string parent = scratch / folder;
    std::string dir = parent + "\\client";
    ASSERT_TRUE(fs::makeDirectories(dir)) << folder;
    writeFile(parent + "\\Uninstall Quillmoth.bat", "old script");
    writeUninstallScript(dir, processEnvironment());
    EXPECT_EQ(readFile(parent + "\\Uninstall Quillmoth.bat"), "old script") << folder;
    EXPECT_EQ(readFile(parent + "\\Uninstall Quillmoth.txt"),
              "Run this to remove Quillmoth:\r\n\r\n    quillmoth-launcher.exe -uninstall\r\n")
        << folder;
  }
  EXPECT_TRUE(sentinels.intact());
}

TEST(WriteUninstallScript, FailuresAreSilent) {
  ScratchDir scratch;
  // The folder above the install directory does not exist: nothing can be written.
  writeUninstallScript(scratch / "missing\\game\\client", processEnvironment());
  EXPECT_FALSE(exists(scratch / "missing"));

  // A read-only script from an earlier run stays as it was.
  std::string client = scratch / "game\\client";
  ASSERT_TRUE(fs::makeDirectories(client));
  std::string script = scratch / "game\\Uninstall Quillmoth.bat";
  writeFile(script, "old script");
  ASSERT_TRUE(fs::setPermissions(script, 0444));
  HANDLE probe = CreateFileW(wide(script).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    // Wine keeps the read-only mark in the Unix permission bits, which do not stop root.
    CloseHandle(probe);
    fs::setPermissions(script, 0644);
    GTEST_SKIP() << "this system lets a read-only file be opened for writing (Wine run as root)";
  }
  writeUninstallScript(client, processEnvironment());
  EXPECT_EQ(readFile(script), "old script");
  fs::setPermissions(script, 0644);
}

}  // namespace
}  // namespace qm

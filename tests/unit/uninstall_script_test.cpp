#include "launcher/rules/uninstall_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

const std::string kInstall = "C:\\Users\\Ann\\AppData\\Roaming\\quillmoth\\client";
const std::string kSaves = "C:\\Users\\Ann\\AppData\\Roaming\\Godot\\app_userdata\\Quillmoth";

std::vector<spot> twoSpots(const std::string& install = kInstall, const std::string& saves = kSaves) {
  return {{"game client", install}, {"saves and settings", saves}};
}

// The whole file, written out by hand: every byte the player's cmd.exe will read.
const char kTwoSpotScript[] =
    "@echo off\r\n"
    "rem Removes Quillmoth from this machine. Written by quillmoth-launcher; delete it freely.\r\n"
    "title Uninstall Quillmoth\r\n"
    "setlocal\r\n"
    "set FOUND=\r\n"
    "if exist \"C:\\Users\\Ann\\AppData\\Roaming\\quillmoth\\client\\quillmoth.exe\" set FOUND=1\r\n"
    "if exist \"C:\\Users\\Ann\\AppData\\Roaming\\quillmoth\\client\\quillmoth.x86_64\" set FOUND=1\r\n"
    "if exist \"C:\\Users\\Ann\\AppData\\Roaming\\quillmoth\\client\\quillmoth.pck\" set FOUND=1\r\n"
    "if exist \"C:\\Users\\Ann\\AppData\\Roaming\\quillmoth\\client\\assets.pck\" set FOUND=1\r\n"
    "if defined FOUND goto found\r\n"
    "echo Quillmoth is not installed here any more:\r\n"
    "echo     C:\\Users\\Ann\\AppData\\Roaming\\quillmoth\\client\r\n"
    "echo Nothing was removed.\r\n"
    "pause\r\n"
    "exit /b 0\r\n"
    "\r\n"
    ":found\r\n"
    "echo Quillmoth - uninstall\r\n"
    "echo.\r\n"
    "echo This removes:\r\n"
    "echo   game client\r\n"
    "echo     C:\\Users\\Ann\\AppData\\Roaming\\quillmoth\\client\r\n"
    "echo   saves and settings\r\n"
    "echo     C:\\Users\\Ann\\AppData\\Roaming\\Godot\\app_userdata\\Quillmoth\r\n"
    "echo.\r\n"
    "echo Your character lives on the server and is not affected.\r\n"
    "echo.\r\n"
    "choice /c YN /n /m \"Remove all of it? [Y/N] \"\r\n"
    "if not errorlevel 1 goto cancel\r\n"
    "if errorlevel 2 goto cancel\r\n"
    "goto remove\r\n"
    "\r\n"
    ":cancel\r\n"
    "echo Cancelled. Nothing was removed.\r\n"
    "pause\r\n"
    "exit /b 0\r\n"
    "\r\n"
    ":remove\r\n"
    "rd /s /q \"C:\\Users\\Ann\\AppData\\Roaming\\quillmoth\\client\" 2>nul\r\n"
    "rd /s /q \"C:\\Users\\Ann\\AppData\\Roaming\\Godot\\app_userdata\\Quillmoth\" 2>nul\r\n"
    "echo.\r\n"
    "echo Done. Delete quillmoth-launcher.exe from your Downloads and the game is gone.\r\n"
    "pause\r\n"
    "(goto) 2>nul & del \"%~f0\" & rd \"C:\\Users\\Ann\\AppData\\Roaming\\quillmoth\" 2>nul\r\n";

// A folder directly below a drive root, one spot: the last line names the bare drive.
const char kOneSpotScript[] =
    "@echo off\r\n"
    "rem Removes Quillmoth from this machine. Written by quillmoth-launcher; delete it freely.\r\n"
    "title Uninstall Quillmoth\r\n"
    "setlocal\r\n"
    "set FOUND=\r\n"
    "if exist \"D:\\Quillmoth\\quillmoth.exe\" set FOUND=1\r\n"
    "if exist \"D:\\Quillmoth\\quillmoth.x86_64\" set FOUND=1\r\n"
    "if exist \"D:\\Quillmoth\\quillmoth.pck\" set FOUND=1\r\n"
    "if exist \"D:\\Quillmoth\\assets.pck\" set FOUND=1\r\n"
    "if defined FOUND goto found\r\n"
    "echo Quillmoth is not installed here any more:\r\n"
    "echo     D:\\Quillmoth\r\n"
    "echo Nothing was removed.\r\n"
    "pause\r\n"
    "exit /b 0\r\n"
    "\r\n"
    ":found\r\n"
    "echo Quillmoth - uninstall\r\n"
    "echo.\r\n"
    "echo This removes:\r\n"
    "echo   game client\r\n"
    "echo     D:\\Quillmoth\r\n"
    "echo.\r\n"
    "echo Your character lives on the server and is not affected.\r\n"
    "echo.\r\n"
    "choice /c YN /n /m \"Remove all of it? [Y/N] \"\r\n"
    "if not errorlevel 1 goto cancel\r\n"
    "if errorlevel 2 goto cancel\r\n"
    "goto remove\r\n"
    "\r\n"
    ":cancel\r\n"
    "echo Cancelled. Nothing was removed.\r\n"
    "pause\r\n"
    "exit /b 0\r\n"
    "\r\n"
    ":remove\r\n"
    "rd /s /q \"D:\\Quillmoth\" 2>nul\r\n"
    "echo.\r\n"
    "echo Done. Delete quillmoth-launcher.exe from your Downloads and the game is gone.\r\n"
    "pause\r\n"
    "(goto) 2>nul & del \"%~f0\" & rd \"D:\" 2>nul\r\n";

std::size_t lineCount(const std::string& bytes) {
  std::size_t n = 0;
  for (std::size_t at = bytes.find("\r\n"); at != std::string::npos; at = bytes.find("\r\n", at + 2)) ++n;
  return n;
}

TEST(UninstallScript, TwoSpotScriptByteForByte) {
  uninstallFile file = uninstallFileFor(kInstall, twoSpots());
  EXPECT_EQ(file.path, "C:\\Users\\Ann\\AppData\\Roaming\\quillmoth\\Uninstall Quillmoth.bat");
  EXPECT_EQ(file.bytes, kTwoSpotScript);
  EXPECT_EQ(lineCount(file.bytes), 44u);
  EXPECT_EQ(batScript(kInstall, twoSpots()).size(), 44u);
}

TEST(UninstallScript, OneSpotScriptByteForByte) {
  std::vector<spot> one = {{"game client", "D:\\Quillmoth"}};
  uninstallFile file = uninstallFileFor("D:\\Quillmoth", one);
  EXPECT_EQ(file.path, "D:\\Uninstall Quillmoth.bat");
  EXPECT_EQ(file.bytes, kOneSpotScript);
  EXPECT_EQ(lineCount(file.bytes), 41u);
  // No byte-order mark, no bare LF, nothing after the last CR LF.
  EXPECT_EQ(file.bytes.substr(0, 3), "@ec");
  EXPECT_EQ(file.bytes.find("\n"), file.bytes.find("\r\n") + 1);
  EXPECT_TRUE(file.bytes.ends_with("2>nul\r\n"));
}

TEST(UninstallScript, TrailingBackslashOnTheInstallDirectory) {
  const std::string dir = "C:\\Games\\Quillmoth\\client\\";
  std::vector<spot> spots = twoSpots(dir);
  std::vector<std::string> lines = batScript(dir, spots);
  ASSERT_EQ(lines.size(), 44u);
  // Exactly one backslash before each marker name.
  EXPECT_EQ(lines[5], "if exist \"C:\\Games\\Quillmoth\\client\\quillmoth.exe\" set FOUND=1");
  EXPECT_EQ(lines[8], "if exist \"C:\\Games\\Quillmoth\\client\\assets.pck\" set FOUND=1");
  // The path as given everywhere else.
  EXPECT_EQ(lines[11], "echo     C:\\Games\\Quillmoth\\client\\");
  EXPECT_EQ(lines[21], "echo     C:\\Games\\Quillmoth\\client\\");
  EXPECT_EQ(lines[38], "rd /s /q \"C:\\Games\\Quillmoth\\client\\\" 2>nul");
  // The last line still names the folder above the install directory...
  EXPECT_EQ(lines[43], "(goto) 2>nul & del \"%~f0\" & rd \"C:\\Games\\Quillmoth\" 2>nul");
  // ...while the script itself goes inside it (its parent, once cleaned, is itself).
  EXPECT_EQ(uninstallScriptPath(dir), "C:\\Games\\Quillmoth\\client\\Uninstall Quillmoth.bat");
  EXPECT_EQ(uninstallFileFor(dir, spots).path, "C:\\Games\\Quillmoth\\client\\Uninstall Quillmoth.bat");

  // Slashes and several trailing separators are trimmed the same way for the marker lines.
  EXPECT_EQ(batScript("C:/Games/Quillmoth/client//", spots)[6],
            "if exist \"C:/Games/Quillmoth/client\\quillmoth.x86_64\" set FOUND=1");
}

TEST(UninstallScript, BatchSpecialOrNonAsciiPathGivesTheNotice) {
  const std::string notice = "Run this to remove Quillmoth:\r\n\r\n    quillmoth-launcher.exe -uninstall\r\n";
  ASSERT_EQ(notice.size(), 72u);
  ASSERT_EQ(kUninstallNotice, notice);

  const std::string special[] = {"%", "&", "|", "<", ">", "^", "!", "\"", "\r", "\n",
                                 "\u00e9",  // é: cmd.exe reads the file in the OEM code page
                                 "\u65e5",  // 日
                                 // Control characters: Ctrl-Z ends a line for cmd.exe, and the rest of
                                 // it would run as a command before the question is asked.
                                 "\x1a", std::string(1, '\0'), "\x01", "\t", "\x1b", "\x1f", "\x7f"};
  for (const std::string& c : special) {
    // In the install directory (which is also in the script path and the first spot)...
    std::string dir = "C:\\Games\\Quill" + c + "moth\\client";
    uninstallFile file = uninstallFileFor(dir, twoSpots(dir));
    EXPECT_EQ(file.path, "C:\\Games\\Quill" + c + "moth\\Uninstall Quillmoth.txt") << "char " << c;
    EXPECT_EQ(file.bytes, notice) << "char " << c;
    // ...in the save directory only (a percent sign or an accent in the user name)...
    std::string saves = "C:\\Users\\Ann" + c + "\\AppData\\Roaming\\Godot\\app_userdata\\Quillmoth";
    file = uninstallFileFor(kInstall, twoSpots(kInstall, saves));
    EXPECT_EQ(file.path, "C:\\Users\\Ann\\AppData\\Roaming\\quillmoth\\Uninstall Quillmoth.txt") << "char " << c;
    EXPECT_EQ(file.bytes, notice) << "char " << c;
  }
  // Labels are fixed texts and not tested; other punctuation is harmless inside quotes.
  std::string dir = "C:\\Games (x86)\\Quill-moth's #1\\client";
  uninstallFile file = uninstallFileFor(dir, {{"game client", dir}});
  EXPECT_EQ(file.path, "C:\\Games (x86)\\Quill-moth's #1\\Uninstall Quillmoth.bat");
  EXPECT_NE(file.bytes, notice);
}

TEST(WinParent, Cases) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\Games\\Quillmoth\\client", "C:\\Games\\Quillmoth"},
      {"C:\\Games\\Quillmoth\\client\\", "C:\\Games\\Quillmoth"},  // trailing separator trimmed first
      {"C:/Games/Quillmoth/client//", "C:/Games/Quillmoth"},
      {"D:\\Quillmoth", "D:"},         // below a drive root: the bare drive, no backslash
      {"Quillmoth", "Quillmoth"},      // no separator: the path itself
      {"Quillmoth\\\\", "Quillmoth"},  // ...less its trailing separators
      {"\\Quillmoth", "\\Quillmoth"},  // the only separator is the first character
      {"\\Quillmoth\\", "\\Quillmoth"},
      {"\\\\server\\share\\q", "\\\\server\\share"},
      {"C:\\Games\\..\\client", "C:\\Games\\.."},  // nothing is cleaned
      {"", ""},
      {"\\\\", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(winParent(c.path), c.want) << c.path;
}

TEST(UninstallScriptPath, ParentJoinedWithTheScriptName) {
  EXPECT_EQ(uninstallScriptPath(kInstall), "C:\\Users\\Ann\\AppData\\Roaming\\quillmoth\\Uninstall Quillmoth.bat");
  EXPECT_EQ(uninstallScriptPath("D:/Quillmoth"), "D:\\Uninstall Quillmoth.bat");
  EXPECT_EQ(uninstallScriptPath("client"), "Uninstall Quillmoth.bat");
  EXPECT_EQ(uninstallScriptPath("C:\\Games\\Quillmoth\\client\\..\\client"),
            "C:\\Games\\Quillmoth\\Uninstall Quillmoth.bat");
}

}  // namespace
}  // namespace qm

/*
 * Pins how Windows paths are taken apart, cleaned and joined, using fixed tables of inputs and
 * expected results. The volume name is the base for the rest: it marks where the components begin,
 * and so how far dot-dot can climb and what depth and lastComponent count. Inputs may use either
 * separator; volumeName returns the text as written, while clean, join and parent answer with
 * backslashes. The tests share only a row type and no state, so they can run in any order.
 */
#include "base/winpath.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::winpath {
namespace {

// Row for the functions that return text; the tables expecting a bool or a number declare their
// own. The reason is printed when a row fails and may be empty.
struct PathCase {
  const char* path;
  const char* want;
  const char* why;
};

TEST(WinPath, VolumeName) {
  const PathCase cases[] = {
      {"C:\\Games", "C:", "drive"},
      {"c:", "c:", "a drive alone"},
      {"C:Games", "C:", "drive-relative"},
      {"\u00d6:\\x", "\u00d6:", "the second character, not the second byte, is the colon"},
      {"Games\\x", "", "relative"},
      {"", "", "empty"},
      {"\\Games", "", "one leading separator"},
      {"\\\\server\\share\\games", "\\\\server\\share", "UNC share"},
      {"//server/share/games", "//server/share", "UNC with slashes, kept as written"},
      {"\\\\server", "\\\\server", "a lone UNC host is the whole text"},
      {"\\\\server\\share", "\\\\server\\share", "UNC share without anything after it"},
      {"\\\\.\\UNC\\server\\share\\a", "\\\\.\\UNC\\server\\share", "device UNC takes server and share"},
      {"\\\\.\\unc\\server", "\\\\.\\unc\\server", "device UNC prefix ignores case; no second separator"},
      {"\\\\?\\UNC\\server\\share\\a", "\\\\?\\UNC", "only \\\\.\\UNC is special; \\\\?\\UNC is one component"},
      {"\\\\?\\C:\\Games", "\\\\?\\C:", "device path with its drive"},
      {"\\??\\C:\\Games", "\\??\\C:", "NT object prefix"},
      {"\\\\.\\pipe\\name", "\\\\.\\pipe", "device namespace"},
      {"\\\\.", "\\\\.", "the bare prefix"},
      {"//?/C:/Games", "//?/C:", "either separator in a device prefix"},
      {"\\\\.x\\y\\z", "\\\\.x\\y", "\\\\. counts only before a separator: this is a UNC path"},
  };
  for (const auto& c : cases) EXPECT_EQ(volumeName(c.path), c.want) << c.path << ": " << c.why;
}

TEST(WinPath, IsAbsolute) {
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"C:\\Games", true},
      {"C:/Games", true},
      {"C:Games", false},
      {"C:", false},
      {"\\Games", false},
      {"Games", false},
      {"\\\\server\\share", true},
      {"\\\\?\\C:", true},
      {"\\??\\C:\\Games", true},
      {"\\??\\C:", false},
      {"", false},
      {"\\\\server", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isAbsolute(c.path), c.want) << c.path;
}

// The volume is set aside and dot-dot works on the components after it. In "\\?\C:\Games\..\.."
// the first dot-dot removes Games and the second has nothing left to remove, which leaves the root
// "\\?\C:\". Without a root, leading dot-dots must stay, because they still change where the path
// points.
TEST(WinPath, Clean) {
  // "C:" becomes "C:." and not "C:\": the first is the current directory on that drive, the second
  // its root, so adding a separator would change the meaning.
  const PathCase cases[] = {
      {"C:/Games//Quillmoth/./client/", "C:\\Games\\Quillmoth\\client", "slashes, doubles, dot, trailing"},
      {"C:\\Games\\Quillmoth\\client\\..", "C:\\Games\\Quillmoth", "dot-dot removes the last component"},
      {"C:\\Games\\..", "C:\\", "back to the root keeps the root separator"},
      {"C:\\..\\x", "C:\\x", "dot-dot right after the root is dropped"},
      {"C:/", "C:\\", "root written with a slash"},
      {"\\\\server\\share\\", "\\\\server\\share\\", "UNC root keeps its separator"},
      {"\\\\server\\share", "\\\\server\\share", "UNC volume alone stays unchanged"},
      {"//server/share/a/", "\\\\server\\share\\a", "UNC volume written with backslashes"},
      {"\\??\\C:", "\\??\\C:", "device volume alone stays unchanged"},
      {"\\\\?\\C:\\Games\\..\\..", "\\\\?\\C:\\", "device root"},
      {"C:", "C:.", "a drive alone is an empty relative path"},
      {"", ".", "empty"},
      {"a\\..", ".", "relative path that cancels out"},
      {"..\\..\\a", "..\\..\\a", "leading dot-dots of a relative path stay"},
      {"\\a\\.\\b\\", "\\a\\b", "rooted without a volume"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.path), c.want) << c.path << ": " << c.why;
}

TEST(WinPath, Join) {
  EXPECT_EQ(join({"C:\\Users\\Ann\\AppData\\Roaming", "Godot", "app_userdata", "Quillmoth"}),
            "C:\\Users\\Ann\\AppData\\Roaming\\Godot\\app_userdata\\Quillmoth");
  EXPECT_EQ(join({"C:\\Users\\Ann\\AppData\\Roaming\\", "Godot"}), "C:\\Users\\Ann\\AppData\\Roaming\\Godot")
      << "no second backslash after a trailing separator";
  // With a backslash this would name a folder at the root of the drive instead of one in its
  // current directory.
  EXPECT_EQ(join({"C:", "Desktop"}), "C:Desktop") << "no backslash after a colon";
  EXPECT_EQ(join({"", "Games", "", "x"}), "Games\\x") << "empty texts are skipped";
  // With no text left the result stays empty, unlike clean(""), which gives ".".
  EXPECT_EQ(join({"", ""}), "");
  // The joined text "C:/a/../b" loses "a" to the dot-dot.
  EXPECT_EQ(join({"C:/a/", "../b"}), "C:\\b") << "the result is cleaned";
}

// Drops what follows the last separator and cleans the rest. A path with a trailing separator
// therefore loses only that separator, so clean it first when the folder above is wanted. Roots
// return themselves, and a loop that climbs has to stop there.
TEST(WinPath, Parent) {
  const PathCase cases[] = {
      {"C:\\Games\\Quillmoth", "C:\\Games", ""},
      {"C:\\Games", "C:\\", ""},
      {"C:\\", "C:\\", "a drive root is its own parent"},
      {"\\\\server\\share\\games", "\\\\server\\share\\", ""},
      {"\\\\server\\share\\", "\\\\server\\share\\", "a share root is its own parent"},
      {"\\\\server\\share", "\\\\server\\share", "no separator after a long volume name: the volume"},
      {"\\\\?\\C:", "\\\\?\\C:", "a device volume is its own parent"},
      {"\\\\.\\pipe", "\\\\.\\pipe", ""},
      {"\\\\server", "\\\\server", ""},
      {"C:\\Games\\Quillmoth\\client\\", "C:\\Games\\Quillmoth\\client", "trailing separator: its own parent"},
      {"C:/Games/Quillmoth", "C:\\Games", "slashes"},
      {"Games", ".", "relative, no separator"},
      {"C:Games", "C:.", "drive-relative"},
      {"C:\\\\Games\\Quillmoth\\client", "C:\\Games\\Quillmoth",
       "a doubled separator after the drive does not turn the rest into a UNC volume"},
  };
  for (const auto& c : cases) EXPECT_EQ(parent(c.path), c.want) << c.path << " " << c.why;
}

// Counts the components below the volume as they stand after cleaning:
// "C:\Games\Quillmoth\client\.." is 2, and doubled separators or a single dot add nothing. The
// volume rules matter here, as "\\.\UNC\server\share\a" is 1 but the same path under "\\?\" is 3.
TEST(WinPath, Depth) {
  const struct {
    const char* path;
    long long want;
  } cases[] = {
      {"C:\\Games\\Quillmoth\\client", 3},
      {"\\\\server\\share\\games\\q", 2},
      {"\\\\?\\C:\\Games\\Quillmoth\\client", 3},
      {"C:\\", 0},
      {"\\\\.\\UNC\\server\\share\\a", 1},
      {"\\\\?\\UNC\\server\\share\\a", 3},  // the volume name is only \\?\UNC
      {"C:/Games//Quillmoth/./client/", 3},
      {"C:\\Games\\Quillmoth\\client\\..", 2},
      {"\\\\server\\share", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(depth(c.path), c.want) << c.path;
}

// Trailing separators are removed before the last name is taken, unlike in parent, where a
// trailing one counts as the last separator.
TEST(WinPath, LastComponent) {
  EXPECT_EQ(lastComponent("C:\\Users\\Ann\\AppData\\Roaming\\Godot\\app_userdata\\Quillmoth"), "Quillmoth");
  EXPECT_EQ(lastComponent("C:\\Games\\Quillmoth\\"), "Quillmoth") << "trailing separators are removed first";
  EXPECT_EQ(lastComponent("C:/Games/x//"), "x");
  // A bare root has no component, so callers must expect an empty name.
  EXPECT_EQ(lastComponent("C:\\"), "");
  EXPECT_EQ(lastComponent("\\\\server\\share"), "") << "the volume name is not a component";
  EXPECT_EQ(lastComponent("Quillmoth"), "Quillmoth");
}

}  // namespace
}  // namespace qm::winpath

// The uninstall command's second look at the safety rules, with the well-known folders injected.
#include <gtest/gtest.h>

#include "launcher/uninstall/uninstall_command.h"
#include "launcher/uninstall/uninstall_script.h"
#include "platform/files.h"
#include "test_support.h"

namespace qm {
namespace {

using testing::exists;
using testing::ScratchDir;
using testing::writeFile;

// Folders as the system would report them; the working directory moves into the save folder
// once the footprint has been checked, as if the player had opened a console there meanwhile.
class MovingLookups : public Environment {
 public:
  MovingLookups(std::string appData, std::string later) : appData_(std::move(appData)), later_(std::move(later)) {}
  std::optional<std::string> variable(std::string_view name) const override {
    if (name == "AppData" || name == "APPDATA") return appData_;
    return std::nullopt;
  }
  std::optional<std::string> workingDirectory() const override {
    return ++calls_ > 2 ? std::optional<std::string>(later_) : std::nullopt;
  }
  std::optional<std::string> tempDirectory() const override { return std::nullopt; }
  std::optional<std::string> executablePath() const override { return std::nullopt; }

 private:
  std::string appData_, later_;
  mutable int calls_ = 0;
};

TEST(RemoveEverything, ARefusalJustBeforeDeletingStopsThereAndLeavesTheScript) {
  ScratchDir dir;
  std::string install = dir / "games\\quillmoth\\client";
  std::string appData = dir / "appdata";
  std::string saves = winpath::join({appData, "Godot", "app_userdata", "Quillmoth"});
  ASSERT_TRUE(fs::makeDirectories(install));
  ASSERT_TRUE(fs::makeDirectories(saves));
  writeFile(install + "\\quillmoth.exe", "exe");
  writeFile(saves + "\\settings.cfg", "cfg");
  writeFile(uninstallScriptPath(install), "script");

  MovingLookups lookups(appData, saves);
  Status result = removeEverything(install, true, lookups);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "refusing to remove " + saves + ": it contains " + saves);
  EXPECT_FALSE(exists(install));                      // the earlier spot stays removed
  EXPECT_TRUE(exists(saves + "\\settings.cfg"));      // no further spot is touched
  EXPECT_TRUE(exists(uninstallScriptPath(install)));  // and no cleanup runs
}

}  // namespace
}  // namespace qm

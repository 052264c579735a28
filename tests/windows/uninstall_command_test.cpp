// The uninstall command's second look at the safety rules, with the well-known folders injected.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "contract/contract_support.h"
#include "launcher/rules/uninstall_script.h"
#include "launcher/uninstall/uninstall_command.h"
#include "platform/files.h"
#include "support/fake_environment.h"
#include "test_support.h"

namespace qm {
namespace {

using contract::Sentinels;
using testing::exists;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

// Folders as the system would report them. The footprint judges the install and then the save
// folder, with one look at the working directory each, so the second look falls inside the listing
// (the install already listed) and the third is the removal's first judgment. From the third look on
// the working directory is `later` (as if the player had opened a console there meanwhile); `meanwhile`
// runs once, just before look number `at`.
class MovingLookups : public Environment {
 public:
  MovingLookups(std::string appData, std::optional<std::string> later, std::function<void()> meanwhile = {}, int at = 3)
      : appData_(std::move(appData)), later_(std::move(later)), meanwhile_(std::move(meanwhile)), at_(at) {}
  std::optional<std::string> variable(std::string_view name) const override {
    if (name == "AppData" || name == "APPDATA") return appData_;
    return std::nullopt;
  }
  std::optional<std::string> workingDirectory() const override {
    if (++calls_ == at_ && meanwhile_) meanwhile_();
    return calls_ > 2 ? later_ : std::nullopt;
  }
  std::optional<std::string> tempDirectory() const override { return std::nullopt; }
  std::optional<std::string> executablePath() const override { return std::nullopt; }

 private:
  std::string appData_;
  std::optional<std::string> later_;
  std::function<void()> meanwhile_;
  int at_;
  mutable int calls_ = 0;
};

// The places a removal that went too far would reach: around the install and the save folder, and
// in the application-data folder.
void plantAroundBoth(Sentinels& sentinels, const std::string& install, const std::string& appData,
                     const std::string& saves) {
  sentinels.plantAround(install);
  sentinels.plantAround(saves);
  sentinels.plant(appData + "\\sentinel-guarded.txt");
}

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
  Sentinels sentinels(dir);
  plantAroundBoth(sentinels, install, appData, saves);

  MovingLookups lookups(appData, saves);
  Status result = removeEverything(install, true, lookups);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "refusing to remove " + saves + ": it contains " + saves);
  EXPECT_FALSE(exists(install));                      // the earlier spot stays removed
  EXPECT_TRUE(exists(saves + "\\settings.cfg"));      // no further spot is touched
  EXPECT_TRUE(exists(uninstallScriptPath(install)));  // and no cleanup runs
  EXPECT_TRUE(sentinels.intact());
}

// A spot that held nothing when it was listed but holds a folder by the time of the removal: that
// folder never met the marker-file rule nor the player's eyes (the game may have made its save
// folder meanwhile, or another local user planted one), so it is refused, and nothing after it runs.
TEST(RemoveEverything, AFolderThatAppearedSinceTheListingIsRefused) {
  struct Row {
    const char* why;
    bool installAppears;  // otherwise the save folder does
    int at;               // the look at the machine before which it appears
  };
  for (const Row& row : {
           Row{"the game made its save folder just before the removal: the install (listed) goes, the save "
               "folder stays",
               false, 3},
           Row{"a folder of someone else's at the install's path while the listing went on: no spot is touched", true,
               2},
       }) {
    SCOPED_TRACE(row.why);
    ScratchDir dir;
    std::string install = dir / "games\\quillmoth\\client";
    std::string appData = dir / "appdata";
    std::string saves = winpath::join({appData, "Godot", "app_userdata", "Quillmoth"});
    ASSERT_TRUE(fs::makeDirectories(winpath::parent(install)));
    ASSERT_TRUE(fs::makeDirectories(winpath::parent(saves)));
    std::string listed = row.installAppears ? saves : install;
    std::string appearing = row.installAppears ? install : saves;
    ASSERT_TRUE(fs::makeDirectories(listed));
    writeFile(listed + (row.installAppears ? "\\settings.cfg" : "\\quillmoth.exe"), "listed");
    writeFile(uninstallScriptPath(install), "script");
    Sentinels sentinels(dir);
    plantAroundBoth(sentinels, install, appData, saves);

    MovingLookups lookups(
        appData, std::nullopt,
        [&] {
          ASSERT_TRUE(fs::makeDirectories(appearing));
          writeFile(appearing + "\\theirs.dat", "not listed");
        },
        row.at);
    Status result = removeEverything(install, true, lookups);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "refusing to remove " + appearing + ": appeared since it was listed");
    EXPECT_EQ(readFile(appearing + "\\theirs.dat"), "not listed");
    if (row.installAppears)
      EXPECT_EQ(readFile(saves + "\\settings.cfg"), "listed");  // no further spot is touched
    else
      EXPECT_FALSE(exists(install));                              // the listed spot before it went
    EXPECT_EQ(readFile(uninstallScriptPath(install)), "script");  // and no cleanup runs
    EXPECT_TRUE(sentinels.intact());
  }
}

// After a whole uninstall the folder that held the install goes only when nothing else is in it and
// the safety rules would let it go: never another game or a file of the player's beside the install,
// never a guarded folder, even one the install was all there was in.
TEST(RemoveEverything, TheFolderAboveGoesOnlyWhenEmptyAndNotGuarded) {
  struct Row {
    const char* why;
    const char* install;  // under the scratch folder, whose "profile" is the user's profile
    bool othersAbove;     // another game and the player's notes beside the install
    bool aboveGoes;
  };
  for (const Row& row : {
           Row{"a folder of the player's that only the install was in", "games\\quillmoth-client", false, true},
           Row{"another game and the player's notes beside the install", "games\\quillmoth-client", true, false},
           Row{"an empty Documents is a guarded folder", "profile\\Documents\\Quillmoth", false, false},
           Row{"the profile", "profile\\Quillmoth", false, false},
       }) {
    SCOPED_TRACE(row.why);
    ScratchDir dir;
    std::string profile = dir / "profile";
    std::string install = dir / row.install;
    std::string above = winpath::parent(install);
    std::string saves = winpath::join({profile, "AppData\\Roaming\\Godot\\app_userdata\\Quillmoth"});
    Sentinels sentinels(dir);
    for (const char* guarded : {"Desktop", "Documents", "AppData\\Roaming", "AppData\\Local"}) {
      std::string folder = winpath::join({profile, guarded});
      ASSERT_TRUE(fs::makeDirectories(folder));
      if (folder != above) sentinels.plant(folder + "\\sentinel-guarded.txt");
    }
    ASSERT_TRUE(fs::makeDirectories(install));
    ASSERT_TRUE(fs::makeDirectories(saves));
    writeFile(install + "\\quillmoth.exe", "MZ");
    writeFile(saves + "\\settings.cfg", "cfg");
    writeFile(uninstallScriptPath(install), "script");
    sentinels.plantAround(above);
    sentinels.plantAround(saves);
    if (row.othersAbove) {
      sentinels.plantAround(install);
      ASSERT_TRUE(fs::makeDirectories(above + "\\other-game"));
      sentinels.plant(above + "\\other-game\\game.exe");
      sentinels.plant(above + "\\notes.txt");
    }
    testing::FakeEnvironment machine;
    machine.set("USERPROFILE", profile)
        .set("APPDATA", profile + "\\AppData\\Roaming")
        .set("LOCALAPPDATA", profile + "\\AppData\\Local");

    Status result = removeEverything(install, true, machine);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(exists(install));
    EXPECT_FALSE(exists(saves));
    EXPECT_FALSE(exists(uninstallScriptPath(install)));
    EXPECT_EQ(exists(above), !row.aboveGoes);
    EXPECT_TRUE(sentinels.intact());
  }
}

}  // namespace
}  // namespace qm

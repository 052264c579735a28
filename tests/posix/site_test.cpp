// The publisher's hold on a site (publisher/site.h), from C++: what no run of the program shows
// alone. The cleanup of an interrupted run's temporary files and the list of archived releases must
// take what is the publisher's and nothing that merely looks like it: a link, a folder, a name with
// the prefix or the suffix in another place.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/contract_support.h"
#include "posix/test_support.h"
#include "publisher/site.h"

namespace qm::publish {
namespace {

using contract::Sentinels;
using qm::testing::exists;
using qm::testing::readFile;
using qm::testing::ScratchDir;
using qm::testing::writeFile;

void makeDir(const std::string& path) { ASSERT_TRUE(fs::makeDirectories(path)) << path; }

TEST(SiteLeftovers, OnlyThePublishersTemporaryFilesInItsOwnFoldersGo) {
  ScratchDir scratch;
  const std::string root = scratch / "site";
  for (const char* folder : {"updates/releases", "updates/objects/ab", "updates/.publish-folder", ".quillmoth-publish"})
    makeDir(root + "/" + folder);
  makeDir(scratch / "outside");
  writeFile(root + "/updates/manifest.json", "{\"version\":\"1\",\"files\":[]}\n");
  Sentinels sentinels(scratch);
  sentinels.plantAround(root);
  // What looks like a leftover and is not one to take: in a folder a temporary file is never made
  // in (the site's root, an object's folder, a folder of that name), the name with the prefix
  // elsewhere, a link of that name (what it points to outside the site as well).
  for (const char* keep : {".publish-1", "updates/objects/ab/.publish-2", "updates/.publish-folder/.publish-3",
                           "updates/releases/1.publish-4.json", "updates/releases/1.json", "updates/manifest.json.gz"})
    sentinels.plant(root + "/" + keep);
  sentinels.plant(scratch / "outside/target");
  ASSERT_TRUE(contract::makeLink(scratch / "outside/target", root + "/updates/releases/.publish-link"));
  // What a killed run leaves: one in each folder it writes in.
  const char* leftovers[] = {"updates/.publish-a", "updates/releases/.publish-b", "updates/objects/.publish-c",
                             ".quillmoth-publish/.publish-d"};
  for (const char* leftover : leftovers) writeFile(root + "/" + leftover, "part of a file");

  auto site = Site::open(root, Site::IfMissing::refuse);
  ASSERT_TRUE(site) << site.error().message();
  std::string said;
  {
    contract::RedirectedStream out(contract::RedirectedStream::Which::output);
    ASSERT_TRUE(site->removeLeftovers());
    said = out.written();
  }
  EXPECT_EQ(said, "Removed 4 temporary file(s) that an interrupted run left.\n");
  for (const char* leftover : leftovers) EXPECT_FALSE(exists(root + "/" + leftover)) << leftover;
  EXPECT_TRUE(exists(root + "/updates/releases/.publish-link"));
  EXPECT_TRUE(sentinels.intact());
  EXPECT_EQ(readFile(root + "/updates/manifest.json"), "{\"version\":\"1\",\"files\":[]}\n");

  // Nothing left: nothing said.
  contract::RedirectedStream out(contract::RedirectedStream::Which::output);
  ASSERT_TRUE(site->removeLeftovers());
  EXPECT_EQ(out.written(), "");
}

TEST(SiteVersions, OnlyArchivedManifestFilesAreReleases) {
  ScratchDir scratch;
  const std::string root = scratch / "site";
  const std::string releases = root + "/updates/releases";
  makeDir(releases + "/3.json");  // a folder of that name
  makeDir(scratch / "outside");
  writeFile(scratch / "outside/2.json", "{\"version\":\"2\",\"files\":[]}\n");
  ASSERT_TRUE(contract::makeLink(scratch / "outside/2.json", releases + "/2.json"));
  for (const char* name : {"10.json", "1.json", ".publish-4.json", "5.json.gz", "6.JSON", "notes.txt", "json"})
    writeFile(releases + "/" + name, "{\"version\":\"x\",\"files\":[]}\n");

  auto site = Site::inspect(root, Site::IfMissing::refuse);
  ASSERT_TRUE(site) << site.error().message();
  auto versions = site->versions();
  ASSERT_TRUE(versions) << versions.error().message();
  EXPECT_EQ(*versions, (std::vector<std::string>{"1", "10"}));  // in byte order

  // No folder of releases yet: none.
  ScratchDir empty;
  makeDir(empty / "site");
  auto bare = Site::inspect(empty / "site", Site::IfMissing::refuse);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->versions(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::publish

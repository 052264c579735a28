#include "launcher/uninstall/footprint.h"

#include "base/winpath.h"
#include "core/product.h"
#include "launcher/uninstall/safety.h"
#include "platform/files_win32.h"

namespace qm {
namespace {

bool isMarkerFile(std::string_view name) {
  for (std::string_view marker : kMarkerFiles)
    if (name == marker) return true;
  return false;
}

// The child's path as the disk sees it: no cleaning, so a ".." in the caller's path keeps its
// meaning on a path that runs through a link.
std::string childPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !winpath::isSeparator(out.back()) && out.back() != ':') out += '\\';
  out += name;
  return out;
}

// Depth first, entries in byte order, with a stack of its own (no depth of folders can exhaust the
// call stack). A directory that cannot be listed contributes what was read before the failure;
// links and junctions are counted, never entered.
void walkDirectory(const std::string& root, measurement& m) {
  struct Frame {
    std::string dir;
    std::vector<fs::DirEntry> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{root, fs::listDirectory(root).entries, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const fs::DirEntry& entry = top.entries[top.next++];
    if (entry.kind == fs::Kind::directory) {
      std::string dir = childPath(top.dir, entry.name);
      std::vector<fs::DirEntry> entries = fs::listDirectory(dir).entries;
      stack.push_back(Frame{std::move(dir), std::move(entries), 0});  // `top` is not used after this
    } else {
      m.bytes += entry.size;
      m.files += 1;
    }
  }
}

std::optional<fs::Identity> identityOf(const std::optional<fs::Pinned>& pinned) {
  if (!pinned) return std::nullopt;
  return pinned->identity();
}

}  // namespace

Result<listedFootprint> listFootprint(std::string_view installDir, const Environment& environment) {
  // Each directory is judged by its text and by the folder it really is (safeToRemove, then the
  // same rules on its final path).
  auto install = judgeForRemoval(installDir, environment);
  if (!install)
    return failWrapped("refusing to touch the install directory " + std::string(installDir) + ": ", install.error());
  if (Status looks = looksLikeInstall(installDir); !looks) return fail(looks.error());

  listedFootprint listed;
  listed.spots.push_back({"game client", std::string(installDir)});
  listed.identities.push_back(identityOf(*install));
  std::string saves = gameDataDir(environment);
  if (saves.empty()) return listed;
  auto saved = judgeForRemoval(saves, environment);
  if (!saved) return failWrapped("refusing to touch the save directory " + saves + ": ", saved.error());
  if (winpath::lastComponent(saves) != "Quillmoth" || winpath::lastComponent(winpath::parent(saves)) != "app_userdata")
    return fail("save directory is not where it should be: " + saves);
  listed.spots.push_back({"saves and settings", saves});
  listed.identities.push_back(identityOf(*saved));
  return listed;
}

Result<std::vector<spot>> footprint(std::string_view installDir, const Environment& environment) {
  Result<listedFootprint> listed = listFootprint(installDir, environment);
  if (!listed) return fail(listed.error());
  return std::move(listed->spots);
}

std::string gameDataDir(const Environment& environment) {
  std::optional<std::string> appData = nonEmptyVariable(environment, "AppData");
  if (!appData) return {};
  return winpath::join({*appData, "Godot", "app_userdata", "Quillmoth"});
}

Status looksLikeInstall(std::string_view dir) {
  // A directory that cannot be listed (missing, a file, unreadable) is not judged: the footprint
  // of an install that is not there yet must still be writable into the uninstall script.
  fs::Listing listing = fs::listDirectory(dir);
  if (listing.error) return {};

  std::vector<std::string_view> noted;
  for (const fs::DirEntry& entry : listing.entries) {
    if (isMarkerFile(entry.name)) return {};
    if (entry.name.starts_with(kDownloadTempPrefix)) continue;
    noted.push_back(entry.name);
  }
  if (noted.empty()) return {};

  std::string shown;
  for (std::size_t i = 0; i < noted.size() && i < 4; ++i) {
    if (i > 0) shown += ", ";
    shown += noted[i];
  }
  if (noted.size() > 4) shown += ", \u2026";
  std::string markers;
  for (std::string_view marker : kMarkerFiles) {
    if (!markers.empty()) markers += '/';
    markers += marker;
  }
  return fail(std::string(dir) + " is not a Quillmoth install \u2014 it holds " + shown + ", and none of " + markers +
              ". Refusing to delete it");
}

measurement measure(std::string_view path) {
  measurement m;
  if (path.empty()) return m;
  // Examined without following a final link, and seen as the link it is even where the system
  // opens a link's target instead (Wine).
  Result<std::optional<fs::Pinned>> root = fs::Pinned::open(path);
  if (!root || !*root) return m;
  m.present = true;
  if ((*root)->kind() == fs::Kind::directory) {
    walkDirectory(std::string(path), m);
  } else {
    // A file, or a link or junction as the root: one file of its own size, never followed.
    m.bytes = (*root)->size();
    m.files = 1;
  }
  return m;
}

}  // namespace qm

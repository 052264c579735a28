#include "launcher/uninstall/safety.h"

#include "base/unicode.h"
#include "base/winpath.h"
#include "launcher/rules/safety.h"

namespace qm {
namespace {

bool samePath(std::string_view a, std::string_view b) {
  return toLowerSimple(winpath::clean(a)) == toLowerSimple(winpath::clean(b));
}

// A drive path (C:\...) or a UNC path (\\server\share\...): the forms the rules can judge. A final
// path still in a device form (a volume without a drive letter) cannot be placed among the roots.
bool isPlainAbsolute(std::string_view path) {
  if (path.size() >= 3 && path[1] == ':' && winpath::isSeparator(path[2]))
    return (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
  return path.size() >= 3 && path[0] == '\\' && path[1] == '\\' && path[2] != '?' && path[2] != '.';
}

}  // namespace

std::vector<std::string> guardedRootsOnDisk(const std::vector<std::string>& lexical, const Environment& environment) {
  std::vector<std::string> candidates = lexical;
  for (const std::string& folder : environment.knownFolders()) candidates.push_back(folder);
  for (std::string_view name : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"})
    if (std::optional<std::string> value = nonEmptyVariable(environment, name)) candidates.push_back(*value);

  std::vector<std::string> roots;
  for (const std::string& candidate : candidates) {
    if (candidate.empty() || !winpath::isAbsolute(candidate)) continue;
    roots.push_back(winpath::clean(candidate));
    // "C:\Users\me." and "C:\Users\me" are one folder, and a profile folder may be a junction to
    // another drive: the rules see the root where the system opens it too.
    std::optional<std::string> final = fs::finalPathOf(candidate);
    if (final && isPlainAbsolute(*final) && !samePath(*final, candidate)) roots.push_back(winpath::clean(*final));
  }
  return roots;
}

Result<std::optional<fs::Pinned>> judgeForRemoval(std::string_view path, const Environment& environment) {
  // The text first, exactly as the lexical rules judge it (the roots are read only once it has
  // passed the tests that need none, and only once, so that all of this is one look at the machine).
  if (Status shape = safeToRemove(path, std::vector<std::string>{}); !shape) return fail(shape.error());
  std::vector<std::string> lexical = guardedRoots(environment);
  if (Status text = safeToRemove(path, lexical); !text) return fail(text.error());
  std::vector<std::string> roots = guardedRootsOnDisk(lexical, environment);
  if (Status text = safeToRemove(path, roots); !text) return fail(text.error());

  Result<std::optional<fs::Pinned>> pinned = fs::Pinned::open(path);
  if (!pinned) return failWrapped("cannot check which folder it is: ", pinned.error());
  if (!*pinned) return pinned;  // nothing there: nothing to judge, nothing to delete
  const std::string& final = (*pinned)->finalPath();
  if (!isPlainAbsolute(final)) return fail("cannot check which folder it is: the system names it " + final);
  if (Status real = safeToRemove(final, roots); !real) {
    if (samePath(final, path)) return fail(real.error());
    return failWrapped("that is the folder " + final + ": ", real.error());
  }
  return pinned;
}

}  // namespace qm

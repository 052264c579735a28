#include "launcher/rules/safety.h"

#include <array>

#include "base/text.h"
#include "base/unicode.h"
#include "base/winpath.h"

namespace qm {
namespace {

// The roots are asked for only once the path has passed the other tests.
template <class Roots>
Status judge(std::string_view path, Roots roots) {
  // Only this test trims: " C:\Games\Quillmoth\client" is not absolute below.
  if (trimWhiteSpace(path).empty()) return fail("empty path");
  if (!winpath::isAbsolute(path)) return fail("not an absolute path");
  std::string cleaned = winpath::clean(path);
  // Drive roots, UNC share roots with or without the separator, a lone UNC host, device volumes.
  if (winpath::parent(cleaned) == cleaned) return fail("that is the root of the filesystem");
  long long depth = pathDepth(cleaned);
  if (depth <= 2) return fail(format("too close to the root of the disk (%lld levels deep)", depth));
  // A directory inside a guarded root is fine (the default install lies in AppData\Roaming); one
  // that holds a guarded root is not.
  for (const std::string& root : roots())
    if (sameOrInside(root, cleaned)) return fail("it contains " + root);
  return {};
}

}  // namespace

Status safeToRemove(std::string_view path, const Environment& environment) {
  return judge(path, [&] { return guardedRoots(environment); });
}

Status safeToRemove(std::string_view path, const std::vector<std::string>& roots) {
  return judge(path, [&]() -> const std::vector<std::string>& { return roots; });
}

long long pathDepth(std::string_view path) { return winpath::depth(path); }

bool sameOrInside(std::string_view first, std::string_view second) {
  std::string a = toLowerSimple(winpath::clean(first));
  std::string b = toLowerSimple(winpath::clean(second));
  if (a == b) return true;
  return a.size() > b.size() && a.starts_with(b) && a[b.size()] == '\\';
}

std::vector<std::string> guardedRoots(const Environment& environment) {
  std::vector<std::string> roots;
  auto add = [&roots](const std::optional<std::string>& candidate) {
    if (candidate && !candidate->empty() && winpath::isAbsolute(*candidate))
      roots.push_back(winpath::clean(*candidate));
  };

  std::optional<std::string> home = nonEmptyVariable(environment, "USERPROFILE");
  add(home);
  add(nonEmptyVariable(environment, "AppData"));
  add(nonEmptyVariable(environment, "LocalAppData"));
  add(environment.workingDirectory());
  add(environment.tempDirectory());
  // The launcher's own folder: the parent must be absolute, whatever the path looked like.
  if (std::optional<std::string> exe = environment.executablePath(); exe && !exe->empty()) add(winpath::parent(*exe));
  // The home folder need not be absolute itself here; each joined path must be ("C:" gives
  // "C:Desktop", which is not).
  if (home) {
    for (std::string_view folder : {"Desktop", "Documents", "Downloads", "Pictures", "Music", "Videos"})
      add(winpath::join({*home, folder}));
  }
  static constexpr std::array<std::string_view, 7> kVariables = {
      "SystemRoot", "ProgramFiles", "ProgramFiles(x86)", "ProgramData", "LOCALAPPDATA", "APPDATA", "USERPROFILE"};
  for (std::string_view name : kVariables) add(environment.variable(name));
  return roots;
}

}  // namespace qm

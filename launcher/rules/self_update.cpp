/*
 * Compares launcher versions, and builds and recognises the names of set-aside executables; both
 * name functions share one mark, so changing it leaves files already renamed unrecognised.
 */
#include "launcher/rules/self_update.h"

#include <algorithm>

#include "base/unicode.h"

namespace qm {
namespace {

constexpr std::string_view kAsideMark = ".old-";

}  // namespace

bool replacesRunningLauncher(const LauncherRelease& offered, const LauncherVersion& running) {
  return offered.Number > running;
}

std::string asideName(std::string_view launcherName, std::uint32_t number) {
  return std::string(launcherName) + std::string(kAsideMark) + std::to_string(number);
}

bool isAsideName(std::string_view name, std::string_view launcherName) {
  // The digits hold no ".", so the mark is the last one in the name.
  std::size_t mark = name.rfind(kAsideMark);
  // Must come before the substr: npos plus the mark's 5 characters wraps to 4, which throws for a
  // shorter name.
  if (launcherName.empty() || mark == std::string_view::npos) return false;
  std::string_view number = name.substr(mark + kAsideMark.size());
  // all_of holds for an empty range, so a name ending right at the mark needs its own test.
  return equalFold(name.substr(0, mark), launcherName) && !number.empty() &&
         std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace qm

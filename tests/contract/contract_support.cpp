#include "contract/contract_support.h"

#include "base/text.h"

namespace qm::contract {
namespace {

bool isSeparator(char c) { return c == '/' || (kWindows && c == '\\'); }

std::string parentOf(std::string path) {
  while (path.size() > 1 && isSeparator(path.back())) path.pop_back();
  while (!path.empty() && !isSeparator(path.back())) path.pop_back();
  while (path.size() > 1 && isSeparator(path.back())) path.pop_back();
  return path;
}

}  // namespace

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isSeparator(out.back())) out += kWindows ? '\\' : '/';
  out += name;
  return out;
}

bool Sentinels::inScratch(const std::string& path) const {
  return path.size() > root_.size() && path.starts_with(root_) && isSeparator(path[root_.size()]) &&
         path.find("..") == std::string::npos;
}

void Sentinels::plant(const std::string& path) {
  if (!inScratch(path)) {
    ADD_FAILURE() << "a sentinel outside the scratch folder " << root_ << ": " << path;
    return;
  }
  std::string bytes = format("sentinel %zu: ", planted_.size()) + path + "\r\n\x01\xff";
  writeFile(path, bytes);
  planted_.emplace_back(path, std::move(bytes));
}

void Sentinels::plantAround(const std::string& target) {
  std::string parent = parentOf(target);
  if (inScratch(parent)) {
    plant(join(parent, "sentinel-beside.txt"));
    std::string sibling = join(parent, "sentinel-sibling");
    makeFolder(sibling);
    plant(join(sibling, "keep.txt"));
  }
  std::string above = parentOf(parent);
  if (inScratch(above)) plant(join(above, "sentinel-above.txt"));
}

::testing::AssertionResult Sentinels::intact() const {
  std::string damage;
  for (const auto& [path, bytes] : planted_) {
    if (!exists(path))
      damage += "\n  gone: " + path;
    else if (readFile(path) != bytes)
      damage += "\n  changed: " + path;
  }
  if (damage.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "sentinels damaged:" << damage;
}

}  // namespace qm::contract

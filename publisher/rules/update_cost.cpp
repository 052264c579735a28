#include "publisher/rules/update_cost.h"

#include <string_view>
#include <unordered_map>

namespace qm::publish {

UpdateCost updateCost(const manifest* from, const manifest& to) {
  // The launcher's selection (forThisPlatform), applied in place: a release of 10,000 files is
  // priced without copying its entries twice. A release that selects nothing adds nothing here,
  // as forThisPlatform's refusal would.
  auto selected = [](const manifestFile& f) { return meantForWindows(f.Name) && isPlainFileName(localName(f.Name)); };
  // What the install holds: each local name with the digest of the entry that was installed last.
  std::unordered_map<std::string_view, std::string_view> installed;
  if (from != nullptr) {
    for (const manifestFile& f : from->Files)
      if (selected(f)) installed[localName(f.Name)] = f.SHA256;
  }
  UpdateCost cost;
  // Like the launcher's change list: every entry is compared with the install as it was before the
  // update, so the sizes add up as its "Downloading" line does.
  for (const manifestFile& f : to.Files) {
    if (!selected(f)) continue;
    auto it = installed.find(localName(f.Name));
    if (it != installed.end() && it->second == f.SHA256) continue;
    cost.files += 1;
    cost.bytes += f.Size;
  }
  return cost;
}

}  // namespace qm::publish

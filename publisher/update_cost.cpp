#include "publisher/update_cost.h"

#include <map>
#include <string>

namespace qm::publish {

UpdateCost updateCost(const manifest* from, const manifest& to) {
  // What the install holds: each local name with the digest of the entry that was installed last.
  std::map<std::string, std::string, std::less<>> installed;
  if (from != nullptr) {
    if (auto selected = forThisPlatform(*from))
      for (const manifestFile& f : *selected) installed[std::string(localName(f.Name))] = f.SHA256;
  }
  UpdateCost cost;
  auto wanted = forThisPlatform(to);
  if (!wanted) return cost;
  // Like the launcher's change list: every entry is compared with the install as it was before the
  // update, so the sizes add up as its "Downloading" line does.
  for (const manifestFile& f : *wanted) {
    auto it = installed.find(localName(f.Name));
    if (it != installed.end() && it->second == f.SHA256) continue;
    cost.files += 1;
    cost.bytes += f.Size;
  }
  return cost;
}

}  // namespace qm::publish

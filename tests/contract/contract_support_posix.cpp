#include <sys/stat.h>
#include <unistd.h>

#include "contract/contract_support.h"

namespace qm::contract {

void makeFolder(const std::string& path) { ::mkdir(path.c_str(), 0755); }
bool makeLink(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}
void removeLink(const std::string& link) { ::unlink(link.c_str()); }
bool underWine() { return false; }

}  // namespace qm::contract

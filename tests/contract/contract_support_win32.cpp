#include <windows.h>

#include "contract/contract_support.h"

namespace qm::contract {

void makeFolder(const std::string& path) { CreateDirectoryW(testing::wide(path).c_str(), nullptr); }
bool underWine() { return testing::underWine(); }
bool makeLink(const std::string& target, const std::string& link) { return testing::makeUnixLink(target, link); }
void removeLink(const std::string& link) { testing::unlinkUnix(link); }

}  // namespace qm::contract

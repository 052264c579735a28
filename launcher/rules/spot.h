#pragma once
// One location that an uninstall removes.

#include <string>

namespace qm {

struct spot {
  std::string label;  // what the location is, as shown to the player
  std::string path;
};

}  // namespace qm

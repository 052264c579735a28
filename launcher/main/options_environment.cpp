// The process environment's side of the options, kept apart from options.cpp so that the pure
// option rules link without the platform layer.

#include "launcher/main/options.h"
#include "launcher/platform/environment.h"

namespace qm {

std::string defaultInstallDir() { return defaultInstallDir(env::get); }

}  // namespace qm

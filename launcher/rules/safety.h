#pragma once
// Which directories an uninstall may delete. The rules are lexical: they look at the path text
// and at the well-known folders as the system reports them at the moment of the call. They never
// touch the disk and resolve no links, short names or device-path prefixes.

#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"

namespace qm {

// None when `path` may be deleted, else the refusal: a plain message that callers wrap with the
// path and their own context.
Status safeToRemove(std::string_view path, const Environment& environment);
// The same five tests with the guarded roots given (the on-disk judgment adds to them).
Status safeToRemove(std::string_view path, const std::vector<std::string>& roots);
// Components after the volume name of the cleaned path.
long long pathDepth(std::string_view path);
// `first` is `second` or lies inside it: cleaned, lower-cased by the Unicode simple mapping.
bool sameOrInside(std::string_view first, std::string_view second);
// The folders no removal may contain, cleaned, in their fixed order; at most 19, duplicates kept.
std::vector<std::string> guardedRoots(const Environment& environment);

}  // namespace qm

#pragma once
// The removal safety rules applied to the folder a path really names. Windows gives one folder many
// names ("Documents.", \\?\C:\..., 8.3 names, junctions, SUBST drives, a Desktop moved by OneDrive),
// and the lexical rules of launcher/rules/safety.h judge only the text; this opens the path the way
// the system does and judges where it leads, against the guarded roots as they really are.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "platform/files_win32.h"

namespace qm {

// The roots for the on-disk judgment: `lexical` (guardedRoots), then the shell's known folders and
// the folders named by OneDrive, OneDriveConsumer and OneDriveCommercial; each followed by its
// final form (opened, links followed) when that is another path.
std::vector<std::string> guardedRootsOnDisk(const std::vector<std::string>& lexical, const Environment& environment);

// Judges `path` by its text (safeToRemove), and, when something exists there, opens it without
// following a final link and judges its final path by the same rules against guardedRootsOnDisk.
// Returns what it opened (nullopt when nothing exists at the path), or the refusal: a plain message
// that callers wrap with the path. Something that exists but cannot be opened and placed is refused.
Result<std::optional<fs::Pinned>> judgeForRemoval(std::string_view path, const Environment& environment);

}  // namespace qm

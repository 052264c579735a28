#pragma once
// What the publisher accepts as a release: the rules on a version text and on the files of a game
// export, judged before anything is written. They apply the launcher's own rules (meantForWindows,
// localName, isPlainFileName) so that what is accepted here is what a launcher installs exactly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::publish {

// One entry of the export as a walk that never follows links found it.
struct ExportEntry {
  enum class Kind { file, directory, link, other, unreadable };
  std::string path;  // inside the export, "/" between folders; the bytes as the file system gave them
  Kind kind = Kind::file;
  std::int64_t size = 0;
  std::string error;  // for `unreadable`: why
};

// The export's folder for the launcher shipped with the release, at its top, and the one file it may
// hold. Nothing in it is a release file.
inline constexpr std::string_view kLauncherFolder = "launcher/";
inline constexpr std::string_view kExportLauncher = "launcher/quillmoth-launcher.exe";

// The export judged (a file named like the launcher's signing record, kSigningRecordFile, in any
// letter case and in any folder, is refused): the files that form the release (sorted by path in byte order), what was
// left out as an export tool's leftover, and every problem that refuses the release, one line each.
// launcher/ at its top holds the launcher to ship, never release files: its file
// kExportLauncher is `launcher`, and anything else there is refused (it would reach no player).
struct ScreenedExport {
  std::vector<ExportEntry> files;
  std::optional<ExportEntry> launcher;
  std::vector<std::string> leftOut;
  std::vector<std::string> problems;
};
ScreenedExport screenExport(std::vector<ExportEntry> entries);

// The problems of a version text (none when it may name a release): empty, longer than 128
// characters, "." or "..", holding "/", "\" or a control character, or not UTF-8. What `promote`
// asks of a version that already exists.
std::vector<std::string> versionProblems(std::string_view version);

// The problems of the version of a new release: those of versionProblems and, since every disk the
// site may be copied to has to store it and every URL to carry it, a leading dot (the publisher's
// temporary files start with one), a control character outside ASCII, a character among
// : * ? " < > |, a reserved device name, or a trailing dot or space. One line each.
std::vector<std::string> newVersionProblems(std::string_view version);

// The problem with publishing `version` beside `published` (the site's versions): nullopt unless it
// differs only in letter case from one of them, which a disk that ignores case takes for one file.
// The same version again is a republication, no clash.
std::optional<std::string> versionCaseClash(std::string_view version, const std::vector<std::string>& published);

// A name that Windows cannot give a file: a reserved device name (CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9, in any letter case, alone or before an extension), a character among < > : " | ? *
// or a control character, or a trailing dot or space.
bool windowsCannotStore(std::string_view name);

}  // namespace qm::publish

#pragma once
// The uninstall script "Uninstall Quillmoth.bat" that every update run leaves beside the install
// directory, so that the game can be removed without the launcher; or, when a path would not
// survive the command interpreter, the notice "Uninstall Quillmoth.txt" in its place.

#include <string>
#include <string_view>
#include <vector>

#include "launcher/rules/spot.h"

namespace qm {

inline constexpr std::string_view kUninstallScriptName = "Uninstall Quillmoth.bat";
inline constexpr std::string_view kUninstallNoticeName = "Uninstall Quillmoth.txt";
// The notice, byte for byte (72 bytes).
inline constexpr std::string_view kUninstallNotice =
    "Run this to remove Quillmoth:\r\n\r\n    quillmoth-launcher.exe -uninstall\r\n";

// The parent of the install directory joined with "Uninstall Quillmoth.bat".
std::string uninstallScriptPath(std::string_view installDir);

// The lines of the script, without line ends.
std::vector<std::string> batScript(std::string_view installDir, const std::vector<spot>& footprint);

// The folder the script's last line removes when it is empty: the path less trailing separators,
// cut at its last separator (unless that is the first character). Nothing is cleaned.
std::string winParent(std::string_view path);

// What the update run puts on disk beside the install for a footprint that passed: the script, or the notice
// when a path holds a character the command interpreter would misread (a batch-special character, a
// control character, a letter outside ASCII).
struct uninstallFile {
  std::string path;
  std::string bytes;
};
uninstallFile uninstallFileFor(std::string_view installDir, const std::vector<spot>& footprint);
// The notice alone, beside the install directory.
uninstallFile uninstallNoticeFor(std::string_view installDir);

}  // namespace qm

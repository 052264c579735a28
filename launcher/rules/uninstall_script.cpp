#include "launcher/rules/uninstall_script.h"

#include "base/winpath.h"
#include "core/product.h"

namespace qm {
namespace {

// The script holds its paths inside double quotes with no escaping, so a path is written only
// when nothing in it means anything to cmd.exe: no % & | < > ^ ! " and no line break. A character
// outside ASCII is refused too: cmd.exe reads a .bat file in the console's OEM code page, not in
// UTF-8, so such a path would name a different folder when the script runs. So is every control
// character: cmd.exe ends a line at a Ctrl-Z (0x1A) among others, and what follows would run as a
// command of its own before the question is asked.
bool batchSafe(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    switch (c) {
      case '%':
      case '&':
      case '|':
      case '<':
      case '>':
      case '^':
      case '!':
      case '"':
      case '\r':
      case '\n': return false;
      default: break;
    }
  }
  return true;
}

std::string_view trimTrailingSeparators(std::string_view path) {
  while (!path.empty() && winpath::isSeparator(path.back())) path.remove_suffix(1);
  return path;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::string uninstallScriptPath(std::string_view installDir) {
  return winpath::join({winpath::parent(installDir), kUninstallScriptName});
}

std::vector<std::string> batScript(std::string_view installDir, const std::vector<spot>& footprint) {
  std::string dir(installDir);
  std::string_view trimmed = trimTrailingSeparators(installDir);
  std::vector<std::string> lines = {
      "@echo off",
      "rem Removes Quillmoth from this machine. Written by quillmoth-launcher; delete it freely.",
      "title Uninstall Quillmoth",
      "setlocal",
      "set FOUND=",
  };
  for (std::string_view marker : kMarkerFiles)
    lines.push_back("if exist " + quoted(std::string(trimmed) + "\\" + std::string(marker)) + " set FOUND=1");
  lines.insert(lines.end(), {
                                "if defined FOUND goto found",
                                "echo Quillmoth is not installed here any more:",
                                "echo     " + dir,
                                "echo Nothing was removed.",
                                "pause",
                                "exit /b 0",
                                "",
                                ":found",
                                "echo Quillmoth - uninstall",
                                "echo.",
                                "echo This removes:",
                            });
  for (const spot& s : footprint) {
    lines.push_back("echo   " + s.label);
    lines.push_back("echo     " + s.path);
  }
  lines.insert(lines.end(),
               {
                   "echo.",
                   "echo Your character lives on the server and is not affected.",
                   "echo.",
                   "choice /c YN /n /m \"Remove all of it? [Y/N] \"",
                   // Level 0 means the prompt was interrupted; 2 is N, and anything above is a failing prompt.
                   "if not errorlevel 1 goto cancel",
                   "if errorlevel 2 goto cancel",
                   "goto remove",
                   "",
                   ":cancel",
                   "echo Cancelled. Nothing was removed.",
                   "pause",
                   "exit /b 0",
                   "",
                   ":remove",
               });
  for (const spot& s : footprint) lines.push_back("rd /s /q " + quoted(s.path) + " 2>nul");
  lines.insert(lines.end(), {
                                "echo.",
                                "echo Done. Delete quillmoth-launcher.exe from your Downloads and the game is gone.",
                                "pause",
                                // The bare (goto) ends the batch file while the rest of the line still runs, so the
                                // script can delete itself without cmd.exe failing to read the next line of a vanished
                                // file; rd without /s removes the folder above the install only when it is empty.
                                "(goto) 2>nul & del \"%~f0\" & rd " + quoted(winParent(installDir)) + " 2>nul",
                            });
  return lines;
}

std::string winParent(std::string_view path) {
  std::string_view trimmed = trimTrailingSeparators(path);
  std::size_t last = trimmed.find_last_of("\\/");
  if (last == std::string_view::npos || last == 0) return std::string(trimmed);
  return std::string(trimmed.substr(0, last));
}

uninstallFile uninstallNoticeFor(std::string_view installDir) {
  return {winpath::join({winpath::parent(installDir), kUninstallNoticeName}), std::string(kUninstallNotice)};
}

uninstallFile uninstallFileFor(std::string_view installDir, const std::vector<spot>& footprint) {
  std::string scriptPath = uninstallScriptPath(installDir);
  bool safe = batchSafe(installDir) && batchSafe(scriptPath);
  for (const spot& s : footprint) safe = safe && batchSafe(s.path);
  if (!safe) return uninstallNoticeFor(installDir);

  std::string bytes;
  for (const std::string& line : batScript(installDir, footprint)) {
    bytes += line;
    bytes += "\r\n";
  }
  return {scriptPath, bytes};
}

}  // namespace qm

#include "base/command_line.h"

namespace qm {

std::string quoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  // Backslashes are literal except before a quote: a run of them followed by a quote (or by the
  // closing quote we add) must be doubled, and the quote itself escaped.
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program name is split by simpler rules (no escapes inside quotes), and a path cannot hold
  // a quote anyway: quote it whole when it holds a blank.
  std::string line = program.find_first_of(" \t") == std::string_view::npos && !program.empty()
                         ? std::string(program)
                         : "\"" + std::string(program) + "\"";
  for (const std::string& arg : args) {
    line += ' ';
    line += quoteWindowsArgument(arg);
  }
  return line;
}

}  // namespace qm

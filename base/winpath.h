#pragma once
// Windows paths held as UTF-8 text, handled lexically (the disk is never consulted).
// Both '\' and '/' separate components; cleaning writes '\' only.

#include <initializer_list>
#include <string>
#include <string_view>

namespace qm::winpath {

inline bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The leading volume name: "C:", "\\server\share", "\\?\C:", "\\.\UNC\server\share", or empty.
// Returned as it stands in the text (slashes not rewritten).
std::string_view volumeName(std::string_view path);

// A volume name followed by a separator, or a path that starts with two separators.
bool isAbsolute(std::string_view path);

// Lexical normalisation: volume kept (with '/' as '\'), '.' dropped, '..' removes the component
// before it, no trailing separator but the root's, "." for an empty result.
std::string clean(std::string_view path);

// The parts joined by one backslash (none after a separator or a colon), empty parts skipped,
// cleaned. All parts empty gives the empty text.
std::string join(std::initializer_list<std::string_view> parts);

// The path without its last component, cleaned. A root is its own parent, and so is a path that
// ends in a separator.
std::string parent(std::string_view path);

// Components after the volume name of the cleaned path: "C:\a\b" has 2, "C:\" has 0.
long long depth(std::string_view path);

// What follows the last separator once trailing separators and the volume name are removed.
std::string_view lastComponent(std::string_view path);

}  // namespace qm::winpath

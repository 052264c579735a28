#pragma once
// Console I/O. Texts are UTF-8: on a Windows console window they are written as UTF-16 so that
// they show right whatever the code page; redirected, and on POSIX, the bytes pass unchanged.
// Nothing is buffered.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::console {

void out(std::string_view text);  // standard output; failures ignored
void err(std::string_view text);  // standard error; failures ignored

// True when standard output is a terminal (a console window on Windows), where a line rewritten in
// place shows as one line; false when it goes to a file or a pipe.
bool outIsTerminal();

// One line from standard input: everything up to and including the first line feed, or what came
// before the end of input. A read error counts as the end. From a Windows console the typed UTF-16
// text is returned as UTF-8; otherwise the bytes, and nothing beyond the line is consumed.
std::string readLine();

// All of standard input up to its end, as bytes (what a pipe or a file holds, such as a key a CI
// job passes from its secrets). More than `most` bytes is an error, read no further; so is a
// failed read. Nothing is converted, a Windows console's text included.
Result<std::string> readAll(std::size_t most);

}  // namespace qm::console

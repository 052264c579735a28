#pragma once
// Console I/O. Texts are UTF-8: on a Windows console window they are written as UTF-16 so that
// they show right whatever the code page; redirected, and on POSIX, the bytes pass unchanged.
// Nothing is buffered.

#include <string>
#include <string_view>

namespace qm::console {

void out(std::string_view text);  // standard output; failures ignored
void err(std::string_view text);  // standard error; failures ignored

// One line from standard input: everything up to and including the first line feed, or what came
// before the end of input. A read error counts as the end. From a Windows console the typed UTF-16
// text is returned as UTF-8; otherwise the bytes, and nothing beyond the line is consumed.
std::string readLine();

}  // namespace qm::console

#include "base/command_line.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(QuoteWindowsArgument, QuotesOnlyWhereTheSplitterWouldOtherwiseChangeTheText) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"--connect", "--connect"},
      {"", "\"\""},  // an empty argument must still be there
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},    // quotes escaped
      {"C:\\dir\\", "C:\\dir\\"},              // no quoting needed: backslashes stay literal
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // a trailing backslash before the closing quote doubles
      {"a\\\"b", "\"a\\\\\\\"b\""},            // backslash before a quote: doubled plus the escape
      {"host:7777", "host:7777"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << c.arg;
}

TEST(BuildCommandLine, ProgramThenArgumentsSeparatedBySingleSpaces) {
  EXPECT_EQ(buildCommandLine("C:\\Games\\quillmoth.exe", {"--", "--connect", "example.org"}),
            "C:\\Games\\quillmoth.exe -- --connect example.org");
  EXPECT_EQ(buildCommandLine("C:\\My Games\\quillmoth.exe", {"--", "--connect", "a b\""}),
            "\"C:\\My Games\\quillmoth.exe\" -- --connect \"a b\\\"\"");
}

}  // namespace
}  // namespace qm

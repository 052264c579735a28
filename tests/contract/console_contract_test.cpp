// The console (platform/console.h) when its streams are pipes, as under a launcher's parent or a
// test: a line read without taking more than the line, and text passed as its bytes. What a
// Windows console window does with UTF-16 needs a console, which these runs have none of.

#include <string>

#include "contract/contract_support.h"
#include "platform/console.h"

namespace qm::contract {
namespace {

using Which = RedirectedStream::Which;

TEST(ConsoleContract, ReadLineTakesOneLineAndNothingMore) {
  RedirectedStream in(Which::input);
  in.feed("yes\nsecond line\nlast, without an end");
  EXPECT_EQ(console::readLine(), "yes\n");
  // What followed the first line is still there for the next reader.
  EXPECT_EQ(console::readLine(), "second line\n");
  EXPECT_EQ(console::readLine(), "last, without an end");
  EXPECT_EQ(console::readLine(), "");
}

TEST(ConsoleContract, ReadAllTakesEverythingUpToItsLimit) {
  // A key as a CI job pipes it in: several lines, bytes of every value, no line feed at the end.
  std::string key = std::string("-----BEGIN PRIVATE KEY-----\r\nMIGH") + '\0' + "\xff\n-----END PRIVATE KEY-----";
  for (int i = 0; i < 200; ++i) key += "\nmore than one read's worth " + std::to_string(i);
  struct Case {
    std::string fed;
    std::size_t most;
    std::string expected;  // what is read, or the error's message
    bool ok;
  } cases[] = {
      {key, key.size(), key, true},  // exactly the limit is fine
      {"", 10, "", true},            // an empty input is no error here: the caller judges it
      {key, key.size() - 1, "standard input holds more than " + std::to_string(key.size() - 1) + " bytes", false},
  };
  for (const Case& c : cases) {
    RedirectedStream in(Which::input);
    in.feed(c.fed);
    auto got = console::readAll(c.most);
    ASSERT_EQ(got.has_value(), c.ok) << c.expected;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.expected);
  }
}

TEST(ConsoleContract, RedirectedTextPassesAsBytes) {
  const std::string text = "Downloading \xE2\x80\x94 caf\xC3\xA9\xE2\x80\xA6\r\n";
  {
    RedirectedStream out(Which::output);
    EXPECT_FALSE(console::outIsTerminal());  // a pipe: a line rewritten in place would show as many
    console::out(text);
    console::out("");
    console::out("second\n");
    EXPECT_EQ(out.written(), text + "second\n");
  }
  {
    RedirectedStream err(Which::error);
    console::err(text);
    EXPECT_EQ(err.written(), text);
  }
}

}  // namespace
}  // namespace qm::contract

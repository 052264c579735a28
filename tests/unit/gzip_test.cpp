// The gzip decoder both HTTP clients and the publisher read with, fed whole and in pieces, and the
// encoder's bytes, which the published manifest.json.gz is.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/gzip.h"

namespace qm {
namespace {

std::string gz(std::string_view data) {
  auto coded = gzipDeterministic(data);
  EXPECT_TRUE(coded) << coded.error().message();
  return coded.value_or("");
}

// A body with long repeats, so that a member's output is larger than its input.
std::string pattern(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) out += "line " + std::to_string(i % 97) + ";";
  out.resize(size);
  return out;
}

// `input` fed `piece` bytes at a time into an output buffer of `room` bytes.
Result<std::string> decodeInPieces(std::string_view input, std::size_t piece, std::size_t room) {
  GzipDecoder decoder;
  std::string out;
  std::string buffer(room, '\0');
  while (!input.empty()) {
    std::string_view fed = input.substr(0, piece);
    input.remove_prefix(fed.size());
    while (!fed.empty()) {
      auto n = decoder.decode(fed, buffer);
      if (!n) return std::unexpected(n.error());
      out.append(buffer.data(), *n);
    }
  }
  if (Status ended = decoder.finish(); !ended) return std::unexpected(ended.error());
  return out;
}

TEST(GzipDecoder, BodiesWholeAndInPieces) {
  const std::string big = pattern(300000);
  const std::string whole = gz(big);
  struct Case {
    const char* why;
    std::string input;
    std::string body;   // when decoded
    std::string error;  // otherwise
  } cases[] = {
      {"one member", gz("hello"), "hello", ""},
      {"several members form one body", gz("first member;") + gz("") + gz("second member"),
       "first member;second member", ""},
      {"an empty body: no member at all", "", "", ""},
      {"a member of nothing", gz(""), "", ""},
      {"a large member", whole, big, ""},
      {"cut inside a member", whole.substr(0, whole.size() / 2), "", "gzip: the compressed body ends early"},
      {"cut in the header", whole.substr(0, 5), "", "gzip: the compressed body ends early"},
      {"cut inside the second member", gz("one") + gz("two").substr(0, 12), "", "gzip: the compressed body ends early"},
      {"not gzip at all", "this is not gzip at all", "", "gzip: incorrect header check"},
      {"garbage after a whole member", gz("ok") + "junk after the member", "", "gzip: incorrect header check"},
  };
  // Whole; one byte at a time into a small buffer; in odd pieces into a one-byte buffer.
  const std::pair<std::size_t, std::size_t> feeds[] = {{whole.size() + 100, 65536}, {1, 7}, {4093, 1}};
  for (const Case& c : cases) {
    for (auto [piece, room] : feeds) {
      SCOPED_TRACE(std::string(c.why) + ", fed " + std::to_string(piece) + " at a time into " + std::to_string(room));
      auto decoded = decodeInPieces(c.input, piece, room);
      if (c.error.empty()) {
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, c.body);
      } else {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message(), c.error);
      }
    }
    auto once = gunzip(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(once) << c.why << ": " << once.error().message();
      EXPECT_EQ(*once, c.body) << c.why;
    } else {
      ASSERT_FALSE(once) << c.why;
      EXPECT_EQ(once.error().message(), c.error) << c.why;
    }
  }
}

TEST(GzipDecoder, TakesOnlyWhatFitsAndKeepsTheRest) {
  const std::string body = pattern(5000);
  std::string input = gz(body);
  std::string_view rest = input;
  GzipDecoder decoder;
  char buffer[100];
  auto n = decoder.decode(rest, buffer);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, sizeof buffer);
  EXPECT_EQ(std::string(buffer, *n), body.substr(0, sizeof buffer));
  EXPECT_FALSE(rest.empty());  // the rest of the input waits for room
  EXPECT_FALSE(decoder.finish());
}

TEST(GzipDeterministic, TheSameBytesEveryRun) {
  // The header: magic, deflate, no flags, time 0, no extra flags, system "unknown" (255).
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  for (std::string_view data : {std::string_view(""), std::string_view("{\"Version\":\"1.0\",\"Files\":[]}\n")}) {
    std::string coded = gz(data);
    EXPECT_EQ(coded.substr(0, 10), header);
    EXPECT_EQ(gz(data), coded);
    EXPECT_EQ(gunzip(coded).value_or("?"), data);
  }
  // Level 6 with zlib's defaults: the bytes of a known input stay these.
  EXPECT_EQ(gz("hello"), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10"
                                     "\x36\x05\x00\x00\x00",
                                     25));
}

}  // namespace
}  // namespace qm

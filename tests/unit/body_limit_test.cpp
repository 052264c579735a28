// How far a download's body may run: the signed size exactly, or a bound no honest release meets.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "launcher/rules/body_limit.h"

namespace qm {
namespace {

// The ceiling where a loose limit saturates; the table's sizes near it are chosen so that size
// plus slack plus an eighth lands just below, on or just past this value.
constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// A loose limit is the size plus 64 MiB plus an eighth of the size, rounded down; a size of zero
// or less counts as zero. For 759616 the eighth is 94952.
TEST(BodyLimit, ALooseSizeGetsSlackAndNeverOverflows) {
  struct Case {
    const char* why;
    std::int64_t size;
    std::int64_t limit;
  } cases[] = {
      {"no size: the slack alone", 0, 64 * kMiB},
      {"a negative size is no size", -1, 64 * kMiB},
      {"the most negative size", std::numeric_limits<std::int64_t>::min(), 64 * kMiB},
      {"one byte: an eighth of it rounds to nothing", 1, 64 * kMiB + 1},
      {"the 759,616-byte file of the report", 759616, 759616 + 64 * kMiB + 94952},
      {"1 GiB: an eighth more beside the slack", 1024 * kMiB, 1024 * kMiB + 64 * kMiB + 128 * kMiB},
      {"a sum just below the largest value", 8198552921589037280, kMost - 3},
      {"a sum of exactly the largest value", 8198552921589037283, kMost},
      {"one byte more: the sum would pass it, and saturates", 8198552921589037284, kMost},
      {"a size the slack alone takes past the largest value", kMost - 64 * kMiB + 1, kMost},
      {"a size just below the largest", kMost - 1, kMost},
      {"the largest size", kMost, kMost},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looseBodyLimit(c.size), c.limit) << c.why;
    // The rule-taking entry point must agree with the direct call on every row, saturated ones
    // included.
    EXPECT_EQ(bodyLimit(c.size, SizeRule::loose), c.limit) << c.why;
    EXPECT_GE(looseBodyLimit(c.size), c.size) << c.why;  // never below the size itself
  }
}

TEST(BodyLimit, AnExactSizeIsItsOwnLimitAndItsRefusalIsTheDownloadsWords) {
  // No slack under the exact rule: zero stays zero, and the largest value passes through without
  // any sum that could overflow.
  for (std::int64_t size : {std::int64_t{0}, std::int64_t{759616}, kMost})
    EXPECT_EQ(bodyLimit(size, SizeRule::exact), size);
  // A signed negative size names no body at all; a loose one is only shown.
  EXPECT_EQ(sizeRefusal(-1, SizeRule::exact), "the manifest gives it a negative size (-1 bytes)");
  EXPECT_EQ(sizeRefusal(-1, SizeRule::loose), std::nullopt);
  // Zero is the boundary: an empty body is a valid signed size, only sizes below it are refused.
  EXPECT_EQ(sizeRefusal(0, SizeRule::exact), std::nullopt);
  EXPECT_EQ(bodyPastLimit(759616, SizeRule::exact), "size mismatch (got more than 759616 bytes, want 759616)");
  // 100 + 67108864 + 12, as an eighth of 100 rounds down to 12.
  EXPECT_EQ(bodyPastLimit(100, SizeRule::loose),
            "the body runs past 67108976 bytes, far more than the manifest's size of 100 bytes");
  // The limit treats -5 as no size, yet the message still quotes the manifest's own number.
  EXPECT_EQ(bodyPastLimit(-5, SizeRule::loose),
            "the body runs past 67108864 bytes, far more than the manifest's size of -5 bytes");
}

}  // namespace
}  // namespace qm

// The product's facts that more than one part relies on.

#include <gtest/gtest.h>

#include "core/product.h"

namespace qm {
namespace {

// A leftover download is removed by its name alone: anything a player could have named otherwise
// must not pass for one.
TEST(DownloadTempName, OnlyThePrefixAndDigits) {
  const struct {
    const char* name;
    bool temp;
    const char* why;
  } cases[] = {
      {".dl-0", true, "the smallest number a download draws"},
      {".dl-12", true, "a download's own name"},
      {".dl-4294967295", true, "the largest number a download draws"},
      {".dl-007", true, "leading zeros are still only digits"},
      {".dl-99999999999999999999", true, "the rule is the form, not the range"},
      {".dl-", false, "no number at all"},
      {".dl-12a", false, "a letter after the digits"},
      {".dl-12.txt", false, "an extension after the digits"},
      {".dl-12 ", false, "a blank after the digits"},
      {".dl- 12", false, "a blank before the digits"},
      {".DL-12", false, "the prefix in other letter case"},
      {".Dl-12", false, "the prefix in mixed case"},
      {".dl-notes.txt", false, "a player's file that only starts like one"},
      {".dl--1", false, "a sign is not a digit"},
      {".dl-+1", false, "a sign is not a digit"},
      {".dl-0x1f", false, "hexadecimal"},
      {".dl-\xd9\xa3", false, "ARABIC-INDIC DIGIT THREE: a digit, but not ASCII"},
      {".dl-\xef\xbc\x91", false, "FULLWIDTH DIGIT ONE"},
      {".dl-1\n", false, "a line feed after the digits"},
      {"dl-12", false, "no leading dot"},
      {"x.dl-12", false, "the prefix not at the start"},
      {".dl_12", false, "another separator"},
      {".dl-12/", false, "a separator after the digits"},
      {"", false, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(isDownloadTempName(c.name), c.temp) << c.name << ": " << c.why;
  // A NUL inside the name ends nothing: what follows it still counts.
  EXPECT_FALSE(isDownloadTempName(std::string_view(".dl-1\0a", 7)));
}

}  // namespace
}  // namespace qm

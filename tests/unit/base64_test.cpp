// Base64 as RFC 4648 writes it, and the texts a strict reader refuses.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"

namespace qm {
namespace {

std::vector<unsigned char> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, Rfc4648VectorsAndRefusals) {
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(base64Encode(bytes(plain)), coded);
    EXPECT_EQ(base64Decode(coded), bytes(plain)) << coded;
  }
  EXPECT_EQ(base64Encode(std::vector<unsigned char>{0xFB, 0xFF}), "+/8=");  // the two last letters
  for (const char* bad : {
           "Zg",        // no padding
           "Zg=",       // too little padding
           "Z===",      // a lone sextet
           "Zh==",      // unused bits set: "Zg==" is the only text for "f"
           "Zm9=",      // the same with one "="
           "Zm=v",      // "=" inside
           "Zm9v\n",    // a line break
           "Zm 9v",     // a blank
           "Zm9v-_8=",  // the URL alphabet
       })
    EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qm

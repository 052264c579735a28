// Signed manifests: the key texts and the build's key list, the extent of the signed value, the
// signature block, and the whole check a launcher with release keys makes (with real P-256 keys
// made for the test), including the expiry.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "base/base64.h"
#include "base/rfc3339.h"
#include "core/signed_manifest.h"
#include "platform/signature.h"
#include "platform/signing.h"

namespace qm {
namespace {

// A real key pair, made once for the tests in a scratch file.
class Keys : public ::testing::Test {
 protected:
  // Runs once before the first Keys test, so the three pairs are shared and no test may change
  // them. Their order is their index: 0 and 1 serve as trusted keys, 2 as the stranger's. The
  // random suffix keeps test processes that run at the same time out of each other's folder.
  static void SetUpTestSuite() {
    folder_ = std::filesystem::temp_directory_path() / ("qm-keys-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder_);
    for (const char* name : {"a.pem", "b.pem", "c.pem"}) {
      auto key = signing::PrivateKey::generate((folder_ / name).string());
      ASSERT_TRUE(key) << key.error().message();
      keys_.push_back(std::move(*key));
    }
  }
  // The vector is static and outlives the suite, so it is emptied here: if the suite is repeated
  // in one process, SetUpTestSuite appends again and index 0 must be a new key, not an old one.
  static void TearDownTestSuite() {
    keys_.clear();
    std::filesystem::remove_all(folder_);
  }

  // Uses at(), so a missing key, after a failed generation for instance, throws instead of reading
  // past the end.
  static const signing::PrivateKey& key(std::size_t i) { return keys_.at(i); }
  static std::string text(std::size_t i) { return publicKeyText(key(i).publicKey()); }
  static std::string sig(std::size_t i, std::string_view message) {
    auto raw = key(i).sign(message);
    EXPECT_TRUE(raw);
    return base64Encode(*raw);
  }
  // `value`, then the block with one signature of `value` by each key in `signers`.
  static std::string signedFile(std::string_view value, std::initializer_list<std::size_t> signers) {
    // The signature covers the bytes of the value alone. The line break, the block and the final
    // line end are added afterwards and are not signed. Entries keep the order of the signers.
    std::vector<SignatureEntry> entries;
    for (std::size_t i : signers) entries.push_back({text(i), sig(i, value)});
    return std::string(value) + "\n" + encodeSignatureBlock(entries) + "\n";
  }

  // GoogleTest builds a new fixture object for each test, so whatever must last through the suite
  // has to be static.
  static inline std::filesystem::path folder_;
  static inline std::vector<signing::PrivateKey> keys_;
};

// Has the shape of the callback that openSignedManifest and trustedManifestValue take, so a test
// can run the real P-256 check or wrap it, as the counting test does.
Result<bool> realCheck(const PublicKey& key, std::string_view message, const RawSignature& signature) {
  return signature::verifyP256(key, message, signature);
}

// The length is 5 characters of prefix and 88 of base64, since 65 bytes make 22 groups of four.
// The first base64 character holds the top six bits of the first byte: 0x04 gives 000001, which is
// B.
TEST_F(Keys, KeyTextsAndTheBuildsList) {
  std::string a = text(0), b = text(1);
  ASSERT_EQ(a.size(), 93u);
  ASSERT_TRUE(a.starts_with("P256:B"));  // 0x04 first
  auto parsed = parsePublicKey(a);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, key(0).publicKey());

  // Each text breaks one rule. The prefix is case-sensitive. 65 bytes leave two over after 21
  // groups of three, so the base64 ends in one "=", and cutting the last character removes that
  // padding. The 64 bytes do begin with 0x04, so only their number is wrong. An A in place of the
  // B clears the bits that made the first byte 0x04.
  struct Bad {
    std::string text;
    const char* error;
  } bad[] = {
      {"p256:" + a.substr(5), "does not begin with \"P256:\""},
      {a.substr(0, a.size() - 1), "is not canonical base64 after \"P256:\""},
      {"P256:" + base64Encode(std::vector<unsigned char>(64, 4)),
       "holds 64 bytes, not the 65 of an uncompressed P-256 point"},
      {"P256:A" + a.substr(6), "is not an uncompressed point (its first byte is 0x00, not 0x04)"},
  };
  for (const Bad& c : bad) {
    auto r = parsePublicKey(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }

  // The build setting: ";" between keys, blanks and line breaks (a CMake list written over lines) ignored.
  auto both = parseKeyList(" " + a + " ;\n" + b + "\n;");
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both, (std::vector<PublicKey>{key(0).publicKey(), key(1).publicKey()}));
  // A setting with separators but no key is a valid empty list, not an error.
  auto none = parseKeyList(" ; \n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One bad key fails the whole list, even after a good one. 40 characters leave 35 of base64,
  // which is no multiple of four. The message counts keys from 1 and quotes only the first 18
  // characters.
  auto broken = parseKeyList(a + ";" + b.substr(0, 40));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "release key 2 (" + b.substr(0, 18) + "\u2026) is not canonical base64 after \"P256:\"");
}

// The keys and signatures here are mere placeholders: reading the block does not ask whether they
// are well formed. That is judged later, when an entry is matched with a trusted key.
TEST(SignatureBlock, ReadsTheEntriesAndToleratesTheRest) {
  std::string block = encodeSignatureBlock({{"P256:k1", "s1"}, {"P256:k2", "s2"}});
  EXPECT_EQ(block, R"({"signatures":[{"key":"P256:k1","sig":"s1"},{"key":"P256:k2","sig":"s2"}]})");
  auto read = decodeSignatureBlock("\n" + block + "\n");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].key, "P256:k2");
  EXPECT_EQ((*read)[1].sig, "s2");

  // Unknown members, such as "v" and "by", and text after the closing brace do not spoil the
  // block.
  auto tolerant = decodeSignatureBlock(
      R"( {"v":2,"signatures":[7,{"key":"P256:k","sig":"s","by":"ci"},{"key":1,"sig":"x"}]} and then anything)");
  ASSERT_TRUE(tolerant);
  ASSERT_EQ(tolerant->size(), 1u);  // the number and the entry with a numeric key are skipped
  EXPECT_EQ((*tolerant)[0].key, "P256:k");

  // Only blanks after the value count as no signature. Valid JSON that is not an object is no
  // block, while an object without a list under the exact name gets its own message. The last case
  // has 70,000 characters against a limit of 65,536.
  struct Bad {
    std::string rest;
    const char* error;
  } bad[] = {
      {"\n", "the manifest carries no signature"},
      {"\n[1]", "what follows the manifest is not a signature block"},
      {"\n{\"Signatures\":[]}", "what follows the manifest has no \"signatures\" list"},  // a new format: exact keys
      {"\n{\"signatures\":{}}", "what follows the manifest has no \"signatures\" list"},
      {"\n{\"signatures\":[}]", "what follows the manifest is not a signature block"},
      {"\n{\"signatures\":[\"" + std::string(70000, 'x') + "\"]}",
       "what follows the manifest is larger than the 64 KiB of a signature block"},
  };
  for (const Bad& c : bad) {
    auto r = decodeSignatureBlock(c.rest);
    ASSERT_FALSE(r) << c.rest.substr(0, 40);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Nested deeper than any stack would take: refused by its size or read, never a crash.
  EXPECT_FALSE(decodeSignatureBlock(std::string(30000, '[') + std::string(30000, ']')));
}

// The line break inside the value matters: the signed extent must run to the closing brace of the
// JSON value, not to the end of the first line.
const std::string kValue = R"({"version":"1.0","files":[)"
                           "\n"
                           R"({"name":"windows/quillmoth.exe","size":3,"sha256":")" +
                           std::string(64, 'a') + R"(","url":"/updates/objects/aa/)" + std::string(64, 'a') + R"("}]})";

TEST_F(Keys, AManifestIsReadOnlyWhenATrustedKeySignedTheseBytes) {
  const std::vector<PublicKey> trusted = {key(0).publicKey(), key(1).publicKey()};
  // The time is 0 because kValue states no expiry, so the clock has no say in these cases.
  auto open = [&](const std::string& body) { return openSignedManifest(body, trusted, realCheck, 0); };
  const std::string prefix = "manifest signature: not signed by a trusted key (";

  auto m = open(signedFile(kValue, {0}));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "1.0");
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_TRUE(open(signedFile(kValue, {1})));             // the second built-in key
  EXPECT_TRUE(open(signedFile(kValue, {2, 1})));          // a stranger's signature beside a trusted one
  EXPECT_TRUE(open("\r\n  " + signedFile(kValue, {0})));  // blanks before the value are not signed

  std::string tampered = signedFile(kValue, {0});
  // The digit stands 7 characters into the match. Replacing it keeps the JSON valid and the length
  // the same, so only the signature can reveal the change.
  tampered[tampered.find("\"size\":3") + 7] = '4';
  std::string other = signedFile(kValue, {0});
  // Overwrites the first four base64 characters, that is three raw bytes. The signature still
  // decodes to 64 bytes and so gets as far as the real check, unlike the bare "AAAA" below, which
  // is refused for its length.
  other.replace(other.find("\"sig\":\"") + 7, 4, "AAAA");
  struct Refused {
    const char* why;
    std::string body;
    std::string error;
  } refused[] = {
      {"unsigned", kValue + "\n", prefix + "the manifest carries no signature)"},
      {"empty", "", prefix + "the body holds no JSON value)"},
      {"a byte changed after signing", tampered,
       prefix + "the signature by " + shortKeyText(text(0)) + " does not match the manifest)"},
      {"another signature under the right key", other,
       prefix + "the signature by " + shortKeyText(text(0)) + " does not match the manifest)"},
      {"signed by a key the launcher does not know", signedFile(kValue, {2}),
       prefix + "signed only by keys this launcher does not know: " + shortKeyText(text(2)) + ")"},
      {"a signature that is not 64 bytes", kValue + "\n" + encodeSignatureBlock({{text(0), "AAAA"}}),
       prefix + "the signature by " + shortKeyText(text(0)) + " is not the base64 of 64 bytes)"},
      {"the value twice: the copy stands where the signatures belong",
       kValue + kValue + "\n" + encodeSignatureBlock({{text(0), sig(0, kValue)}}),
       prefix + "what follows the manifest has no \"signatures\" list)"},
  };
  for (const Refused& c : refused) {
    auto r = open(c.body);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().message(), c.error) << c.why;
  }
}

TEST_F(Keys, OneCheckPerTrustedKeyHoweverManySignaturesNameIt) {
  const std::vector<PublicKey> trusted = {key(0).publicKey()};
  // These are genuine 64-byte signatures of another message, so they pass the format checks and
  // fail only in the verification. An entry takes about 200 characters, so 300 of them come to
  // some 60,000, under the 65,536 allowed.
  std::vector<SignatureEntry> entries(300, {text(0), sig(0, "something else")});  // within the block's limit
  int checks = 0;
  auto counting = [&](const PublicKey& k, std::string_view m, const RawSignature& s) {
    ++checks;
    return realCheck(k, m, s);
  };
  EXPECT_FALSE(trustedManifestValue(kValue + "\n" + encodeSignatureBlock(entries), trusted, counting));
  // Without this bound, a body could make the launcher do 300 verifications before it is refused.
  EXPECT_EQ(checks, 1);
}

TEST_F(Keys, TheExpiryIsPartOfWhatIsSigned) {
  const std::vector<PublicKey> trusted = {key(0).publicKey()};
  const std::int64_t now = *parseRfc3339("2027-06-01T12:00:00Z");
  // Signs each value afresh with the trusted key, so a refusal below comes from the expiry and not
  // from the signature.
  auto open = [&](const std::string& value) {
    return openSignedManifest(signedFile(value, {0}), trusted, realCheck, now);
  };
  // The second argument is inserted as raw JSON, so callers write the quotes themselves and can
  // also pass null or a number.
  auto withExpiry = [](const std::string& key, const std::string& json) {
    return R"({"version":"1.0",")" + key + "\":" + json + R"(,"files":[]})";
  };
  // One second after the clock is still good, while the first refused case, equal to the clock,
  // has expired: a manifest is valid only while now is before "expires".
  EXPECT_TRUE(open(withExpiry("expires", "\"2027-06-01T12:00:01Z\"")));
  EXPECT_TRUE(open(withExpiry("expires", "null")));  // null: no expiry, like any other field
  struct Refused {
    std::string value;
    const char* error;
  } refused[] = {
      {withExpiry("expires", "\"2027-06-01T12:00:00Z\""), "manifest expired on 2027-06-01T12:00:00Z"},
      {withExpiry("Expires", "\"2020-01-01T00:00:00Z\""),
       "manifest expired on 2020-01-01T00:00:00Z"},  // key case folded
      {withExpiry("expires", "\"2027-06-01 12:00:00Z\""),
       "manifest: \"expires\" is not a UTC time like 2026-12-14T11:00:00Z: \"2027-06-01 12:00:00Z\""},
      {withExpiry("expires", "1"), "manifest: \"expires\" is a number, not a string"},
  };
  for (const Refused& c : refused) {
    auto r = open(c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A launcher without keys reads "expires" as any unknown key, whatever its value.
  std::istringstream unkeyed(withExpiry("expires", "[1,{\"x\":2}]"));
  EXPECT_TRUE(decodeManifest(unkeyed));
}

TEST_F(Keys, TheSigningTimeIsReadFromWhatIsSignedAndOnlyThere) {
  const std::vector<PublicKey> trusted = {key(0).publicKey()};
  // The fixed expiry lies twelve hours after the clock used in the loop below, so it never causes
  // a refusal there.
  auto withSigned = [](const std::string& key, const std::string& json) {
    return R"({"version":"1.0","expires":"2027-06-02T00:00:00Z",")" + key + "\":" + json + R"(,"files":[]})";
  };
  // When an error is given, signedAt is not looked at. A malformed time refuses the whole manifest
  // although its signature is good, whereas a missing or null one opens it with no time stated.
  struct Case {
    const char* why;
    std::string body;
    std::optional<std::string> signedAt;  // when opened
    const char* error;                    // nullptr: opened
  } cases[] = {
      {"stated", signedFile(withSigned("signed", "\"2026-12-14T23:05:00Z\""), {0}), "2026-12-14T23:05:00Z", nullptr},
      {"the key's case folded, as every key's", signedFile(withSigned("Signed", "\"2026-12-14T23:05:00Z\""), {0}),
       "2026-12-14T23:05:00Z", nullptr},
      {"null: none stated", signedFile(withSigned("signed", "null"), {0}), std::nullopt, nullptr},
      {"none at all", signedFile(kValue, {0}), std::nullopt, nullptr},
      {"not the form rfc3339 writes", signedFile(withSigned("signed", "\"2026-12-14T23:05:00+00:00\""), {0}),
       std::nullopt, "manifest: \"signed\" is not a UTC time like 2026-12-14T11:00:00Z: \"2026-12-14T23:05:00+00:00\""},
      {"not a day that exists", signedFile(withSigned("signed", "\"2026-02-30T00:00:00Z\""), {0}), std::nullopt,
       "manifest: \"signed\" is not a UTC time like 2026-12-14T11:00:00Z: \"2026-02-30T00:00:00Z\""},
      {"not a string", signedFile(withSigned("signed", "1765753500"), {0}), std::nullopt,
       "manifest: \"signed\" is a number, not a string"},
      // Outside the signed bytes it is nothing the launcher reads: the block after the value is.
      {"only after the signature", signedFile(kValue, {0}) + R"({"signed":"2099-01-01T00:00:00Z"})", std::nullopt,
       nullptr},
  };
  for (const Case& c : cases) {
    auto r = openSignedManifest(c.body, trusted, realCheck, *parseRfc3339("2027-06-01T12:00:00Z"));
    if (c.error) {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error().message(), c.error) << c.why;
      // A refused result holds no manifest, so the checks below must not touch it.
      continue;
    }
    ASSERT_TRUE(r) << c.why << ": " << r.error().message();
    EXPECT_EQ(timeText(r->Signed), c.signedAt) << c.why;
  }
  // Opened at any time, the same malformed time is refused (the publisher's verify checks as a
  // keyed launcher does).
  auto plain = openSignedManifest(signedFile(withSigned("signed", "\"yesterday\""), {0}), trusted, realCheck, 0);
  // Time 0 is long before the stated expiry, so the refusal can only come from "signed".
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "manifest: \"signed\" is not a UTC time like 2026-12-14T11:00:00Z: \"yesterday\"");
  // A launcher without keys reads "signed" as any unknown key, whatever its value.
  std::istringstream unkeyed(withSigned("signed", "[1,{\"x\":2}]"));
  EXPECT_TRUE(decodeManifest(unkeyed));
}

}  // namespace
}  // namespace qm

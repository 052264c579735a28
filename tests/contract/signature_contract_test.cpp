// ECDSA P-256 (platform/signature.h) and release-signing keys (platform/signing.h), stated once for
// both systems. Checking: RFC 6979's signatures pass on libcrypto and on BCrypt alike, and every
// change to them fails. Keys: made into new files only, read back whatever PEM form they come in,
// refused with words that say what a file is instead; the Windows build refuses every call, and
// its rows say so, with nothing left on disk.

#include <array>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "contract/contract_support.h"
#include "platform/signature.h"
#include "platform/signing.h"
#include "support/p256_vectors.h"

namespace qm::contract {
namespace {

using vectors::kRfc6979Key;
using vectors::kRfc6979Vectors;

// What every signing call of the Windows build answers.
constexpr std::string_view kWindowsRefusal = "signing needs the Linux build of quillmoth-publish";

// RFC 6979's P-256 private key (appendix A.2.5), whose public half is kRfc6979Key, in the forms a
// key file comes in: PKCS#8 (what keygen writes), the traditional EC form, and the traditional form
// with the public point compressed.
constexpr std::string_view kRfc6979Pkcs8 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgya+p2EW6dRZrXCFX\n"
    "Z7HWk05Qw9s26JsSe4piKxIPZyGhRANCAARg/tS6JVqdMclh63TGNW1owEm4kjth\n"
    "+mzmaWIuYPKftnkD/hAIuLyZpBrp6VYovGTy8bIMLX6fUXejwpTURiKZ\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kRfc6979Traditional =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIMmvqdhFunUWa1whV2ex1pNOUMPbNuibEnuKYisSD2choAoGCCqGSM49\n"
    "AwEHoUQDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8\n"
    "maQa6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr std::string_view kRfc6979Compressed =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MFcCAQEEIMmvqdhFunUWa1whV2ex1pNOUMPbNuibEnuKYisSD2choAoGCCqGSM49\n"
    "AwEHoSQDIgADYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Y=\n"
    "-----END EC PRIVATE KEY-----\n";
// The same key in PKCS#8 under the passphrase "secret" (PBES2, AES-256-CBC).
constexpr std::string_view kRfc6979Locked =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAjzTJPEexKBcgICCAAw\n"
    "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEP7q3gUCSSiS0UjyTROUhY0EgZBn\n"
    "IWe21EW1LJ/AE3Qe62zeKUUspU+jjlZsCuw0Xd6byVPEWuSu5KlQ5HFXDvlKW42F\n"
    "IQktdf156McguslAdDDXKuuHdIAoYT90/2W+EC90LKdPUMfxkJz/XAl++RRwbPcr\n"
    "eBU4+PZeuwqoJSS7ZBiRr+jnbUXwyrkTuSyD8+jDgOb4a9WTqbCW0cIU4XjT4NU=\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";
// Keys of other kinds, made for these tests alone.
constexpr std::string_view kP384 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDBgqJUQr1931SZdIPpx\n"
    "S7FEXeQkFO6Z27bUSr308+gdn7kMa6ftvLUUZM81Ke69haGhZANiAAQUPYatggYV\n"
    "e+G+087thQLG6ERuQvTHv+65VBOI88IhJWow6iZB2tz5KRIcTjSvMhDOxx3dzF4z\n"
    "aH5HnSa3kSgXLxU5tlvrxqpDjdSKxzgZsdHPvd5tTdCuYCmXubVRq0Q=\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kEd25519 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEILOdpp2QdRU6pgZsX9H/29v9SFaTgKbARxXODqYs7SDO\n"
    "-----END PRIVATE KEY-----\n";

using Signature = std::array<unsigned char, 64>;

// Whether verifyP256 said "valid", "not valid", or could not check at all.
enum class Verdict { valid, invalid, error };

Verdict verdictOf(std::span<const unsigned char, 65> key, std::string_view message, const Signature& signature,
                  std::string* error = nullptr) {
  auto checked = signature::verifyP256(key, message, signature);
  if (!checked) {
    if (error != nullptr) *error = checked.error().message();
    return Verdict::error;
  }
  return *checked ? Verdict::valid : Verdict::invalid;
}

TEST(SignatureContract, Rfc6979VectorsPassAndEveryChangeToThemFails) {
  struct Row {
    const char* why;
    void (*change)(std::string& message, Signature& signature);
    Verdict want;
    // Where the system may refuse the input as no signature at all rather than call it not valid:
    // the reason. Either way it must not pass.
    const char* windowsMayRefuse = nullptr;
  };
  const Row rows[] = {
      {"as published", [](std::string&, Signature&) {}, Verdict::valid},
      {"a byte more of message", [](std::string& m, Signature&) { m += ' '; }, Verdict::invalid},
      {"a byte less of message", [](std::string& m, Signature&) { m.pop_back(); }, Verdict::invalid},
      // The first and last bytes of r and of s.
      {"r's first byte", [](std::string&, Signature& s) { s[0] ^= 1; }, Verdict::invalid},
      {"r's last byte", [](std::string&, Signature& s) { s[31] ^= 1; }, Verdict::invalid},
      {"s's first byte", [](std::string&, Signature& s) { s[32] ^= 1; }, Verdict::invalid},
      {"s's last byte", [](std::string&, Signature& s) { s[63] ^= 1; }, Verdict::invalid},
      {"r and s swapped",
       [](std::string&, Signature& s) {
         for (std::size_t i = 0; i < 32; ++i) std::swap(s[i], s[32 + i]);
       },
       Verdict::invalid},
      {"r and s zero, no signature at all", [](std::string&, Signature& s) { s.fill(0); }, Verdict::invalid,
       "Windows and Wine may refuse zero r and s as a parameter"},
      {"r and s past the group's order", [](std::string&, Signature& s) { s.fill(0xff); }, Verdict::invalid,
       "Windows and Wine may refuse r and s out of range as a parameter"},
  };
  for (const auto& vector : kRfc6979Vectors) {
    for (const Row& row : rows) {
      std::string message(vector.message);
      Signature signature = vector.signature;
      row.change(message, signature);
      std::string error;
      Verdict got = verdictOf(kRfc6979Key, message, signature, &error);
      if (kWindows && row.windowsMayRefuse != nullptr && got == Verdict::error) continue;
      EXPECT_EQ(got, row.want) << vector.message << ", " << row.why << ": " << error;
    }
  }
}

TEST(SignatureContract, AKeyThatIsNoPointOfTheCurveNeverPasses) {
  struct Row {
    const char* why;
    std::array<unsigned char, 65> key;
    // Natively the check cannot be made: how the error starts.
    const char* nativeError;
    // The error on Windows, where the client refuses the key itself; nullptr where that is the
    // system's to say: Windows refuses a point off the curve when it is imported, and Wine only
    // fails every signature under it. There it must merely not pass.
    const char* windowsError = nullptr;
  };
  auto offCurve = kRfc6979Key;
  offCurve[64] ^= 1;
  auto compressedPrefix = kRfc6979Key;
  compressedPrefix[0] = 0x02;
  auto zero = std::array<unsigned char, 65>{};
  zero[0] = 0x04;
  const Row rows[] = {
      {"a point off the curve (Y's last bit changed)", offCurve, "the key is not a point of P-256"},
      // Only the uncompressed form is a key here.
      {"a compressed point's prefix on 65 bytes", compressedPrefix, "the key is not a point of P-256",
       "the key is not an uncompressed point"},
      {"the point (0, 0)", zero, "the key is not a point of P-256"},
  };
  for (const Row& row : rows) {
    for (const auto& vector : kRfc6979Vectors) {
      std::string error;
      Verdict got = verdictOf(row.key, vector.message, vector.signature, &error);
      EXPECT_NE(got, Verdict::valid) << row.why;
      if (!kWindows) {
        EXPECT_EQ(got, Verdict::error) << row.why;
        EXPECT_TRUE(error.starts_with(row.nativeError)) << row.why << ": " << error;
      } else if (row.windowsError != nullptr) {
        EXPECT_EQ(got, Verdict::error) << row.why;
        EXPECT_EQ(error, row.windowsError) << row.why;
      }
    }
  }
}

// A key read back: its public half is RFC 6979's, and what it signs checks out under that.
void expectTheRfc6979Key(const signing::PrivateKey& key, const char* why) {
  EXPECT_EQ(key.publicKey(), kRfc6979Key) << why;
  auto signature = key.sign("sample");
  ASSERT_TRUE(signature) << why << ": " << signature.error().message();
  EXPECT_EQ(verdictOf(kRfc6979Key, "sample", *signature), Verdict::valid) << why;
  EXPECT_EQ(verdictOf(kRfc6979Key, "sample ", *signature), Verdict::invalid) << why;
}

TEST(SigningContract, KeysAreReadInEveryPemFormAndAnyOtherFileIsNamed) {
  struct Row {
    const char* name;
    std::string_view pem;
    const char* problem;  // nullptr: it reads as RFC 6979's key
  };
  const Row rows[] = {
      {"pkcs8.pem", kRfc6979Pkcs8, nullptr},
      {"traditional.pem", kRfc6979Traditional, nullptr},
      // The public half comes out uncompressed whatever form the file keeps it in.
      {"compressed.pem", kRfc6979Compressed, nullptr},
      {"p384.pem", kP384, "an EC key on secp384r1, not ECDSA P-256"},
      {"ed25519.pem", kEd25519, "a key of type ED25519, not ECDSA P-256"},
      {"locked.pem", kRfc6979Locked, "the key is protected by a passphrase, which the publisher cannot ask for"},
      {"public.pem", "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n",
       "not a private key in PEM (keygen makes one)"},
      {"empty.pem", "", "not a private key in PEM (keygen makes one)"},
  };
  ScratchDir scratch;
  for (const Row& row : rows) {
    std::string path = join(scratch.path(), row.name);
    writeFile(path, std::string(row.pem));
    // From a file, and from its bytes as a pipe passes them on.
    auto fromFile = signing::PrivateKey::load(path);
    auto fromBytes = signing::PrivateKey::fromPem(std::string(row.pem), "signing key on standard input");
    if (kWindows) {
      ASSERT_FALSE(fromFile) << row.name;
      EXPECT_EQ(fromFile.error().message(), kWindowsRefusal) << row.name;
      ASSERT_FALSE(fromBytes) << row.name;
      EXPECT_EQ(fromBytes.error().message(), kWindowsRefusal) << row.name;
    } else if (row.problem == nullptr) {
      ASSERT_TRUE(fromFile) << row.name << ": " << fromFile.error().message();
      expectTheRfc6979Key(*fromFile, row.name);
      ASSERT_TRUE(fromBytes) << row.name << ": " << fromBytes.error().message();
      expectTheRfc6979Key(*fromBytes, row.name);
    } else {
      ASSERT_FALSE(fromFile) << row.name;
      EXPECT_EQ(fromFile.error().message(), "signing key " + path + ": " + row.problem);
      ASSERT_FALSE(fromBytes) << row.name;
      EXPECT_EQ(fromBytes.error().message(), std::string("signing key on standard input: ") + row.problem);
    }
    // Reading a key changes nothing of its file.
    EXPECT_EQ(readFile(path), row.pem) << row.name;
  }
  std::string missing = join(scratch.path(), "missing.pem");
  auto none = signing::PrivateKey::load(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            kWindows ? std::string(kWindowsRefusal) : "signing key " + missing + ": no such file");
}

TEST(SigningContract, AKeyIsMadeIntoANewFileOnlyAndAFailureLeavesNothing) {
  enum class There { nothing, aFile, aLinkToNothing, noFolder };
  struct Row {
    const char* why;
    There there;
    // Natively: "none" (made), or how the message starts; "$P" stands for the path. On Windows
    // every row is refused with kWindowsRefusal.
    const char* want;
  };
  const Row rows[] = {
      {"a new name", There::nothing, "none"},
      // A lost key is a launcher that trusts nothing one can sign.
      {"another key file", There::aFile, "key file $P exists already: a key is never overwritten"},
      // Never through a link, even one that points nowhere yet.
      {"a link to nothing", There::aLinkToNothing, "key file $P exists already: a key is never overwritten"},
      {"a folder that does not exist", There::noFolder, "create $P: "},
  };
  constexpr std::string_view kOlder = "an older key";
  for (const Row& row : rows) {
    ScratchDir scratch;
    Sentinels sentinels(scratch);
    std::string folder = join(scratch.path(), "keys");
    makeFolder(folder);
    std::string missingFolder = join(folder, "missing");
    std::string path = join(row.there == There::noFolder ? missingFolder : folder, "release.pem");
    std::string elsewhere = join(scratch.path(), "elsewhere.pem");
    // Around the entry that is there (the missing folder itself, where there is none).
    sentinels.plantAround(row.there == There::noFolder ? missingFolder : path);
    if (row.there == There::aFile) writeFile(path, std::string(kOlder));
    if (row.there == There::aLinkToNothing && !makeLink(elsewhere, path)) {
      std::cout << "  row skipped: " << row.why << ": this account cannot make a symbolic link\n";
      continue;
    }

    auto key = signing::PrivateKey::generate(path);
    std::string want = row.want;
    if (auto at = want.find("$P"); at != std::string::npos) want.replace(at, 2, path);
    if (kWindows) {
      ASSERT_FALSE(key) << row.why;
      EXPECT_EQ(key.error().message(), kWindowsRefusal) << row.why;
      if (row.there == There::nothing) {
        EXPECT_FALSE(exists(path)) << row.why;
      }
    } else if (want == "none") {
      ASSERT_TRUE(key) << row.why << ": " << key.error().message();
      std::string pem = readFile(path);
      EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;  // PKCS#8, no passphrase
      auto loaded = signing::PrivateKey::load(path);
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(loaded->publicKey(), key->publicKey());
      auto signature = key->sign("message");
      ASSERT_TRUE(signature) << signature.error().message();
      EXPECT_EQ(verdictOf(loaded->publicKey(), "message", *signature), Verdict::valid);
    } else {
      ASSERT_FALSE(key) << row.why;
      EXPECT_TRUE(key.error().message().starts_with(want)) << row.why << ": " << key.error().message();
    }
    if (row.there == There::aFile) {
      EXPECT_EQ(readFile(path), kOlder) << row.why;
    }
    if (row.there == There::aLinkToNothing) {
      EXPECT_FALSE(exists(elsewhere)) << row.why;
      removeLink(path);
    }
    if (row.there == There::noFolder) {
      EXPECT_FALSE(exists(missingFolder)) << row.why;
    }
    EXPECT_TRUE(sentinels.intact()) << row.why;
  }
}

}  // namespace
}  // namespace qm::contract

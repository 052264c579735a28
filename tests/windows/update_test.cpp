// SHA-256 on BCrypt, the digest comparison of installed files, and download() against the local
// update server (started by test_download.py, which passes its address in QUILLMOTH_TEST_SERVER;
// without it the download cases skip).

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "core/manifest.h"
#include "launcher/update/download.h"
#include "launcher/update/same_file.h"
#include "platform/console.h"
#include "platform/sha256.h"
#include "support/messages.h"
#include "test_support.h"

namespace qm {
namespace {

using testing::ScratchDir;

// SHA-256 of zero bytes, so an empty file really has a digest and is not the same case as an empty
// digest string. Both constants are 64 lower-case hex characters, and the cases below rely on
// that: the comparisons treat an upper-case copy as a different digest.
const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* kHelloDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // "hello"

// Hashes the whole input in one update on a new Sha256, as the reference for the piecewise case.
// The span is built from pointer and size, so an empty view becomes a span of length 0.
std::string digestOf(std::string_view data) {
  Sha256 h;
  h.update(std::span<const char>(data.data(), data.size()));
  return h.hexDigest();
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(digestOf(""), kEmptyDigest);
  EXPECT_EQ(digestOf("hello"), kHelloDigest);
  // This input is 56 bytes. SHA-256 padding adds at least one byte and an 8-byte length, 65 in
  // all, so it spills into a second 64-byte block, which the two shorter inputs never need.
  EXPECT_EQ(digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  // A million "a" fed in uneven pieces gives the digest of the whole.
  Sha256 pieces;
  // 7919 is 123 blocks of 64 bytes plus 47, so pieces keep ending in the middle of a block and the
  // hash has to carry the remainder from one update to the next.
  std::string block(7919, 'a');
  std::size_t left = 1000000;
  while (left > 0) {
    // 126 full pieces make 997794 bytes, so the last one is cut to the 2206 that remain. Without
    // the limit the total would pass a million and the digest would differ.
    std::size_t n = std::min(left, block.size());
    pieces.update(std::span<const char>(block.data(), n));
    left -= n;
  }
  EXPECT_EQ(pieces.hexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(SameFile, TrueOnlyForAReadableFileWithExactlyThatDigest) {
  ScratchDir dir;
  testing::writeFile(dir / "hello.txt", "hello");
  testing::writeFile(dir / "empty.bin", "");
  std::string upper = kHelloDigest;
  // The cast to unsigned char keeps the argument in the range toupper accepts; digits pass through
  // unchanged, so only the letters a to f differ from the right digest.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* why;
    std::string path;
    std::string digest;
    bool same;
  };
  // Each false row would turn true under one plausible slip: the directory is paired with the
  // digest of no bytes, in case an unreadable path is hashed as empty, and the 63-character prefix
  // catches a comparison that stops at the shorter string. An empty wanted digest matches nothing,
  // not even an empty file.
  const Case cases[] = {
      {"right digest", dir / "hello.txt", kHelloDigest, true},
      {"missing file", dir / "missing.txt", kHelloDigest, false},
      {"a directory", dir.path(), kEmptyDigest, false},
      {"empty wanted digest", dir / "hello.txt", "", false},
      {"right digest in upper case", dir / "hello.txt", upper, false},
      {"right digest with a trailing blank", dir / "hello.txt", std::string(kHelloDigest) + " ", false},
      {"a prefix of the right digest", dir / "hello.txt", std::string(kHelloDigest).substr(0, 63), false},
      {"empty file, digest of empty input", dir / "empty.bin", kEmptyDigest, true},
      {"empty file, empty digest", dir / "empty.bin", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameFile(c.path, c.digest), c.same) << c.why;
}

TEST(SameFile, AFileLockedAgainstReadingIsNotTheSame) {
  ScratchDir dir;
  std::string path = dir / "locked.bin";
  testing::writeFile(path, "hello");
  // Share mode 0 makes every other open of the file fail until this handle is closed.
  HANDLE h = CreateFileW(testing::wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(sameFile(path, kHelloDigest));
  CloseHandle(h);
  // Same path and digest as before the close, so the lock alone accounts for the earlier false.
  EXPECT_TRUE(sameFile(path, kHelloDigest));
}

// Names in the folder other than the ones given: a leftover temporary file shows up here.
std::vector<std::string> othersIn(const std::string& dir, std::initializer_list<const char*> known) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(testing::wide(dir + "\\*").c_str(), &data);
  // A folder that cannot be listed gives an empty result, the same as one without leftovers, so
  // the callers also check the file they expect there.
  if (find == INVALID_HANDLE_VALUE) return out;
  // FindFirstFileW has already filled in the first entry, so the body must run once before
  // FindNextFileW overwrites it.
  do {
    std::u16string name(reinterpret_cast<const char16_t*>(data.cFileName));
    std::string n = utf16ToUtf8(name);
    if (n == "." || n == "..") continue;
    bool listed = false;
    // An exact, case-sensitive match: a known name that comes back in other letter case is
    // reported as an extra.
    for (const char* k : known) listed = listed || n == k;
    if (!listed) out.push_back(n);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

TEST(Download, InstallsAVerifiedFileOverTheOldOne) {
  // The macro declares `base` in this scope and returns from the test when the variable is unset,
  // so it stands before any other set-up.
  QM_REQUIRE_SERVER(base, "QUILLMOTH_TEST_SERVER");
  ScratchDir dir;
  testing::writeFile(dir / "hello.txt", "old contents");
  // The trailing slashes of the base go; the entry's URL is appended as it is.
  auto done = download(base + "//", manifestFile{"windows/hello.txt", 5, kHelloDigest, "/files/hello"}, dir.path(),
                       SizeRule::loose, console::out);
  ASSERT_TRUE(done) << done.error().message();
  // The entry is named windows/hello.txt, yet the file lands directly in the install folder: only
  // the last part of the name is used.
  EXPECT_EQ(testing::readFile(dir / "hello.txt"), "hello");
  EXPECT_EQ(othersIn(dir.path(), {"hello.txt"}), std::vector<std::string>{});
}

TEST(Download, ASignedSizeIsTheDecodedLengthWhateverTheAnswerAnnounces) {
  QM_REQUIRE_SERVER(base, "QUILLMOTH_TEST_SERVER");
  // Its Content-Length, none (the body ends with the connection), and the gzip-coded length (not 5).
  for (const char* url : {"/files/hello", "/files/hello-unsized", "/files/hello-gzip"}) {
    // A new folder for each URL, so the file checked below can only come from this round's
    // download.
    ScratchDir dir;
    auto done =
        download(base, manifestFile{"hello.txt", 5, kHelloDigest, url}, dir.path(), SizeRule::exact, console::out);
    ASSERT_TRUE(done) << url << ": " << done.error().message();
    EXPECT_EQ(testing::readFile(dir / "hello.txt"), "hello") << url;
    EXPECT_EQ(othersIn(dir.path(), {"hello.txt"}), std::vector<std::string>{}) << url;
  }
}

TEST(Download, FailuresLeaveTheInstallAsItWas) {
  QM_REQUIRE_SERVER(base, "QUILLMOTH_TEST_SERVER");
  struct Case {
    const char* why;
    manifestFile entry;
    std::string message;  // whole, or the start when it ends in "..."
    SizeRule sizes = SizeRule::loose;
  };
  // Mismatch messages show at most the first 16 characters of each digest: the 20-character wanted
  // value is cut to 0123456789abcdef, while "abc" appears whole. Under the exact rule 0 is a real
  // limit, not a mark for an unknown size, and a negative size gets its own message.
  const Case cases[] = {
      {"digest differs",
       {"hello.txt", 5, "0123456789abcdef0123", "/files/hello"},
       "checksum mismatch (got 2cf24dba5fb0a30e, want 0123456789abcdef)"},
      {"wanted digest in upper case",
       {"hello.txt", 5, "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824", "/files/hello"},
       "checksum mismatch (got 2cf24dba5fb0a30e, want 2CF24DBA5FB0A30E)"},
      {"short wanted digest shown whole",
       {"hello.txt", 5, "abc", "/files/hello"},
       "checksum mismatch (got 2cf24dba5fb0a30e, want abc)"},
      {"empty wanted digest", {"hello.txt", 5, "", "/files/hello"}, "checksum mismatch (got 2cf24dba5fb0a30e, want )"},
      {"status 404", {"hello.txt", 5, kHelloDigest, "/files/missing"}, "HTTP 404"},
      {"status 500", {"hello.txt", 5, kHelloDigest, "/files/error"}, "HTTP 500"},
      {"body cut short", {"hello.txt", 1000, kHelloDigest, "/files/cut"}, "reading ..."},
      // A signed size: the answer's announced length must be it, the body no longer and no shorter.
      {"signed size below the Content-Length",
       {"hello.txt", 4, kHelloDigest, "/files/hello"},
       "size mismatch (Content-Length 5, want 4)",
       SizeRule::exact},
      {"signed size above the Content-Length",
       {"hello.txt", 6, kHelloDigest, "/files/hello"},
       "size mismatch (Content-Length 5, want 6)",
       SizeRule::exact},
      {"signed size passed by a body without a length",
       {"hello.txt", 4, kHelloDigest, "/files/hello-unsized"},
       "size mismatch (got more than 4 bytes, want 4)",
       SizeRule::exact},
      {"signed size not reached by a body without a length",
       {"hello.txt", 6, kHelloDigest, "/files/hello-unsized"},
       "size mismatch (got 5 bytes, want 6)",
       SizeRule::exact},
      {"signed size passed by the decoded bytes of a gzip-coded body",
       {"hello.txt", 4, kHelloDigest, "/files/hello-gzip"},
       "size mismatch (got more than 4 bytes, want 4)",
       SizeRule::exact},
      {"signed size 0 and a body of one byte or more",
       {"hello.txt", 0, kHelloDigest, "/files/hello-unsized"},
       "size mismatch (got more than 0 bytes, want 0)",
       SizeRule::exact},
      {"signed negative size",
       {"hello.txt", -1, kHelloDigest, "/files/hello"},
       "the manifest gives it a negative size (-1 bytes)",
       SizeRule::exact},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    // The old contents differ from what the server sends, so a replacement that slipped through
    // would show.
    testing::writeFile(dir / "hello.txt", "old contents");
    auto done = download(base, c.entry, dir.path(), c.sizes, console::out);
    ASSERT_FALSE(done) << c.why;
    EXPECT_TRUE(testing::messageMatches(done.error().message(), c.message)) << c.why;
    EXPECT_EQ(testing::readFile(dir / "hello.txt"), "old contents") << c.why;
    EXPECT_EQ(othersIn(dir.path(), {"hello.txt"}), std::vector<std::string>{}) << c.why;
  }
}

TEST(Download, ADestinationHeldOpenWithoutDeleteSharingIsNotReplaced) {
  QM_REQUIRE_SERVER(base, "QUILLMOTH_TEST_SERVER");
  ScratchDir dir;
  std::string destination = dir / "hello.txt";
  testing::writeFile(destination, "running");
  // As a running program holds its executable: reading shared, deleting not.
  HANDLE h = CreateFileW(testing::wide(destination).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto done = download(base, manifestFile{"hello.txt", 5, kHelloDigest, "/files/hello"}, dir.path(), SizeRule::loose,
                       console::out);
  // Closed before the assertions, since a failing ASSERT leaves the test at once and the scratch
  // folder could not then delete a file still held open.
  CloseHandle(h);
  ASSERT_FALSE(done);
  // The error comes from the rename, after the body has been fetched and checked, so a temporary
  // file existed by then and the last check shows it was removed.
  EXPECT_TRUE(done.error().message().starts_with("rename ")) << done.error().message();
  EXPECT_EQ(testing::readFile(destination), "running");
  EXPECT_EQ(othersIn(dir.path(), {"hello.txt"}), std::vector<std::string>{});
}

TEST(Download, PermissionBitsDecideOnlyTheReadOnlyMarkAndLeaveFilesWritable) {
  QM_REQUIRE_SERVER(base, "QUILLMOTH_TEST_SERVER");
  ScratchDir dir;
  // The first two names differ only in case and mean the same file on Windows, so the second round
  // also replaces an existing executable.
  for (const char* name : {"quillmoth.exe", "QUILLMOTH.EXE", "game.x86_64", "data.pck"}) {
    auto done = download(base, manifestFile{std::string("windows/") + name, 5, kHelloDigest, "/files/hello"},
                         dir.path(), SizeRule::loose, console::out);
    ASSERT_TRUE(done) << name << ": " << done.error().message();
    DWORD attributes = GetFileAttributesW(testing::wide(dir / name).c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so a missing file would otherwise be reported as
    // a read-only one.
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << name;
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u) << name;
  }
}

TEST(Download, AMissingInstallDirectoryFailsBeforeAnyTemporaryName) {
  QM_REQUIRE_SERVER(base, "QUILLMOTH_TEST_SERVER");
  ScratchDir dir;
  auto done = download(base, manifestFile{"hello.txt", 5, kHelloDigest, "/files/hello"}, dir / "absent",
                       SizeRule::loose, console::out);
  ASSERT_FALSE(done);
  // Only the ".dl-" part of the message is fixed here; the rest of the wording may change freely.
  EXPECT_NE(done.error().message().find(".dl-"), std::string::npos) << done.error().message();
}

}  // namespace
}  // namespace qm

// Decoding the release manifest and selecting the Windows entries.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/manifest.h"

namespace qm {
namespace {

// Feeds literal JSON text and hand-built manifests to the manifest code and compares the values,
// or the error text, with what is written beside each case. The decoding tests come first; the
// others cover times, object paths, launcher versions, file names and the choice of Windows
// entries, which applies the local-name and plain-name rules tested just before it. This helper
// gives each body a fresh stream, so no read position or stream state passes from one case to the
// next. Tests share constants and small helpers but no mutable state, so their order does not
// matter. Table rows carry their input or a reason into the assertion, so a failure names its row.
Result<manifest> decode(const std::string& body) {
  std::istringstream in(body);
  return decodeManifest(in);
}

// The two digests are two characters long and the document still decodes, so the decoder does not
// hold an entry's own "sha256" to 64 digits. That differs from the digests inside "chunks" and
// "launcher", which make the value unusable when they are too short.
const char* kGood = R"({"version":"1.2.3","files":[
  {"name":"windows/quillmoth.exe","size":1048576,"sha256":"ab","url":"/files/windows/quillmoth.exe"},
  {"name":"readme.txt","size":-3,"sha256":"cd","url":"/files/readme.txt"}]})";

TEST(DecodeManifest, ReadsEveryField) {
  auto m = decode(kGood);
  // A fatal assertion leaves the test here, so the lines below do not reach through a result that
  // holds an error. The streamed message is evaluated only on failure, which is when there is an
  // error to ask for.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "1.2.3");
  // This has to be fatal too: indexing Files[1] in a shorter vector would be undefined behaviour
  // instead of a clean test failure.
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files[0].Name, "windows/quillmoth.exe");
  EXPECT_EQ(m->Files[0].Size, 1048576);
  EXPECT_EQ(m->Files[0].SHA256, "ab");
  EXPECT_EQ(m->Files[0].URL, "/files/windows/quillmoth.exe");
  EXPECT_EQ(m->Files[1].Name, "readme.txt");
  EXPECT_EQ(m->Files[1].Size, -3);  // negative sizes are accepted: they are for display only
}

// These rows fix how lenient the decoder is. A key that is missing or null leaves its field at the
// empty value: an empty string, size 0 or no entries. Keys match without regard to letter case,
// unknown keys are skipped with all they contain, and reading ends with the first JSON value.
// Tightening any of this would reject documents that are accepted today.
TEST(DecodeManifest, AcceptedDocuments) {
  struct Case {
    const char* why;
    std::string body;
    std::string version;
    std::size_t files;
    std::string firstName;
    // Wide enough for both ends of the 64-bit range. The lowest value is written as
    // -9223372036854775807LL - 1 because C++ reads the minus sign as an operator applied
    // afterwards, and 9223372036854775808 alone does not fit a long long.
    long long firstSize;
  };
  const Case cases[] = {
      {"only the first value is read; what follows is never examined",
       R"({"version":"a","files":[{"name":"x"}]} {"version":"b"} garbage [)", "a", 1, "x", 0},
      {"trailing newline and text", "{\"version\":\"a\"}\nnot json at all", "a", 0, "", 0},
      {"a second document glued on", R"({"version":"a"}{"version":"b"})", "a", 0, "", 0},
      {"whitespace before the value is skipped", " \t\r\n{\"version\":\"a\"}", "a", 0, "", 0},
      {"null document: an empty manifest", "null", "", 0, "", 0},
      {"null document followed by garbage", "null}}}", "", 0, "", 0},
      {"no known keys: an empty manifest", R"({"other":1})", "", 0, "", 0},
      {"keys in capitals", R"({"VERSION":"a","FILES":[{"NAME":"x","SIZE":5,"SHA256":"h","URL":"/u"}]})", "a", 1, "x",
       5},
      {"keys in mixed case", R"({"Version":"a","Files":[{"Name":"x","Size":5,"Sha256":"h","Url":"/u"}]})", "a", 1, "x",
       5},
      // U+017F LATIN SMALL LETTER LONG S folds to "s" under simple case folding, U+212A KELVIN SIGN to "k".
      {"keys equal under Unicode simple folding", "{\"ver\xC5\xBFion\":\"a\",\"files\":[{\"\xC5\xBFize\":7}]}", "a", 1,
       "", 7},
      {"unknown keys with nested values are skipped",
       R"({"extra":{"deep":[1,2,{"x":[null,true,"s",1.5]}]},"version":"a","files":[{"name":"x","meta":{"a":[1]},"n":1e9}],"tail":[[]]})",
       "a", 1, "x", 0},
      {"null fields are empty", R"({"version":null,"files":[{"name":null,"size":null,"sha256":null,"url":null}]})", "",
       1, "", 0},
      {"null files: no entries", R"({"version":"a","files":null})", "a", 0, "", 0},
      {"a null element is an empty entry", R"({"files":[null]})", "", 1, "", 0},
      {"size 0", R"({"files":[{"size":0}]})", "", 1, "", 0},
      {"size at the top of int64", R"({"files":[{"size":9223372036854775807}]})", "", 1, "", 9223372036854775807LL},
      {"size at the bottom of int64", R"({"files":[{"size":-9223372036854775808}]})", "", 1, "",
       (-9223372036854775807LL - 1)},
      {"a string may hold any character", R"({"version":"\u00e9\u2014\ud83d\ude00 \"q\""})",
       "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80 \"q\"", 0, "", 0},
  };
  for (const Case& c : cases) {
    auto m = decode(c.body);
    ASSERT_TRUE(m) << c.why << ": " << m.error().message();
    EXPECT_EQ(m->Version, c.version) << c.why;
    ASSERT_EQ(m->Files.size(), c.files) << c.why;
    // Rows that expect no entries have no Files[0] to look at, so their firstName and firstSize
    // are fillers that go unchecked. Where there are entries, only the first is compared; the
    // count covers the rest.
    if (c.files > 0) {
      EXPECT_EQ(m->Files[0].Name, c.firstName) << c.why;
      EXPECT_EQ(m->Files[0].Size, c.firstSize) << c.why;
    }
  }
}

TEST(DecodeManifest, RejectedDocuments) {
  struct Case {
    const char* why;
    std::string body;
    std::string message;  // the whole message, or its start when it ends in "..."
  };
  // A rejected number is quoted as the document spells it, so 12.0 and 1e3 appear unchanged
  // although both are whole in value. The form decides, not the value: a fraction or an exponent
  // is refused. 9223372036854775808 is 2^63, one more than the largest signed 64-bit integer,
  // while its negative is accepted in the table of good documents.
  const Case cases[] = {
      {"empty body", "", "JSON parse error at line 1, column 1: ..."},
      {"only whitespace", "  \n", "JSON parse error at line 2, column 1: ..."},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"a\"}",
       "JSON parse error at line 1, column 1: the body begins with byte 0xEF (a byte-order mark?), not with a "
       "JSON value"},
      {"byte-order mark after blanks", " \xEF\xBB\xBF{}", "JSON parse error at line 1, column 2: ..."},
      {"truncated document", R"({"version":"a","files":[{"name":"x")", "JSON parse error at line 1, ..."},
      {"truncated inside a string", R"({"version":"a)", "JSON parse error at line 1, ..."},
      {"malformed", R"({"version":"a",})", "JSON parse error at line 1, ..."},
      {"malformed value under an unknown key", R"({"extra":[1,2,}],"version":"a"})", "JSON parse error at line 1, ..."},
      {"top level is an array", "[]", "manifest: the document is an array, not an object"},
      {"top level is a string", "\"x\"", "manifest: the document is a string, not an object"},
      {"top level is a number", "12", "manifest: the document is a number, not an object"},
      {"version is a number", R"({"version":1})", "manifest: \"version\" is a number, not a string"},
      {"version is an object", R"({"Version":{}})", "manifest: \"version\" is an object, not a string"},
      {"files is an object", R"({"files":{}})", "manifest: \"files\" is an object, not an array"},
      {"files is a string", R"({"files":"x"})", "manifest: \"files\" is a string, not an array"},
      {"an entry is a string", R"({"files":[{"name":"a"},"x"]})", "manifest: files[1] is a string, not an object"},
      {"an entry is an array", R"({"files":[[]]})", "manifest: files[0] is an array, not an object"},
      {"sha256 is a number", R"({"files":[{"name":"a","sha256":5}]})",
       "manifest: \"sha256\" of files[0] is a number, not a string"},
      {"name is a boolean", R"({"files":[{"name":true}]})",
       "manifest: \"name\" of files[0] is a boolean, not a string"},
      {"url is an array", R"({"files":[{"url":[]}]})", "manifest: \"url\" of files[0] is an array, not a string"},
      {"size with a fraction", R"({"files":[{"size":1.5}]})",
       "manifest: \"size\" of files[0] is 1.5, not an integer that fits 64 bits"},
      {"size with a zero fraction", R"({"files":[{"size":12.0}]})",
       "manifest: \"size\" of files[0] is 12.0, not an integer that fits 64 bits"},
      {"size with an exponent", R"({"files":[{"size":1e3}]})",
       "manifest: \"size\" of files[0] is 1e3, not an integer that fits 64 bits"},
      {"size as a string", R"({"files":[{"size":"12"}]})",
       "manifest: \"size\" of files[0] is a string, not an integer that fits 64 bits"},
      {"size one past int64", R"({"files":[{"size":9223372036854775808}]})",
       "manifest: \"size\" of files[0] is 9223372036854775808, not an integer that fits 64 bits"},
      {"size beyond uint64", R"({"files":[{"size":-99999999999999999999}]})",
       "manifest: \"size\" of files[0] is -99999999999999999999, not an integer that fits 64 bits"},
      {"a wrong kind late in the document fails it all",
       R"({"version":"a","files":[{"name":"a"},{"name":"b"},{"name":"c","size":"1"}]})",
       "manifest: \"size\" of files[2] is a string, not an integer that fits 64 bits"},
      {"a folded key is checked like the exact one", R"({"files":[{"SHA256":1}]})",
       "manifest: \"sha256\" of files[0] is a number, not a string"},
  };
  for (const Case& c : cases) {
    auto m = decode(c.body);
    ASSERT_FALSE(m) << c.why;
    const std::string& got = m.error().message();
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 3))) << c.why << ": " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.why;
    }
  }
}

// An entry's "chunks" names its chunk index. Whatever it holds, it never fails the manifest: an
// unusable one reads as none, and the file is downloaded whole as before.
TEST(DecodeManifest, ChunksKeyIsKeptOnlyWhenUsable) {
  // Full length and lower-case hexadecimal, so in rows about the url or the size the digest cannot
  // be the reason for a refusal.
  const std::string digest(64, 'c');
  // A file of 1 MiB may need an index of the header and 65 entries: 68 + 20 * 65 bytes.
  const std::string fileOf1MiB = R"("name":"a.pck","size":1048576,"sha256":"ab","url":"/u/a")";
  // The flag says whether the entry ends up with a chunk index. It does not say whether decoding
  // succeeds, because every row expects that, including those with nonsense under "chunks".
  struct Case {
    const char* why;
    std::string entry;  // the whole entry object
    bool usable;
  };
  // Pastes its argument as raw JSON, which lets a row hold any kind of value and even add keys.
  // Passing good followed by ,"chunks":"none" closes the first value and repeats the key within
  // the same entry.
  auto withChunks = [&](const std::string& chunks) { return "{" + fileOf1MiB + R"(,"chunks":)" + chunks + "}"; };
  // The size 1368 is exactly the bound worked out above, 68 + 20 * 65, so this value also tests
  // that the limit is inclusive. The row with 1369 is refused by one byte.
  const std::string good = R"({"url":"/u/i","sha256":")" + digest + R"(","size":1368})";
  // Two rules here constrain when the decoder may decide. The entry's "size" can follow "chunks",
  // so the bound cannot be settled from what was read before the index. A repeated key replaces
  // the earlier one in both directions: a later bad value must clear a good one already stored,
  // and a later good value must recover from a bad one.
  const Case cases[] = {
      {"a whole, well-formed value", withChunks(good), true},
      {"members in another order, with one of no meaning",
       withChunks(R"({"size":1368,"extra":[1,{"x":2}],"sha256":")" + digest + R"(","url":"/u/i"})"), true},
      {"keys in capitals, as every key of the manifest may be",
       "{" + fileOf1MiB + R"(,"CHUNKS":{"URL":"/u/i","SHA256":")" + digest + R"(","Size":1368})" + "}", true},
      {"the entry's size comes after chunks: the bound is checked against it",
       R"({"name":"a.pck","chunks":)" + good + R"(,"size":1048576,"sha256":"ab","url":"/u/a"})", true},
      {"no chunks key", "{" + fileOf1MiB + "}", false},
      {"null", withChunks("null"), false},
      {"a string", withChunks(R"("/u/i")"), false},
      {"a number", withChunks("5"), false},
      {"an array", withChunks(R"([{"url":"/u/i"}])"), false},
      {"no url", withChunks(R"({"sha256":")" + digest + R"(","size":1368})"), false},
      {"an empty url", withChunks(R"({"url":"","sha256":")" + digest + R"(","size":1368})"), false},
      {"url of the wrong kind", withChunks(R"({"url":7,"sha256":")" + digest + R"(","size":1368})"), false},
      {"sha256 in capitals", withChunks(R"({"url":"/u/i","sha256":")" + std::string(64, 'C') + R"(","size":1368})"),
       false},
      {"sha256 too short", withChunks(R"({"url":"/u/i","sha256":"cc","size":1368})"), false},
      {"size missing", withChunks(R"({"url":"/u/i","sha256":")" + digest + R"("})"), false},
      {"size zero", withChunks(R"({"url":"/u/i","sha256":")" + digest + R"(","size":0})"), false},
      {"size negative", withChunks(R"({"url":"/u/i","sha256":")" + digest + R"(","size":-5})"), false},
      {"size as a string", withChunks(R"({"url":"/u/i","sha256":")" + digest + R"(","size":"1368"})"), false},
      {"size with a fraction", withChunks(R"({"url":"/u/i","sha256":")" + digest + R"(","size":1368.5})"), false},
      {"size past what a file of 1 MiB can need",
       withChunks(R"({"url":"/u/i","sha256":")" + digest + R"(","size":1369})"), false},
      {"size past the 64-bit range",
       withChunks(R"({"url":"/u/i","sha256":")" + digest + R"(","size":99999999999999999999})"), false},
      {"a member that is an object", withChunks(R"({"url":{"a":1},"sha256":")" + digest + R"(","size":1368})"), false},
      {"a good value repeated by a bad one: the last counts", withChunks(good + R"(,"chunks":"none")"), false},
      {"a bad value repeated by a good one", withChunks(R"("none","chunks":)" + good), true},
  };
  for (const Case& c : cases) {
    // The entry under test is followed by a plain second one. That shows that reading resumes at
    // the right depth after a skipped or malformed index, and gives the checks below an entry onto
    // which leftover state would spill.
    auto m = decode(R"({"version":"1","files":[)" + c.entry + R"(,{"name":"b","size":1,"url":"/u/b"}]})");
    ASSERT_TRUE(m) << c.why << ": " << m.error().message();
    ASSERT_EQ(m->Files.size(), 2u) << c.why;
    EXPECT_EQ(m->Files[0].Name, "a.pck") << c.why;
    EXPECT_EQ(m->Files[0].URL, "/u/a") << c.why;  // the file's own url, never the index's
    EXPECT_EQ(m->Files[0].Chunks.has_value(), c.usable) << c.why;
    // The expectation above is not fatal, so the optional is tested again before it is
    // dereferenced. Without that, a usable row that decoded to nothing would be undefined
    // behaviour after the reported failure. Rows marked unusable have no members to compare.
    if (c.usable && m->Files[0].Chunks) {
      EXPECT_EQ(m->Files[0].Chunks->URL, "/u/i") << c.why;
      EXPECT_EQ(m->Files[0].Chunks->SHA256, digest) << c.why;
      EXPECT_EQ(m->Files[0].Chunks->Size, 1368) << c.why;
    }
    // One entry's chunks never reach the next.
    EXPECT_FALSE(m->Files[1].Chunks) << c.why;
    EXPECT_EQ(m->Files[1].URL, "/u/b") << c.why;
  }
}

// The top-level "launcher" names a launcher executable. Like an entry's "chunks", whatever it holds
// never fails the manifest: an unusable one reads as none, and the release installs as before.
TEST(DecodeManifest, LauncherKeyIsKeptOnlyWhenUsable) {
  // Like the chunk index, the launcher needs a digest of 64 lower-case hexadecimal digits. The
  // rows below change the case, the length and the alphabet one at a time.
  const std::string digest(64, 'e');
  struct Case {
    const char* why;
    std::string launcher;  // the text after "launcher": (empty: no such key)
    bool usable;
  };
  auto with = [&](const std::string& version, const std::string& size, const std::string& sha256,
                  const std::string& url) {
    return R"({"version":)" + version + R"(,"size":)" + size + R"(,"sha256":)" + sha256 + R"(,"url":)" + url + "}";
  };
  const std::string quoted = "\"" + digest + "\"";
  // A complete value with all four members. Leaving out any one of them, as four rows below do,
  // makes the whole launcher read as none; there is no partly filled launcher.
  const std::string good = with(R"("0.2.0.0")", "1234567", quoted, R"("/updates/objects/ee/e")");
  const Case cases[] = {
      {"a whole, well-formed value", good, true},
      {"members in another order, with one of no meaning",
       R"({"url":"/updates/objects/ee/e","extra":[1,{"version":"x"}],"sha256":)" + quoted +
           R"(,"size":1234567,"version":"0.2.0.0"})",
       true},
      {"keys in capitals, as every key of the manifest may be",
       R"({"VERSION":"0.2.0.0","Size":1234567,"SHA256":)" + quoted + R"(,"URL":"/updates/objects/ee/e"})", true},
      {"no launcher key", "", false},
      {"null", "null", false},
      {"a string", R"("0.2.0.0")", false},
      {"a number", "5", false},
      {"an array", "[" + good + "]", false},
      {"no version", R"({"size":1234567,"sha256":)" + quoted + R"(,"url":"/u"})", false},
      {"no size", R"({"version":"0.2.0.0","sha256":)" + quoted + R"(,"url":"/u"})", false},
      {"no sha256", R"({"version":"0.2.0.0","size":1234567,"url":"/u"})", false},
      {"no url", R"({"version":"0.2.0.0","size":1234567,"sha256":)" + quoted + "}", false},
      {"version a number", with("0.2", "1234567", quoted, R"("/u")"), false},
      {"version of three parts", with(R"("0.2.0")", "1234567", quoted, R"("/u")"), false},
      {"version of five parts", with(R"("0.2.0.0.0")", "1234567", quoted, R"("/u")"), false},
      {"version with a leading zero", with(R"("0.02.0.0")", "1234567", quoted, R"("/u")"), false},
      {"version part past 65535", with(R"("0.65536.0.0")", "1234567", quoted, R"("/u")"), false},
      {"version null", with("null", "1234567", quoted, R"("/u")"), false},
      {"size zero", with(R"("0.2.0.0")", "0", quoted, R"("/u")"), false},
      {"size negative", with(R"("0.2.0.0")", "-1", quoted, R"("/u")"), false},
      {"size as a string", with(R"("0.2.0.0")", R"("1234567")", quoted, R"("/u")"), false},
      {"size with a fraction", with(R"("0.2.0.0")", "1.5", quoted, R"("/u")"), false},
      {"size past the 64-bit range", with(R"("0.2.0.0")", "99999999999999999999", quoted, R"("/u")"), false},
      {"sha256 in capitals", with(R"("0.2.0.0")", "1", "\"" + std::string(64, 'E') + "\"", R"("/u")"), false},
      {"sha256 too short", with(R"("0.2.0.0")", "1", R"("ee")", R"("/u")"), false},
      {"sha256 not hexadecimal", with(R"("0.2.0.0")", "1", "\"" + std::string(64, 'g') + "\"", R"("/u")"), false},
      {"an empty url", with(R"("0.2.0.0")", "1", quoted, R"("")"), false},
      {"url of the wrong kind", with(R"("0.2.0.0")", "1", quoted, "7"), false},
      {"a member that is an object", with(R"({"v":"0.2.0.0"})", "1", quoted, R"("/u")"), false},
      {"a good value repeated by a bad one: the last counts", good + R"(,"launcher":"none")", false},
      {"a bad value repeated by a good one", R"("none","launcher":)" + good, true},
  };
  for (const Case& c : cases) {
    // An empty launcher text adds no key at all, which is a different case from the literal null.
    // The closing "after" object has a "version" of its own: if the decoder lost track of its
    // depth while skipping a bad launcher, that 9 could replace the expected 1.4.
    std::string body = R"({"version":"1.4","files":[{"name":"a","size":1,"sha256":"ab","url":"/u/a"}])" +
                       (c.launcher.empty() ? std::string() : R"(,"launcher":)" + c.launcher) +
                       R"(,"after":{"version":"9"}})";
    auto m = decode(body);
    ASSERT_TRUE(m) << c.why << ": " << m.error().message();
    // The rest of the manifest is read as ever: the launcher's members never reach it.
    EXPECT_EQ(m->Version, "1.4") << c.why;
    ASSERT_EQ(m->Files.size(), 1u) << c.why;
    EXPECT_EQ(m->Files[0].URL, "/u/a") << c.why;
    EXPECT_EQ(m->Files[0].Size, 1) << c.why;
    EXPECT_EQ(m->Launcher.has_value(), c.usable) << c.why;
    // Tested again because the expectation before it lets the test go on, and an empty optional
    // must not be dereferenced.
    if (c.usable && m->Launcher) {
      EXPECT_EQ(m->Launcher->Version, "0.2.0.0") << c.why;
      // The launcher holds its version twice, as the text from the document and as four numbers.
      // Both are checked, since a change to one could leave them disagreeing.
      EXPECT_EQ(m->Launcher->Number, (LauncherVersion{0, 2, 0, 0})) << c.why;
      EXPECT_EQ(m->Launcher->Size, 1234567) << c.why;
      EXPECT_EQ(m->Launcher->SHA256, digest) << c.why;
      EXPECT_EQ(m->Launcher->URL, "/updates/objects/ee/e") << c.why;
    }
  }
}

// The keyed launcher's decoder reads the same launcher as the plain one.
TEST(DecodeManifest, LauncherKeyBesideExpiryAndSigningTime) {
  // The launcher stands between the two times, and "signed" comes after it, so the decoder must
  // return to the top level with both times still being read. The empty "files" array is no error
  // at this stage; an empty selection is refused later, by forThisPlatform.
  std::istringstream in(R"({"version":"1","expires":"2030-01-01T00:00:00Z","launcher":{"version":"1.0.0.1",)"
                        R"("size":2,"sha256":")" +
                        std::string(64, 'a') + R"(","url":"/l"},"signed":"2026-01-01T00:00:00Z","files":[]})");
  // Calls the decoder directly because the helper uses the one-argument form, which leaves Expires
  // and Signed unset.
  auto m = decodeManifest(in, ManifestTimes::read);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->Launcher);
  EXPECT_EQ(m->Launcher->Number, (LauncherVersion{1, 0, 0, 1}));
  EXPECT_EQ(timeText(m->Expires), "2030-01-01T00:00:00Z");
  EXPECT_EQ(timeText(m->Signed), "2026-01-01T00:00:00Z");
}

// A time keeps the text it was read from, whatever it holds; only the form rfc3339 writes has a value.
TEST(ManifestTime, KeepsItsTextAndReadsItsSecondsOnce) {
  // The expected seconds can be checked by hand: 14 December 2026 is day 20801 after 1 January
  // 1970, and 20801 * 86400 + 11 * 3600 = 1797246000. The row with +00:00 names the same instant
  // but has no value, because the spelling must be the one with a plain Z and no fraction.
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"2026-12-14T11:00:00Z", 1797246000},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-14T11:00:00+00:00", std::nullopt},
      {"2026-12-14T11:00:00.5Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(manifestTime(c.text), (ManifestTime{c.text, c.seconds})) << c.text;
  // The opposite direction: built from seconds, a time gets the canonical text. Reading that text
  // gives the same seconds again, as the first row above shows, so the two constructions agree.
  EXPECT_EQ(manifestTime(std::int64_t{1797246000}), (ManifestTime{"2026-12-14T11:00:00Z", 1797246000}));
  // An absent time yields absent text, not an empty string. The difference matters because an
  // empty string is itself a text that a time can hold, as the last row of the table shows.
  EXPECT_EQ(timeText(std::nullopt), std::nullopt);
  // Read only when asked for: to any other reading both keys are unknown, even of the wrong kind.
  std::istringstream unkeyed(R"({"version":"1","expires":"2030-01-01T00:00:00Z","signed":[1],"files":[]})");
  auto m = decodeManifest(unkeyed);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Expires, std::nullopt);
  EXPECT_EQ(m->Signed, std::nullopt);
}

// The URL of a content-addressed object: the objects folder, the digest's first two digits, the digest.
TEST(ObjectUrl, NamesTheObjectByItsDigest) {
  const std::string sha = "ab" + std::string(62, 'c');
  // The path has no leading slash and the URL has one; apart from that they are equal. The folder
  // repeats digits that stay in the file name, so "ab" followed by 62 c's lies in folder ab under
  // its full 64 digits.
  EXPECT_EQ(objectPath(sha), "updates/objects/ab/" + sha);
  EXPECT_EQ(objectUrl(sha), "/updates/objects/ab/" + sha);
}

TEST(LauncherVersion, ReadsFourPartsWithOneSpellingEach) {
  struct Case {
    const char* text;
    std::optional<LauncherVersion> want;
  };
  const Case cases[] = {
      {"0.1.0.0", LauncherVersion{0, 1, 0, 0}},
      {"0.0.0.0", LauncherVersion{0, 0, 0, 0}},
      {"65535.65535.65535.65535", LauncherVersion{65535, 65535, 65535, 65535}},
      {"10.200.3000.40000", LauncherVersion{10, 200, 3000, 40000}},
      {"65536.0.0.0", std::nullopt},     // past a part's 16 bits
      {"0.0.0.99999", std::nullopt},     // five digits, still past them
      {"0.0.0.100000", std::nullopt},    // six digits
      {"00.1.0.0", std::nullopt},        // a leading zero
      {"0.1.0.01", std::nullopt},        // a leading zero in the last part
      {"0.1.0", std::nullopt},           // three parts
      {"0.1.0.0.0", std::nullopt},       // five parts
      {"0.1.0.0.", std::nullopt},        // a trailing dot
      {".0.1.0.0", std::nullopt},        // a leading dot
      {"0..1.0", std::nullopt},          // an empty part
      {"0.1.0.0 ", std::nullopt},        // a trailing blank
      {" 0.1.0.0", std::nullopt},        // a leading blank
      {"0.1.0.+1", std::nullopt},        // a sign
      {"0.1.0.-1", std::nullopt},        // a sign
      {"0.1.0.1a", std::nullopt},        // a letter
      {"v0.1.0.0", std::nullopt},        // a prefix
      {"0.1.0.\xD9\xA1", std::nullopt},  // an Arabic-Indic digit one
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseLauncherVersion(c.text), c.want) << "\"" << c.text << "\"";
    // Accepted rows go back to text and must reproduce the input exactly. A refused row has no
    // version to write, so it is left out.
    if (c.want) {
      EXPECT_EQ(launcherVersionText(*c.want), c.text);
    }
  }
}

// Skipping an unknown value must not cost a call frame per level of nesting. With 200000 levels a
// recursive reader or destructor would be likely to overflow the stack, which ends the whole test
// program instead of failing one case.
TEST(DecodeManifest, DeepNestingUnderAnUnknownKeyDoesNotExhaustTheStack) {
  const std::size_t depth = 200000;
  // The known key comes after the nested arrays, so finding "v" also shows that every closing
  // bracket was matched and the reader is back at the top level.
  std::string body = "{\"junk\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"version\":\"v\"}";
  auto m = decode(body);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "v");

  // The same depth with objects, this time inside an entry. Each step adds one opening brace and a
  // key, the innermost value is 1, and the 200000 closing braces end just the value of "x". The
  // "name" that follows therefore belongs to the entry again.
  std::string objects = "{\"files\":[{\"x\":";
  for (std::size_t i = 0; i < depth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(depth, '}') + ",\"name\":\"n\"}]}";
  auto o = decode(objects);
  ASSERT_TRUE(o) << o.error().message();
  ASSERT_EQ(o->Files.size(), 1u);
  EXPECT_EQ(o->Files[0].Name, "n");
}

// The JSON reader keeps every byte since the last string or number for its error messages; long
// runs of blanks are cut before it sees them, and what a message quotes is cut to its end.
TEST(DecodeManifest, LongRunsOfBlanksChangeNoValueAndNoMessageGrowsWithThem) {
  // Large enough that a message or buffer growing with the blanks stands out clearly against the
  // limit of 300 used below.
  const std::string run(100000, ' ');
  const std::string lines(100000, '\n');
  // Blanks inside strings are content and stay; an escaped quote does not end a string.
  std::string body = run + "{" + lines + "\"version\"" + run + ":" + "\"a" + run + "\\\"" + run + "\"," + lines +
                     "\"files\":[" + run + "{\"name\":\"" + run + "\"}" + run + "]" + run + "}" + run;
  auto m = decode(body);
  ASSERT_TRUE(m) << m.error().message();
  // The value is a, 100000 blanks, a quote and 100000 blanks: 200002 characters. Losing even one
  // blank fails the comparison, as would treating the escaped quote as the end of the string,
  // because the blanks after it would then be cut as if they lay between tokens.
  EXPECT_EQ(m->Version, "a" + run + "\"" + run);
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].Name, run);

  // A run of blanks, then a bad byte: the reader used to quote every blank, a line feed as
  // "<U+000A>".
  auto broken = decode("{\"version\":" + lines + "x");
  ASSERT_FALSE(broken);
  // A quoted line feed takes eight characters, so 100000 of them would make a message of some
  // 800000. The text printed on failure is cut to 300 characters, which keeps the test log
  // readable if the limit is broken.
  EXPECT_LT(broken.error().message().size(), 300u) << broken.error().message().substr(0, 300);
  EXPECT_TRUE(broken.error().message().ends_with("<U+000A>x'")) << broken.error().message();

  // Brackets are no blanks: they stay, but the message quotes only the end of them.
  auto deep = decode("{\"x\":" + std::string(100000, '[') + "tru!");
  ASSERT_FALSE(deep);
  // The quoted part is bounded by a count of bytes: 76 brackets and the four characters of "tru!"
  // make 80. Reading stops at the exclamation mark, where "true" needed an e, so that is the last
  // byte quoted.
  EXPECT_LT(deep.error().message().size(), 300u) << deep.error().message().substr(0, 300);
  // The last 80 bytes of what was read, after an ellipsis.
  EXPECT_TRUE(deep.error().message().ends_with("last read: '\u2026" + std::string(76, '[') + "tru!'"))
      << deep.error().message();
}

// The decoder must consume nothing beyond the closing brace. REST follows it without a blank, so
// reading even one byte ahead without giving it back would shorten what is found afterwards. The
// stream is made here because the shared helper hides its own.
TEST(DecodeManifest, StopsReadingAtTheEndOfTheFirstValue) {
  std::istringstream in(R"({"version":"a"}REST)");
  ASSERT_TRUE(decodeManifest(in));
  std::string rest;
  // Resets the stream's state flags, since an extraction fails at once if one was left set. It
  // does not move the read position, so the check still sees where the decoder stopped.
  in.clear();
  in >> rest;
  EXPECT_EQ(rest, "REST");
}

// Only the forward slash separates. A name ending in one has an empty local name, which
// isPlainFileName refuses, so such an entry drops out of the selection further down.
TEST(LocalName, IsThePartAfterTheLastSlash) {
  EXPECT_EQ(localName("windows/data/a.dll"), "a.dll");
  EXPECT_EQ(localName("windows/quillmoth.pck"), "quillmoth.pck");
  EXPECT_EQ(localName("readme.txt"), "readme.txt");
  EXPECT_EQ(localName("windows/"), "");
  EXPECT_EQ(localName("a\\b"), "a\\b");  // a backslash separates nothing in a manifest name
}

TEST(IsPlainFileName, Table) {
  using namespace std::string_view_literals;
  struct Case {
    // A view with its own length, because two rows contain U+0000. Through a plain character
    // pointer "..\0x" would end after the two dots and repeat an earlier row; the sv suffix keeps
    // all four characters.
    std::string_view name;
    bool plain;
  };
  // The device-name rows mark both edges of the rule. The part before the first dot must be the
  // whole device name, so PRN.tar.gz is refused and console.txt is not. A port needs exactly one
  // digit from 1 to 9 or a superscript such as U+00B9, so com0 and com10 are ordinary names.
  const Case cases[] = {
      {"quillmoth.exe", true},
      {".dl-1", true},
      {"a b", true},
      {"\xC3\xA9.txt", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a\\b", false},
      {"\\", false},
      {"C:", false},
      {"a:b", false},
      // Windows drops trailing dots and blanks: "..." would name the install directory itself.
      {"...", false},
      {"a.", false},
      {"a ", false},
      {"a.pck.", false},
      {"a. ", false},
      // A control character: the name would be cut at U+0000 (".." here), or is not allowed.
      {"..\0x"sv, false},
      {"a\0"sv, false},
      {"a\x1a.pck", false},
      {"\tx", false},
      {"a\nb", false},
      {"a\x7f", false},
      // Device names, in any case, alone or before an extension (with blanks before it too).
      {"CON", false},
      {"con.txt", false},
      {"Aux.pck", false},
      {"nul", false},
      {"PRN.tar.gz", false},
      {"com1", false},
      {"COM9.dll", false},
      {"lpt1", false},
      {"LPT9.x", false},
      {"com\u00b9", false},
      {"nul .txt", false},
      // ...but only those names, whole.
      {"console.txt", true},
      {"con_", true},
      {"aux2.pck", true},
      {"com10", true},
      {"com0", true},
      {"lpt", true},
      {".con", true},
      {"xcon.txt", true},
      {"a.con", true},
      // The launcher's own record of the signing time, in any letter case (Windows disks ignore it;
      // U+017F folds to "s" under Unicode case rules)...
      {".quillmoth-signed", false},
      {".QUILLMOTH-SIGNED", false},
      {".Quillmoth-Signed", false},
      {".quillmoth-\u017figned", false},
      // ...but that name alone, whole.
      {"quillmoth-signed", true},
      {".quillmoth-signed.txt", true},
      {".quillmoth-signed2", true},
      {"x.quillmoth-signed", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isPlainFileName(c.name), c.plain) << "\"" << std::string(c.name) << "\"";
}

// Builds an entry for tests in which only the name matters. The size, the digest "h" and the URL
// are fillers that play no part in the selection.
manifestFile named(const char* name) { return manifestFile{name, 1, "h", std::string("/files/") + name}; }

// Reduces entries to their names so that one vector comparison covers content, order and
// duplicates, and a failure prints readable lists.
std::vector<std::string> namesOf(const std::vector<manifestFile>& files) {
  std::vector<std::string> out;
  for (const manifestFile& f : files) out.push_back(f.Name);
  return out;
}

// Selection has two steps. An entry qualifies if its name starts with exactly "windows/" or
// contains no slash, except a top-level BUILD_INFO.txt. Then its local name must be a plain file
// name. So windows/data/a.dll stays, Windows/x.exe and windowsx/a fail the first step, and
// windows/CON fails the second.
TEST(ForThisPlatform, SelectsTheWindowsEntriesInOrder) {
  struct Case {
    const char* why;
    std::vector<const char*> names;
    // Full manifest names: the folder prefix is kept on selected entries. Two entries with the
    // same local name, such as a.dll and windows/a.dll, both remain, so a caller must not assume
    // that local names are unique.
    std::vector<std::string> selected;
  };
  const Case cases[] = {
      {"the rules in one release",
       {"BUILD_INFO.txt", "windows/BUILD_INFO.txt", "Windows/x.exe", "readme.txt", "linux/x"},
       {"windows/BUILD_INFO.txt", "readme.txt"}},
      {"deeper folders under windows/ are selected",
       {"windows/data/a.dll", "windows/quillmoth.exe"},
       {"windows/data/a.dll", "windows/quillmoth.exe"}},
      {"manifest order is kept and duplicates of a local name both stay",
       {"a.dll", "windows/a.dll", "z.txt"},
       {"a.dll", "windows/a.dll", "z.txt"}},
      {"no plain local name: dropped after selection",
       {"windows/", "..", ".", "a\\b.exe", "windows/x:y", "windows/..", "ok.txt"},
       {"ok.txt"}},
      {"names Windows treats specially are dropped too",
       {"windows/CON", "windows/con.txt", "Aux.pck", "windows/a.", "windows/b ", "ok.txt"},
       {"ok.txt"}},
      {"the launcher's record of the signing time, in any letter case, at the top and under windows/",
       {".quillmoth-signed", "windows/.quillmoth-signed", "windows/.QUILLMOTH-SIGNED", "windows/data/.Quillmoth-signed",
        "windows/.quillmoth-signed.txt", "ok.txt"},
       {"windows/.quillmoth-signed.txt", "ok.txt"}},
      {"letter case of the prefix counts", {"WINDOWS/a", "windows/b"}, {"windows/b"}},
      {"a top-level name that merely starts like the folder", {"windows", "windowsx/a"}, {"windows"}},
  };
  for (const Case& c : cases) {
    manifest m{"1.0", {}};
    for (const char* n : c.names) m.Files.push_back(named(n));
    auto got = forThisPlatform(m);
    ASSERT_TRUE(got) << c.why << ": " << got.error().message();
    EXPECT_EQ(namesOf(*got), c.selected) << c.why;
  }
}

// Selection passes on the size, digest and URL unchanged and puts the entries in a new list, so
// the manifest can still be used afterwards.
TEST(ForThisPlatform, CopiesEntriesWhole) {
  manifest m{"1.0", {manifestFile{"windows/a.dll", 42, "digest", "/u/a"}}};
  auto got = forThisPlatform(m);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Size, 42);
  EXPECT_EQ((*got)[0].SHA256, "digest");
  EXPECT_EQ((*got)[0].URL, "/u/a");
  EXPECT_EQ(m.Files.size(), 1u);  // the manifest is left as it was
}

// A release with nothing for this platform is an error, not an empty list, so a caller with a
// successful result has at least one entry. The third row shows that this is judged after unusable
// names are dropped: five entries go in and none is left.
TEST(ForThisPlatform, NothingSelectedIsAnError) {
  struct Case {
    const char* why;
    manifest m;
    const char* message;
  };
  // The version is put into the message as it stands. An empty manifest has an empty version,
  // which leaves two blanks in a row after "build".
  const Case cases[] = {
      {"no files", manifest{"2.0", {}}, "build 2.0 has no files for windows"},
      {"empty manifest (null document)", manifest{}, "build  has no files for windows"},
      {"only other platforms and unusable names",
       manifest{"3", {named("linux/x"), named("BUILD_INFO.txt"), named("windows/"), named(".."), named("a\\b")}},
       "build 3 has no files for windows"},
  };
  for (const Case& c : cases) {
    auto got = forThisPlatform(c.m);
    ASSERT_FALSE(got) << c.why;
    EXPECT_EQ(got.error().message(), c.message) << c.why;
  }
}

}  // namespace
}  // namespace qm

// The publisher's reading of a release value: what it keeps unchanged, what it writes, what it refuses,
// the objects it names and when two values are the same release.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "core/chunk_index.h"
#include "core/json.h"
#include "core/manifest.h"
#include "publisher/rules/release_value.h"
#include "publisher/rules/site_layout.h"

namespace qm::publish {
namespace {

// Digests of one repeated digit have the right form without hashing anything, and are easy to tell
// apart in a failure. The parentheses matter: with braces the 64 would be taken as a character,
// giving the two-character string "@a".
const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

// One entry as the publisher writes it, followed by `others` (",\"k\":v…" or empty).
std::string entry(std::string_view name, std::int64_t size, const std::string& sha, std::string_view others = {}) {
  // The URL is derived from the digest, so an entry made here agrees with itself; rows that need a
  // mismatch spell the entry out. The name goes in unescaped, so pass one that needs no escape.
  // `others` has to bring its own leading comma.
  return "{\"name\":\"" + std::string(name) + "\",\"size\":" + std::to_string(size) + ",\"sha256\":\"" + sha +
         "\",\"url\":\"" + objectUrl(sha) + "\"" + std::string(others) + "}";
}

// "files":[ … ] as the publisher writes it.
std::string files(const std::vector<std::string>& entries) {
  // An empty list stays on one line. The loop below would otherwise leave a line feed between the
  // brackets, which is not the form the publisher writes.
  if (entries.empty()) return "\"files\":[]";
  std::string out = "\"files\":[";
  // The separator comes before each entry: a line feed for the first, a comma and a line feed
  // after that. Two entries thus give "[", LF, first, ",", LF, second, LF, "]", with no comma
  // after the last.
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i == 0 ? "\n" : ",\n") + entries[i];
  return out + "\n]";
}

// The form every site published so far carries, written here apart from the model: "version", then
// "expires" when given, then the files sorted by name in byte order, one entry a line.
std::string publishedForm(std::string_view version, std::vector<manifestFile> fileList,
                          const std::optional<std::string>& expires = std::nullopt) {
  // The list is taken by value, so sorting it leaves the caller's vector in its own order.
  // std::string compares its characters as unsigned bytes, which gives byte order for non-ASCII
  // names as well.
  std::sort(fileList.begin(), fileList.end(),
            [](const manifestFile& a, const manifestFile& b) { return a.Name < b.Name; });
  std::vector<std::string> entries;
  for (const manifestFile& f : fileList)
    entries.push_back("{\"name\":" + jsonString(f.Name) + ",\"size\":" + std::to_string(f.Size) + ",\"sha256\":\"" +
                      f.SHA256 + "\",\"url\":\"" + objectUrl(f.SHA256) + "\"}");
  // The comma after the version, or after "expires" when it is given, is added here, as files()
  // starts straight with its key.
  return "{\"version\":" + jsonString(version) + (expires ? ",\"expires\":" + jsonString(*expires) : "") + "," +
         files(entries) + "}";
}

// A launcher's "launcher" of this version, size and digest, at its object's URL.
LauncherRelease launcherAt(const std::string& version, std::int64_t size, const std::string& sha256) {
  // The parsed number is filled in as well as the text because the records are compared whole. A
  // version that does not parse falls back to a default LauncherVersion, so this helper does not
  // fail by itself.
  return {.Version = version,
          .Number = parseLauncherVersion(version).value_or(LauncherVersion{}),
          .Size = size,
          .SHA256 = sha256,
          .URL = objectUrl(sha256)};
}

// Runs the launcher's own decoder with its default handling of times. The line feed is added
// because a value is served with one at its end, and the decoder has to accept it.
Result<manifest> launcherReads(const std::string& value) {
  std::istringstream body(value + "\n");
  return decodeManifest(body);
}

// Each text is already in the form the publisher writes, so reading and writing it again has to
// return the same bytes. Where unknown keys stand, and the blanks inside their values, are
// therefore part of what is checked; a reader that parsed and rewrote them would turn "{\"x\" : [
// ]}" into something else.
TEST(ReleaseReading, PublisherFormReadsBackByteForByteWithEveryUnknownKey) {
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"today's form",
       "{\"version\":\"1.0\"," + files({entry("a.txt", 0, kShaB), entry("windows/b.pck", 5, kShaA)}) + "}"},
      {"no files", "{\"version\":\"1.0\",\"files\":[]}"},
      {"signed: expires and signed before files",
       "{\"version\":\"1.0\",\"expires\":\"2027-01-01T00:00:00Z\",\"signed\":\"2026-12-14T00:00:00Z\"," +
           files({entry("a", 1, kShaA)}) + "}"},
      {"unknown keys before and after files",
       "{\"version\":\"2\",\"channel\":\"beta\"," + files({entry("a", 1, kShaA)}) +
           ",\"notes\":{\"en\":\"a \\\"b\\\"\",\"fr\":\"\u00e9t\u00e9\",\"n\":[1,2.5e3,-0,null,true]}}"},
      {"an unknown key before version", "{\"schema\":3,\"version\":\"2\"," + files({}) + "}"},
      {"entry keys: nested objects, arrays, escapes, non-ASCII, blanks inside a kept value",
       "{\"version\":\"2\"," +
           files({entry("a", 1, kShaA,
                        ",\"parts\":[{\"sha256\":\"" + kShaB + "\",\"size\":3}, {\"x\" : [ ]}],\"mode\":420"),
                  entry("b", 2, kShaB, ",\"s\":\"\\u00e9\\n\\\\\u65e5\",\"t\":true,\"z\":null,\"f\":-1.5E-3")}) +
           "}"},
      {"a key with an escape",
       "{\"version\":\"2\",\"we\\\"ird\":{}," + files({entry("a", 1, kShaA, ",\"k\\\\\":0")}) + "}"},
  };
  for (const Case& c : cases) {
    // This record is the reference for the rest of the row: it is written out, compared with the
    // one read from a manifest file, and compared with the launcher's reading of the same text.
    Result<manifest> v = readRelease(c.text);
    ASSERT_TRUE(v) << c.why << ": " << v.error().message();
    EXPECT_EQ(encodeRelease(*v), c.text) << c.why;
    // A manifest file (value, line feed, signature block) reads the same.
    Result<manifest> file = readRelease(manifestFileBytes(c.text, {{"P256:x", "c2ln"}}));
    ASSERT_TRUE(file) << c.why << ": " << file.error().message();
    EXPECT_EQ(encodeRelease(*file), c.text) << c.why;
    // The launcher reads the records the publisher read, with and without release keys.
    for (ManifestTimes times : {ManifestTimes::unknown, ManifestTimes::read}) {
      // A new stream for each pass, since decoding uses up the one it is given.
      std::istringstream body(c.text);
      Result<manifest> read = decodeManifest(body, times);
      ASSERT_TRUE(read) << c.why << ": " << read.error().message();
      // launcherReading reduces the publisher's record to what the launcher would have decoded
      // under the same setting for times. The whole records are compared, so a field that one side
      // fills and the other leaves out fails here.
      EXPECT_EQ(launcherReading(*v, times), *read) << c.why;
    }
    // What the publisher writes, the launcher reads, with the same files.
    Result<manifest> m = launcherReads(encodeRelease(*v));
    ASSERT_TRUE(m) << c.why << ": " << m.error().message();
    EXPECT_EQ(m->Version, v->Version) << c.why;
    // The sizes have to agree before the loop indexes both lists; an EXPECT would let it run past
    // the shorter one.
    ASSERT_EQ(m->Files.size(), v->Files.size()) << c.why;
    for (std::size_t i = 0; i < m->Files.size(); ++i) {
      EXPECT_EQ(m->Files[i].Name, v->Files[i].Name) << c.why;
      EXPECT_EQ(m->Files[i].Size, v->Files[i].Size) << c.why;
      EXPECT_EQ(m->Files[i].SHA256, v->Files[i].SHA256) << c.why;
      EXPECT_EQ(m->Files[i].URL, v->Files[i].URL) << c.why;
    }
  }
}

TEST(ReleaseReading, KeptKeysAreTheirExactText) {
  std::string text = "{\"version\":\"2\",\"notes\":{ \"a\" : 1 }," +
                     files({entry("a", 1, kShaA, ",\"parts\":[1, 2],\"s\":\"\\u00e9\"")}) + "}";
  Result<manifest> v = readRelease("  \n" + text + "\n");
  ASSERT_TRUE(v) << v.error().message();
  // The known keys "version" and "files" are not listed here; "notes" is. Its text is the raw JSON
  // of the value, without the key.
  EXPECT_EQ(otherKeys(*v), (std::vector<JsonMember>{{"notes", "{ \"a\" : 1 }"}}));
  ASSERT_EQ(v->Files.size(), 1u);
  EXPECT_EQ(v->Files[0].Others, (std::vector<JsonMember>{{"parts", "[1, 2]"}, {"s", "\"\\u00e9\""}}));
}

// Compares two ways of writing the same release: the model, through newRelease and encodeRelease,
// and publishedForm, which builds the text from the list alone. A change of key order, sorting or
// line breaks in the model shows up as a difference.
TEST(ReleaseReading, FromFilesWritesThePublishedForm) {
  struct Case {
    const char* why;
    std::string version;
    std::vector<manifestFile> files;
  } cases[] = {
      {"unsorted, escapes in the version and a name",
       "1.0 \"beta\"",
       {{"windows/b.pck", 5, kShaA, objectUrl(kShaA)}, {"a\n.txt", 0, kShaB, objectUrl(kShaB)}}},
      {"no files", "v", {}},
      {"non-ASCII and a control character", "\u00e9\x01", {{"windows/\u65e5.txt", 7, kShaA, objectUrl(kShaA)}}},
  };
  for (const Case& c : cases) {
    // The first row hands over its files out of order, "windows/b.pck" before "a\n.txt".
    // newRelease has to put them in byte order itself, as publishedForm does on its own copy.
    manifest v = newRelease(c.version, c.files);
    EXPECT_EQ(encodeRelease(v), publishedForm(c.version, c.files)) << c.why;
    // The same object is changed after it was written once, so the second comparison also shows
    // that adding a time leaves the files and the version as they were.
    setTime(v, "expires", manifestTime("2027-01-01T00:00:00Z"));
    EXPECT_EQ(encodeRelease(v), publishedForm(c.version, c.files, "2027-01-01T00:00:00Z")) << c.why;
    // Reading back and writing again has to be stable, so that a value taken from a site and
    // published unchanged keeps its bytes.
    Result<manifest> back = readRelease(encodeRelease(v));
    ASSERT_TRUE(back) << c.why << ": " << back.error().message();
    EXPECT_EQ(encodeRelease(*back), encodeRelease(v)) << c.why;
  }
}

// A key set for the first time goes in right before "files", behind those set earlier, so expires
// then signed come out in that order. Setting it again replaces the value in place, and setting
// nullopt removes the key together with its comma.
TEST(ReleaseReading, SetTextGoesRightBeforeFilesAndKeepsItsPlace) {
  manifest v = newRelease("1", {{"a", 1, kShaA, objectUrl(kShaA)}});
  EXPECT_EQ(timeText(v.Expires), std::nullopt);
  setTime(v, "expires", manifestTime("2027-01-01T00:00:00Z"));
  setTime(v, "signed", manifestTime("2026-12-14T00:00:00Z"));
  // The files part is the same in the comparisons below; what changes is the text in front of it.
  const std::string signedFiles = files({entry("a", 1, kShaA)});
  EXPECT_EQ(encodeRelease(v),
            "{\"version\":\"1\",\"expires\":\"2027-01-01T00:00:00Z\",\"signed\":\"2026-12-14T00:00:00Z\"," +
                signedFiles + "}");
  // A new value for a key there already stays where it is.
  setTime(v, "expires", manifestTime("2028-\"x\""));
  // The text is no valid time and is still handed back unchanged: timeText gives what was set, not
  // a time written anew. The quotes are escaped in the encoded value and plain here.
  EXPECT_EQ(timeText(v.Expires), "2028-\"x\"");
  EXPECT_EQ(encodeRelease(v), "{\"version\":\"1\",\"expires\":\"2028-\\\"x\\\"\",\"signed\":\"2026-12-14T00:00:00Z\"," +
                                  signedFiles + "}");
  setTime(v, "expires", std::nullopt);
  EXPECT_EQ(timeText(v.Expires), std::nullopt);
  EXPECT_EQ(encodeRelease(v), "{\"version\":\"1\",\"signed\":\"2026-12-14T00:00:00Z\"," + signedFiles + "}");

  // Read: before "files" even when other keys follow it.
  Result<manifest> read = readRelease("{\"version\":\"1\"," + signedFiles + ",\"after\":1}");
  ASSERT_TRUE(read) << read.error().message();
  // With "after" behind the files, a setter that appended to the end of the object would give
  // another order than the one expected next.
  setTime(*read, "signed", manifestTime("s"));
  EXPECT_EQ(encodeRelease(*read), "{\"version\":\"1\",\"signed\":\"s\"," + signedFiles + ",\"after\":1}");
  EXPECT_EQ(timeText(read->Signed), "s");
}

// The objects follow the files in name order, not the digests: file a names the object of b's
// first, then b names the object of a's. File c has the same digest and size as b and adds
// nothing, so three files give two objects.
TEST(ReleaseReading, ObjectsAreEachFilesObjectOnceOrTheProblems) {
  manifest good = newRelease(
      "1", {{"b", 5, kShaA, objectUrl(kShaA)}, {"a", 0, kShaB, objectUrl(kShaB)}, {"c", 5, kShaA, objectUrl(kShaA)}});
  Result<std::vector<ObjectRef>> refs = releaseObjects(good);
  ASSERT_TRUE(refs) << refs.error().message();
  EXPECT_EQ(*refs, (std::vector<ObjectRef>{{objectPath(kShaB), 0, kShaB}, {objectPath(kShaA), 5, kShaA}}));

  // The entries are given as text because newRelease starts from records, while these rows test
  // what may stand in a value that somebody else wrote.
  struct Case {
    const char* why;
    std::string entries;
    std::string problem;
  } cases[] = {
      {"a url that is not its object's",
       "{\"name\":\"a\",\"size\":1,\"sha256\":\"" + kShaA + "\",\"url\":\"https://elsewhere.example/a\"}",
       "\"url\" is \"https://elsewhere.example/a\", not its object's url"},
      {"another object's url",
       "{\"name\":\"a\",\"size\":1,\"sha256\":\"" + kShaA + "\",\"url\":\"" + objectUrl(kShaB) + "\"}",
       "not its object's url"},
      {"a digest that climbs out of the objects folder",
       "{\"name\":\"a\",\"size\":1,\"sha256\":\"../../../etc/passwd\",\"url\":\"/updates/objects/../../../etc/"
       "passwd\"}",
       "\"sha256\" is not 64 lower-case hexadecimal digits"},
      {"an upper-case digest",
       "{\"name\":\"a\",\"size\":1,\"sha256\":\"" + std::string(64, 'A') + "\",\"url\":\"" +
           objectUrl(std::string(64, 'A')) + "\"}",
       "\"sha256\" is not 64 lower-case hexadecimal digits"},
      {"a negative size", entry("a", -1, kShaA), "\"size\" is negative"},
      {"one object, two sizes", entry("a", 1, kShaA) + "," + entry("b", 2, kShaA),
       "files[1] (\"b\"): object " + kShaA + " named with the sizes 1 and 2"},
  };
  for (const Case& c : cases) {
    Result<manifest> v = readRelease("{\"version\":\"1\",\"files\":[" + c.entries + "]}");
    // Reading accepts these values and the check of the objects refuses them. The two steps are
    // separate, so code that goes on to use the paths or sizes has to call releaseObjects and look
    // at its result.
    ASSERT_TRUE(v) << c.why << ": " << v.error().message();
    Result<std::vector<ObjectRef>> objects = releaseObjects(*v);
    ASSERT_FALSE(objects) << c.why;
    // Looks for a part of the message, since one value may have several problems and the text may
    // name them together.
    EXPECT_NE(objects.error().message().find(c.problem), std::string::npos)
        << c.why << ": " << objects.error().message();
  }
}

// Three kinds of value are refused: those of the wrong JSON type, those with a key missing or
// given twice, and those with a key that differs from a known one in case alone. The launcher
// would read such a key as the known one, so keeping it as unknown would let the two programs see
// different releases.
TEST(ReleaseReading, RefusesWhatItCannotModel) {
  const std::string one = entry("a", 1, kShaA);
  // The size rows mark the edges of an integer. 1.0 is refused for its form although its value is
  // whole, and 9223372036854775808 is one more than the largest signed 64-bit number, so it must
  // not wrap to a negative size.
  struct Case {
    const char* why;
    std::string text;
    std::string problem;
  } cases[] = {
      {"nothing", "  \n", "no JSON value"},
      {"malformed JSON", "{\"version\":\"1\",\"files\":[}", "manifest: JSON parse error"},
      {"a bracket that never closes", "{\"version\":\"1\",\"files\":[", "manifest: JSON parse error"},
      {"an array", "[1]", "the value is an array, not an object"},
      {"a string", "\"x\"", "the value is a string, not an object"},
      {"a top-level key twice", "{\"version\":\"1\",\"files\":[],\"version\":\"2\"}", "\"version\" is there twice"},
      {"an unknown top-level key twice", "{\"version\":\"1\",\"x\":1,\"files\":[],\"x\":1}", "\"x\" is there twice"},
      {"an entry key twice", "{\"version\":\"1\",\"files\":[{\"name\":\"a\",\"size\":1,\"name\":\"b\"}]}",
       "files[0] has the key \"name\" twice"},
      {"an unknown entry key twice", "{\"version\":\"1\",\"files\":[" + entry("a", 1, kShaA, ",\"c\":1,\"c\":2") + "]}",
       "files[0] has the key \"c\" twice"},
      {"a top-level key the launcher reads as files", "{\"version\":\"1\",\"files\":[],\"Files\":[" + one + "]}",
       "\"Files\" is read by the launcher as \"files\""},
      {"a top-level key the launcher reads as expires", "{\"version\":\"1\",\"EXPIRES\":\"x\",\"files\":[]}",
       "\"EXPIRES\" is read by the launcher as \"expires\""},
      {"a top-level key a launcher with release keys reads as signed",
       "{\"version\":\"1\",\"Signed\":\"2027-01-01T00:00:00Z\",\"files\":[]}",
       "\"Signed\" is read by the launcher as \"signed\""},
      {"an entry key the launcher reads as sha256",
       "{\"version\":\"1\",\"files\":[" + entry("a", 1, kShaA, ",\"SHA256\":\"" + kShaB + "\"") + "]}",
       "files[0] has the key \"SHA256\", which the launcher reads as \"sha256\""},
      {"no version", "{\"files\":[]}", "no \"version\""},
      {"no files", "{\"version\":\"1\"}", "no \"files\""},
      {"a number for the version", "{\"version\":1,\"files\":[]}", "\"version\" is a number, not a string"},
      {"null for expires", "{\"version\":\"1\",\"expires\":null,\"files\":[]}", "\"expires\" is null, not a string"},
      {"a number for signed", "{\"version\":\"1\",\"signed\":5,\"files\":[]}", "\"signed\" is a number, not a string"},
      {"an object for files", "{\"version\":\"1\",\"files\":{}}", "\"files\" is an object, not an array"},
      {"an entry that is no object", "{\"version\":\"1\",\"files\":[" + one + ",[]]}",
       "files[1] is an array, not an object"},
      {"a size in a string", "{\"version\":\"1\",\"files\":[{\"name\":\"a\",\"size\":\"1\"}]}",
       "files[0]: \"size\" is a string, not an integer"},
      {"a fractional size", "{\"version\":\"1\",\"files\":[{\"name\":\"a\",\"size\":1.0}]}",
       "files[0]: \"size\" is the number 1.0, not an integer"},
      {"a size past 64 bits", "{\"version\":\"1\",\"files\":[{\"name\":\"a\",\"size\":9223372036854775808}]}",
       "not an integer that fits 64 bits"},
      {"a number for a name", "{\"version\":\"1\",\"files\":[{\"name\":1}]}",
       "files[0]: \"name\" is a number, not a string"},
      {"no url", "{\"version\":\"1\",\"files\":[{\"name\":\"a\",\"size\":1,\"sha256\":\"" + kShaA + "\"}]}",
       "files[0] has no \"url\""},
  };
  for (const Case& c : cases) {
    Result<manifest> v = readRelease(c.text);
    // The error can be read only when there is no value, so a text that is accepted has to stop
    // the test here.
    ASSERT_FALSE(v) << c.why;
    EXPECT_NE(v.error().message().find(c.problem), std::string::npos) << c.why << ": " << v.error().message();
  }
}

// An export knows versions, names, sizes and digests but no foreign keys. keepOtherKeysOf brings
// those over from the published value, and sameRelease then tells whether anything but a signing's
// keys differs.
TEST(ReleaseReading, AnExportCompletedByThePublishedValueIsTheSameReleaseOnlyWhenItsFilesAre) {
  const std::string published = "{\"version\":\"1\",\"pre\":[1],\"expires\":\"2027-01-01T00:00:00Z\"," +
                                files({entry("a", 1, kShaA, ",\"k\":{\"x\":1}"), entry("b", 2, kShaB)}) +
                                ",\"post\":\"\u00e9\"}";
  Result<manifest> archived = readRelease(published);
  ASSERT_TRUE(archived) << archived.error().message();

  // The files are listed b before a and without "k"; newRelease sorts them, and the next call
  // supplies the missing keys.
  manifest same = newRelease("1", {{"b", 2, kShaB, objectUrl(kShaB)}, {"a", 1, kShaA, objectUrl(kShaA)}});
  keepOtherKeysOf(same, *archived);
  // The archived value has "expires" and this one does not, and they still count as the same
  // release. The text compared below shows that the key was left behind, not copied.
  EXPECT_TRUE(sameRelease(*archived, same));
  // Everything but what a signing sets, where it stood.
  EXPECT_EQ(encodeRelease(same), "{\"version\":\"1\",\"pre\":[1]," +
                                     files({entry("a", 1, kShaA, ",\"k\":{\"x\":1}"), entry("b", 2, kShaB)}) +
                                     ",\"post\":\"\u00e9\"}");

  struct Case {
    const char* why;
    std::vector<manifestFile> files;
  } cases[] = {
      {"other content under a name: its entry's keys are not taken",
       {{"a", 1, kShaB, objectUrl(kShaB)}, {"b", 2, kShaB, objectUrl(kShaB)}}},
      {"another size", {{"a", 3, kShaA, objectUrl(kShaA)}, {"b", 2, kShaB, objectUrl(kShaB)}}},
      {"a file more",
       {{"a", 1, kShaA, objectUrl(kShaA)}, {"b", 2, kShaB, objectUrl(kShaB)}, {"c", 1, kShaA, objectUrl(kShaA)}}},
      {"a file less", {{"a", 1, kShaA, objectUrl(kShaA)}}},
  };
  // Each row gets the published top-level keys too, so the difference found has to come from its
  // files.
  for (const Case& c : cases) {
    manifest other = newRelease("1", c.files);
    keepOtherKeysOf(other, *archived);
    EXPECT_FALSE(sameRelease(*archived, other)) << c.why;
  }
  // The first row again, to see why it differs: "a" has a new digest, so its entry must not
  // inherit "k", which described the old content. Files[0] is "a" because the list is in name
  // order.
  manifest changed = newRelease("1", cases[0].files);
  keepOtherKeysOf(changed, *archived);
  EXPECT_TRUE(changed.Files[0].Others.empty());
}

// Each row changes one thing against the base value. The times may come and go; a different
// version, key, size or digest makes another release, also when the key is one the publisher does
// not know.
TEST(ReleaseReading, SameReleaseLeavesOutOnlyWhatASigningChanges) {
  const std::string base = "{\"version\":\"1\",\"note\":1," + files({entry("a", 1, kShaA, ",\"k\":[1]")}) + "}";
  struct Case {
    const char* why;
    std::string text;
    bool same;
  } cases[] = {
      {"the same bytes", base, true},
      {"signed and expiring",
       "{\"version\":\"1\",\"note\":1,\"expires\":\"2027-01-01T00:00:00Z\",\"signed\":\"2026-12-14T00:00:00Z\"," +
           files({entry("a", 1, kShaA, ",\"k\":[1]")}) + "}",
       true},
      {"another version", "{\"version\":\"2\",\"note\":1," + files({entry("a", 1, kShaA, ",\"k\":[1]")}) + "}", false},
      {"another top-level key's value",
       "{\"version\":\"1\",\"note\":2," + files({entry("a", 1, kShaA, ",\"k\":[1]")}) + "}", false},
      {"a top-level key less", "{\"version\":\"1\"," + files({entry("a", 1, kShaA, ",\"k\":[1]")}) + "}", false},
      {"another entry key's value",
       "{\"version\":\"1\",\"note\":1," + files({entry("a", 1, kShaA, ",\"k\":[2]")}) + "}", false},
      {"an entry key less", "{\"version\":\"1\",\"note\":1," + files({entry("a", 1, kShaA)}) + "}", false},
      {"another size", "{\"version\":\"1\",\"note\":1," + files({entry("a", 2, kShaA, ",\"k\":[1]")}) + "}", false},
      {"another digest", "{\"version\":\"1\",\"note\":1," + files({entry("a", 1, kShaB, ",\"k\":[1]")}) + "}", false},
  };
  Result<manifest> a = readRelease(base);
  ASSERT_TRUE(a) << a.error().message();
  for (const Case& c : cases) {
    Result<manifest> b = readRelease(c.text);
    ASSERT_TRUE(b) << c.why << ": " << b.error().message();
    EXPECT_EQ(sameRelease(*a, *b), c.same) << c.why;
    // Asked both ways round, because a comparison that looked up the left side's keys in the right
    // side alone would miss a key that just the right side has.
    EXPECT_EQ(sameRelease(*b, *a), c.same) << c.why;
  }
  manifest plain = newRelease("1", {{"a", 1, kShaA, objectUrl(kShaA)}});
  // A record built by newRelease equals one written by hand: no kept keys or index appear that
  // nobody gave.
  EXPECT_EQ(plain.Files, (std::vector<manifestFile>{{"a", 1, kShaA, objectUrl(kShaA)}}));
}

}  // namespace
}  // namespace qm::publish

namespace qm::publish {
namespace {

// A third digest, for index objects, so that an index is not confused with the content of a file.
const std::string kShaC(64, 'c');

// Starts with a comma so that it can be passed to entry() as `others`. The members stand in the
// order url, sha256, size, which is the order the publisher is expected to write.
std::string chunksOf(const std::string& sha, std::int64_t size) {
  return ",\"chunks\":{\"url\":\"" + objectUrl(sha) + "\",\"sha256\":\"" + sha + "\",\"size\":" + std::to_string(size) +
         "}";
}

// An index is an object of its own: it appears in the file's entry, and it has to be on the site
// like the file itself. The value is read into Chunks while its place among the entry's other keys
// is kept for writing.
TEST(ReleaseReading, ChunksNamesAnIndexObjectKeptByteForByte) {
  // As the publisher writes it, right after "url"; and as another tool may order it, after other keys.
  const std::int64_t fileSize = std::int64_t{64} << 20;
  for (const std::string& others : {chunksOf(kShaC, 1200), ",\"mode\":1" + chunksOf(kShaC, 1200) + ",\"z\":0"}) {
    std::string text = "{\"version\":\"1\"," + files({entry("big.pck", fileSize, kShaA, others)}) + "}";
    Result<manifest> v = readRelease(text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(encodeRelease(*v), text);
    // Chunks is optional and read through on the next line, so its absence has to end the test.
    ASSERT_TRUE(v->Files[0].Chunks);
    EXPECT_EQ(*v->Files[0].Chunks, (chunksRef{objectUrl(kShaC), kShaC, 1200}));
    Result<std::vector<ObjectRef>> refs = releaseObjects(*v);
    ASSERT_TRUE(refs) << refs.error().message();
    // A file's object comes first and its index follows. Leaving the second out would publish a
    // value that names an object nobody uploaded.
    EXPECT_EQ(*refs, (std::vector<ObjectRef>{{objectPath(kShaA), fileSize, kShaA}, {objectPath(kShaC), 1200, kShaC}}));
    // The launcher reads the same value, its files and their digests alike.
    Result<manifest> launcher = launcherReads(text);
    ASSERT_TRUE(launcher) << launcher.error().message();
    EXPECT_EQ(launcher->Files[0].SHA256, kShaA);
  }
  // fromFiles writes it right after "url", and releaseFiles gives it back.
  manifest made =
      newRelease("1", {{"big.pck", fileSize, kShaA, objectUrl(kShaA), chunksRef{objectUrl(kShaC), kShaC, 1200}}});
  // Starting from records there is no earlier text to keep, so this shows the default place of
  // "chunks", directly after "url".
  EXPECT_EQ(encodeRelease(made),
            "{\"version\":\"1\"," + files({entry("big.pck", fileSize, kShaA, chunksOf(kShaC, 1200))}) + "}");
  EXPECT_EQ(made.Files[0].Chunks, (chunksRef{objectUrl(kShaC), kShaC, 1200}));
}

// Unlike a file's url or digest, which releaseObjects checks, a bad "chunks" value is refused
// while reading. Its size is bounded from both ends: at least 1, and at most what an index of a
// file of this size can take.
TEST(ReleaseReading, RefusesAChunksValueTheLauncherWouldIgnore) {
  const std::int64_t fileSize = 1 << 20;
  // Taken from the chunking rules and not written as a number, so the two rows at the edge, one
  // past it and exactly on it, follow when those rules change.
  const std::int64_t most = chunking::maxIndexSize(fileSize);
  auto with = [&](const std::string& chunks) {
    return "{\"version\":\"1\",\"files\":[" + entry("big.pck", fileSize, kShaA, ",\"chunks\":" + chunks) + "]}";
  };
  // The arguments are pieces of JSON, quotes included, which lets a row give the wrong type: 5 is
  // a number for the url, and "100" with its quotes is a string for the size.
  auto ref = [&](const std::string& url, const std::string& sha, const std::string& size) {
    return "{\"url\":" + url + ",\"sha256\":" + sha + ",\"size\":" + size + "}";
  };
  const std::string url = "\"" + objectUrl(kShaC) + "\"";
  const std::string sha = "\"" + kShaC + "\"";
  struct Case {
    const char* why;
    std::string text;
    std::string problem;
  } cases[] = {
      {"an array, as another tool's key of that name might be", with("[1, 2]"),
       "\"chunks\" is an array, not an object"},
      {"null", with("null"), "\"chunks\" is null, not an object"},
      {"no size", with("{\"url\":" + url + ",\"sha256\":" + sha + "}"), "\"chunks\" has no \"size\""},
      {"no url", with("{\"sha256\":" + sha + ",\"size\":9}"), "\"chunks\" has no \"url\""},
      {"a url that is not the index object's", with(ref("\"" + objectUrl(kShaB) + "\"", sha, "100")),
       "\"url\" is \"" + objectUrl(kShaB) + "\", not its object's url"},
      {"a url elsewhere", with(ref("\"https://cdn.example/i\"", sha, "100")), "not its object's url"},
      {"an upper-case digest", with(ref(url, "\"" + std::string(64, 'C') + "\"", "100")),
       "\"sha256\" is not 64 lower-case hexadecimal digits"},
      {"a short digest", with(ref("\"/updates/objects/cc/cc\"", "\"cc\"", "100")), "not 64 lower-case"},
      {"a size of 0", with(ref(url, sha, "0")), "\"size\" is 0, not from 1 to"},
      {"a size past the largest index of the file", with(ref(url, sha, std::to_string(most + 1))),
       "not from 1 to " + std::to_string(most)},
      {"a fractional size", with(ref(url, sha, "100.0")), "\"size\" is not an integer"},
      {"a size in a string", with(ref(url, sha, "\"100\"")), "\"size\" is not an integer"},
      {"a url that is a number", with(ref("5", sha, "100")), "\"url\" is a number, not a string"},
      {"a member twice", with("{\"url\":" + url + ",\"url\":" + url + ",\"sha256\":" + sha + ",\"size\":9}"),
       "has the key \"url\" twice"},
      {"a member the launcher reads as sha256", with("{\"url\":" + url + ",\"SHA256\":" + sha + ",\"size\":9}"),
       "has the key \"SHA256\", which the launcher reads as \"sha256\""},
      {"an entry key the launcher reads as chunks",
       "{\"version\":\"1\",\"files\":[" + entry("big.pck", fileSize, kShaA, ",\"Chunks\":" + ref(url, sha, "100")) +
           "]}",
       "files[0] has the key \"Chunks\", which the launcher reads as \"chunks\""},
  };
  for (const Case& c : cases) {
    Result<manifest> v = readRelease(c.text);
    ASSERT_FALSE(v) << c.why;
    // The text searched for often names the member or the bound, so a row cannot pass because
    // another check happened to refuse it first.
    EXPECT_NE(v.error().message().find(c.problem), std::string::npos) << c.why << ": " << v.error().message();
  }
  // The largest index the file can need is still one.
  EXPECT_TRUE(readRelease(with(ref(url, sha, std::to_string(most)))));
}

// An index counts as part of the release although the files and their digests are the same, so
// adding or dropping one makes another value. Republishing the same files therefore has to take
// the published state over.
TEST(ReleaseReading, AnIndexMakesAnotherValueOfTheSameFiles) {
  const std::int64_t fileSize = 1 << 20;
  manifest bare = newRelease("1", {{"big.pck", fileSize, kShaA, objectUrl(kShaA)}});
  manifest indexed =
      newRelease("1", {{"big.pck", fileSize, kShaA, objectUrl(kShaA), chunksRef{objectUrl(kShaC), kShaC, 400}}});
  EXPECT_FALSE(sameRelease(bare, indexed));
  EXPECT_EQ(bare.Files[0].SHA256, indexed.Files[0].SHA256);
  // A republication carries the published value's index (or its lack of one) byte for byte.
  manifest again = newRelease("1", {{"big.pck", fileSize, kShaA, objectUrl(kShaA)}});
  // `again` has no index and receives the one `indexed` has; the bytes are then the same as well.
  keepOtherKeysOf(again, indexed);
  EXPECT_TRUE(sameRelease(again, indexed));
  EXPECT_EQ(encodeRelease(again), encodeRelease(indexed));
  manifest rebuilt =
      newRelease("1", {{"big.pck", fileSize, kShaA, objectUrl(kShaA), chunksRef{objectUrl(kShaB), kShaB, 400}}});
  // The other way round: `rebuilt` comes with an index and loses it, because `bare` has none. The
  // call replaces what the new value holds; it does not merge the two.
  keepOtherKeysOf(rebuilt, bare);
  EXPECT_EQ(encodeRelease(rebuilt), encodeRelease(bare));
  // One object named with two sizes, as a file and as an index, is no site's.
  Result<manifest> clash = readRelease("{\"version\":\"1\",\"files\":[" + entry("a", 500, kShaC) + "," +
                                       entry("big.pck", fileSize, kShaA, chunksOf(kShaC, 400)) + "]}");
  // Reading succeeds because each entry is right by itself. The conflict shows once the objects
  // are gathered: the digest comes up as a file of 500 bytes and then as an index of 400.
  ASSERT_TRUE(clash) << clash.error().message();
  Result<std::vector<ObjectRef>> refs = releaseObjects(*clash);
  ASSERT_FALSE(refs);
  EXPECT_NE(refs.error().message().find("object " + kShaC + " named with the sizes 500 and 400"), std::string::npos)
      << refs.error().message();
}

}  // namespace
}  // namespace qm::publish

namespace qm::publish {
namespace {

// The text that belongs to launcherAt: the same three arguments, written in the member order
// version, size, sha256, url that setLauncher is expected to produce.
std::string launcherOf(const std::string& version, std::int64_t size, const std::string& sha) {
  return "{\"version\":\"" + version + "\",\"size\":" + std::to_string(size) + ",\"sha256\":\"" + sha +
         "\",\"url\":\"" + objectUrl(sha) + "\"}";
}

// Follows one "launcher" through its life: read, kept by a later release, set, replaced, removed
// and carried into a republication. The raw text is kept next to the parsed record, so foreign
// blanks and members survive while the code works with the record.
TEST(ReleaseReading, LauncherNamesItsObjectAndIsKeptByteForByte) {
  const std::string shaL(64, 'e');
  // As the publisher writes it (before "files"), and as another tool may space and place it.
  for (const std::string& text :
       {"{\"version\":\"1\",\"launcher\":" + launcherOf("0.2.0.0", 700, shaL) + "," + files({entry("a", 5, kShaA)}) +
            "}",
        "{\"version\":\"1\"," + files({entry("a", 5, kShaA)}) + ",\"launcher\":{ \"url\":\"" + objectUrl(shaL) +
            "\", \"sha256\":\"" + shaL + "\", \"size\":700, \"version\":\"0.2.0.0\", \"note\":[1]}}"}) {
    Result<manifest> v = readRelease(text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(encodeRelease(*v), text);
    ASSERT_TRUE(v->Launcher);
    // Both texts give the same record, though the second has another member order and an extra
    // "note". The extra member lives on in the kept text alone.
    EXPECT_EQ(*v->Launcher, (launcherAt("0.2.0.0", 700, shaL)));
    Result<std::vector<ObjectRef>> refs = releaseObjects(*v);
    ASSERT_TRUE(refs) << refs.error().message();
    // The launcher's object comes after those of the files, and has to be on the site like them.
    EXPECT_EQ(*refs, (std::vector<ObjectRef>{{objectPath(kShaA), 5, kShaA}, {objectPath(shaL), 700, shaL}}));
    // Kept by a release that ships none, its text as it was, and a signing leaves it be.
    manifest next = newRelease("2", {{"a", 5, kShaA, objectUrl(kShaA)}});
    // A release that ships no launcher of its own takes the one of the value before it. Without
    // this call `next` would be written without "launcher".
    keepLauncherOf(next, *v);
    setTime(next, "signed", manifestTime("x"));
    EXPECT_EQ(next.Launcher, v->Launcher);
    // otherKeys lists the launcher among the keys kept as text, and in both inputs it is the last
    // one there. Searching for that exact text shows that it was copied and not written anew from
    // the record.
    EXPECT_NE(encodeRelease(next).find(",\"launcher\":" + otherKeys(*v).back().Json), std::string::npos)
        << encodeRelease(next);
    Result<manifest> again = readRelease(encodeRelease(next));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->Launcher, v->Launcher);
    // The launcher's decoder reads the files alike.
    Result<manifest> launcher = launcherReads(text);
    ASSERT_TRUE(launcher) << launcher.error().message();
    EXPECT_EQ(launcher->Files.size(), 1u);
  }
  // setLauncher writes it before "files", or where it stands; a different launcher is another release.
  manifest a = newRelease("1", {{"a", 5, kShaA, objectUrl(kShaA)}});
  // A copy, so `a` stays without a launcher and serves below as the value to compare with and to
  // take the absence from.
  manifest b = a;
  setLauncher(b, launcherAt("0.2.0.0", 700, shaL));
  EXPECT_EQ(encodeRelease(b), "{\"version\":\"1\",\"launcher\":" + launcherOf("0.2.0.0", 700, shaL) + "," +
                                  files({entry("a", 5, kShaA)}) + "}");
  EXPECT_FALSE(sameRelease(a, b));
  // Setting it a second time has to replace the first one; appending would leave "launcher" there
  // twice, which readRelease refuses.
  setLauncher(b, launcherAt("0.3.0.0", 800, kShaB));
  EXPECT_EQ(encodeRelease(b), "{\"version\":\"1\",\"launcher\":" + launcherOf("0.3.0.0", 800, kShaB) + "," +
                                  files({entry("a", 5, kShaA)}) + "}");
  // keepLauncherOf a value without one takes it away.
  keepLauncherOf(b, a);
  // Equal bytes show that the key went away with its comma, and that the rest is as it was before
  // the first setLauncher.
  EXPECT_EQ(encodeRelease(b), encodeRelease(a));
  EXPECT_FALSE(b.Launcher);
  // A republication carries the published launcher.
  manifest shipped = newRelease("1", {{"a", 5, kShaA, objectUrl(kShaA)}});
  setLauncher(shipped, launcherAt("0.2.0.0", 700, shaL));
  manifest again = newRelease("1", {{"a", 5, kShaA, objectUrl(kShaA)}});
  // The published value's launcher comes along with its other keys, so a republication does not
  // need keepLauncherOf as well.
  keepOtherKeysOf(again, shipped);
  EXPECT_TRUE(sameRelease(again, shipped));
  EXPECT_EQ(again.Launcher, shipped.Launcher);
  // The same object as a file and as the launcher, with two sizes, is no site's.
  manifest clash = newRelease("1", {{"a", 5, kShaA, objectUrl(kShaA)}});
  // The digest is that of file "a", which has 5 bytes, while the launcher claims 6. One object
  // cannot have both sizes, and the message starts with "launcher:" where a file would be named by
  // its index.
  setLauncher(clash, launcherAt("0.2.0.0", 6, kShaA));
  Result<std::vector<ObjectRef>> refs = releaseObjects(clash);
  ASSERT_FALSE(refs);
  EXPECT_NE(refs.error().message().find("launcher: object " + kShaA + " named with the sizes 5 and 6"),
            std::string::npos)
      << refs.error().message();
}

// "launcher" is optional, but once it is there it has to be complete and right: a bad one is an
// error, not a value without a launcher. Missing, repeated and differently cased members are
// refused as in a file's entry.
TEST(ReleaseReading, RefusesALauncherValueTheLauncherWouldIgnore) {
  const std::string shaL(64, 'e');
  auto with = [&](const std::string& launcher) {
    return "{\"version\":\"1\",\"launcher\":" + launcher + "," + files({entry("a", 5, kShaA)}) + "}";
  };
  // As with the chunks rows, each argument is raw JSON, so a row can pass the number 2 for the
  // version or a string for the size.
  auto ref = [&](const std::string& version, const std::string& size, const std::string& sha, const std::string& url) {
    return "{\"version\":" + version + ",\"size\":" + size + ",\"sha256\":" + sha + ",\"url\":" + url + "}";
  };
  const std::string sha = "\"" + shaL + "\"";
  const std::string url = "\"" + objectUrl(shaL) + "\"";
  // The version rows stand at the edges of its form: three parts where four are needed, 65536 as
  // one past the largest part, and "02", whose leading zero would give one version two spellings.
  // A size has to be at least 1, so 0 fails along with -5.
  struct Case {
    const char* why;
    std::string text;
    std::string problem;
  } cases[] = {
      {"a string", with("\"0.2.0.0\""), "manifest: \"launcher\" is a string, not an object"},
      {"null", with("null"), "manifest: \"launcher\" is null, not an object"},
      {"no version", with("{\"size\":1,\"sha256\":" + sha + ",\"url\":" + url + "}"),
       "manifest: \"launcher\" has no \"version\""},
      {"no url", with("{\"version\":\"1.0.0.0\",\"size\":1,\"sha256\":" + sha + "}"),
       "manifest: \"launcher\" has no \"url\""},
      {"a version of three parts", with(ref("\"0.2.0\"", "1", sha, url)),
       "manifest: \"launcher\" \"version\" is \"0.2.0\", not four numbers from 0 to 65535 (\"a.b.c.d\")"},
      {"a version part past 65535", with(ref("\"0.65536.0.0\"", "1", sha, url)), "not four numbers from 0 to 65535"},
      {"a version with a leading zero", with(ref("\"0.02.0.0\"", "1", sha, url)), "not four numbers"},
      {"a version that is a number", with(ref("2", "1", sha, url)), "\"version\" is a number, not a string"},
      {"a size of 0", with(ref("\"0.2.0.0\"", "0", sha, url)), "\"size\" is 0, not at least 1"},
      {"a negative size", with(ref("\"0.2.0.0\"", "-5", sha, url)), "\"size\" is -5, not at least 1"},
      {"a size in a string", with(ref("\"0.2.0.0\"", "\"5\"", sha, url)), "\"size\" is not an integer"},
      {"an upper-case digest", with(ref("\"0.2.0.0\"", "5", "\"" + std::string(64, 'E') + "\"", url)),
       "\"sha256\" is not 64 lower-case hexadecimal digits"},
      {"a url elsewhere", with(ref("\"0.2.0.0\"", "5", sha, "\"https://cdn.example/l.exe\"")),
       "\"url\" is \"https://cdn.example/l.exe\", not its object's url"},
      {"a member twice",
       with("{\"version\":\"1.0.0.0\",\"version\":\"1.0.0.0\",\"size\":1,\"sha256\":" + sha + ",\"url\":" + url + "}"),
       "\"launcher\" has the key \"version\" twice"},
      {"a member the launcher reads as size",
       with("{\"version\":\"1.0.0.0\",\"Size\":1,\"sha256\":" + sha + ",\"url\":" + url + "}"),
       "\"launcher\" has the key \"Size\", which the launcher reads as \"size\""},
      {"a top-level key the launcher reads as launcher",
       "{\"version\":\"1\",\"Launcher\":" + ref("\"0.2.0.0\"", "5", sha, url) + "," + files({entry("a", 5, kShaA)}) +
           "}",
       "manifest: the key \"Launcher\" is read by the launcher as \"launcher\""},
      {"launcher twice",
       "{\"version\":\"1\",\"launcher\":" + ref("\"0.2.0.0\"", "5", sha, url) +
           ",\"launcher\":" + ref("\"0.2.0.0\"", "5", sha, url) + "," + files({entry("a", 5, kShaA)}) + "}",
       "manifest: the key \"launcher\" is there twice"},
  };
  for (const Case& c : cases) {
    Result<manifest> v = readRelease(c.text);
    ASSERT_FALSE(v) << c.why;
    EXPECT_NE(v.error().message().find(c.problem), std::string::npos) << c.why << ": " << v.error().message();
  }
}

// The expected text is written out by hand, escapes and object paths included, without the helpers
// above. A mistake shared by those helpers and the code under test would still show here.
TEST(PublishedValue, TheLauncherReadsBackWhatThePublisherWrote) {
  const std::string sha(64, 'a');
  std::string text = encodeRelease(
      newRelease("1.0 \"beta\"", {{"windows/b.pck", 5, sha, objectUrl(sha)},
                                  {"a\n.txt", 0, std::string(64, 'b'), objectUrl(std::string(64, 'b'))}}));
  // "a\n.txt" comes first although it was given second, and its line feed is the two characters \n
  // in the text. An object's URL has the first two digits of its digest as a folder: aa/ for the
  // digest made of a's.
  EXPECT_EQ(text,
            "{\"version\":\"1.0 \\\"beta\\\"\",\"files\":[\n"
            "{\"name\":\"a\\n.txt\",\"size\":0,\"sha256\":\"" +
                std::string(64, 'b') + "\",\"url\":\"/updates/objects/bb/" + std::string(64, 'b') +
                "\"},\n"
                "{\"name\":\"windows/b.pck\",\"size\":5,\"sha256\":\"" +
                sha + "\",\"url\":\"/updates/objects/aa/" + sha +
                "\"}\n"
                "]}");
  std::istringstream body(text + "\n");
  Result<manifest> decoded = decodeManifest(body);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Version, "1.0 \"beta\"");
  // Two files are needed before the lines below index the list; by then the name holds a real line
  // feed again.
  ASSERT_EQ(decoded->Files.size(), 2u);
  EXPECT_EQ(decoded->Files[0].Name, "a\n.txt");
  EXPECT_EQ(decoded->Files[1].Size, 5);
  EXPECT_EQ(decoded->Files[1].URL, "/updates/objects/aa/" + sha);
  // The smallest release, without files: "expires" still stands before an empty "files" list,
  // which is written on the same line.
  manifest expiring = newRelease("v", {});
  setTime(expiring, "expires", manifestTime("2027-01-01T00:00:00Z"));
  EXPECT_EQ(encodeRelease(expiring), "{\"version\":\"v\",\"expires\":\"2027-01-01T00:00:00Z\",\"files\":[]}");
}

}  // namespace
}  // namespace qm::publish

// The memo of update costs: what it keeps reads back as it was written, whatever is not a memo of
// this revision reads as none, and the texts its keys are digests of differ whenever an input of a
// price does.

#include <gtest/gtest.h>

#include <set>

#include "publisher/rules/cost_memo.h"

namespace qm::publish {
namespace {

// Builds a small memo from made-up digests, encodes it, and decodes both the true text and altered
// copies of it. A digest here is one letter repeated 64 times, so two are equal exactly when their
// letters are, and the letter need not be a hex digit. The last two tests leave the memo aside and
// call probesOf, targetKeyText and costKeyText directly, on releases built from the same helpers.
std::string sha(char c) { return std::string(64, c); }

// The index object of digest sha(c), and a file of digest sha(c), each at its object's URL.
chunksRef index(char c, std::int64_t size) { return {.URL = objectUrl(sha(c)), .SHA256 = sha(c), .Size = size}; }
// The name has no part in the digest or the URL, so two files of different names can share one
// content. Passing std::nullopt makes a file that names no index.
manifestFile file(std::string name, std::int64_t size, char c, std::optional<chunksRef> chunks) {
  return {
      .Name = std::move(name), .Size = size, .SHA256 = sha(c), .URL = objectUrl(sha(c)), .Chunks = std::move(chunks)};
}

// One summary has its optional texts, probes and costs filled in and the other has little beyond a
// version, so both present and absent values pass through the encoding. The refusal cases search
// the encoded text for some of these figures, such as 3 << 20 as 3145728: a value changed here
// must be changed there too.
CostMemo sample() {
  ArchiveSummary s;
  s.decodes = true;
  s.modelRead = true;
  // Quotes and a letter outside ASCII show whether text is escaped and read back intact.
  s.version = "1.0 \"quoted\" é";
  s.indexed = true;
  s.modelReads = true;
  s.launcher = "2.3.4";
  s.objectsProblem = "an object's \"url\" names no object of this site";
  s.chunked = {file("windows/a.pck", 3 << 20, 'a', index('i', 4000))};
  s.probes = {{index('i', 4000), 3 << 20, sha('a')}};
  UpdateCost cost{2, 5000000, 700000, 1, 2800000, {}};
  cost.warnings.push_back({ScatterWarning::Kind::reshuffled, "windows/a.pck", 10, 20, 30, 16, 3 << 20, 3 << 20});
  cost.warnings.push_back({ScatterWarning::Kind::scattered, "windows/b.pck", 1, 2, 3, 1, 0, 9});
  s.costs.emplace(sha('k'), cost);
  // A cost left at its defaults, with no warnings, must be written and read like any other.
  s.costs.emplace(sha('l'), UpdateCost{});
  ArchiveSummary plain;
  plain.version = "0";
  return {{sha('0'), s}, {sha('1'), plain}};
}

TEST(CostMemo, ReadsBackAsWritten) {
  std::string text = encodeCostMemo(sample());
  CostMemo read = decodeCostMemo(text);
  ASSERT_EQ(read.size(), 2u);
  // Comparing the texts covers the fields not checked one by one below. It would miss a field that
  // encoding itself leaves out, which is why some values are also compared directly.
  EXPECT_EQ(encodeCostMemo(read), text);
  const ArchiveSummary& s = read.at(sha('0'));
  EXPECT_EQ(s.version, "1.0 \"quoted\" é");
  EXPECT_EQ(s.launcher, "2.3.4");
  EXPECT_EQ(s.objectsProblem, "an object's \"url\" names no object of this site");
  // A launcher that was never set must come back as unset, not as an empty text.
  EXPECT_FALSE(read.at(sha('1')).launcher);
  EXPECT_FALSE(read.at(sha('1')).decodes);
  EXPECT_FALSE(read.at(sha('1')).modelRead);
  const UpdateCost& cost = s.costs.at(sha('k'));
  EXPECT_EQ(cost.rangedBytes, 700000);
  ASSERT_EQ(cost.warnings.size(), 2u);
  EXPECT_EQ(cost.warnings[0].kind, ScatterWarning::Kind::reshuffled);
  EXPECT_EQ(cost.warnings[1].kind, ScatterWarning::Kind::scattered);
  EXPECT_EQ(cost.warnings[1].newSize, 9);
}

// One bad value costs the whole memo: the damage sits in single places, yet the result must be
// empty, without even the summary that was left intact.
TEST(CostMemo, WhatIsNoMemoOfThisRevisionIsNone) {
  const std::string good = encodeCostMemo(sample());
  // Changes the first occurrence only. If the encoding no longer contains the searched text, the
  // expectation names it, and the text is returned unchanged because replace would throw at npos.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"not an object", "[1, 2]"},
      {"another program's", replaced("quillmoth-publish update costs", "other costs")},
      {"an older revision", replaced("\"revision\":1", "\"revision\":0")},
      {"a size as text", replaced("\"chunked\":[[\"windows/a.pck\",3145728", "\"chunked\":[[\"windows/a.pck\",\"3\"")},
      {"a cost short of a field", replaced("[2,5000000,700000,1,2800000,", "[2,5000000,700000,1,")},
      {"a negative count of files", replaced("[2,5000000,700000,1,2800000,", "[-2,5000000,700000,1,2800000,")},
      {"a warning of no known kind", replaced("\"reshuffled\"", "\"shuffled\"")},
      {"a summary without its probes", replaced("\"probes\":", "\"prob\":")},
  };
  for (const auto& [why, text] : cases) EXPECT_TRUE(decodeCostMemo(text).empty()) << why;
}

TEST(CostMemo, ProbesAreTheLookupsACostMakes) {
  chunksRef first = index('i', 100), second = index('j', 200);
  std::vector<manifestFile> files = {
      file("a", 10, 'a', first),
      file("b", 10, 'a', second),  // the same content again: the lookup keeps the first index
      file("c", 20, 'c', std::nullopt),
  };
  // The index is looked up by digest alone, but the release file's own size goes into the probe.
  // So 11 bytes of digest 'a' still find the first index, although the file that names it has 10,
  // and count as a second probe.
  manifest release{"1",
                   {{"a", 10, sha('a'), ""},
                    {"copy of a", 10, sha('a'), ""},
                    {"c", 20, sha('c'), ""},
                    {"a, other size", 11, sha('a'), ""}}};
  std::vector<IndexProbe> probes = probesOf(files, release);
  ASSERT_EQ(probes.size(), 2u);  // "copy of a" makes the same lookup as "a"; "c" names no index
  EXPECT_EQ(probes[0], (IndexProbe{first, 10, sha('a')}));
  EXPECT_EQ(probes[1], (IndexProbe{first, 11, sha('a')}));
  EXPECT_TRUE(probesOf({}, release).empty());
}

TEST(CostMemo, EachInputOfAPriceChangesItsKey) {
  manifest to{"2", {{"ab", 1, sha('a'), ""}, {"c", 2, sha('c'), ""}}};
  std::vector<IndexProbe> probes = {{index('i', 100), 1, sha('a')}};
  // The key is built in two steps: the target's files with one flag for each probe, then whether
  // the source's indexes are used, with a flag for each of those.
  const std::string base = costKeyText(targetKeyText(to, probes, {true}), true, {true, false});
  auto renamed = to;
  renamed.Files[0].Name = "a";
  renamed.Files[1].Name = "bc";  // the same letters in a row
  auto resized = to;
  resized.Files[1].Size = 3;
  auto other = to;
  other.Files[1].SHA256 = sha('d');
  auto fewer = to;
  fewer.Files.pop_back();
  auto otherVersion = to;
  otherVersion.Version = "3";  // not an input: the price is of the files alone
  const std::vector<std::pair<std::string, std::string>> variants = {
      {"names split otherwise", costKeyText(targetKeyText(renamed, probes, {true}), true, {true, false})},
      {"a size", costKeyText(targetKeyText(resized, probes, {true}), true, {true, false})},
      {"a digest", costKeyText(targetKeyText(other, probes, {true}), true, {true, false})},
      {"a file fewer", costKeyText(targetKeyText(fewer, probes, {true}), true, {true, false})},
      {"the target's index lost", costKeyText(targetKeyText(to, probes, {false}), true, {true, false})},
      {"no index probed", costKeyText(targetKeyText(to, {}, {}), true, {true, false})},
      {"the source's indexes unused", costKeyText(targetKeyText(to, probes, {true}), false, {})},
      {"a source index lost", costKeyText(targetKeyText(to, probes, {true}), true, {false, false})},
      {"a source index fewer", costKeyText(targetKeyText(to, probes, {true}), true, {true})},
  };
  // Starting from the base key, an insertion fails when a text equals the base or an earlier
  // variant, so the variants must differ from one another as well.
  std::set<std::string> seen = {base};
  for (const auto& [why, text] : variants) EXPECT_TRUE(seen.insert(text).second) << why;
  // The opposite also matters: a key that changed with the version would keep a stored price from
  // being found again for the same files.
  EXPECT_EQ(costKeyText(targetKeyText(otherVersion, probes, {true}), true, {true, false}), base);
}

}  // namespace
}  // namespace qm::publish

// The record of the newest signing time on a real (or Wine's) file system: nothing there, written
// and read back, and everything else that can stand under its name.

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "contract/contract_support.h"
#include "core/product.h"
#include "launcher/update/signing_record.h"
#include "platform/files.h"
#include "test_support.h"

namespace qm {
namespace {

using testing::ScratchDir;

std::string shown(const Result<std::optional<std::string>>& r) {
  if (!r) return "refused: " + r.error().message();
  return *r ? **r : "nothing recorded";
}

// Every name in `dir`, to show that a write leaves no temporary file behind.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  fs::Listing listing = fs::listDirectory(dir);
  for (const fs::DirEntry& e : listing.entries) out.push_back(e.name);
  return out;
}

std::string refusal(const std::string& record, const std::string& why) {
  return "refused: cannot tell how recent the installed release is: " + record + " records when it was signed, but " +
         why + "; not installing anything. Delete that file to accept whichever release the server offers";
}

// The start of the refusal of a record that could not be opened: the system's message follows.
std::string cannotOpen(const std::string& record) {
  return "refused: cannot tell how recent the installed release is: " + record +
         " records when it was signed, but open " + record + ": ";
}

TEST(SigningRecordFile, NothingThereIsNothingRecorded) {
  ScratchDir scratch;
  EXPECT_EQ(shown(readSigningRecord(scratch / "missing\\client")), "nothing recorded");  // a new install
  std::string client = scratch / "client";
  CreateDirectoryW(testing::wide(client).c_str(), nullptr);
  testing::writeFile(client + "\\quillmoth.exe", "game");  // an install an older launcher made
  EXPECT_EQ(shown(readSigningRecord(client)), "nothing recorded");
}

TEST(SigningRecordFile, WrittenWholeAndReadBack) {
  ScratchDir scratch;
  std::string client = scratch / "client";
  CreateDirectoryW(testing::wide(client).c_str(), nullptr);
  testing::writeFile(client + "\\quillmoth.exe", "game");
  std::string record = client + "\\.quillmoth-signed";

  ASSERT_TRUE(writeSigningRecord(client, "2026-12-14T23:05:00Z"));
  EXPECT_EQ(testing::readFile(record), "2026-12-14T23:05:00Z\n");
  EXPECT_EQ(shown(readSigningRecord(client)), "2026-12-14T23:05:00Z");
  ASSERT_TRUE(writeSigningRecord(client, "2027-01-01T00:00:00Z"));  // over the old one
  EXPECT_EQ(testing::readFile(record), "2027-01-01T00:00:00Z\n");
  EXPECT_EQ(shown(readSigningRecord(client)), "2027-01-01T00:00:00Z");
  EXPECT_EQ(namesIn(client), (std::vector<std::string>{".quillmoth-signed", "quillmoth.exe"}));
  EXPECT_EQ(testing::readFile(client + "\\quillmoth.exe"), "game");

  // A record from an editor that ends its line the Windows way still reads.
  testing::writeFile(record, "2027-01-01T00:00:00Z\r\n");
  EXPECT_EQ(shown(readSigningRecord(client)), "2027-01-01T00:00:00Z");
  // Windows opens the record whatever letter case it was given.
  DeleteFileW(testing::wide(record).c_str());
  testing::writeFile(client + "\\.QUILLMOTH-SIGNED", "2027-01-01T00:00:00Z\n");
  EXPECT_EQ(shown(readSigningRecord(client)), "2027-01-01T00:00:00Z");
}

TEST(SigningRecordFile, WhatCannotBeReadAsATimeRefusesAndStays) {
  struct Case {
    const char* why;
    std::string content;
    std::string problem;
  } cases[] = {
      {"empty", "", "it holds \"\", not a UTC time like 2026-12-14T11:00:00Z"},
      {"not a time", "yesterday\n", "it holds \"yesterday\\n\", not a UTC time like 2026-12-14T11:00:00Z"},
      {"larger than a record", std::string(5000, '2'), "it holds more than 256 bytes"},
  };
  for (const Case& c : cases) {
    ScratchDir scratch;
    std::string record = scratch / ".quillmoth-signed";
    testing::writeFile(record, c.content);
    EXPECT_EQ(shown(readSigningRecord(scratch.path())), refusal(record, c.problem)) << c.why;
    EXPECT_EQ(testing::readFile(record), c.content) << c.why;
  }

  // A folder under its name: it is there, so it is no "nothing recorded", and a write cannot
  // replace it (renameReplace never replaces a folder).
  ScratchDir scratch;
  std::string record = scratch / ".quillmoth-signed";
  CreateDirectoryW(testing::wide(record).c_str(), nullptr);
  testing::writeFile(record + "\\inside", "kept");
  auto folder = readSigningRecord(scratch.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(shown(folder).starts_with(cannotOpen(record))) << shown(folder);
  EXPECT_FALSE(writeSigningRecord(scratch.path(), "2026-12-14T23:05:00Z"));
  EXPECT_EQ(testing::readFile(record + "\\inside"), "kept");
  EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{".quillmoth-signed"});
}

TEST(SigningRecordFile, ARecordLockedAgainstReadingIsNoMissingRecord) {
  ScratchDir scratch;
  std::string record = scratch / ".quillmoth-signed";
  testing::writeFile(record, "2026-12-14T23:05:00Z\n");
  HANDLE h = CreateFileW(testing::wide(record).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto locked = readSigningRecord(scratch.path());
  CloseHandle(h);
  ASSERT_FALSE(locked) << shown(locked);
  EXPECT_TRUE(shown(locked).starts_with(cannotOpen(record))) << shown(locked);
  EXPECT_EQ(shown(readSigningRecord(scratch.path())), "2026-12-14T23:05:00Z");
}

TEST(SigningRecordFile, ALinkUnderItsNameIsReplacedNeverWrittenThrough) {
  if (!contract::underWine()) GTEST_SKIP() << "a Unix link is made only under Wine";
  ScratchDir scratch;
  std::string client = scratch / "client";
  CreateDirectoryW(testing::wide(client).c_str(), nullptr);
  std::string elsewhere = scratch / "elsewhere.txt";
  testing::writeFile(elsewhere, "2026-12-14T23:05:00Z\n");
  contract::Sentinels sentinels(scratch);
  sentinels.plantAround(client + "\\.quillmoth-signed");
  ASSERT_TRUE(testing::makeUnixLink(elsewhere, client + "\\.quillmoth-signed"));

  // Wine opens a Unix link to a file as the file: what it points to is read.
  EXPECT_EQ(shown(readSigningRecord(client)), "2026-12-14T23:05:00Z");
  ASSERT_TRUE(writeSigningRecord(client, "2027-01-01T00:00:00Z"));
  EXPECT_EQ(testing::readFile(elsewhere), "2026-12-14T23:05:00Z\n");
  EXPECT_EQ(testing::readFile(client + "\\.quillmoth-signed"), "2027-01-01T00:00:00Z\n");
  EXPECT_TRUE(sentinels.intact());
}

}  // namespace
}  // namespace qm

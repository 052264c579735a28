// The launcher's version as both programs read it from the executable's bytes: a tiny valid image
// (the layout tests/support/pe_fixture.py writes), and that image damaged one way at a time.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/pe_version.h"

namespace qm {
namespace {

// The image starts its PE headers right behind the 64-byte MZ header, whose last four bytes, at
// 0x3C, point here. The offsets below chain from this one: file header at 0x44, optional header at
// 0x58, section table at 0x148. Its one 40-byte entry ends at 0x170, so all headers fit below
// kSectionFile.
constexpr std::size_t kLfanew = 0x40;
constexpr std::size_t kCoff = kLfanew + 4;
constexpr std::size_t kOptional = kCoff + 20;
// 240 bytes are the 112 fixed ones of a PE32+ optional header and 16 data directories of 8 bytes
// each.
constexpr std::size_t kSectionTable = kOptional + 240;
constexpr std::size_t kSectionFile = 0x200;
// Where the section lies once loaded, as opposed to kSectionFile, its place in the file. The two
// differ on purpose: a reader that took one for the other would miss the record. Address 0x1058 is
// file offset 0x258.
constexpr std::uint32_t kSectionRva = 0x1000;
// 0x58 skips what precedes the record in the section: three directories of 24 bytes at 0, 0x18 and
// 0x30, then the 16-byte data entry at 0x48.
constexpr std::size_t kRecord = kSectionFile + 0x58;  // VS_VERSIONINFO in the file
// Three 16-bit words take 6 bytes, the key's 15 characters and its NUL 32; two bytes of padding
// bring 38 up to a multiple of four.
constexpr std::size_t kFixed = kRecord + 40;          // its VS_FIXEDFILEINFO

// Writes the low byte first, as PE fields are stored. A write past the end grows the string with
// zeros instead of failing, which lets validImage append the record piece by piece; a damage that
// should keep the size must therefore stay inside it.
void put16(std::string& s, std::size_t at, std::uint32_t v) {
  if (s.size() < at + 2) s.resize(at + 2, '\0');
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, so 0x00030004 becomes the bytes 04 00 03 00.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  put16(s, at, v & 0xFFFF);
  put16(s, at + 2, v >> 16);
}

// A PE32+ console image for AMD64 with one section, ".rsrc", holding a version record of 0.2.3.4.
std::string validImage() {
  // All headers live in these zeroed 0x200 bytes. The string must keep exactly this length,
  // because the section appended at the end has to land at kSectionFile.
  std::string s(kSectionFile, '\0');
  s[0] = 'M', s[1] = 'Z';
  put32(s, 0x3C, kLfanew);
  // The explicit length keeps the two NULs, at which a plain literal would end. Four bytes replace
  // four, so nothing behind them shifts.
  s.replace(kLfanew, 4, std::string("PE\0\0", 4));
  put16(s, kCoff, 0x8664);
  // One section, then the size of the optional header, which places the section table: 0x58 + 240
  // is kSectionTable.
  put16(s, kCoff + 2, 1);
  put16(s, kCoff + 16, 240);
  put16(s, kOptional, 0x20B);
  put16(s, kOptional + 68, kConsoleSubsystem);
  // The number of data directories. The resource directory is the third, at 112 + 2 * 8, so a
  // count of 2 makes it absent even though its bytes are still there.
  put32(s, kOptional + 108, 16);
  // The resource directory: type 16 -> name 1 -> language 0x409 -> data entry.
  std::string r(0x58, '\0');
  // A directory is a 16-byte header, with the count of its numbered entries at offset 14, followed
  // by 8-byte entries of id and offset. The high bit of the offset marks a subdirectory; without
  // it the offset leads to a data entry. Offsets count from the start of the resources, so 0x18 is
  // the next directory.
  put16(r, 14, 1), put32(r, 16, 16), put32(r, 20, 0x80000000u | 0x18);
  put16(r, 0x18 + 14, 1), put32(r, 0x18 + 16, 1), put32(r, 0x18 + 20, 0x80000000u | 0x30);
  put16(r, 0x30 + 14, 1), put32(r, 0x30 + 16, 0x409), put32(r, 0x30 + 20, 0x48);
  // Unlike the directory offsets, the data entry holds an address in the loaded image, which has
  // to be mapped back through the section table.
  put32(r, 0x48, kSectionRva + 0x58), put32(r, 0x4C, 92);
  // The record's whole length, then that of its fixed info: 40 + 52 = 92.
  put16(r, 0x58, 92), put16(r, 0x5A, 52);
  const std::u16string key = u"VS_VERSION_INFO";
  for (std::size_t i = 0; i < key.size(); ++i) put16(r, 0x58 + 6 + 2 * i, key[i]);
  put16(r, 0x58 + 38, 0);
  put32(r, 0x58 + 40, 0xFEEF04BD), put32(r, 0x58 + 44, 0x10000);
  // Each 32-bit half carries two parts, the more significant one in its upper word: 0x00000002
  // gives 0 and 2, 0x00030004 gives 3 and 4.
  put32(r, 0x58 + 48, 0x00000002), put32(r, 0x58 + 52, 0x00030004);
  put32(r, 0x58 + 40 + 48, 0);  // the last member: the record is 92 bytes
  put32(s, kOptional + 112 + 16, kSectionRva);
  // Taken before the padding below: r has grown to 0x58 + 92 = 180 bytes here, and this size and
  // the section's virtual size both state that.
  put32(s, kOptional + 112 + 20, static_cast<std::uint32_t>(r.size()));
  s.replace(kSectionTable, 8, std::string(".rsrc\0\0\0", 8));
  put32(s, kSectionTable + 8, static_cast<std::uint32_t>(r.size()));
  put32(s, kSectionTable + 12, kSectionRva);
  // The size and place of the raw data must agree with the resize and the concatenation that
  // follow; together they make a file of 0x400 bytes.
  put32(s, kSectionTable + 16, 0x200);
  put32(s, kSectionTable + 20, kSectionFile);
  r.resize(0x200, '\0');
  return s + r;
}

TEST(PeVersion, ReadsTheFixedFileVersionOfAValidImage) {
  auto v = readPeFileVersion(validImage());
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(launcherVersionText(*v), "0.2.3.4");
  // Compares the parts themselves as well, so a wrong value cannot hide behind its text form.
  EXPECT_EQ((LauncherVersion{0, 2, 3, 4}), *v);
}

// The subsystem is read as it stands (the launcher refuses all but a console program), and the
// version beside it is readPeFileVersion's.
TEST(PeVersion, ReadsTheSubsystemBesideTheVersion) {
  // The values 2 and 0 show that readPeImage reports the field without judging it.
  for (std::uint16_t subsystem : {kConsoleSubsystem, std::uint16_t{2}, std::uint16_t{0}}) {
    std::string image = validImage();
    put16(image, kOptional + 68, subsystem);
    auto read = readPeImage(image);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->subsystem, subsystem);
    EXPECT_EQ(read->fileVersion, (LauncherVersion{0, 2, 3, 4}));
  }
  // Refused as readPeFileVersion refuses.
  std::string cut = validImage();
  // The subsystem takes the bytes at offsets 68 and 69, so this cut leaves half of it.
  cut.resize(kOptional + 69);
  ASSERT_FALSE(readPeImage(cut).has_value());
  EXPECT_EQ(readPeImage(cut).error().message(), "not a Windows executable (cut short in its optional header)");
}

TEST(PeVersion, RefusesEachDamagedImageWithItsLine) {
  struct Row {
    const char* why;
    // Changes a fresh valid image in place, so a row's refusal comes from its own damage alone.
    std::function<void(std::string&)> damage;
    std::string line;
  };
  // Shared by the rows whose headers pass as a Windows x86-64 executable but lead to no usable
  // version record.
  const std::string noRecord = "no version record (";
  // The rows go from the MZ header inward to the fixed info. Resource rows use the offsets
  // validImage writes: kSectionFile + 20 is the type entry's target, kSectionFile + 0x30 + 20 the
  // language entry's, kSectionFile + 0x48 the record's address and 0x4C its size.
  const Row rows[] = {
      {"an empty file", [](std::string& s) { s.clear(); }, "not a Windows executable (no MZ header)"},
      {"a text file", [](std::string& s) { s = "#!/bin/sh\necho hi\n"; }, "not a Windows executable (no MZ header)"},
      {"cut inside the MZ header", [](std::string& s) { s.resize(0x3E); },
       "not a Windows executable (cut short in its MZ header)"},
      {"e_lfanew past the end", [](std::string& s) { put32(s, 0x3C, 0xFFFFFFF0u); },
       "not a Windows executable (no PE signature where its MZ header points)"},
      {"e_lfanew at the very end", [](std::string& s) { put32(s, 0x3C, static_cast<std::uint32_t>(s.size() - 2)); },
       "not a Windows executable (no PE signature where its MZ header points)"},
      {"wrong PE signature", [](std::string& s) { s[kLfanew + 1] = 'X'; },
       "not a Windows executable (no PE signature where its MZ header points)"},
      {"cut inside the file header", [](std::string& s) { s.resize(kCoff + 10); },
       "not a Windows executable (cut short in its file header)"},
      {"a 32-bit image", [](std::string& s) { put16(s, kCoff, 0x14C); },
       "not a Windows x86-64 executable (its machine is 0x014c, not 0x8664)"},
      {"an ARM64 image", [](std::string& s) { put16(s, kCoff, 0xAA64); },
       "not a Windows x86-64 executable (its machine is 0xaa64, not 0x8664)"},
      {"a PE32 optional header", [](std::string& s) { put16(s, kOptional, 0x10B); },
       "not a Windows x86-64 executable (its optional header is 0x10b, not PE32+ 0x20b)"},
      {"cut inside the optional header", [](std::string& s) { s.resize(kOptional + 60); },
       "not a Windows executable (cut short in its optional header)"},
      {"cut inside the section table", [](std::string& s) { s.resize(kSectionTable + 20); },
       "not a Windows executable (cut short in its section table)"},
      {"section count past the end", [](std::string& s) { put16(s, kCoff + 2, 0xFFFF); },
       "not a Windows executable (cut short in its section table)"},
      {"no resource directory", [](std::string& s) { put32(s, kOptional + 112 + 16, 0); },
       noRecord + "it has no resources)"},
      {"two data directories only", [](std::string& s) { put32(s, kOptional + 108, 2); },
       noRecord + "it has no resources)"},
      {"no resource section", [](std::string& s) { put32(s, kSectionTable + 12, 0x5000); },
       noRecord + "its resource directory lies outside its sections)"},
      {"section's raw data past the end", [](std::string& s) { put32(s, kSectionTable + 20, 0x7FFFFF00); },
       noRecord + "its resource directory lies outside its sections)"},
      {"resources cut off the file", [](std::string& s) { s.resize(kSectionFile + 8); },
       noRecord + "its resource directory lies outside its sections)"},
      {"no RT_VERSION among the types", [](std::string& s) { put32(s, kSectionFile + 16, 3); },
       noRecord + "its resources hold none)"},
      {"a type entry counted past the end", [](std::string& s) { put16(s, kSectionFile + 14, 0xFFFF); },
       noRecord + "a resource directory lists too many entries)"},
      {"a subdirectory offset past the end",
       [](std::string& s) { put32(s, kSectionFile + 20, 0x80000000u | 0x7FFFFFF0u); },
       noRecord + "its resource directory is cut short)"},
      {"a data entry where a directory belongs", [](std::string& s) { put32(s, kSectionFile + 20, 0x18); },
       noRecord + "its resource tree is malformed)"},
      {"a directory where the data entry belongs",
       [](std::string& s) { put32(s, kSectionFile + 0x30 + 20, 0x80000000u | 0x48); },
       noRecord + "its resource tree is malformed)"},
      {"an empty language directory", [](std::string& s) { put16(s, kSectionFile + 0x30 + 14, 0); },
       noRecord + "its version resource is empty)"},
      {"a data entry past the end", [](std::string& s) { put32(s, kSectionFile + 0x30 + 20, 0x7FFFFFF0u); },
       noRecord + "its resource directory is cut short)"},
      {"record shorter than its fixed info", [](std::string& s) { put32(s, kSectionFile + 0x4C, 40); },
       noRecord + "its version resource is too short)"},
      {"record's address outside every section", [](std::string& s) { put32(s, kSectionFile + 0x48, 0x9000); },
       noRecord + "its version resource lies outside the file)"},
      {"record longer than its section", [](std::string& s) { put32(s, kSectionFile + 0x4C, 0x10000); },
       noRecord + "its version resource lies outside the file)"},
      {"another key than VS_VERSION_INFO", [](std::string& s) { s[kRecord + 6] = 'X'; },
       noRecord + "its version resource is not VS_VERSION_INFO)"},
      {"wrong fixed file info signature", [](std::string& s) { put32(s, kFixed, 0xFEEF04BC); },
       noRecord + "its fixed file info lacks the signature 0xfeef04bd)"},
  };
  for (const Row& row : rows) {
    std::string image = validImage();
    row.damage(image);
    auto v = readPeFileVersion(image);
    // The message may dereference v because it is evaluated only when v holds a value. An accepted
    // image ends the test here, since there would be no error to compare below.
    ASSERT_FALSE(v.has_value()) << row.why << ": read " << launcherVersionText(*v);
    EXPECT_EQ(v.error().message(), row.line) << row.why;
  }
}

TEST(PeVersion, EveryTruncationIsRefusedAndNeverReadPastTheEnd) {
  // Under AddressSanitizer a read past a cut copy fails the run.
  const std::string image = validImage();
  // The four version parts end 16 bytes into the fixed info, at 656, so each size tried, 0 to 655,
  // lacks at least the last byte of the version.
  for (std::size_t size = 0; size < kFixed + 16; ++size) {
    std::string cut = image.substr(0, size);
    // Asks to drop spare capacity, so that a read past the cut leaves the allocation instead of
    // landing in unused bytes of it.
    cut.shrink_to_fit();
    EXPECT_FALSE(readPeFileVersion(cut).has_value()) << "cut to " << size << " bytes";
  }
}

TEST(PeVersion, ParsesTheManifestsVersionTextAndComparesPartByPart) {
  struct Row {
    const char* text;
    // Empty where the text must be refused; comparing optionals covers both outcomes with one
    // check.
    std::optional<LauncherVersion> want;
  };
  const Row rows[] = {
      {"0.2.0.0", LauncherVersion{0, 2, 0, 0}},
      {"65535.0.1.10", LauncherVersion{65535, 0, 1, 10}},
      {"65536.0.0.0", std::nullopt},  // beyond a 16-bit part
      {"0.2.0", std::nullopt},        // three parts
      {"0.2.0.0.0", std::nullopt},    // five parts
      {"0.02.0.0", std::nullopt},     // leading zero
      {"0..0.0", std::nullopt},       // empty part
      {"0.2.0.0 ", std::nullopt},     // trailing blank
      {"+1.0.0.0", std::nullopt},     // sign
      {"a.b.c.d", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parseLauncherVersion(row.text), row.want) << row.text;
  // As numbers, not as text: 0.10 is newer than 0.9.
  EXPECT_LT(*parseLauncherVersion("0.9.0.0"), *parseLauncherVersion("0.10.0.0"));
  // With the first three parts equal, the last one decides.
  EXPECT_LT(*parseLauncherVersion("1.2.3.4"), *parseLauncherVersion("1.2.3.5"));
  EXPECT_EQ(launcherVersionText(*parseLauncherVersion("1.2.3.4")), "1.2.3.4");
}

}  // namespace
}  // namespace qm

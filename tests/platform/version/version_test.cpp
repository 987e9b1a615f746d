// Version block: building, checking and reading it, finding it in program files, and the
// reader's answers for files with, without and with damaged version information.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/version/fileverinf.h"
#include "platform/version/versionblock.h"
#include "tests/support/tempfolder.h"

using namespace kdb;
using tidewell::TFileVersionInfo;

namespace {

using namespace std::string_view_literals;

// The four translation bytes are two little-endian 16-bit numbers, 0x0407 and 0x04E4. The same
// pair in hex, 040704E4, names the string table in the other keys, so the two must be changed
// together. The empty Comments value is there to test an entry that is present but holds no text.
constexpr TVersionEntry kGermanEntries[] = {
    {"\\VarFileInfo\\Translation", "\x07\x04\xE4\x04"sv},
    {"\\StringFileInfo\\040704E4\\FileVersion", "2.5.1.7"},
    {"\\StringFileInfo\\040704E4\\ProductName", "Prüfling"},
    {"\\StringFileInfo\\040704E4\\Comments", ""},
};
// The size is worked out first because it is a template argument; the block itself is then built
// at compile time.
constexpr auto kGermanBlock = BuildVersionBlock<VersionBlockSize(kGermanEntries)>(kGermanEntries);

// Valid strings but no translation entry, so a reader cannot learn which string table to use.
constexpr TVersionEntry kNoTranslationEntries[] = {{"\\StringFileInfo\\040904E4\\FileVersion", "1.0.0.0"}};
constexpr auto kNoTranslationBlock =
    BuildVersionBlock<VersionBlockSize(kNoTranslationEntries)>(kNoTranslationEntries);

void Put(std::string& out, uint64_t value, int bytes) {
  // Writes little-endian, lowest byte first. Bytes past the eighth are written as zero without
  // shifting, since a shift by 64 or more is undefined; callers use this for 16 and 24 bytes of
  // zero fields.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(i < 8 ? value >> (8 * i) : 0);
}

// A minimal 64-bit little-endian ELF file: a null section, the given sections and the
// section name table, with the section headers at the end.
std::string MakeElf(const std::vector<std::pair<std::string, std::string>>& sections) {
  // Space for the file header, filled in at the end because the table's offset is known only once
  // all sections are placed.
  std::string file(64, '\0');
  // The leading NUL makes name offset 0 the empty name, which the null section uses.
  std::string names(1, '\0');
  struct Placed {
    uint32_t name;
    uint64_t offset, size;
  };
  std::vector<Placed> placed;
  for (const auto& [name, bytes] : sections) {
    // Both offsets are taken before the name and the bytes are appended, so they point at where
    // each begins.
    placed.push_back({static_cast<uint32_t>(names.size()), file.size(), bytes.size()});
    names += name + '\0';
    file += bytes;
  }
  // The name table lists itself, so its size is set only after its own name has been added.
  placed.push_back({static_cast<uint32_t>(names.size()), file.size(), 0});
  names += std::string(".shstrtab") + '\0';
  placed.back().size = names.size();
  file += names;
  uint64_t tableOffset = file.size();
  file += std::string(64, '\0');  // section 0
  for (const Placed& p : placed) {
    // The fields add up to the 64 bytes of a section header: 4 + 4 + 16 + 8 + 8 + 24. Changing one
    // width would shift every header after it.
    std::string header;
    Put(header, p.name, 4);
    Put(header, 1, 4);  // program data
    Put(header, 0, 16);
    Put(header, p.offset, 8);
    Put(header, p.size, 8);
    Put(header, 0, 24);
    file += header;
  }
  // The literal is split because "\x7FE" would be read as one longer hex escape.
  std::string ident =
      "\x7F"
      "ELF\x02\x01\x01";
  file.replace(0, ident.size(), ident);
  std::string fields;
  Put(fields, tableOffset, 8);  // e_shoff at 0x28
  file.replace(0x28, 8, fields);
  fields.clear();
  Put(fields, 64, 2);                 // e_shentsize
  Put(fields, placed.size() + 1, 2);  // e_shnum
  Put(fields, placed.size(), 2);      // e_shstrndx: the last section
  // Three 2-byte fields in a row. With one given section, placed holds two entries, so the count
  // is 3 with the null section and the name table's index is 2.
  file.replace(0x3A, 6, fields);
  return file;
}

template <size_t N>
std::string AsText(const std::array<uint8_t, N>& block) {
  return std::string(block.begin(), block.end());
}

class VersionFileTest : public ::testing::Test {
 protected:
  KString Write(const std::string& name, const std::string& bytes) {
    std::string path = FFolder / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return FromUtf8(path);
  }

  testing_support::TTempFolder FFolder{"version_test"};
};

TEST(VersionBlock, IsReadBackAndRejectsEveryTruncation) {
  EXPECT_TRUE(IsValidVersionBlock(kGermanBlock));
  // Starting at -1 shows that a successful query really sets the code to 0.
  int32_t errorCode = -1;
  std::optional<std::string_view> value =
      VerQueryValue(kGermanBlock, "\\stringfileinfo\\040704e4\\FILEVERSION", errorCode);
  ASSERT_TRUE(value.has_value()) << "keys are matched without regard to case";
  EXPECT_EQ(*value, "2.5.1.7");
  EXPECT_EQ(errorCode, 0);
  EXPECT_FALSE(VerQueryValue(kGermanBlock, "\\StringFileInfo\\040704E4\\Missing", errorCode));
  EXPECT_EQ(errorCode, ENODATA);
  // Every shorter prefix, the empty one included, must be refused, wherever the cut falls.
  for (size_t size = 0; size < kGermanBlock.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(IsValidVersionBlock(std::span<const uint8_t>(kGermanBlock.data(), size)));
  }
  std::array<uint8_t, kGermanBlock.size() + 1> longer{};
  std::copy(kGermanBlock.begin(), kGermanBlock.end(), longer.begin());
  EXPECT_FALSE(IsValidVersionBlock(longer)) << "bytes after the last entry";
}

TEST(FileVersionInfo, ReadsTheRunningProgramsOwnBlock) {
  // With no file name written, the reader describes the running program.
  TFileVersionInfo info;
  EXPECT_EQ(info.ReadVerFileName(), FromUtf8(ProgramFileName()));
  EXPECT_EQ(info.ReadStrVerFileVersion(), FromUtf8(TIDEWELL_EXPECTED_FILE_VERSION));
  EXPECT_EQ(info.ReadVerFileLangID(), 0x0409);
  EXPECT_EQ(info.ReadVerFileCPID(), 1252);
  EXPECT_EQ(info.ReadStrVerFileProductName(), u"Tidewell");
  EXPECT_EQ(info.ReadStrVerFileOriginalFilename(), u"version_tests");
  EXPECT_EQ(info.ReadStrVerFileDescription(), u"Version reader tests");
  // A missing key does not raise: the string readers return the system error as text in place of
  // the value.
  EXPECT_EQ(info.ReadStrVerFileSpecialBuild(), u"Error #61 - No data available") << "a key the block lacks";
}

// The error text tells the failures apart: 8 for a file that is not a whole ELF file, 61 for one
// without a version section, 74 for a section whose block is malformed. The cut file loses its
// section headers, which stand at the end, so it counts as no ELF file and not as a damaged block.
TEST_F(VersionFileTest, AnswersForOtherFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    const char16_t* expected;  // FileVersion, or the error text
  } cases[] = {
      {"german", MakeElf({{".text", "code"}, {".twversion", AsText(kGermanBlock)}}), u"2.5.1.7"},
      {"plain.txt", "UPDATE|a|HOST|0|1.2.3.4|^", u"Error #8 - Exec format error"},
      {"empty", "", u"Error #8 - Exec format error"},
      {"no_block", MakeElf({{".text", "code"}}), u"Error #61 - No data available"},
      {"damaged", MakeElf({{".twversion", AsText(kGermanBlock).substr(0, 20)}}), u"Error #74 - Bad message"},
      {"cut_elf", MakeElf({{".twversion", AsText(kGermanBlock)}}).substr(0, 150),
       u"Error #8 - Exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFileVersionInfo info;
    info.WriteVerFileName(Write(c.name, c.bytes));
    EXPECT_EQ(info.ReadStrVerFileVersion(), c.expected);
  }
  TFileVersionInfo missing;
  missing.WriteVerFileName(FromUtf8(FFolder / "nothing here"));
  EXPECT_EQ(missing.ReadStrVerFileVersion(), u"Error #2 - No such file or directory");
}

TEST_F(VersionFileTest, TakesTheStringTableOfTheFirstTranslation) {
  TFileVersionInfo info;
  info.WriteVerFileName(Write("german", MakeElf({{".twversion", AsText(kGermanBlock)}})));
  EXPECT_EQ(info.ReadStrVerFileProductName(), u"Prüfling");
  EXPECT_EQ(info.ReadVerFileLangID(), 0x0407);
  // 0x04E4 is 1252, the second number of the translation entry.
  EXPECT_EQ(info.ReadVerFileCPID(), 0x04E4);
  EXPECT_EQ(info.ReadStrVerFileComments(), u"") << "an empty value with no error gives the empty error text";
  // An index outside the known strings raises, unlike a key the block lacks.
  EXPECT_THROW(info.ReadVerString(12), ERangeError);
}

TEST_F(VersionFileTest, BlockWithoutTranslationRaises) {
  TFileVersionInfo info;
  info.WriteVerFileName(Write("no_translation", MakeElf({{".twversion", AsText(kNoTranslationBlock)}})));
  // Without a translation the reader raises the error that a missing key only returns as text. The
  // try block allows the message to be checked as well as the type.
  try {
    info.ReadStrVerFileVersion();
    FAIL() << "a block without its translation entry must raise";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Error #61 - No data available");
  }
}

}  // namespace

// Settings files: reading rules, integer text, and writes that land on disk at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ini/inifiles.h"
#include "tests/support/tempfolder.h"

using namespace kdb;

namespace {

class IniFileTest : public ::testing::Test {
 protected:
  void WriteRaw(const std::string& bytes) { std::ofstream(FFile, std::ios::binary) << bytes; }
  std::string ReadRaw() { return testing_support::ReadFileBytes(FFile).value_or("<missing>"); }

  testing_support::TTempFolder FFolder{"ini_test"};
  std::string FFile = FFolder / "Tidewell.ini";
};

TEST_F(IniFileTest, ReadsByTheSettingsFileRules) {
  WriteRaw(
      "\xEF\xBB\xBF; a comment=not a key\r\n"
      "[General]\r\n"
      "  Host = 10.0.0.7  \r\n"
      "Empty=\n"
      "Quoted=\"  spaced  \"\n"
      "Single='x'\n"
      "Half=\"unbalanced\n"
      "Dup=first\n"
      "no equals sign here\n"
      "dup=second\n"
      "[ other ]\n"
      "Host=elsewhere\n"
      "[GENERAL]\n"
      "Late=ignored, the first section counts\n");
  TIniFile ini(FFile);
  struct Case {
    const char16_t* section;
    const char16_t* ident;
    const char16_t* expected;
  } cases[] = {
      {u"General", u"Host", u"10.0.0.7"},      // blanks around key and value dropped, CR LF line ends
      {u"general", u"HOST", u"10.0.0.7"},      // section and key without regard to case
      {u"General", u"Empty", u""},             // an empty value is not the default
      {u"General", u"Quoted", u"  spaced  "},  // matching quotes removed, inside kept
      {u"General", u"Single", u"x"},
      {u"General", u"Half", u"\"unbalanced"},
      {u"General", u"Dup", u"first"},  // the first of two keys counts
      {u"General", u"Missing", u"default"},
      {u"General", u"; a comment", u"default"},
      {u"Other", u"Host", u"elsewhere"},  // blanks inside the brackets ignored
      {u"General", u"Late", u"default"},
      {u"Nowhere", u"Host", u"default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.ident));
    EXPECT_EQ(ini.ReadString(c.section, c.ident, u"default"), c.expected);
  }
  EXPECT_TRUE(ini.SectionExists(u"OTHER"));
  EXPECT_TRUE(ini.ValueExists(u"General", u"empty"));
  EXPECT_FALSE(ini.ValueExists(u"General", u"Missing"));
}

TEST_F(IniFileTest, MissingFileGivesEveryDefault) {
  TIniFile ini(FFile);
  EXPECT_EQ(ini.ReadString(u"General", u"Host", u"127.0.0.1"), u"127.0.0.1");
  EXPECT_EQ(ini.ReadInteger(u"General", u"Port", 51327), 51327);
  EXPECT_FALSE(std::filesystem::exists(FFile)) << "reading must not create the file";
}

TEST_F(IniFileTest, IntegersAreDecimalTextWithDefaultsForAnythingElse) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"70", 70},
      {"-5", -5},
      {"+7", 7},
      {"0x1F", 31},
      {"0X10", 16},
      {"", 99},
      {"abc", 99},
      {"12abc", 99},
      {"1 2", 99},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", 99},
      {"99999999999999999999", 99},
      {"0x", 99},
      {"-", 99},
      {"--1", 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteRaw(std::string("[General]\nValue=") + c.text + "\n");
    EXPECT_EQ(TIniFile(FFile).ReadInteger(u"General", u"Value", 99), c.expected);
  }
}

TEST_F(IniFileTest, EveryWriteIsOnDiskAtOnce) {
  TIniFile writer(FFile);
  writer.WriteInteger(u"General", u"Port", 51327);
  EXPECT_EQ(ReadRaw(), "[General]\nPort=51327\n");
  writer.WriteString(u"General", u"Host", u"10.1.1.1");
  // A second object on the same file sees both values: nothing waits in memory.
  TIniFile reader(FFile);
  EXPECT_EQ(reader.ReadInteger(u"general", u"port", 0), 51327);
  EXPECT_EQ(reader.ReadString(u"General", u"Host", u""), u"10.1.1.1");
  EXPECT_FALSE(std::filesystem::exists(FFile + ".new"));
}

TEST_F(IniFileTest, WritesKeepTheRestOfTheFile) {
  WriteRaw(
      "; settings\n"
      "[general]\n"
      "LANGUAGE = 3\n"
      "Languages=1001\n"
      "\n"
      "[Window]\n"
      "Left=5\n");
  TIniFile ini(FFile);
  ini.WriteInteger(u"General", u"Language", 4);      // replaced in place, spelling of the key kept
  ini.WriteString(u"General", u"Host", u"1.2.3.4");  // appended to its section, before the blank line
  ini.WriteString(u"Extra", u"Key", u"\u00BD");      // new section at the end, UTF-8 text
  EXPECT_EQ(ReadRaw(),
            "; settings\n"
            "[general]\n"
            "LANGUAGE=4\n"
            "Languages=1001\n"
            "Host=1.2.3.4\n"
            "\n"
            "[Window]\n"
            "Left=5\n"
            "\n"
            "[Extra]\n"
            "Key=\xC2\xBD\n");
  EXPECT_EQ(ini.ReadString(u"extra", u"key", u""), u"\u00BD");
}

TEST_F(IniFileTest, WritesKeepEveryByteTheyDoNotOwn) {
  std::string junk;
  for (int byte = 0x80; byte < 0x100; ++byte) junk += static_cast<char>(byte);  // no UTF-8 at all
  const std::string before =
      "\xEF\xBB\xBF; comment \xFF\xFE\r\n"
      "[Foreign]\r\n"
      "Bytes=" +
      junk +
      "\r\n"
      "[General]\r\n"
      "Port = 1 ; a trailing note\r\n"
      "port=2\r\n"
      "Stray line \xC3\r\n"
      "\r\n"
      "[Tail]\r\n"
      "Last=no line end";
  WriteRaw(before);
  TIniFile ini(FFile);
  ini.WriteInteger(u"General", u"Port", 51327);       // the first of two keys, in place
  ini.WriteString(u"General", u"Host", u"10.0.0.9");  // appended to its section, with the file's line end
  ini.WriteInteger(u"Tail", u"Next", 1);              // after a last line without a line end
  EXPECT_EQ(ReadRaw(),
            "\xEF\xBB\xBF; comment \xFF\xFE\r\n"
            "[Foreign]\r\n"
            "Bytes=" +
                junk +
                "\r\n"
                "[General]\r\n"
                "Port=51327\r\n"
                "port=2\r\n"
                "Stray line \xC3\r\n"
                "Host=10.0.0.9\r\n"
                "\r\n"
                "[Tail]\r\n"
                "Last=no line end\r\n"
                "Next=1\r\n");
}

TEST_F(IniFileTest, AFileThatCannotBeReadIsNeitherReplacedNorPassedAsEmpty) {
  std::filesystem::create_directory(FFile);  // a folder where the file should be
  TIniFile folder(FFile);
  EXPECT_THROW(folder.CheckAccess(), EIniFileException);
  EXPECT_THROW(folder.WriteInteger(u"General", u"Port", 1), EIniFileException);
  std::filesystem::remove(FFile);

  TIniFile fresh(FFile);
  EXPECT_NO_THROW(fresh.CheckAccess()) << "a missing file in a writable folder is fine";
  if (geteuid() != 0) {  // permissions do not hold root back
    WriteRaw("[General]\nKeep=me\n");
    chmod(FFile.c_str(), 0);
    EXPECT_THROW(fresh.CheckAccess(), EIniFileException);
    EXPECT_THROW(fresh.WriteInteger(u"General", u"Port", 1), EIniFileException);
    chmod(FFile.c_str(), 0644);
    EXPECT_EQ(ReadRaw(), "[General]\nKeep=me\n") << "what could not be read was not overwritten";
  }
}

TEST_F(IniFileTest, RefusesWhatTheFileCannotHoldAndLeavesItUnchanged) {
  WriteRaw("[General]\nHost=a\n");
  TIniFile ini(FFile);
  EXPECT_THROW(ini.WriteString(u"General", u"Host", u"b\r\nInjected=1"), EIniFileException);
  EXPECT_THROW(ini.WriteString(u"General", u"A=B", u"x"), EIniFileException);
  EXPECT_THROW(ini.WriteString(u"Gen]eral", u"Host", u"x"), EIniFileException);
  EXPECT_THROW(ini.WriteString(u"General", u"  ", u"x"), EIniFileException);
  EXPECT_EQ(ReadRaw(), "[General]\nHost=a\n");
}

TEST_F(IniFileTest, UnwritableFolderRaisesAnError) {
  TIniFile ini(FFolder / "missing/Tidewell.ini");
  try {
    ini.WriteInteger(u"General", u"Port", 1);
    FAIL() << "a write into a missing folder must fail";
  } catch (const EIniFileException& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to write to"), std::string::npos) << e.what();
  }
}

// Files of any size and shape (millions of lines, one line of megabytes, a run of blanks, a
// million sections, line ends alone) read their keys, and a write changes its one line in them.
TEST_F(IniFileTest, LargeFilesOfAnyShapeReadTheirKeysAndKeepTheirBytes) {
  constexpr size_t kSize = 4 * 1000 * 1000;
  auto repeated = [](const std::string& head, const std::string& part) {
    std::string text = head;
    while (text.size() < kSize) text += part + std::to_string(text.size()) + "\n";
    return text;
  };
  struct Case {
    const char* name;
    std::string before;  // the file's bytes before [General]
    std::string after;   // after its Port line
  } cases[] = {
      {"many keys", "", repeated("", "Key=")},
      {"a long line", "", "X=" + std::string(kSize, 'a') + "\n"},
      {"blanks", std::string(kSize, ' ') + "\n", std::string(kSize, '\t')},
      {"many sections", repeated("", "[S"), repeated("", "[T")},
      {"line ends alone", std::string(kSize, '\n'), std::string(kSize / 2, '\n')},
      {"a long section name", "[" + std::string(kSize, 'G') + "]\nPort=1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(c.before + "[General]\nPort=5\n" + c.after);
    TIniFile ini(FFile);
    EXPECT_EQ(ini.ReadInteger(u"General", u"Port", 0), 5);
    EXPECT_FALSE(ini.ValueExists(u"General", u"Host"));
    ini.WriteInteger(u"General", u"Port", 6);
    EXPECT_EQ(ReadRaw(), c.before + "[General]\nPort=6\n" + c.after);
  }
}

}  // namespace

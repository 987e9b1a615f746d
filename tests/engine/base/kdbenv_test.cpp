// The environment: collation bits, the locale table and its lookups, collation names, code
// pages, ticks, temporary names, errors and modules.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unicode/uloc.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>

#include "engine/base/kdbenv.h"
#include "platform/os/osfile.h"
#include "tests/support/tempfolder.h"

using namespace kdb;

namespace {

constexpr int32_t CI = CollationIgnoreCase, AI = CollationIgnoreAccent, KI = CollationIgnoreKana,
                  WI = CollationIgnoreWidth;

// Reports a 64-bit tick count set by the test, so wraps of the 32-bit counter can be staged.
class TFixedTicks : public os::TOSClock {
 public:
  uint64_t Ticks = 0;
  uint64_t MonotonicMs() override { return Ticks; }
};

// Full and coarse readings alike at Ticks; the coarse ones may trail by Lag ms.
class TLaggingTicks : public TFixedTicks {
 public:
  uint32_t Lag = 4;
  uint32_t CoarseLagMs() override { return Lag; }
};

// Plays back a fixed list and starts over at its end. Values must be filled before the first call,
// since an empty list would mean a remainder by zero.
class TListedRandom : public os::TOSRandom {
 public:
  std::vector<uint32_t> Values;
  size_t Next_ = 0;
  uint32_t Next() override { return Values[Next_++ % Values.size()]; }
};

}  // namespace

TEST(CollationBits, SetClearAndCopyFlags) {
  // The low 16 bits hold the language, and the 1 above them selects a sort order. The flag bits
  // must leave both alone.
  int32_t collation = 0x10407;
  SetFlagBit(collation, CollationIgnoreCaseBit);
  SetFlagBit(collation, CollationIgnoreWidthBit);
  EXPECT_EQ(collation, 0x10407 | CI | WI);
  EXPECT_TRUE(IsFlagBitSet(collation, CollationIgnoreCaseBit));
  EXPECT_FALSE(IsFlagBitSet(collation, CollationIgnoreAccentBit));
  ClearFlagBit(collation, CollationIgnoreCaseBit);
  EXPECT_EQ(collation, 0x10407 | WI);

  int32_t target = 0x0409 | AI;
  CopyCollationFlags(0x0407 | CI | KI, target);
  EXPECT_EQ(target, 0x0409 | CI | AI | KI) << "copied flags are added; the locale stays";
  ClearCollationFlags(target);
  EXPECT_EQ(target, 0x0409);
  // Bit 31 is the sign bit of the int32_t and has to work like the others.
  int32_t high = -1;
  SetFlagBit(high, 31);
  EXPECT_TRUE(IsFlagBitSet(high, 31));
  // The sublanguage goes in from bit 10 and the sort order from bit 16: 0x07 + 0x400 + 0x10000 =
  // 0x10407.
  EXPECT_EQ(MakeLocaleID(MakeLanguageID(0x07, 1), 1), 0x10407);
  int32_t untouched = 5;
  // Bit numbers outside 0 to 31 do nothing and read as clear. Shifting a 32-bit value by them
  // would be undefined.
  SetFlagBit(untouched, 32);
  ClearFlagBit(untouched, -1);
  EXPECT_EQ(untouched, 5);
  EXPECT_FALSE(IsFlagBitSet(-1, 40));
}

TEST(LocaleTable, IsOrderedAndAgreesWithICU) {
  auto rows = KnownLocales();
  ASSERT_GT(rows.size(), 40u);
  for (size_t at = 1; at < rows.size(); ++at) {
    // The phone book row is the one exception to the numeric order: it sits next to the language
    // it belongs to, although its identifier is above 0xFFFF.
    if (rows[at].ID == 0x10407) {
      EXPECT_EQ(rows[at - 1].ID, 0x0407) << "German phone book follows German (Germany)";
      continue;
    }
    // The row after the phone book is compared with the one before it, 0x0407, because 0x10407
    // would be larger than any plain identifier.
    int32_t previous = rows[at - 1].ID == 0x10407 ? rows[at - 2].ID : rows[at - 1].ID;
    EXPECT_LT(previous, rows[at].ID) << "rows ascend by identifier";
  }
  for (const TKDBLocaleInfo& row : rows) {
    char name[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    // ICU maps the numeric identifier to its own locale name, an independent check that both
    // columns of a row speak of the same locale.
    uloc_getLocaleForLCID(static_cast<uint32_t>(row.ID), name, sizeof name, &status);
    EXPECT_STREQ(row.ICULocale, name) << "locale " << std::hex << row.ID;
    EXPECT_EQ(KString(row.ShortName).size(), 3u);
  }
}

TEST(LocaleTable, CoversTheInterfaceLanguagesAndCodePages) {
  // English, Dutch, French, German, Spanish, Italian, Croatian, Turkish, Danish, Swedish,
  // Russian, Polish, Chinese, Norwegian, Catalan, Hungarian, Ukrainian, Farsi.
  for (int32_t id : {0x0409, 0x0413, 0x040C, 0x0407, 0x0C0A, 0x0410, 0x041A, 0x041F, 0x0406, 0x041D, 0x0419,
                     0x0415, 0x0804, 0x0414, 0x0403, 0x040E, 0x0422, 0x0429})
    EXPECT_NE(FindLocaleInfo(id), nullptr) << "locale " << std::hex << id;
  std::set<int32_t> codePages;
  for (const TKDBLocaleInfo& row : KnownLocales()) codePages.insert(row.CodePage);
  // Each Windows ANSI code page from 1250 to 1257 must be used by at least one row.
  for (int32_t codePage = 1250; codePage <= 1257; ++codePage)
    EXPECT_TRUE(codePages.count(codePage)) << codePage;
  EXPECT_EQ(FindLocaleInfo(0x9999), nullptr);
}

TEST(EnvironmentLocales, ListFollowsTheTableWithUniqueShortNames) {
  ASSERT_NE(Environment, nullptr);
  ASSERT_EQ(Environment->ReadNumLocales(), static_cast<int32_t>(KnownLocales().size()));
  std::map<KString, int32_t> byName;
  for (int32_t at = 0; at < Environment->ReadNumLocales(); ++at) {
    TKDBLocale* locale = Environment->ReadLocales(at);
    // Environment and table share their indexes, so a position found in one is valid in the other.
    EXPECT_EQ(locale->ReadID(), KnownLocales()[static_cast<size_t>(at)].ID);
    // emplace reports false when the name is already present, which exposes a duplicate that plain
    // assignment would silently overwrite.
    EXPECT_TRUE(byName.emplace(locale->ReadShortName(), locale->ReadID()).second)
        << "short name " << ToUtf8(locale->ReadShortName()) << " is used twice";
  }
  // The table's own short names have three letters. Here a fourth, L or C, keeps the two locales
  // of each pair apart, as a name has to lead back to a single identifier.
  EXPECT_EQ(byName[u"AZEL"], 1068);
  EXPECT_EQ(byName[u"AZEC"], 2092);
  EXPECT_EQ(byName[u"UZBL"], 1091);
  EXPECT_EQ(byName[u"UZBC"], 2115);
  EXPECT_EQ(byName[u"DEP"], 0x10407);
  EXPECT_THROW(Environment->ReadLocales(-1), EListError);
  EXPECT_THROW(Environment->ReadLocales(Environment->ReadNumLocales()), EListError);
  // The position is fixed, so a row added to the table ahead of this one changes the index
  // expected here.
  EXPECT_EQ(Environment->ReadLocales(7)->ReadName(), u"German (German Phone Book)");
}

// ANSI is valid only with character set 0 and UNI only with 1, while the locale names work with
// both, in either case of letters. An identifier of 0 is the answer both for these two names and
// for an unknown one, so only ValidLocaleName tells them apart.
TEST(EnvironmentLocales, NamesAndIdentifiers) {
  struct Case {
    KStringView name;
    int32_t characterSet;
    int32_t id;
    bool valid;
  } cases[] = {
      {u"ANSI", 0, 0, true},     {u"uni", 1, 0, true},      {u"UNI", 0, 0, false},
      {u"ANSI", 1, 0, false},    {u"deu", 0, 0x0407, true}, {u"DEP", 1, 0x10407, true},
      {u"trk", 1, 0x041F, true}, {u"XYZ", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name));
    EXPECT_EQ(Environment->ConvertLocaleNameToID(c.name, c.characterSet), c.id);
    EXPECT_EQ(Environment->ValidLocaleName(c.name, c.characterSet), c.valid);
  }
  EXPECT_EQ(Environment->ConvertIDToLocaleName(0, 0), u"ANSI");
  EXPECT_EQ(Environment->ConvertIDToLocaleName(0, 1), u"UNI");
  EXPECT_EQ(Environment->ConvertIDToLocaleName(0x0409, 1), u"ENU");
  EXPECT_EQ(Environment->ConvertIDToLocaleName(0x9999, 0), u"");
  EXPECT_TRUE(Environment->ValidLocale(0));
  EXPECT_TRUE(Environment->ValidLocale(0x0C0A));
  EXPECT_FALSE(Environment->ValidLocale(0x9999));

  // The old entry must be gone afterwards: the call replaces the list and does not append to it.
  TKDBStringsArray names{u"stale"};
  Environment->GetLocaleNames(names, 1);
  // The extra entry is the name without a locale, UNI for character set 1, and it comes first.
  ASSERT_EQ(names.size(), static_cast<size_t>(Environment->ReadNumLocales() + 1));
  EXPECT_EQ(names[0], u"UNI");
  EXPECT_EQ(names[1], u"ARA");
}

TEST(EnvironmentLocales, CollationNames) {
  EXPECT_EQ(Environment->GetCollationName(0, 0), u"ANSI");
  EXPECT_EQ(Environment->GetCollationName(CI | WI, 1), u"UNI_CI_WI");
  EXPECT_EQ(Environment->GetCollationName(0x10407 | CI | AI, 0), u"DEP_CI_AI");
  // The suffixes follow the fixed order CI, AI, KI, WI, whatever order the flags were combined in,
  // so equal collations get equal names.
  EXPECT_EQ(Environment->GetCollationName(0x041F | WI | KI | AI | CI, 1), u"TRK_CI_AI_KI_WI");
  EXPECT_EQ(Environment->GetCollationName(0x9999 | CI, 0), u"_CI") << "an unlisted locale has no name";
}

TEST(EnvironmentCodePages, LocaleCodePagesAndConversions) {
  EXPECT_EQ(Environment->LocaleToCodePage(1033), 1252);
  EXPECT_EQ(Environment->LocaleToCodePage(0), 0);
  EXPECT_EQ(Environment->LocaleToCodePage(0x0419), 1251);
  EXPECT_EQ(Environment->LocaleToCodePage(0x0439), 0) << "a Unicode-only locale has no ANSI code page";
  EXPECT_EQ(Environment->LocaleToCodePage(0x9999), 0);

  EXPECT_EQ(Environment->MapStringToAnsi(u"", 1252), "");
  EXPECT_EQ(Environment->MapStringToAnsi(u"\u00E9", 1252), "\xE9");
  EXPECT_EQ(Environment->MapStringToAnsi(u"\u00E9", 0), "\xE9") << "code page 0 is the process's";
  // An unknown code page gives an empty result in both directions instead of an exception. An
  // empty input gives the same, so callers cannot read failure from the result alone.
  EXPECT_EQ(Environment->MapStringToAnsi(u"x", 4242), "");
  EXPECT_EQ(Environment->MapStringToUnicode("x", 4242), u"");
  struct Case {
    int32_t codePage;
    KStringView text;
  } cases[] = {
      {1250, u"\u0141\u00F3d\u017A"},
      {1251, u"\u0416\u0443\u0440\u0438"},
      {1252, u"Z\u00FCrich \u20AC"},
      {1253, u"\u0391\u03B8\u03AE\u03BD\u03B1"},
      {1254, u"\u0130stanbul \u015F"},
      {1255, u"\u05E9\u05DC\u05D5\u05DD"},
      {1256, u"\u0641\u0627\u0631\u0633\u064A"},
      {1257, u"R\u012Bga \u0161"},
  };
  // Goes to bytes and back for each page. The length check holds because these pages are
  // single-byte and every character in the samples is one UTF-16 unit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    std::string bytes = Environment->MapStringToAnsi(c.text, c.codePage);
    EXPECT_EQ(bytes.size(), c.text.size()) << "one byte per character";
    EXPECT_EQ(Environment->MapStringToUnicode(bytes, c.codePage), c.text);
  }
  // The Cyrillic letter does not exist in code page 1252 and is replaced, so this conversion
  // cannot be undone.
  EXPECT_EQ(Environment->MapStringToAnsi(u"\u0416", 1252), "?");
}

TEST(EnvironmentTicks, ElapsedTimeSurvivesTheWrap) {
  // From the start it takes 296 ticks to pass the top and reach 0, then 200 more, 496 in all.
  // Unsigned subtraction gives this without a special case.
  EXPECT_EQ(Environment->CalcElapsedTime(0xFFFFFFFFu - 295, 200), 496u);
  EXPECT_EQ(Environment->CalcElapsedTime(100, 350), 250u);
  TFixedTicks clock;
  // The counter keeps only the low 32 bits, so three full wraps vanish and 77 remains.
  clock.Ticks = (uint64_t{3} << 32) + 77;
  os::SetClock(&clock);
  EXPECT_EQ(Environment->ReadTickCount(), 77u);
  os::SetClock(nullptr);
}

// A coarse reading may trail the full one an interval started from by up to the clock's lag:
// that much back is no time; anything further is a real elapsed time across the wrap.
TEST(EnvironmentTicks, CoarseElapsedTimeTakesATrailingReadingAsNoTime) {
  TLaggingTicks clock;
  os::SetClock(&clock);
  struct Case {
    uint32_t Begin, End, Elapsed;
  };
  // With a lag of 4, an end of 96 is exactly 4 behind 100 and counts as 0, while 95 is one too far
  // and gives 2^32 - 5. From 2 back to 0xFFFFFFFE is also 4, this time across zero. 0xFFFFFF00
  // lies 256 behind 0 and so stands as a real elapsed time.
  for (const Case& c : {Case{100, 350, 250}, Case{100, 100, 0}, Case{100, 97, 0}, Case{100, 96, 0},
                        Case{100, 95, 0xFFFFFFFFu - 4}, Case{0xFFFFFFF0u, 0x10, 0x20},
                        Case{2, 0xFFFFFFFEu, 0}, Case{0, 0xFFFFFF00u, 0xFFFFFF00u}})
    EXPECT_EQ(Environment->CalcCoarseElapsedTime(c.Begin, c.End), c.Elapsed) << c.Begin << " to " << c.End;
  // The lag is asked for at each call, so the change takes effect while the clock is installed.
  clock.Lag = 0;
  EXPECT_EQ(Environment->CalcCoarseElapsedTime(100, 99), 0xFFFFFFFFu) << "no lag, no allowance";
  os::SetClock(nullptr);
}

TEST(EnvironmentFiles, TempFileNamesAvoidExistingFiles) {
  testing_support::TTempFolder scratch("kdbenv");
  const std::string& folder = scratch.Path();
  const char* old = std::getenv("TMPDIR");
  // The text is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", folder.c_str(), 1);

  TListedRandom random;
  // The name is the drawn number plus one, in hex without leading zeros: 0x1A2E leads to
  // kdb1A2F.TMP and 0x00FF to kdb100.TMP. The repeated first value makes the search meet the
  // existing file twice before it moves on.
  random.Values = {0x1A2E, 0x1A2E, 0x00FF};  // RandomBelow(65534) gives these back
  os::SetRandom(&random);
  KString base = FromUtf8(folder) + u"/";
  os::TOSFile::Open(base + u"kdb1A2F.TMP", {os::ooCreate});
  EXPECT_EQ(Environment->ReadTempFileName(), base + u"kdb100.TMP") << "an existing name is skipped";
  EXPECT_FALSE(os::FileExists(base + u"kdb100.TMP")) << "the file is not created";
  os::SetRandom(nullptr);
  // The folder was set without a trailing slash, and the environment adds it, so a file name can
  // be appended directly.
  EXPECT_EQ(Environment->ReadTempDirectory(), base);

  // The variable belongs to the whole process, so later tests must find it as it was, including
  // the case where it was not set at all.
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST(EnvironmentSystem, NamesIdsAndFolders) {
  // The computer name is cut to 15 characters, so long host names that differ only after that look
  // the same.
  EXPECT_EQ(Environment->ReadComputerName(), os::ComputerName().substr(0, 15));
  EXPECT_LE(Environment->ReadComputerName().size(), 15u);
  EXPECT_EQ(Environment->ReadUserName(), os::UserName());
  EXPECT_EQ(Environment->ReadProcessID(), os::ProcessID());
  EXPECT_EQ(Environment->ReadThreadID(), os::ThreadID());
  EXPECT_EQ(Environment->ReadCommonDataDirectory(), os::DataDirectory());
  EXPECT_EQ(Environment->ReadCommonDataDirectory().back(), u'/');
  EXPECT_GT(Environment->ReadOSVersion(), Currency::FromRaw(0));
  EXPECT_EQ(Environment->ReadOSPlatform(), opUnknown);
  // No folder can be chosen here, so the call reports false and must leave the caller's path as it
  // was.
  KString folder = u"/keep";
  EXPECT_FALSE(Environment->SelectDirectory(folder, nullptr));
  EXPECT_EQ(folder, u"/keep");
}

TEST(EnvironmentSystem, ErrorsAndLastError) {
  // The error code is stored first because RaiseLastError takes no argument and builds its
  // exception from the stored value.
  Environment->WriteLastError(ENOENT);
  EXPECT_EQ(Environment->ReadLastError(), ENOENT);
  try {
    Environment->RaiseLastError();
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), ENOENT);
    EXPECT_EQ(e.Message(), Environment->ErrorMessage(ENOENT));
  }
  EXPECT_LE(Environment->ErrorMessage(EINVAL).size(), 256u);
}

TEST(EnvironmentModules, LoadFindAndFree) {
  TKDBModuleHandle none = 0;
  Environment->FreeLibrary(none);  // nothing for 0
  EXPECT_FALSE(Environment->LibraryLoaded(none));
  // A failed load is reported by a handle of 0, with the reason kept in ReadLastLoadError, and not
  // by an exception.
  EXPECT_EQ(Environment->LoadLibrary(u"/nonexistent/module.so"), 0u);
  EXPECT_FALSE(Environment->ReadLastLoadError().empty());

  TKDBModuleHandle math = Environment->LoadLibrary(u"libm.so.6");
  // The remaining steps need a live handle, so the test stops here if the library is missing, and
  // shows the loader's message.
  ASSERT_TRUE(Environment->LibraryLoaded(math)) << ToUtf8(Environment->ReadLastLoadError());
  EXPECT_NE(Environment->GetFunctionPtr(math, u"cos"), nullptr);
  EXPECT_EQ(Environment->GetFunctionPtr(math, u"NoSuchExport"), nullptr);
  Environment->FreeLibrary(math);
  // FreeLibrary takes the handle by reference and clears it, so freeing the same variable again is
  // the harmless call with 0 shown at the top.
  EXPECT_EQ(math, 0u);
}

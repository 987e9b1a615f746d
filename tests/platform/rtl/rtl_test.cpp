// Run-time basics: UTF-8 edges, code pages, sets and exceptions.
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <memory>

#include "platform/rtl/codepage.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/textcase.h"

using namespace kdb;

TEST(Utf8, RoundTripsAndReplacesMalformedInput) {
  KString text = u"Zo\u00EB \u00BD \U0001F600";
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
  EXPECT_EQ(FromUtf8("\xC3"), u"\uFFFD");  // cut short
  EXPECT_EQ(FromUtf8("a\xFF"
                     "b"),
            u"a\uFFFDb");                                    // invalid lead byte
  EXPECT_EQ(FromUtf8("\xC0\xAF"), u"\uFFFD");                // overlong
  EXPECT_EQ(ToUtf8(KString(1, u'\xD800')), "\xEF\xBF\xBD");  // lone surrogate
}

// Exact bytes both ways where a run of ASCII meets other text: at the start, in the middle, at
// the end, and text with no ASCII at all. A path's or a log line's conversion must not change
// with where its first non-ASCII character stands.
TEST(Utf8, ConvertsEachCharacterWhereverAsciiRunsEnd) {
  struct Case {
    KString text;
    std::string bytes;
    bool decodesBack = true;  // False where the text holds a surrogate without its pair
  } cases[] = {
      {u"", ""},
      {u"/tmp/Halvik/Xfer/Update.txt", "/tmp/Halvik/Xfer/Update.txt"},
      {KString(1, u'\0') + u"a", std::string(1, '\0') + "a"},  // NUL is ASCII, kept as it stands
      {u"\x7F", "\x7F"},
      {u"\x80", "\xC2\x80"},
      {u"a\x80", "a\xC2\x80"},
      {u"\u00BDxy", "\xC2\xBDxy"},
      {u"Zo\u00EB.txt", "Zo\xC3\xAB.txt"},
      {u"ab\u07FF\u0800", "ab\xDF\xBF\xE0\xA0\x80"},
      {u"ab\U0001F600z", "ab\xF0\x9F\x98\x80z"},
      {u"\u00E9\u00E9", "\xC3\xA9\xC3\xA9"},
      {u"ab" + KString(1, u'\xDC00'), "ab\xEF\xBF\xBD", false},          // lone low surrogate at the end
      {u"ab" + KString(1, u'\xD83D') + u"z", "ab\xEF\xBF\xBDz", false},  // high surrogate, no pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(ToUtf8(c.text), c.bytes);
    if (c.decodesBack) {
      EXPECT_EQ(FromUtf8(c.bytes), c.text);
    }
  }
  // Malformed bytes right after an ASCII run are replaced, and what follows them is read on.
  struct Malformed {
    std::string bytes;
    KString text;
  } malformed[] = {
      {"ab\xFF", u"ab\uFFFD"},
      {"ab\xC3", u"ab\uFFFD"},
      {"\x7F\x80z", u"\x7F\uFFFDz"},
      {"ab\xC0\xAFz", u"ab\uFFFDz"},
  };
  for (const Malformed& m : malformed) {
    SCOPED_TRACE(testing::PrintToString(m.bytes));
    EXPECT_EQ(FromUtf8(m.bytes), m.text);
  }
}

TEST(CodePages, ConvertWithQuestionMarkSubstitution) {
  struct Case {
    int32_t codePage;
    KString text;
    std::string bytes;
  } cases[] = {
      {1252, u"Arms: Max 4\u00BD points", "Arms: Max 4\xBD points"},
      {1251, u"4\u00BD \u0416", "4? \xC6"},  // no one-half sign in Cyrillic
      {1250, u"\u0141\u00F3d\u017A",
       "\xA3\xF3"
       "d\x9F"},
      {1253, u"\u03A9", "\xD9"},
      {1256, u"\u0645", "\xE3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    EXPECT_EQ(UnicodeToCodePage(c.text, c.codePage), c.bytes);
  }
  EXPECT_EQ(CodePageToUnicode("\xBD", 1252), u"\u00BD");
  EXPECT_FALSE(CanEncode(u"\u00BD", 1251));
  EXPECT_TRUE(CanEncode(u"\u00BD", 1252));
}

// ASCII text converts by a plain copy only where the code page holds ASCII as itself; the
// others (two-byte units, EBCDIC, an escape character) keep their own bytes both ways.
TEST(CodePages, AsciiTextKeepsEachCodePagesOwnBytes) {
  KString ascii;
  for (char16_t unit = 0; unit < 0x80; ++unit) ascii += unit;
  const std::string asciiBytes(ascii.begin(), ascii.end());
  for (int32_t codePage : {1252, 1250, CP_UTF8, 20127, 28591}) {
    SCOPED_TRACE(codePage);
    EXPECT_EQ(UnicodeToCodePage(ascii, codePage), asciiBytes);
    EXPECT_EQ(CodePageToUnicode(asciiBytes, codePage), ascii);
    // One character outside ASCII sends the whole text through the converter.
    EXPECT_EQ(CodePageToUnicode(UnicodeToCodePage(u"Zo\u00EB x", codePage), codePage),
              codePage == 20127 ? u"Zo? x" : u"Zo\u00EB x");
  }
  // Windows' Japanese code page as ICU has it moves three control characters round.
  KString swapped = ascii;
  swapped[0x1A] = 0x1C, swapped[0x1C] = 0x7F, swapped[0x7F] = 0x1A;
  EXPECT_EQ(CodePageToUnicode(asciiBytes, 932), swapped);
  EXPECT_EQ(UnicodeToCodePage(swapped, 932), asciiBytes);
  struct Case {
    int32_t codePage;
    KString text;
    std::string bytes;
  } others[] = {
      {1200, u"Ab", std::string("A\0b\0", 4)},
      {1201, u"Ab", std::string("\0A\0b", 4)},
      {37, u"A1", "\xC1\xF1"},  // EBCDIC
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.codePage);
    EXPECT_EQ(UnicodeToCodePage(c.text, c.codePage), c.bytes);
    EXPECT_EQ(CodePageToUnicode(c.bytes, c.codePage), c.text);
  }
  if (IsValidCodePage(65000)) {  // UTF-7: "+" opens an escape
    EXPECT_NE(UnicodeToCodePage(u"1+1", 65000), "1+1");
    EXPECT_EQ(CodePageToUnicode(UnicodeToCodePage(u"1+1", 65000), 65000), u"1+1");
  }
}

// ICU itself, as the oracle of the single-byte code pages' conversions: "?" for what the code
// page cannot hold.
struct TIcuOracle {
  explicit TIcuOracle(const char* name) : Converter(ucnv_open(name, &Status), &ucnv_close) {
    ucnv_setSubstChars(Converter.get(), "?", 1, &Status);
    ucnv_setFromUCallBack(Converter.get(), UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &Status);
    ucnv_setToUCallBack(Converter.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &Status);
  }
  std::string Encode(const KString& text) {
    std::string out(text.size() * 4 + 4, '\0');
    out.resize(static_cast<size_t>(ucnv_fromUChars(Converter.get(), out.data(), static_cast<int32_t>(out.size()),
                                                   text.data(), static_cast<int32_t>(text.size()), &Status)));
    return out;
  }
  KString Decode(const std::string& bytes) {
    KString out(bytes.size() * 2 + 2, u'\0');
    out.resize(static_cast<size_t>(ucnv_toUChars(Converter.get(), out.data(), static_cast<int32_t>(out.size()),
                                                 bytes.data(), static_cast<int32_t>(bytes.size()), &Status)));
    return out;
  }
  UErrorCode Status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> Converter;
};

// Every byte and every character of the single-byte code pages converts as ICU converts it,
// alone, in one text with all the others, and beside characters ICU alone converts.
TEST(CodePages, SingleByteCodePagesConvertEveryUnitAsIcuDoes) {
  std::string everyByte;
  for (int value = 0; value < 256; ++value) everyByte += static_cast<char>(value);
  KString everyCharacter;
  for (char32_t unit = 1; unit < 0x10000; ++unit)
    if (unit < 0xD800 || unit > 0xDFFF) everyCharacter += static_cast<char16_t>(unit);
  const KString outsideTheTables = u"\U0001F600";
  for (auto [codePage, name] : std::initializer_list<std::pair<int32_t, const char*>>{
           {1250, "windows-1250"}, {1251, "windows-1251"}, {1252, "windows-1252"}, {1253, "windows-1253"},
           {1254, "windows-1254"}, {1255, "windows-1255"}, {1256, "windows-1256"}, {1257, "windows-1257"},
           {1258, "windows-1258"}, {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {20127, "US-ASCII"}}) {
    SCOPED_TRACE(codePage);
    TIcuOracle icu(name);
    ASSERT_TRUE(U_SUCCESS(icu.Status));
    EXPECT_EQ(CodePageToUnicode(everyByte, codePage), icu.Decode(everyByte));
    EXPECT_EQ(UnicodeToCodePage(everyCharacter, codePage), icu.Encode(everyCharacter));
    for (int value = 0x80; value < 256; ++value) {
      const std::string byte(1, static_cast<char>(value));
      const KString character = icu.Decode(byte);
      ASSERT_EQ(CodePageToUnicode(byte, codePage), character) << value;
      ASSERT_EQ(UnicodeToCodePage(u"x" + character, codePage), icu.Encode(u"x" + character)) << value;
      ASSERT_EQ(UnicodeToCodePage(outsideTheTables + character, codePage), icu.Encode(outsideTheTables + character))
          << value;
    }
    // One unit outside ASCII, in a block of sixteen or in the rest after the blocks; some
    // have an ASCII low byte.
    for (char16_t outside : {u'\u00E9', u'\u0141', u'\uFF41'}) {
      for (size_t at = 0; at < 34; ++at) {
        KString text(34, u'a');
        text[at] = outside;
        std::string bytes = icu.Encode(text);
        EXPECT_EQ(UnicodeToCodePage(text, codePage), bytes) << at;
        EXPECT_EQ(CodePageToUnicode(bytes, codePage), icu.Decode(bytes)) << at;
      }
    }
    ASSERT_TRUE(U_SUCCESS(icu.Status));
  }
}

TEST(CodePages, ZeroMeansTheProcessAnsiCodePage) {
  EXPECT_EQ(GetAnsiCodePage(), 1252);
  EXPECT_EQ(UnicodeToCodePage(u"\u00E9", CP_ACP), "\xE9");
  EXPECT_FALSE(IsValidCodePage(12345));
  EXPECT_THROW(UnicodeToCodePage(u"x", 12345), EConvertError);
}

enum TColour : int { clRed, clGreen, clBlue };

TEST(Sets, BitNIsValueN) {
  TSet<TColour> set{clRed, clBlue};
  EXPECT_TRUE(set.Contains(clBlue));
  EXPECT_FALSE(set.Contains(clGreen));
  EXPECT_EQ(set.Bits().to_ulong(), 5u);
  EXPECT_TRUE((set - TSet<TColour>{clRed}) == TSet<TColour>{clBlue});
  EXPECT_TRUE(TSet<TColour>{clRed}.SubsetOf(set));
}

TEST(TextCase, EqualityIgnoresCaseByFullFolding) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool same;
  } cases[] = {
      {u"General", u"GENERAL", true},
      {u"", u"", true},
      {u"\u00C4rger", u"\u00E4RGER", true},  // beyond ASCII
      {u"Stra\u00DFe", u"STRASSE", true},    // full folding: sharp s is "ss"
      {u"Host", u"Hosts", false},
      {u"Host", u"", false},
      {u"Port", u"P\u00F6rt", false},
      {u"[Key]", u"[KEY]", true},                   // ASCII other than letters folds to itself
      {u"k", u"\u212A", true},                      // the Kelvin sign folds to an ASCII letter
      {u"ss", u"\u00DF", true},                     // one side ASCII, the other not
      {u"\u0130stanbul", u"i\u0307STANBUL", true},  // folding lengthens the text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameTextIgnoreCase(c.a, c.b), c.same) << ToUtf8(c.a) << " / " << ToUtf8(c.b);
    // The folding is the key that names match by.
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.same) << ToUtf8(c.a) << " / " << ToUtf8(c.b);
  }
}

TEST(Exceptions, MessageIsUtf16AndWhatIsUtf8) {
  try {
    throw EConvertError(KString(u"'x\u00BD' is not valid"));
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"'x\u00BD' is not valid");
    EXPECT_STREQ(e.what(), "'x\xC2\xBD' is not valid");
  }
  EXPECT_THROW(Abort(), EAbort);
}

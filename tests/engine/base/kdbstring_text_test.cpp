// Free text routines: message formatting, quoting, XML, searching, trimming, padding, wrapping
// and dotted names.
#include <gtest/gtest.h>

#include <set>

#include "engine/base/kdbstring.h"
#include "platform/os/ossystem.h"

using namespace kdb;

// Checks the text helpers mostly through tables of inputs and expected results, with the limits of
// each helper written as rows: empty text, counts of zero or below, missing separators and
// positions past the end. Positions in the text helpers are 1-based, with 0 for not found, and
// lengths count UTF-16 units. Several rows pin down that inserted or decoded text is not scanned
// again. The GUID tests check the format on real output and then the exact digits, by installing a
// predictable random source for the length of one call.
TEST(FormatText, ReplacesPlaceholdersInTurn) {
  struct Case {
    KString templ;
    std::vector<KString> args;
    KString expected;
  } cases[] = {
      {u"The %s %s does not exist", {u"parameter", u"Amount"}, u"The parameter Amount does not exist"},
      {u"The %s %s does not exist",
       {u"parameter"},
       u"The parameter %s does not exist"},  // extra placeholder stays
      {u"%S and %s", {u"upper", u"lower"}, u"upper and lower"},
      {u"no placeholders", {u"ignored"}, u"no placeholders"},
      {u"%s", {u"%s inside"}, u"%s inside"},                 // inserted text is not rescanned
      {u"%s%s", {u"%", u"s"}, u"%s"},                        // nor is the join of two arguments
      {u"100%% of %d and %", {u"x"}, u"100%% of %d and %"},  // no other specifiers, no escape
      {u"%%s", {u"x"}, u"%x"},
      {u"", {u"x"}, u""},
      {u"%s|%s", {u"", u"b"}, u"|b"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatText(c.templ, c.args), c.expected) << ToUtf8(c.templ);
  EXPECT_EQ(FormatText(u"Kelvra Error #%s ", {IntToKStr(401)}), u"Kelvra Error #401 ");
  // The magnitude of this value does not fit in int32_t, so a conversion that negates a 32-bit
  // number before writing its digits would fail here.
  EXPECT_EQ(IntToKStr(-2147483648LL), u"-2147483648");
}

// QuoteText takes the text first, while DoubleChar and UndoubleChar take the character first.
TEST(Quoting, QuoteDoubleAndUndouble) {
  EXPECT_EQ(QuoteText(u"O'Brien", u'\''), u"'O''Brien'");
  EXPECT_EQ(QuoteText(u"", u'"'), u"\"\"");
  EXPECT_EQ(QuoteText(u"a\"b", u'"'), u"\"a\"\"b\"");
  EXPECT_EQ(DoubleChar(u'\'', u"''x"), u"''''x");
  struct Case {
    KString text;
    KString undoubled;
  } cases[] = {
      {u"\"\"\"\"", u"\"\""}, {u"\"\"\"", u"\"\""}, {u"\"", u"\""}, {u"a\"\"b\"c", u"a\"b\"c"}, {u"", u""},
  };
  // Pairs are taken from the left and a character without a partner stays: three quotes become one
  // for the pair plus the odd one, so two.
  for (const Case& c : cases) EXPECT_EQ(UndoubleChar(u'"', c.text), c.undoubled) << ToUtf8(c.text);
  // The round trip holds in this order only. Undoubling first loses information: three quotes
  // become two, and doubling those gives four.
  for (KString s : {u"", u"x", u"a'b", u"''", u"'''"})
    EXPECT_EQ(UndoubleChar(u'\'', DoubleChar(u'\'', s)), s);
}

TEST(XmlEscapes, EscapeAndUnescapeWithoutRescanning) {
  EXPECT_EQ(EscapeXML(u"<a href=\"x\">Tom & Jerry's</a>"),
            u"&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&apos;s&lt;/a&gt;");
  // An ampersand is escaped even where it already begins an entity; otherwise unescaping could not
  // restore the original text.
  EXPECT_EQ(EscapeXML(u"&amp;"), u"&amp;amp;");
  // Unescaping has to be a single pass. Replacing &amp; first and &lt; afterwards would turn
  // "&amp;lt;" into "<" instead of "&lt;". An entity without its semicolon is ordinary text.
  struct Case {
    KString escaped;
    KString text;
  } cases[] = {
      {u"&amp;lt;", u"&lt;"}, {u"&ampx", u"&ampx"},
      {u"&lt&gt;", u"&lt>"},  {u"&quot;&apos;&amp;&lt;&gt;", u"\"'&<>"},
      {u"a & b;", u"a & b;"}, {u"&", u"&"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeXML(c.escaped), c.text) << ToUtf8(c.escaped);
  KString all = u"<&>\"'x&amp;";
  EXPECT_EQ(UnescapeXML(EscapeXML(all)), all);
}

TEST(Searching, PositionsCountsAndTokens) {
  EXPECT_EQ(SubStrPos(u"b", u"abcabc"), 2);
  EXPECT_EQ(LastSubStrPos(u"b", u"abcabc"), 5);
  EXPECT_EQ(SubStrPos(u"x", u"abc"), 0);
  EXPECT_EQ(LastSubStrPos(u"x", u"abc"), 0);
  EXPECT_EQ(SubStrPos(u"", u"abc"), 0);
  // Matches do not overlap: the five letters hold two pairs and one left over, not four matches.
  EXPECT_EQ(CountSubStr(u"aa", u"aaaaa"), 2);
  EXPECT_EQ(CountSubStr(u"", u"aaaaa"), 0);

  // ExtractToken removes the token and its delimiter from its first argument, so repeated calls
  // walk through the text. Without a delimiter the whole rest is the token and the argument ends
  // up empty.
  KString s = u"a.b.c";
  EXPECT_EQ(ExtractToken(s, u"."), u"a");
  EXPECT_EQ(s, u"b.c");
  EXPECT_EQ(ExtractToken(s, u"."), u"b");
  EXPECT_EQ(ExtractToken(s, u"."), u"c");
  EXPECT_EQ(s, u"");
  s = u"x::y";
  EXPECT_EQ(ExtractToken(s, u"::"), u"x");
  EXPECT_EQ(s, u"y");

  EXPECT_EQ(RightStr(u"abcdef", 2), u"ef");
  EXPECT_EQ(RightStr(u"ab", 5), u"ab");
  EXPECT_EQ(RightStr(u"ab", -1), u"");
  EXPECT_EQ(StrLength(u"\u00E9t\u00E9"), 3);
  // Counts bytes, not characters: these two bytes are one accented letter in UTF-8.
  EXPECT_EQ(AnsiStrLength("\xC3\xA9"), 2);
  // Two bytes for each of the three units, with no terminator counted.
  EXPECT_EQ(StrMemorySize(u"abc"), 6);
}

TEST(Trimming, CharsAndRepeatedStrings) {
  struct Case {
    KString text;
    KString left, right, both;
  } chars[] = {
      {u"xxaxbxx", u"axbxx", u"xxaxb", u"axb"},
      {u"xxx", u"", u"", u""},
      {u"", u"", u"", u""},
      {u"a", u"a", u"a", u"a"},
  };
  for (const Case& c : chars) {
    EXPECT_EQ(TrimLeftChar(c.text, u'x'), c.left);
    EXPECT_EQ(TrimRightChar(c.text, u'x'), c.right);
    EXPECT_EQ(TrimChar(c.text, u'x'), c.both);
  }
  Case strs[] = {
      {u"ababXabab", u"Xabab", u"ababX", u"X"},
      {u"abab", u"", u"", u""},
      {u"abaXaab", u"aXaab", u"abaXa", u"aXa"},  // repetitions only, not overlapping pieces
  };
  for (const Case& c : strs) {
    EXPECT_EQ(TrimLeftStr(c.text, u"ab"), c.left);
    EXPECT_EQ(TrimRightStr(c.text, u"ab"), c.right);
    EXPECT_EQ(TrimStr(c.text, u"ab"), c.both);
  }
  // An empty piece removes nothing.
  EXPECT_EQ(TrimStr(u"abc", u""), u"abc");

  // Blanks are trimmed first and CR LF pairs second, with no further round. In the second row the
  // text starts and ends with a line break, so no blank is trimmed; the blanks that come to the
  // ends once the breaks are gone remain. The other order would give "SELECT 1".
  struct Blank {
    KString text;
    KString trimmed;
  } blanks[] = {
      {u"  SELECT 1\r\n\r\n", u"SELECT 1"},
      {u"\r\n SELECT 1 \r\n", u" SELECT 1 "},  // blanks inside a CR LF run stay
      {u"\tx\t", u"\tx\t"},
      {u"\nx\r", u"\nx\r"},  // lone line feeds and returns stay
      {u"\r\n\r\n", u""},
  };
  for (const Blank& b : blanks) EXPECT_EQ(TrimBlanksAndLineBreaks(b.text), b.trimmed) << ToUtf8(b.text);
}

TEST(Padding, WidthsCutsAndDecimalPlaces) {
  EXPECT_EQ(PadLeft(u"12345", 3, u' '), u"123");  // longer text is cut from the right
  EXPECT_EQ(PadLeft(u"7", 3, u'*'), u"**7");
  EXPECT_EQ(PadLeft(u"abc", 0, u' '), u"");
  // PadWithZeros never shortens, unlike PadLeft above, so a number too wide for its field keeps
  // its digits.
  EXPECT_EQ(PadWithZeros(u"12345", 3), u"12345");
  EXPECT_EQ(PadWithZeros(u"42", 5), u"00042");

  // The digits are counted after the last separator: "1.2.3" has one there, so a count of 2 adds
  // one zero. Extra digits are not cut, and a separator that is missing is added even when the
  // count is 0.
  struct Case {
    KString text;
    int32_t count;
    KString padded;
  } cases[] = {
      {u"1.5", 3, u"1.500"}, {u"7", 3, u"7.000"},      {u"1.23456", 2, u"1.23456"},
      {u"7", 0, u"7."},      {u"1.2.3", 2, u"1.2.30"},
  };
  for (const Case& c : cases) EXPECT_EQ(PadDecimalPlaces(c.text, c.count, u'.'), c.padded) << ToUtf8(c.text);
  EXPECT_EQ(PadDecimalPlaces(u"3", 2, u','), u"3,00");

  // The last character always stays, so a text of zeros alone gives "0" and not an empty text.
  struct Strip {
    KString text;
    KString stripped;
  } strips[] = {{u"000", u"0"}, {u"0012", u"12"}, {u"100", u"100"}, {u"", u""}, {u"0", u"0"}, {u"00a", u"a"}};
  for (const Strip& s : strips) EXPECT_EQ(StripLeadingZeros(s.text), s.stripped);
}

TEST(Building, AppendDelimitedReplaceRepeatJoin) {
  TKDBStringBuilder builder;
  AppendDelimited(u"", builder, u", ");
  AppendDelimited(u"a", builder, u", ");
  EXPECT_EQ(builder.ToString(), u"a");  // the empty first value left the builder empty
  AppendDelimited(u"", builder, u", ");
  // The delimiter depends on whether the builder already has content, not on the value: after "a",
  // the empty value adds just ", ", and "b" then adds another delimiter before itself.
  AppendDelimited(u"b", builder, u", ");
  EXPECT_EQ(builder.ToString(), u"a, , b");

  EXPECT_EQ(ReplaceAt(u"Hello world", u"world", 7, u"there"), u"Hello there");
  EXPECT_EQ(ReplaceAt(u"abc", u"??", 2, u"X"), u"aX");  // OldText is not compared, only its length
  // A position past the end replaces nothing and appends the new text.
  EXPECT_EQ(ReplaceAt(u"abc", u"zz", 9, u"X"), u"abcX");

  EXPECT_EQ(RepeatText(u"ab", 3), u"ababab");
  EXPECT_EQ(RepeatText(u"ab", 0), u"");
  EXPECT_EQ(RepeatText(u"ab", -2), u"");
  // The result would need 4,000,000,000 units, more than int32_t can count, and the request must
  // be refused with an exception.
  EXPECT_THROW(RepeatText(u"ab", 2000000000), ERangeError);

  struct Replace {
    KString text, oldPattern, newPattern;
    bool ignoreCase;
    KString replaced;
  } replaces[] = {
      {u"a-b-c", u"-", u"--", false, u"a--b--c"},  // inserted text is not rescanned
      {u"Abc abc ABC", u"abc", u"x", false, u"Abc x ABC"},
      {u"Abc abc ABC", u"abc", u"x", true, u"x x x"},
      {u"\u00C9t\u00E9", u"\u00C9", u"E", true, u"EtE"},  // Latin-1 letters fold too
      {u"aaa", u"aa", u"b", false, u"ba"},
      {u"abc", u"", u"x", false, u"abc"},
      {u"", u"a", u"x", false, u""},
  };
  for (const Replace& r : replaces)
    EXPECT_EQ(ReplaceText(r.text, r.oldPattern, r.newPattern, r.ignoreCase), r.replaced) << ToUtf8(r.text);

  std::vector<KString> lines = {u"a", u"b", u"c"};
  // The count limits how many lines are joined and may exceed the list. Breaks go between lines,
  // with none after the last.
  EXPECT_EQ(StringsToText(lines, 2), u"a\r\nb");
  EXPECT_EQ(StringsToText(lines, 9), u"a\r\nb\r\nc");
  EXPECT_EQ(StringsToText(lines, 0), u"");
}

// A line is broken as soon as it reaches the width, not when it exceeds it. With width 5, "aa bb"
// fills the line and breaks at its blank, then "bb cc" does the same, which makes three lines.
TEST(WrapTextLines, BreaksAtTheLastBreakCharacter) {
  KString longWord(100, u'x');
  EXPECT_EQ(WrapTextLines(longWord, u"\r\n", u" ,", 80, false), longWord);
  EXPECT_EQ(WrapTextLines(u"abcdef", u"|", u" ", 4, true), u"abcd|ef");

  struct Case {
    KString text;
    int32_t width;
    bool force;
    KString wrapped;
  } cases[] = {
      {u"aa bb cc", 5, false, u"aa|bb|cc"},  // the earlier blank is consumed by the break
      {u"aa bb cc", 4, false, u"aa|bb|cc"},
      {u"a,b,c,d", 3, false, u"a|b|c|d"},          // any break character is consumed
      {u"abcdef gh", 4, false, u"abcdef|gh"},      // a long word waits for the next break character
      {u"abcdef gh", 4, true, u"abcd|ef|gh"},      // forced: cut at the width
      {u"abc def", 4, true, u"abc |def"},          // forced: a break character at the width stays
      {u"ab\r\ncd ef", 4, false, u"ab\r\ncd|ef"},  // line breaks of the text restart the count
      {u"", 4, false, u""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WrapTextLines(c.text, u"|", u" ,", c.width, c.force), c.wrapped) << ToUtf8(c.text);
}

TEST(QualifiedNames, BuildAndSplit) {
  // Empty parts are left out together with their full stop, except the schema when a database is
  // given: it is then filled in from the last argument.
  struct Build {
    KString database, schema, table, column;
    KString name;
  } builds[] = {
      {u"", u"default", u"T", u"C", u"T.C"},  // the default schema is left out in any case
      {u"", u"Sales", u"T", u"C", u"Sales.T.C"},
      {u"", u"", u"T", u"", u"T"},  // no trailing full stop for a missing column
      {u"", u"Sales", u"", u"C", u"Sales.C"},
      {u"DB", u"", u"T", u"C", u"DB.Default.T.C"},  // with a database the schema is always named
      {u"DB", u"Sales", u"T", u"", u"DB.Sales.T"},
  };
  for (const Build& b : builds)
    EXPECT_EQ(BuildQualifiedName(b.database, b.schema, b.table, b.column, u"Default"), b.name)
        << ToUtf8(b.name);

  // Up to four parts are assigned so that the last one is the column, and parts after the fourth
  // are dropped. Splitting therefore does not always reverse building: "Sales.C", built from a
  // schema and a column, comes back as table Sales and column C.
  struct Split {
    KString name;
    KString database, schema, table, column;
  } splits[] = {
      {u"a.b", u"", u"", u"a", u"b"},
      {u"d.s.t.c", u"d", u"s", u"t", u"c"},
      {u"c", u"", u"", u"", u"c"},
      {u"d.s.t.c.extra.more", u"d", u"s", u"t", u"c"},
      {u"\"a.b\".c", u"", u"\"a", u"b\"", u"c"},  // no quoting is honoured
      {u"", u"", u"", u"", u""},
      {u"a.", u"", u"", u"a", u""},
  };
  for (const Split& s : splits) {
    // The question marks show that each output is overwritten, also when its part is absent and
    // must come back empty.
    KString database = u"?", schema = u"?", table = u"?", column = u"?";
    SplitQualifiedName(s.name, database, schema, table, column);
    EXPECT_EQ(database, s.database) << ToUtf8(s.name);
    EXPECT_EQ(schema, s.schema) << ToUtf8(s.name);
    EXPECT_EQ(table, s.table) << ToUtf8(s.name);
    EXPECT_EQ(column, s.column) << ToUtf8(s.name);
  }
}

TEST(Guids, BracedUpperCaseAndUnique) {
  std::set<KString> seen;
  for (int i = 0; i < 50; ++i) {
    KString guid = NewGUIDString();
    // 32 hex digits, 4 hyphens and 2 braces. The check is an ASSERT because the fixed indexes
    // below would run past a shorter text.
    ASSERT_EQ(guid.size(), 38u);
    EXPECT_EQ(guid.front(), u'{');
    EXPECT_EQ(guid.back(), u'}');
    for (size_t pos : {9u, 14u, 19u, 24u}) EXPECT_EQ(guid[pos], u'-') << ToUtf8(guid);
    for (size_t pos = 1; pos < 37; ++pos) {
      if (pos == 9 || pos == 14 || pos == 19 || pos == 24) continue;
      EXPECT_TRUE((guid[pos] >= u'0' && guid[pos] <= u'9') || (guid[pos] >= u'A' && guid[pos] <= u'F'))
          << ToUtf8(guid);
    }
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Guids, TextFollowsTheRandomBytes) {
  struct TCounting : os::TOSRandom {
    // The lowest byte comes first, so this value supplies the bytes 00 01 02 03. Adding 4 to every
    // byte makes the next call supply 04 05 06 07, and four calls give the sixteen bytes 00 to 0F.
    uint32_t next = 0x03020100;
    uint32_t Next() override {
      uint32_t value = next;
      next += 0x04040404;
      return value;
    }
  } counting;
  os::SetRandom(&counting);
  KString guid = NewGUIDString();
  // Uninstalled before the comparison, so that no pointer to the local object outlives this test.
  os::SetRandom(nullptr);
  // Bytes 0..15 in order, with the version (4) and variant bits set.
  EXPECT_EQ(guid, u"{00010203-0405-4607-8809-0A0B0C0D0E0F}");
}

// Only the little-endian mark FF FE counts, and one byte is too short to be a mark. For text
// without a mark, a zero in either byte of a two-byte text is enough, while a single zero byte is
// not.
TEST(TextFileTests, ByteOrderMarkAndZeroBytes) {
  EXPECT_TRUE(HasUnicodeBOM({0xFF, 0xFE, 'a', 0}));
  EXPECT_FALSE(HasUnicodeBOM({0xFE, 0xFF}));
  EXPECT_FALSE(HasUnicodeBOM({0xFF}));
  EXPECT_TRUE(LooksLikeUnicode({'a', 0}));
  EXPECT_TRUE(LooksLikeUnicode({0, 'a'}));
  EXPECT_FALSE(LooksLikeUnicode({'a', 'b', 0}));
  EXPECT_FALSE(LooksLikeUnicode({0}));
}

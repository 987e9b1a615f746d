// Character classes and the name rules built on them.
#include <gtest/gtest.h>

#include "engine/base/kdbstring.h"

using namespace kdb;

TEST(CharClasses, CoverOnlyCodePointsBelow256) {
  const TKDBCharSet* classes[] = {&DateFormatChars,
                                  &TimeFormatChars,
                                  &AMPMChars,
                                  &WhiteSpaceChars,
                                  &ObjectNameChars,
                                  &UserNameChars,
                                  &IdentifierStartChars,
                                  &LowerCaseLetterChars,
                                  &UpperCaseLetterChars,
                                  &AlphaNumericChars,
                                  &DigitChars,
                                  &WordLetterChars,
                                  &WordSeparatorChars,
                                  &LineBreakChars,
                                  &QuoteChars,
                                  &ExponentChars,
                                  &SignChars,
                                  &FormatSpecifierChars,
                                  &CommaTextQuoteChars,
                                  &MarkupChars};
  for (const TKDBCharSet* set : classes) {
    // A lookup that kept only the low byte would turn these into 0, 0x60, 0x10 and 0xFF and could
    // find them in a class; 0 and 0x10, for instance, are members of CommaTextQuoteChars.
    for (char16_t c : {u'\u0100', u'\u0160', u'\u0410', u'\uFFFF'}) EXPECT_FALSE(set->CharInSet(c));
    for (char16_t c : set->ReadAsString()) EXPECT_LT(c, 256);
  }
  // 8-bit characters are tested by their unsigned value.
  EXPECT_TRUE(IdentifierStartChars.CharInSet(static_cast<char>(0xC0)));
  // As a UTF-16 unit the character gets the same answer as in its 8-bit form, which is negative
  // where char is signed.
  EXPECT_TRUE(IdentifierStartChars.CharInSet(u'\u00C0'));
  EXPECT_FALSE(IdentifierStartChars.CharInSet(u'\u0141'));  // a letter, but above 255
}

// ReadAsString lists members by code, whatever order they were added in, so upper case comes
// before lower case and the double quote (34) before the single quote (39). The expected strings
// must be written in that order.
TEST(CharClasses, MembersInAscendingOrder) {
  struct Case {
    const TKDBCharSet* set;
    KString members;
  } cases[] = {
      {&SignChars, u"+-"},
      {&DateFormatChars, u"DMYdmy"},
      {&TimeFormatChars, u"HMNSZhmnsz"},
      {&AMPMChars, u"AMPamp"},
      {&LineBreakChars, u"\n\r"},
      {&QuoteChars, u"\"'"},
      {&ExponentChars, u"Ee"},
      {&FormatSpecifierChars, u"Ss"},
      {&MarkupChars, u"/<>"},
      {&DigitChars, u"0123456789"},
      {&AlphaNumericChars, u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {&CommaTextQuoteChars, KString(u"\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17", 16) +
                                 u"\20\21\22\23\24\25\26\27\30\31\32\33\34\35\36\37 ,"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.set->ReadAsString(), c.members);
  // Only the number of members is checked here; LexerTests shows that the tab belongs and the
  // no-break space does not.
  EXPECT_EQ(WhiteSpaceChars.ReadAsString().size(), 33u);
}

TEST(CharClasses, LettersSeparatorsAndCaseClasses) {
  // Windows-1252 letters beyond ASCII are letters; digits are neither letters nor separators.
  for (int c : {131, 138, 140, 142, 154, 156, 158, 159, 192, 214, 216, 246, 248, 255}) {
    EXPECT_TRUE(WordLetterChars.CharInSet(static_cast<char16_t>(c))) << c;
    EXPECT_FALSE(WordSeparatorChars.CharInSet(static_cast<char16_t>(c))) << c;
  }
  // Most of these codes sit right beside a range of letters or digits: 47 and 58 enclose the
  // digits, 64 and 91 the capitals, 96 and 123 the small letters. 215 and 247 are signs in the
  // middle of the accented letters.
  for (int c :
       {0, 32, 42, 47, 58, 64, 91, 96, 123, 130, 132, 137, 139, 141, 143, 153, 155, 157, 160, 191, 215, 247})
    EXPECT_TRUE(WordSeparatorChars.CharInSet(static_cast<char16_t>(c))) << c;
  for (char16_t c = u'0'; c <= u'9'; ++c) {
    EXPECT_FALSE(WordLetterChars.CharInSet(c));
    EXPECT_FALSE(WordSeparatorChars.CharInSet(c));
  }
  EXPECT_FALSE(LowerCaseLetterChars.CharInSet(u'\u00F7'));  // division sign
  EXPECT_FALSE(LowerCaseLetterChars.CharInSet(u'\u00FF'));  // its upper case is 159, mapped apart
  // 254 and 222 are a case pair 32 apart, the last one in that block. The next code, 255, breaks
  // the pattern because its capital is 159.
  EXPECT_TRUE(LowerCaseLetterChars.CharInSet(u'\u00FE'));
  EXPECT_FALSE(UpperCaseLetterChars.CharInSet(u'\u00D7'));  // multiplication sign
  EXPECT_TRUE(UpperCaseLetterChars.CharInSet(u'\u00DE'));
  // Sharp s follows directly after the last capital, 222, so a range one too long would take it
  // in.
  EXPECT_FALSE(UpperCaseLetterChars.CharInSet(u'\u00DF'));
}

TEST(CharSet, AddRemoveAndRanges) {
  TKDBCharSet set;
  EXPECT_EQ(set.ReadAsString(), u"");
  // The range includes both ends, so c, d and e go in; with a added and d removed, "ace" remains.
  set.AddCharRange(u'c', u'e');
  set.AddCharRange(u'z', u'x');  // reversed: nothing
  set.AddChar(u'a');
  set.AddChar(u'\u0400');  // beyond the class range: nothing
  set.RemoveChar(u'd');
  EXPECT_EQ(set.ReadAsString(), u"ace");
  EXPECT_FALSE(set.CharInSet(u'\u0400'));
  // A range that crosses 255 is clipped, not refused: 254 and 255 are added and 256 to 258 are
  // dropped.
  set.AddCharRange(u'\u00FE', u'\u0102');
  EXPECT_EQ(set.ReadAsString(), u"ace\u00FE\u00FF");
}

TEST(CharTests, LexerTests) {
  EXPECT_TRUE(IsIdentifierStartChar(u'_'));
  // A digit may continue an identifier but not start one.
  EXPECT_FALSE(IsIdentifierStartChar(u'1'));
  EXPECT_TRUE(IsIdentifierChar(u'1'));
  EXPECT_FALSE(IsIdentifierChar(u'#'));
  EXPECT_TRUE(IsDigitChar(u'7'));
  EXPECT_TRUE(IsWhiteSpaceChar(u'\t'));
  // The no-break space, code 160, is a word separator but not white space for the lexer.
  EXPECT_FALSE(IsWhiteSpaceChar(u'\u00A0'));
  EXPECT_TRUE(IsLineBreakChar(u'\r'));
  EXPECT_TRUE(IsSignChar(u'-'));
  EXPECT_TRUE(IsExponentChar(u'e'));
}

TEST(NameRules, ObjectAndUserNames) {
  // Both kinds of name refuse an empty text, a leading digit or blank, and a letter above 255.
  // They differ in the characters allowed after the first: the number sign or the full stop.
  struct Case {
    KString name;
    bool objectName;
    bool userName;
  } cases[] = {
      {u"Tab#1 (old)", true, false},  // number sign only in object names
      {u"john.smith", false, true},   // full stop only in user names
      {u"_x-1", true, true},         {u"\u00C9t\u00E9", true, true},
      {u"1abc", false, false},       {u" abc", false, false},
      {u"", false, false},           {u"a\u0141", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidObjectName(c.name), c.objectName) << ToUtf8(c.name);
    EXPECT_EQ(IsValidUserName(c.name), c.userName) << ToUtf8(c.name);
  }
  // Each character that is not allowed at its place becomes one underscore, so the length stays
  // the same: the leading 1 and the full stop are replaced, a and b are kept.
  EXPECT_EQ(MakeValidObjectName(u"1a.b"), u"_a_b");
  // The number sign is allowed inside an object name but not as its first character.
  EXPECT_EQ(MakeValidObjectName(u"#x"), u"_x");
  EXPECT_EQ(MakeValidObjectName(u"ok (1)"), u"ok (1)");
  // An empty name stays empty and is therefore still not valid, so callers must handle that case
  // themselves.
  EXPECT_EQ(MakeValidObjectName(u""), u"");
  // Here no character is valid at its place, yet the result must pass the check.
  EXPECT_TRUE(IsValidObjectName(MakeValidObjectName(u"9\u0141?")));
}

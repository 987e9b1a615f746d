// The global character classes and the name rules built on them. The classes are constant-
// initialised, so units that build tables from them during their own start-up always find
// them complete.
#include "engine/base/kdbstring_chars.h"

namespace kdb {

// Keeps each character class as 256 bits in four 64-bit words, where code point n is bit n mod 64
// of word n div 64. The methods here edit or list a set, and the global constants are such sets
// built from inclusive ranges. The single-character tests only look up one or two of these
// constants, while the name rules apply one set to the first character and a wider one to the
// rest. Changing a constant therefore changes every test and name rule that reads it.
void TKDBCharSet::AddChar(char16_t Value) {
  if (Value < 256) SetBit(Value);
}

// The counter is wider than char16_t, so it cannot wrap, and it stops at 255: a range of 250 to
// 300 adds 250..255.
void TKDBCharSet::AddCharRange(char16_t FromValue, char16_t ToValue) {
  for (uint32_t code = FromValue; code <= ToValue && code < 256; ++code) SetBit(code);
}

void TKDBCharSet::RemoveChar(char16_t Value) {
  // The bound keeps the index within the four words; 'A' (65) clears bit 1 of word 1.
  if (Value < 256) FBits[Value / 64] &= ~(uint64_t{1} << (Value % 64));
}

KString TKDBCharSet::ReadAsString() const {
  KString members;
  for (uint32_t code = 0; code < 256; ++code)
    if (TestBit(code)) members += static_cast<char16_t>(code);
  return members;
}

// The Windows-1252 letters outside ASCII, as ranges.
#define KDB_1252_LETTERS                                                                          \
  {131, 131}, {138, 138}, {140, 140}, {142, 142}, {154, 154}, {156, 156}, {158, 159}, {192, 214}, \
      {216, 246}, {                                                                               \
    248, 255                                                                                      \
  }

// constinit makes the build fail if an initialiser ever stops being a constant expression, which
// protects the start-up guarantee.
constinit const TKDBCharSet DateFormatChars{{'d', 'd'}, {'D', 'D'}, {'m', 'm'},
                                            {'M', 'M'}, {'y', 'y'}, {'Y', 'Y'}};
// 'm' and 'M' are date characters too, so membership alone does not tell a month from a minute.
constinit const TKDBCharSet TimeFormatChars{{'h', 'h'}, {'H', 'H'}, {'m', 'm'}, {'M', 'M'}, {'s', 's'},
                                            {'S', 'S'}, {'z', 'z'}, {'Z', 'Z'}, {'n', 'n'}, {'N', 'N'}};
constinit const TKDBCharSet AMPMChars{{'a', 'a'}, {'A', 'A'}, {'m', 'm'}, {'M', 'M'}, {'p', 'p'}, {'P', 'P'}};
// Covers all control characters, CR, LF and zero included, but not the no-break space (160).
constinit const TKDBCharSet WhiteSpaceChars{{0, 32}};
constinit const TKDBCharSet ObjectNameChars{{' ', ' '}, {'_', '_'}, {'-', '-'}, {'(', ')'},      {'#', '#'},
                                            {'A', 'Z'}, {'a', 'z'}, {'0', '9'}, KDB_1252_LETTERS};
constinit const TKDBCharSet UserNameChars{{' ', ' '}, {'.', '.'}, {'_', '_'}, {'-', '-'},      {'(', ')'},
                                          {'A', 'Z'}, {'a', 'z'}, {'0', '9'}, KDB_1252_LETTERS};
constinit const TKDBCharSet IdentifierStartChars{{'_', '_'}, {'A', 'Z'}, {'a', 'z'}, KDB_1252_LETTERS};
// Pairs with UpperCaseLetterChars at a distance of 32 (224 with 192, 254 with 222). 223 and 255
// have no partner at that distance and are in neither class.
constinit const TKDBCharSet LowerCaseLetterChars{{'a', 'z'}, {224, 246}, {248, 254}};
constinit const TKDBCharSet UpperCaseLetterChars{{'A', 'Z'}, {192, 214}, {216, 222}};
constinit const TKDBCharSet AlphaNumericChars{{'A', 'Z'}, {'a', 'z'}, {'0', '9'}};
constinit const TKDBCharSet DigitChars{{'0', '9'}};
constinit const TKDBCharSet WordLetterChars{{'A', 'Z'}, {'a', 'z'}, KDB_1252_LETTERS};
// Together with WordLetterChars and DigitChars this splits 0..255 without overlap, so a letter
// added to one must leave the other. IsWordSeparator in kdbstring_collation.cpp spells out the
// same ranges.
constinit const TKDBCharSet WordSeparatorChars{{0, 47},    {58, 64},   {91, 96},   {123, 130}, {132, 137},
                                               {139, 139}, {141, 141}, {143, 153}, {155, 155}, {157, 157},
                                               {160, 191}, {215, 215}, {247, 247}};
constinit const TKDBCharSet LineBreakChars{{10, 10}, {13, 13}};
constinit const TKDBCharSet QuoteChars{{'"', '"'}, {'\'', '\''}};
constinit const TKDBCharSet ExponentChars{{'E', 'E'}, {'e', 'e'}};
constinit const TKDBCharSet SignChars{{'+', '+'}, {'-', '-'}};
// FormatWith tests the character after '%' against this class, so a new member would make that
// pair consume an argument.
constinit const TKDBCharSet FormatSpecifierChars{{'s', 's'}, {'S', 'S'}};
constinit const TKDBCharSet CommaTextQuoteChars{{0, 32}, {',', ','}};
constinit const TKDBCharSet MarkupChars{{'<', '<'}, {'>', '>'}, {'/', '/'}};

#undef KDB_1252_LETTERS

bool IsIdentifierStartChar(char16_t Value) {
  return IdentifierStartChars.CharInSet(Value);
}
bool IsDigitChar(char16_t Value) {
  return DigitChars.CharInSet(Value);
}
bool IsIdentifierChar(char16_t Value) {
  return IdentifierStartChars.CharInSet(Value) || DigitChars.CharInSet(Value);
}
bool IsWhiteSpaceChar(char16_t Value) {
  // Also true for CR and LF, so a caller that treats line breaks apart must test IsLineBreakChar
  // first.
  return WhiteSpaceChars.CharInSet(Value);
}
bool IsLineBreakChar(char16_t Value) {
  return LineBreakChars.CharInSet(Value);
}
bool IsSignChar(char16_t Value) {
  return SignChars.CharInSet(Value);
}
bool IsExponentChar(char16_t Value) {
  return ExponentChars.CharInSet(Value);
}

namespace {
bool IsValidName(KStringView Name, const TKDBCharSet& FurtherChars) {
  // The emptiness test must precede Name[0]. The start rule is the same for both kinds of name, so
  // 'Sales 2' passes and '2 Sales' fails.
  if (Name.empty() || !IdentifierStartChars.CharInSet(Name[0])) return false;
  for (size_t pos = 1; pos < Name.size(); ++pos)
    if (!FurtherChars.CharInSet(Name[pos])) return false;
  return true;
}
}  // namespace

bool IsValidObjectName(KStringView Name) {
  return IsValidName(Name, ObjectNameChars);
}
bool IsValidUserName(KStringView Name) {
  // 'j.doe' passes here but not as an object name; 'a#1' is the other way round.
  return IsValidName(Name, UserNameChars);
}

KString MakeValidObjectName(KStringView Name) {
  KString result(Name);
  // Digits, blanks and hyphens pass the loop below, so the stricter start rule needs its own step.
  // It replaces rather than prefixes, which keeps the length: '1st.Qtr' becomes '_st_Qtr'. An
  // empty name stays empty and thus invalid, and different names can end up equal, as 'a.b' and
  // 'a:b' do.
  if (!result.empty() && !IdentifierStartChars.CharInSet(result[0])) result[0] = u'_';
  for (char16_t& ch : result)
    if (!ObjectNameChars.CharInSet(ch)) ch = u'_';
  return result;
}

}  // namespace kdb

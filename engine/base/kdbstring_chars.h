// Character classes of the engine's text toolkit: 256-member sets that the lexer, the literal
// parsers, the word extractor and the format-string parsers test characters against, and the
// validity rules of object and user names. Every class covers code points 0..255 only: a UTF-16
// character at or above 256 belongs to no class, whatever letter it is.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "engine/base/kdbcommon_base.h"

namespace kdb {

class TKDBCharSet : public TKDBBaseObject {
 public:
  constexpr TKDBCharSet() = default;
  // A class built at compile time from inclusive code-point ranges; the global classes use it so
  // they exist before any other initialisation runs.
  struct TRange {
    uint16_t From;
    uint16_t To;
  };
  constexpr TKDBCharSet(std::initializer_list<TRange> Ranges) {
    for (const TRange& range : Ranges)
      for (uint32_t code = range.From; code <= range.To && code < 256; ++code) SetBit(code);
  }

  // Characters at or above 256 cannot be members; adding them changes nothing.
  void AddChar(char16_t Value);
  // Inclusive; nothing when ToValue < FromValue.
  void AddCharRange(char16_t FromValue, char16_t ToValue);
  void RemoveChar(char16_t Value);

  // An 8-bit character is tested by its unsigned byte value.
  bool CharInSet(char Value) const { return TestBit(static_cast<uint8_t>(Value)); }
  bool CharInSet(char16_t Value) const { return Value < 256 && TestBit(Value); }

  // The members in ascending order.
  KString ReadAsString() const;

 private:
  constexpr void SetBit(uint32_t Code) { FBits[Code / 64] |= uint64_t{1} << (Code % 64); }
  constexpr bool TestBit(uint32_t Code) const { return (FBits[Code / 64] >> (Code % 64)) & 1; }

  uint64_t FBits[4] = {};
};

// The twenty classes. Windows-1252 letters (131, 138, 140, 142, 154, 156, 158, 159, 192-214,
// 216-246, 248-255) are matched by those numbers as UTF-16 code points.
extern const TKDBCharSet DateFormatChars;
extern const TKDBCharSet TimeFormatChars;
extern const TKDBCharSet AMPMChars;
extern const TKDBCharSet WhiteSpaceChars;
extern const TKDBCharSet ObjectNameChars;
extern const TKDBCharSet UserNameChars;
extern const TKDBCharSet IdentifierStartChars;
extern const TKDBCharSet LowerCaseLetterChars;
extern const TKDBCharSet UpperCaseLetterChars;
extern const TKDBCharSet AlphaNumericChars;
extern const TKDBCharSet DigitChars;
extern const TKDBCharSet WordLetterChars;
extern const TKDBCharSet WordSeparatorChars;
extern const TKDBCharSet LineBreakChars;
extern const TKDBCharSet QuoteChars;
extern const TKDBCharSet ExponentChars;
extern const TKDBCharSet SignChars;
extern const TKDBCharSet FormatSpecifierChars;
extern const TKDBCharSet CommaTextQuoteChars;
extern const TKDBCharSet MarkupChars;

// Character tests of the SQL lexer.
bool IsIdentifierStartChar(char16_t Value);
bool IsDigitChar(char16_t Value);
bool IsIdentifierChar(char16_t Value);
bool IsWhiteSpaceChar(char16_t Value);
bool IsLineBreakChar(char16_t Value);
bool IsSignChar(char16_t Value);
bool IsExponentChar(char16_t Value);

// Names of catalog and configuration objects, correlation names and store files: an identifier
// start character, then object-name characters. User names allow a full stop instead of the
// number sign. An empty name is never valid.
bool IsValidObjectName(KStringView Name);
bool IsValidUserName(KStringView Name);
// Replaces every character the object-name rule refuses by an underscore.
KString MakeValidObjectName(KStringView Name);

}  // namespace kdb

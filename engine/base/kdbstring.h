// The engine's text toolkit: character classes, the string builder, string lists, text-index
// words and wildcard matching, and the free text routines every engine unit calls (message
// formatting, quoting, trimming, padding, splitting, dotted names). The free routines count
// character positions from 1 and compare exactly, code unit by code unit, unless they say
// otherwise; none raises for any string input.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "engine/base/kdbstring_builder.h"
#include "engine/base/kdbstring_chars.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbstring_list.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/base/kdbstring_words.h"
#include "engine/base/kdbtype.h"

namespace kdb {

// Message formatting: each "%s" or "%S" of Template is replaced in turn by the next argument.
// Placeholders beyond the arguments stay as they are, arguments beyond the placeholders are
// ignored, inserted text is never rescanned, and "%%" is no escape.
KString FormatText(KStringView Template, std::initializer_list<KString> Args);
KString FormatText(KStringView Template, const std::vector<KString>& Args);

// Decimal text of an integer.
KString IntToKStr(int64_t Value);

// Quoting. QuoteText doubles every Quote and encloses the whole in Quote; UndoubleChar scans
// from the end, so a run of n Ch shrinks to (n + 1) div 2.
KString QuoteText(KStringView Value, char16_t Quote);
KString DoubleChar(char16_t Ch, KStringView S);
KString UndoubleChar(char16_t Ch, KStringView S);

// The five XML entities; replaced and produced text is never rescanned.
KString EscapeXML(KStringView Value);
KString UnescapeXML(KStringView Value);

// Searching and splitting (0 means not found; an empty SubStr is never found).
int32_t SubStrPos(KStringView SubStr, KStringView S);
int32_t LastSubStrPos(KStringView SubStr, KStringView S);
int32_t CountSubStr(KStringView SubStr, KStringView S);
// The text before the first Delimiter; S keeps the text after it, or becomes empty when it holds
// no Delimiter.
KString ExtractToken(KString& S, KStringView Delimiter);
KString RightStr(KStringView S, int32_t Count);
int32_t StrLength(KStringView S);
int32_t UnicodeStrLength(KStringView S);
int32_t AnsiStrLength(std::string_view S);
// Bytes a string occupies in memory reports: 2 per character.
int64_t StrMemorySize(KStringView S);

// Trimming: leading, trailing or both runs of Ch, or repetitions of SubStr.
KString TrimLeftChar(KStringView S, char16_t Ch);
KString TrimRightChar(KStringView S, char16_t Ch);
KString TrimChar(KStringView S, char16_t Ch);
KString TrimLeftStr(KStringView S, KStringView SubStr);
KString TrimRightStr(KStringView S, KStringView SubStr);
KString TrimStr(KStringView S, KStringView SubStr);
// Blanks, then CR LF pairs; tabs and lone CR or LF stay.
KString TrimBlanksAndLineBreaks(KStringView S);

// Filling to a width. PadLeft also cuts a longer string to its first Width characters, which
// fixed-width fields rely on; PadWithZeros never cuts.
KString PadLeft(KStringView S, int32_t Width, char16_t PadChar);
KString PadWithZeros(KStringView S, int32_t Width);
// Appends Separator when missing, then "0" until Count characters follow the last Separator.
KString PadDecimalPlaces(KStringView S, int32_t Count, char16_t Separator);
// Leading "0" characters go, but the last character always stays ('000' gives '0').
KString StripLeadingZeros(KStringView S);

// Building and replacing.
void AppendDelimited(KStringView Value, TKDBStringBuilder& Builder, KStringView Delimiter);
KString ReplaceText(KStringView S, KStringView OldPattern, KStringView NewPattern, bool IgnoreCase);
// Removes Length(OldText) characters at Position and inserts NewText; OldText is not compared.
KString ReplaceAt(KStringView S, KStringView OldText, int32_t Position, KStringView NewText);
KString RepeatText(KStringView S, int32_t Count);
// The first Count strings joined with CR LF, nothing after the last.
KString StringsToText(const TKDBStringsArray& Strings, int32_t Count);
// Breaks lines longer than MaxWidth at the last BreakChars character of the line (which is
// consumed); Force also breaks lines that hold no break character.
KString WrapTextLines(KStringView Text, KStringView LineBreak, KStringView BreakChars, int32_t MaxWidth,
                      bool Force);

// Dotted names. BuildQualifiedName leaves out a schema equal to DefaultSchema unless a database
// is named; SplitQualifiedName honours no quoting and fills from the right.
KString BuildQualifiedName(KStringView Database, KStringView Schema, KStringView Table, KStringView Column,
                           KStringView DefaultSchema);
void SplitQualifiedName(KStringView Name, KString& Database, KString& Schema, KString& Table,
                        KString& Column);

// A new GUID in braced text form: 38 characters, upper-case hexadecimal digits.
KString NewGUIDString();
// Tests of imported text files: FF FE first, or a zero byte among the first two.
bool HasUnicodeBOM(const TBytes& Bytes);
bool LooksLikeUnicode(const TBytes& Bytes);

}  // namespace kdb

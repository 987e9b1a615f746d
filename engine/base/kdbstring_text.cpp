// Free text routines: quoting, XML escapes, searching, trimming, padding, replacing, wrapping and
// dotted names. Positions are 1-based; comparisons are exact unless a routine says otherwise.
#include <algorithm>
#include <climits>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "platform/os/ossystem.h"

namespace kdb {

namespace {
constexpr KStringView kCRLF = u"\r\n";

int32_t ToLength(size_t Size) {
  return Size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(Size);
}
}  // namespace

KString QuoteText(KStringView Value, char16_t Quote) {
  KString result(1, Quote);
  result += DoubleChar(Quote, Value);
  result += Quote;
  return result;
}

KString DoubleChar(char16_t Ch, KStringView S) {
  KString result;
  result.reserve(S.size() + 8);
  for (char16_t c : S) {
    result += c;
    if (c == Ch) result += c;
  }
  return result;
}

KString UndoubleChar(char16_t Ch, KStringView S) {
  // Pairs are taken from the end, so an odd run keeps its first character unpaired.
  KString reversed;
  reversed.reserve(S.size());
  size_t pos = S.size();
  while (pos > 0) {
    // The test of pos keeps S[pos - 2] within the text. Three quotes in a row give one for the
    // last pair and one for the first, so two remain.
    if (S[pos - 1] == Ch && pos >= 2 && S[pos - 2] == Ch) {
      reversed += Ch;
      pos -= 2;
    } else {
      reversed += S[pos - 1];
      --pos;
    }
  }
  return KString(reversed.rbegin(), reversed.rend());
}

namespace {
struct TXMLEntity {
  char16_t Ch;
  KStringView Entity;
};
constexpr TXMLEntity kXMLEntities[] = {
    {u'&', u"&amp;"}, {u'\'', u"&apos;"}, {u'>', u"&gt;"}, {u'<', u"&lt;"}, {u'"', u"&quot;"},
};
}  // namespace

KString EscapeXML(KStringView Value) {
  KString result;
  result.reserve(Value.size() + 16);
  // The output is not read again, so the ampersands written here are not escaped a second time and
  // the order of the table does not matter.
  for (char16_t c : Value) {
    auto entity = std::find_if(std::begin(kXMLEntities), std::end(kXMLEntities),
                               [c](const TXMLEntity& e) { return e.Ch == c; });
    if (entity != std::end(kXMLEntities))
      result += entity->Entity;
    else
      result += c;
  }
  return result;
}

KString UnescapeXML(KStringView Value) {
  KString result;
  result.reserve(Value.size());
  size_t pos = 0;
  while (pos < Value.size()) {
    // No entity in the table begins another, so at most one can match. The scan goes on behind the
    // entity in the input, so a decoded ampersand does not join the text after it to form another
    // entity. An ampersand that starts no known entity is copied as it is.
    const TXMLEntity* found = nullptr;
    if (Value[pos] == u'&')
      for (const TXMLEntity& e : kXMLEntities)
        if (Value.substr(pos, e.Entity.size()) == e.Entity) found = &e;
    if (found) {
      result += found->Ch;
      pos += found->Entity.size();
    } else {
      result += Value[pos++];
    }
  }
  return result;
}

int32_t SubStrPos(KStringView SubStr, KStringView S) {
  if (SubStr.empty()) return 0;
  size_t found = S.find(SubStr);
  return found == KStringView::npos ? 0 : ToLength(found + 1);
}

int32_t LastSubStrPos(KStringView SubStr, KStringView S) {
  if (SubStr.empty()) return 0;
  size_t found = S.rfind(SubStr);
  return found == KStringView::npos ? 0 : ToLength(found + 1);
}

int32_t CountSubStr(KStringView SubStr, KStringView S) {
  // An empty pattern would be found at the same place for ever, hence the early return. Matches do
  // not overlap: aa occurs twice in aaaa and once in aaa.
  if (SubStr.empty()) return 0;
  int32_t count = 0;
  for (size_t found = S.find(SubStr); found != KStringView::npos;
       found = S.find(SubStr, found + SubStr.size()))
    ++count;
  return count;
}

KString ExtractToken(KString& S, KStringView Delimiter) {
  // Without a delimiter in S, or with an empty one, the whole text is the token and S ends up
  // empty. Otherwise S keeps what follows the delimiter: a,b returns a and leaves b. A text that
  // ends in the delimiter also leaves S empty, so a loop until S is empty sees no last empty
  // token.
  size_t found = Delimiter.empty() ? KString::npos : S.find(Delimiter);
  KString token;
  if (found == KString::npos) {
    token.swap(S);
  } else {
    token = S.substr(0, found);
    S.erase(0, found + Delimiter.size());
  }
  return token;
}

KString RightStr(KStringView S, int32_t Count) {
  if (Count <= 0) return KString();
  size_t count = std::min(S.size(), static_cast<size_t>(Count));
  return KString(S.substr(S.size() - count));
}

int32_t StrLength(KStringView S) {
  return ToLength(S.size());
}
int32_t UnicodeStrLength(KStringView S) {
  return ToLength(S.size());
}
int32_t AnsiStrLength(std::string_view S) {
  return ToLength(S.size());
}
int64_t StrMemorySize(KStringView S) {
  return static_cast<int64_t>(S.size()) * 2;
}

namespace {
size_t LeadingCharRun(KStringView S, char16_t Ch) {
  size_t count = 0;
  while (count < S.size() && S[count] == Ch) ++count;
  return count;
}

size_t TrailingCharRun(KStringView S, char16_t Ch) {
  size_t count = 0;
  while (count < S.size() && S[S.size() - 1 - count] == Ch) ++count;
  return count;
}
}  // namespace

KString TrimLeftChar(KStringView S, char16_t Ch) {
  return KString(S.substr(LeadingCharRun(S, Ch)));
}

KString TrimRightChar(KStringView S, char16_t Ch) {
  return KString(S.substr(0, S.size() - TrailingCharRun(S, Ch)));
}

KString TrimChar(KStringView S, char16_t Ch) {
  return TrimRightChar(TrimLeftChar(S, Ch), Ch);
}

KString TrimLeftStr(KStringView S, KStringView SubStr) {
  // An empty SubStr would match without advancing start, and the loop would not end.
  if (SubStr.empty()) return KString(S);
  size_t start = 0;
  while (S.substr(start, SubStr.size()) == SubStr) start += SubStr.size();
  return KString(S.substr(start));
}

KString TrimRightStr(KStringView S, KStringView SubStr) {
  if (SubStr.empty()) return KString(S);
  size_t end = S.size();
  while (end >= SubStr.size() && S.substr(end - SubStr.size(), SubStr.size()) == SubStr) end -= SubStr.size();
  return KString(S.substr(0, end));
}

KString TrimStr(KStringView S, KStringView SubStr) {
  return TrimRightStr(TrimLeftStr(S, SubStr), SubStr);
}

KString TrimBlanksAndLineBreaks(KStringView S) {
  // Blanks go first, then whole CR LF pairs, one pass of each: blanks that lie inside the line
  // breaks stay, and so does a single CR or LF.
  return TrimStr(TrimChar(S, u' '), kCRLF);
}

KString PadLeft(KStringView S, int32_t Width, char16_t PadChar) {
  size_t width = Width > 0 ? static_cast<size_t>(Width) : 0;
  // Width is exact here: a longer text is cut to its first Width characters, 12345 at 3 giving
  // 123, and a width of 0 or less gives an empty text. PadWithZeros keeps a longer text whole.
  if (S.size() >= width) return KString(S.substr(0, width));
  KString result(width - S.size(), PadChar);
  result += S;
  return result;
}

KString PadWithZeros(KStringView S, int32_t Width) {
  if (Width <= 0 || S.size() >= static_cast<size_t>(Width)) return KString(S);
  KString result(static_cast<size_t>(Width) - S.size(), u'0');
  result += S;
  return result;
}

KString PadDecimalPlaces(KStringView S, int32_t Count, char16_t Separator) {
  KString result(S);
  size_t separator = result.rfind(Separator);
  if (separator == KString::npos) {
    result += Separator;
    separator = result.size() - 1;
  }
  size_t places = result.size() - separator - 1;
  // Places are added but not cut: 1.5 with Count 3 becomes 1.500, 7 with Count 2 becomes 7.00, and
  // 1.234 with Count 2 stays.
  if (Count > 0 && places < static_cast<size_t>(Count))
    result.append(static_cast<size_t>(Count) - places, u'0');
  return result;
}

KString StripLeadingZeros(KStringView S) {
  if (S.empty()) return KString();
  // The last character is spared, so 000 gives 0 and 007 gives 7. The empty text has to return
  // earlier, or size - 1 would wrap.
  size_t zeros = std::min(LeadingCharRun(S, u'0'), S.size() - 1);
  return KString(S.substr(zeros));
}

void AppendDelimited(KStringView Value, TKDBStringBuilder& Builder, KStringView Delimiter) {
  // What counts is the length so far, not the number of calls: an empty first value leaves nothing
  // behind and the next one gets no delimiter.
  if (Builder.ReadLength() > 0) Builder.Append(Delimiter);
  Builder.Append(Value);
}

KString ReplaceText(KStringView S, KStringView OldPattern, KStringView NewPattern, bool IgnoreCase) {
  if (OldPattern.empty()) return KString(S);
  // The built-in case table maps code unit to code unit, so positions found in the folded copies
  // are positions in the original.
  KString foldedText, foldedPattern;
  if (IgnoreCase) {
    foldedText = UpperCaseText(S);
    foldedPattern = UpperCaseText(OldPattern);
  }
  // Searching runs on these views and copying on S, so the text between matches keeps its case.
  // The folded strings are declared outside the branch because the views point into them.
  KStringView text = IgnoreCase ? KStringView(foldedText) : S;
  KStringView pattern = IgnoreCase ? KStringView(foldedPattern) : OldPattern;
  TKDBStringBuilder builder;
  size_t pos = 0;
  for (size_t found = text.find(pattern); found != KStringView::npos; found = text.find(pattern, pos)) {
    builder.Append(S.substr(pos, found - pos));
    builder.Append(NewPattern);
    pos = found + pattern.size();
  }
  builder.Append(S.substr(pos));
  return builder.ToString();
}

KString ReplaceAt(KStringView S, KStringView OldText, int32_t Position, KStringView NewText) {
  // Positions outside the text are clamped, so a stale position never reaches past the end.
  size_t at = std::clamp<int64_t>(static_cast<int64_t>(Position) - 1, 0, static_cast<int64_t>(S.size()));
  // Just the length of OldText is used; its characters are not compared with S. In abcdef, OldText
  // cd at Position 3 gives at 2 and removed 2, and X as NewText makes abXef.
  size_t removed = std::min(OldText.size(), S.size() - at);
  KString result(S.substr(0, at));
  result += NewText;
  result += S.substr(at + removed);
  return result;
}

KString RepeatText(KStringView S, int32_t Count) {
  if (Count <= 0 || S.empty()) return KString();
  // Checked in 64 bits before the 32-bit product below, which could overflow otherwise.
  if (static_cast<int64_t>(S.size()) * Count > INT32_MAX)
    throw ERangeError(std::string_view("Repeated text exceeds the largest length"));
  TKDBStringBuilder builder;
  builder.ResizeCapacity(static_cast<int32_t>(S.size()) * Count);
  for (int32_t i = 0; i < Count; ++i) builder.Append(S);
  return builder.ToString();
}

KString StringsToText(const TKDBStringsArray& Strings, int32_t Count) {
  size_t count = Count > 0 ? std::min(Strings.size(), static_cast<size_t>(Count)) : 0;
  TKDBStringBuilder builder;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) builder.Append(kCRLF);
    builder.Append(Strings[i]);
  }
  return builder.ToString();
}

KString WrapTextLines(KStringView Text, KStringView LineBreak, KStringView BreakChars, int32_t MaxWidth,
                      bool Force) {
  // lineCount includes the current character, so a forced line holds exactly MaxWidth
  // characters; a line break of the text starts a new line that counts the break itself.
  constexpr size_t kNone = KString::npos;
  TKDBStringBuilder result;
  int32_t lineCount = 0;
  size_t lastBreak = kNone;  // where the line's last break character sits in the result
  for (char16_t c : Text) {
    if (c == u'\r' || c == u'\n') {
      lineCount = 0;
      lastBreak = kNone;
    }
    ++lineCount;
    bool isBreak = BreakChars.find(c) != KStringView::npos;
    // The character is simply added while the line is short, or when the line has no break, the
    // character is none and Force is off, so a long word may overrun MaxWidth. Otherwise an
    // earlier break is swapped for LineBreak, or the line ends right here. With the blank as break
    // character, abcdef gh at width 4 gives the lines abcdef and gh; with Force it gives abcd, ef
    // and gh.
    if (lineCount < MaxWidth || (lastBreak == kNone && !isBreak && !Force)) {
      if (isBreak) lastBreak = static_cast<size_t>(result.ReadLength());
      result.Append(c);
    } else if (lastBreak != kNone) {
      // The earlier break character is consumed and the line break takes its place.
      result.Append(c);
      result.Remove(static_cast<int32_t>(lastBreak), 1);
      result.Insert(static_cast<int32_t>(lastBreak), LineBreak);
      // Counts what has moved to the new line. For aaa bbb at width 5 with a one-character
      // LineBreak, the first b makes 5, the blank at 3 is replaced, the result is 5 long, and 5 -
      // (3 + 1) leaves 1, that b.
      lineCount = result.ReadLength() - static_cast<int32_t>(lastBreak + LineBreak.size());
      lastBreak = kNone;
    } else {
      if (!isBreak || Force) result.Append(c);
      result.Append(LineBreak);
      lineCount = 0;
    }
  }
  return result.ToString();
}

KString BuildQualifiedName(KStringView Database, KStringView Schema, KStringView Table, KStringView Column,
                           KStringView DefaultSchema) {
  // Empty parts are left out, so a name without a column never ends in a full stop.
  TKDBStringBuilder builder;
  auto appendPart = [&builder](KStringView part) {
    if (!part.empty()) AppendDelimited(part, builder, u".");
  };
  if (!Database.empty()) {
    appendPart(Database);
    // The schema cannot be dropped behind a database: SplitQualifiedName tells parts by their
    // place from the right and would read the database as the schema.
    appendPart(Schema.empty() ? DefaultSchema : Schema);
  } else if (!Schema.empty() && !EqualsIgnoreCase(Schema, DefaultSchema)) {
    appendPart(Schema);
  }
  appendPart(Table);
  appendPart(Column);
  return builder.ToString();
}

void SplitQualifiedName(KStringView Name, KString& Database, KString& Schema, KString& Table,
                        KString& Column) {
  KString parts[4];
  size_t count = 0;
  size_t start = 0;
  while (count < 4) {
    size_t dot = Name.find(u'.', start);
    parts[count++] = KString(Name.substr(start, dot == KStringView::npos ? KStringView::npos : dot - start));
    if (dot == KStringView::npos) break;
    start = dot + 1;
  }
  KString* targets[4] = {&Column, &Table, &Schema, &Database};
  // The last part is the column, so S.T.C fills Schema, Table and Column, and a name without dots
  // lands in Column. Absent parts are cleared. The parts were copied before the first target is
  // written, so Name may view one of the targets.
  for (size_t i = 0; i < 4; ++i) *targets[i] = i < count ? std::move(parts[count - 1 - i]) : KString();
}

KString NewGUIDString() {
  // A random (version 4) GUID, as the operating system makes them; the random source is the
  // system layer's, so tests can make it repeatable.
  uint8_t bytes[16];
  for (size_t i = 0; i < 16; i += 4) {
    uint32_t word = os::Random().Next();
    for (size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  // The high four bits become 4, the version: E7 turns into 47. In byte 8 the top two bits become
  // 10, the variant: 7C turns into BC.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  KString text = u"{";
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += u'-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  text += u'}';
  return text;
}

bool HasUnicodeBOM(const TBytes& Bytes) {
  return Bytes.size() >= 2 && Bytes[0] == 0xFF && Bytes[1] == 0xFE;
}

bool LooksLikeUnicode(const TBytes& Bytes) {
  // A guess from the first two bytes: the letter A is 41 00 or 00 41 in UTF-16, so a zero in
  // either place counts. A byte order mark has no zero and gives false here, which is why
  // HasUnicodeBOM is a separate test.
  return Bytes.size() >= 2 && (Bytes[0] == 0 || Bytes[1] == 0);
}

}  // namespace kdb

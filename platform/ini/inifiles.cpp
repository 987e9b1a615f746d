// Settings file reader and writer. Every call reads the file whole and every write replaces it
// whole through the OS layer's replace (temporary file, sync, rename). The bytes are walked in
// place, line by line, once per call: nothing is copied or decoded but the names a call compares
// and the value it returns, so a file of any size and shape is read in time linear in its size.
// A write splices its one line into the bytes read; every other byte stays as it was.
#include "platform/ini/inifiles.h"

#include <unicode/uchar.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "platform/os/osfile.h"
#include "platform/os/oswholefile.h"
#include "platform/rtl/textcase.h"

namespace kdb {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The rules' characters (blanks, brackets, "=", ";", quotes) are ASCII, which never occurs inside
// a UTF-8 sequence nor in what a byte that is not UTF-8 decodes to: a line's structure is told
// from its bytes, and only the parts a call needs are decoded.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A name of the file, decoded (bytes that are not UTF-8 read as U+FFFD), against a caller's.
bool SameName(std::string_view fileName, KStringView name) {
  return SameTextIgnoreCase(FromUtf8(fileName), name);
}

// What a line means to the rules.
struct TIniMeaning {
  enum TKind { lkOther, lkSection, lkKey } Kind = lkOther;
  std::string_view Name;   // section name or key, trimmed
  std::string_view Value;  // key's value, trimmed and unquoted
};

TIniMeaning ClassifyLine(std::string_view line) {
  TIniMeaning result;
  std::string_view text = Trim(line);
  if (text.empty() || text.front() == ';') return result;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return result;
    result.Kind = TIniMeaning::lkSection;
    result.Name = Trim(text.substr(1, close - 1));
    return result;
  }
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) return result;
  result.Kind = TIniMeaning::lkKey;
  result.Name = Trim(text.substr(0, equals));
  std::string_view value = Trim(text.substr(equals + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  result.Value = value;
  return result;
}

// One line of the file: its text's bytes, and its line end ("\n", "\r\n" or none for a last line
// without one), by offsets into the file's bytes.
struct TIniLine {
  size_t Begin = 0;
  size_t TextEnd = 0;
  size_t End = 0;  // past the line end: the next line's Begin
};

// The file as read: its bytes, with a byte-order mark when there is one, walked by lines.
struct TIniContent {
  std::string Bytes;
  size_t First = 0;  // where the first line begins, past the mark

  bool AtEnd(size_t at) const { return at >= Bytes.size(); }
  TIniLine LineAt(size_t at) const {
    TIniLine line;
    line.Begin = at;
    size_t feed = Bytes.find('\n', at);
    if (feed == std::string::npos) {
      line.TextEnd = line.End = Bytes.size();
      return line;
    }
    line.End = feed + 1;
    line.TextEnd = feed > at && Bytes[feed - 1] == '\r' ? feed - 1 : feed;
    return line;
  }
  std::string_view Text(const TIniLine& line) const {
    return std::string_view(Bytes).substr(line.Begin, line.TextEnd - line.Begin);
  }
  bool HasEnd(const TIniLine& line) const { return line.End > line.TextEnd; }
  // The line end new lines take: the file's own when its first line has one.
  std::string NewLineEnd() const {
    if (AtEnd(First)) return "\n";
    TIniLine first = LineAt(First);
    return HasEnd(first) ? Bytes.substr(first.TextEnd, first.End - first.TextEnd) : std::string("\n");
  }
  bool IsSection(const TIniLine& line) const {
    return ClassifyLine(Text(line)).Kind == TIniMeaning::lkSection;
  }
};

TIniContent MakeContent(std::string bytes) {
  TIniContent content;
  content.Bytes = std::move(bytes);
  if (std::string_view(content.Bytes).starts_with(kByteOrderMark)) content.First = kByteOrderMark.size();
  return content;
}

// The file's content; a missing file is empty. With mustRead, a file that exists but cannot
// be read raises; without it, it reads as empty.
TIniContent LoadContent(const std::string& fileName, bool mustRead) {
  KString path = FromUtf8(fileName);
  try {
    return MakeContent(os::ReadWholeFile(path));
  } catch (const EOSError& e) {
    if (e.ErrorCode() == ENOENT || !mustRead) return TIniContent{};
    throw EIniFileException("Unable to read " + fileName + ": " + ToUtf8(e.Message()));
  }
}

// The first section header with this name.
std::optional<TIniLine> FindSection(const TIniContent& content, KStringView section) {
  for (size_t at = content.First; !content.AtEnd(at);) {
    TIniLine line = content.LineAt(at);
    TIniMeaning meaning = ClassifyLine(content.Text(line));
    if (meaning.Kind == TIniMeaning::lkSection && SameName(meaning.Name, section)) return line;
    at = line.End;
  }
  return std::nullopt;
}

// Where the section's lines end: the next header's begin, or the end of the file.
size_t SectionEnd(const TIniContent& content, const TIniLine& header) {
  size_t at = header.End;
  while (!content.AtEnd(at)) {
    TIniLine line = content.LineAt(at);
    if (content.IsSection(line)) break;
    at = line.End;
  }
  return at;
}

// The first line of the section (after header) that holds the key.
std::optional<TIniLine> FindKey(const TIniContent& content, const TIniLine& header, KStringView ident) {
  for (size_t at = header.End; !content.AtEnd(at);) {
    TIniLine line = content.LineAt(at);
    TIniMeaning meaning = ClassifyLine(content.Text(line));
    if (meaning.Kind == TIniMeaning::lkSection) break;
    if (meaning.Kind == TIniMeaning::lkKey && SameName(meaning.Name, ident)) return line;
    at = line.End;
  }
  return std::nullopt;
}

bool HasLineBreak(KStringView text) {
  return text.find_first_of(u"\r\n") != KStringView::npos;
}

void CheckWritable(const std::string& fileName, KStringView section, KStringView ident, KStringView value) {
  KStringView key = ident;
  while (!key.empty() && (key.front() == u' ' || key.front() == u'\t')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == u' ' || key.back() == u'\t')) key.remove_suffix(1);
  bool valid = !HasLineBreak(section) && !HasLineBreak(ident) && !HasLineBreak(value) &&
               section.find(u']') == KStringView::npos && !key.empty() &&
               key.find(u'=') == KStringView::npos && key.front() != u'[' && key.front() != u';';
  if (!valid)
    throw EIniFileException("Unable to write to " + fileName + ": the name or value \"" + ToUtf8(ident) +
                            "=" + ToUtf8(value) + "\" cannot be stored in a settings file");
}

}  // namespace

bool IniTextToInteger(KStringView text16, int32_t& value) {
  std::string text = ToUtf8(text16);
  if (text.empty()) return false;
  int base = 10;
  std::string_view digits(text);
  bool negative = false;
  if (digits.front() == '-' || digits.front() == '+') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  int64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || magnitude < 0)
    return false;
  int64_t result = negative ? -magnitude : magnitude;
  if (result < INT32_MIN || result > INT32_MAX) return false;
  value = static_cast<int32_t>(result);
  return true;
}

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

KString TIniFile::ReadString(KStringView section, KStringView ident, KStringView defaultValue) const {
  TIniContent content = LoadContent(FFileName, false);
  std::optional<TIniLine> header = FindSection(content, section);
  if (!header) return KString(defaultValue);
  std::optional<TIniLine> key = FindKey(content, *header, ident);
  if (!key) return KString(defaultValue);
  return FromUtf8(ClassifyLine(content.Text(*key)).Value);
}

int32_t TIniFile::ReadInteger(KStringView section, KStringView ident, int32_t defaultValue) const {
  int32_t value = defaultValue;
  return IniTextToInteger(ReadString(section, ident, u""), value) ? value : defaultValue;
}

bool TIniFile::SectionExists(KStringView section) const {
  return FindSection(LoadContent(FFileName, false), section).has_value();
}

bool TIniFile::ValueExists(KStringView section, KStringView ident) const {
  TIniContent content = LoadContent(FFileName, false);
  std::optional<TIniLine> header = FindSection(content, section);
  return header && FindKey(content, *header, ident).has_value();
}

void TIniFile::CheckAccess() const {
  KString path = FromUtf8(FFileName);
  if (os::DirectoryExists(path))
    throw EIniFileException("Unable to read or write " + FFileName + ": it is a folder");
  if (os::FileExists(path)) LoadContent(FFileName, true);
  size_t slash = FFileName.rfind('/');
  std::string folder = slash == std::string::npos ? std::string(".") : FFileName.substr(0, slash + 1);
  if (!os::DirectoryExists(FromUtf8(folder)) || os::IsReadOnly(FromUtf8(folder)))
    throw EIniFileException("Unable to write to " + FFileName + ": its folder " + folder +
                            " is missing or refuses new files");
}

void TIniFile::WriteString(KStringView section, KStringView ident, KStringView value) {
  CheckWritable(FFileName, section, ident, value);
  TIniContent content = LoadContent(FFileName, true);
  const std::string& bytes = content.Bytes;
  const std::string end = content.NewLineEnd();
  const std::string valueBytes = ToUtf8(value);
  std::string keyLine = ToUtf8(ident);
  keyLine = std::string(Trim(keyLine)) + "=" + valueBytes;
  // The file's bytes up to at, then line, then the bytes from resumeAt on. A line that gets a
  // successor needs a line end of its own.
  std::string result;
  auto splice = [&](size_t at, const std::string& line, size_t resumeAt) {
    result.reserve(bytes.size() + line.size() + 2 * end.size());
    result.append(bytes, 0, at);
    result += line;
    result.append(bytes, resumeAt);
  };
  // The last line that is not blank before at, within the section's lines from first on.
  auto lastLine = [&](size_t first, size_t at) {
    std::optional<TIniLine> last;
    for (size_t next = first; next < at;) {
      TIniLine line = content.LineAt(next);
      last = line;
      next = line.End;
    }
    return last;
  };
  std::optional<TIniLine> header = FindSection(content, section);
  if (!header) {
    std::string added;
    std::optional<TIniLine> last = lastLine(content.First, bytes.size());
    if (last && !content.HasEnd(*last)) added += end;
    if (last && !Trim(content.Text(*last)).empty()) added += end;
    std::string sectionName = ToUtf8(section);
    added += "[" + std::string(Trim(sectionName)) + "]" + end + keyLine + end;
    splice(bytes.size(), added, bytes.size());
  } else if (std::optional<TIniLine> key = FindKey(content, *header, ident)) {
    // The key's spelling in the file stays.
    splice(key->Begin, std::string(ClassifyLine(content.Text(*key)).Name) + "=" + valueBytes, key->TextEnd);
  } else {
    // After the section's last line that is not blank.
    size_t insertAt = header->End;
    for (size_t at = header->End, sectionEnd = SectionEnd(content, *header); at < sectionEnd;) {
      TIniLine line = content.LineAt(at);
      if (!Trim(content.Text(line)).empty()) insertAt = line.End;
      at = line.End;
    }
    std::optional<TIniLine> before = lastLine(header->Begin, insertAt);
    const bool needsEnd = before && !content.HasEnd(*before);
    splice(insertAt, (needsEnd ? end : std::string()) + keyLine + end, insertAt);
  }
  try {
    os::ReplaceWholeFile(FromUtf8(FFileName), result);
  } catch (const EOSError& e) {
    throw EIniFileException("Unable to write to " + FFileName + ": " + ToUtf8(e.Message()));
  }
}

void TIniFile::WriteInteger(KStringView section, KStringView ident, int32_t value) {
  WriteString(section, ident, FromUtf8(std::to_string(value)));
}

}  // namespace kdb

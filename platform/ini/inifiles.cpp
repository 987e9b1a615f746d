// Settings file reader and writer. The file is small, so every call reads it whole and every
// write replaces it whole through the OS layer's replace (temporary file, sync, rename). Lines
// are kept as the bytes read, each with its own line end; only the line a write changes, or
// adds, is made anew.
#include "platform/ini/inifiles.h"

#include <unicode/uchar.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "platform/os/osfile.h"
#include "platform/os/oswholefile.h"
#include "platform/rtl/textcase.h"

namespace kdb {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t';
}

KStringView Trim(KStringView text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool SameName(KStringView a, KStringView b) {
  return SameTextIgnoreCase(a, b);
}

// One line of the file: its bytes as read, its line end ("\n", "\r\n" or none for a last line
// without one), and its text decoded for the rules (bytes that are not UTF-8 read as U+FFFD,
// which only matters for matching: the bytes are what is written back).
struct TIniLine {
  std::string Bytes;
  std::string End;
  KString Text;
};

// What a line means to the rules.
struct TIniMeaning {
  enum TKind { lkOther, lkSection, lkKey } Kind = lkOther;
  KStringView Name;   // section name or key, trimmed
  KStringView Value;  // key's value, trimmed and unquoted
};

TIniMeaning ClassifyLine(KStringView line) {
  TIniMeaning result;
  KStringView text = Trim(line);
  if (text.empty() || text.front() == u';') return result;
  if (text.front() == u'[') {
    size_t close = text.find(u']');
    if (close == KStringView::npos) return result;
    result.Kind = TIniMeaning::lkSection;
    result.Name = Trim(text.substr(1, close - 1));
    return result;
  }
  size_t equals = text.find(u'=');
  if (equals == KStringView::npos) return result;
  result.Kind = TIniMeaning::lkKey;
  result.Name = Trim(text.substr(0, equals));
  KStringView value = Trim(text.substr(equals + 1));
  if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  result.Value = value;
  return result;
}

// The file as read: a byte-order mark, when there is one, and its lines.
struct TIniContent {
  std::string Mark;
  std::vector<TIniLine> Lines;

  // The line end new lines take: the file's own when its first line has one.
  std::string NewLineEnd() const {
    return !Lines.empty() && !Lines.front().End.empty() ? Lines.front().End : std::string("\n");
  }
  std::string Join() const {
    std::string bytes = Mark;
    for (const TIniLine& line : Lines) bytes += line.Bytes + line.End;
    return bytes;
  }
};

TIniContent SplitContent(std::string_view rest) {
  TIniContent content;
  if (rest.starts_with(kByteOrderMark)) {
    content.Mark = kByteOrderMark;
    rest.remove_prefix(kByteOrderMark.size());
  }
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    TIniLine line;
    line.Bytes = rest.substr(0, end);
    line.End = end == std::string_view::npos ? "" : "\n";
    if (!line.End.empty() && line.Bytes.ends_with('\r')) {
      line.Bytes.pop_back();
      line.End = "\r\n";
    }
    line.Text = FromUtf8(line.Bytes);
    content.Lines.push_back(std::move(line));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return content;
}

// The file's content; a missing file is empty. With mustRead, a file that exists but cannot
// be read raises; without it, it reads as empty.
TIniContent LoadContent(const std::string& fileName, bool mustRead) {
  KString path = FromUtf8(fileName);
  try {
    return SplitContent(os::ReadWholeFile(path));
  } catch (const EOSError& e) {
    if (e.ErrorCode() == ENOENT || !mustRead) return TIniContent{};
    throw EIniFileException("Unable to read " + fileName + ": " + ToUtf8(e.Message()));
  }
}

TIniLine NewLine(KStringView text, const std::string& end) {
  TIniLine line;
  line.Bytes = ToUtf8(text);
  line.End = end;
  line.Text = KString(text);
  return line;
}

// Line index of the first section header with this name.
std::optional<size_t> FindSection(const std::vector<TIniLine>& lines, KStringView section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    TIniMeaning line = ClassifyLine(lines[i].Text);
    if (line.Kind == TIniMeaning::lkSection && SameName(line.Name, section)) return i;
  }
  return std::nullopt;
}

// Index just past the section's last line (the next header or the end of the file).
size_t SectionEnd(const std::vector<TIniLine>& lines, size_t header) {
  size_t i = header + 1;
  while (i < lines.size() && ClassifyLine(lines[i].Text).Kind != TIniMeaning::lkSection) ++i;
  return i;
}

std::optional<size_t> FindKey(const std::vector<TIniLine>& lines, size_t header, KStringView ident) {
  size_t end = SectionEnd(lines, header);
  for (size_t i = header + 1; i < end; ++i) {
    TIniMeaning line = ClassifyLine(lines[i].Text);
    if (line.Kind == TIniMeaning::lkKey && SameName(line.Name, ident)) return i;
  }
  return std::nullopt;
}

bool HasLineBreak(KStringView text) {
  return text.find_first_of(u"\r\n") != KStringView::npos;
}

void CheckWritable(const std::string& fileName, KStringView section, KStringView ident, KStringView value) {
  KStringView key = Trim(ident);
  bool valid = !HasLineBreak(section) && !HasLineBreak(ident) && !HasLineBreak(value) &&
               section.find(u']') == KStringView::npos && !key.empty() &&
               key.find(u'=') == KStringView::npos && key.front() != u'[' && key.front() != u';';
  if (!valid)
    throw EIniFileException("Unable to write to " + fileName + ": the name or value \"" + ToUtf8(ident) +
                            "=" + ToUtf8(value) + "\" cannot be stored in a settings file");
}

bool IsBlankLine(const TIniLine& line) {
  return Trim(line.Text).empty();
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
  std::optional<size_t> header = FindSection(content.Lines, section);
  if (!header) return KString(defaultValue);
  std::optional<size_t> key = FindKey(content.Lines, *header, ident);
  if (!key) return KString(defaultValue);
  return KString(ClassifyLine(content.Lines[*key].Text).Value);
}

int32_t TIniFile::ReadInteger(KStringView section, KStringView ident, int32_t defaultValue) const {
  int32_t value = defaultValue;
  return IniTextToInteger(ReadString(section, ident, u""), value) ? value : defaultValue;
}

bool TIniFile::SectionExists(KStringView section) const {
  return FindSection(LoadContent(FFileName, false).Lines, section).has_value();
}

bool TIniFile::ValueExists(KStringView section, KStringView ident) const {
  TIniContent content = LoadContent(FFileName, false);
  std::optional<size_t> header = FindSection(content.Lines, section);
  return header && FindKey(content.Lines, *header, ident).has_value();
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
  std::vector<TIniLine>& lines = content.Lines;
  std::string end = content.NewLineEnd();
  KString keyLine = KString(Trim(ident)) + u"=" + KString(value);
  // A line that gets a successor needs a line end of its own.
  auto endLine = [&](size_t index) {
    if (index < lines.size() && lines[index].End.empty()) lines[index].End = end;
  };
  std::optional<size_t> header = FindSection(lines, section);
  if (!header) {
    if (!lines.empty()) endLine(lines.size() - 1);
    if (!lines.empty() && !IsBlankLine(lines.back())) lines.push_back(NewLine(u"", end));
    lines.push_back(NewLine(u"[" + KString(Trim(section)) + u"]", end));
    lines.push_back(NewLine(keyLine, end));
  } else if (std::optional<size_t> key = FindKey(lines, *header, ident)) {
    std::string lineEnd = lines[*key].End;
    lines[*key] = NewLine(KString(ClassifyLine(lines[*key].Text).Name) + u"=" + KString(value), lineEnd);
  } else {
    size_t insertAt = SectionEnd(lines, *header);
    while (insertAt > *header + 1 && IsBlankLine(lines[insertAt - 1])) --insertAt;
    endLine(insertAt - 1);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), NewLine(keyLine, end));
  }
  try {
    os::ReplaceWholeFile(FromUtf8(FFileName), content.Join());
  } catch (const EOSError& e) {
    throw EIniFileException("Unable to write to " + FFileName + ": " + ToUtf8(e.Message()));
  }
}

void TIniFile::WriteInteger(KStringView section, KStringView ident, int32_t value) {
  WriteString(section, ident, FromUtf8(std::to_string(value)));
}

}  // namespace kdb

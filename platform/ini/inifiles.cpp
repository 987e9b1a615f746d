// Settings file reader and writer. The file is small, so every call reads it whole and every
// write replaces it whole through a temporary file and a rename.
#include "platform/ini/inifiles.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/rtl/textcase.h"

namespace kdb {

namespace {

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

// One line of the file as the rules see it.
struct TIniLine {
  enum TKind { lkOther, lkSection, lkKey } Kind = lkOther;
  KStringView Name;   // section name or key, trimmed
  KStringView Value;  // key's value, trimmed and unquoted
};

TIniLine ClassifyLine(KStringView line) {
  TIniLine result;
  KStringView text = Trim(line);
  if (text.empty() || text.front() == u';') return result;
  if (text.front() == u'[') {
    size_t close = text.find(u']');
    if (close == KStringView::npos) return result;
    result.Kind = TIniLine::lkSection;
    result.Name = Trim(text.substr(1, close - 1));
    return result;
  }
  size_t equals = text.find(u'=');
  if (equals == KStringView::npos) return result;
  result.Kind = TIniLine::lkKey;
  result.Name = Trim(text.substr(0, equals));
  KStringView value = Trim(text.substr(equals + 1));
  if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  result.Value = value;
  return result;
}

std::vector<KString> LoadLines(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::vector<KString> lines;
  if (!in) return lines;
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string bytes = buffer.str();
  std::string_view rest(bytes);
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(FromUtf8(line));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

[[noreturn]] void RaiseWriteError(const std::string& fileName, int errorCode) {
  std::string text = "Unable to write to " + fileName;
  if (errorCode != 0) text += ": " + std::string(strerror(errorCode));
  throw EIniFileException(std::string_view(text));
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces the file in one step: a reader sees the old file or the new one, never a mix.
void SaveLines(const std::string& fileName, const std::vector<KString>& lines) {
  std::string bytes;
  for (const KString& line : lines) bytes += ToUtf8(line) + "\n";
  std::string temporary = fileName + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) RaiseWriteError(fileName, errno);
  bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int errorCode = written ? 0 : errno;
  if (::close(fd) != 0 && written) {
    written = false;
    errorCode = errno;
  }
  if (written && ::rename(temporary.c_str(), fileName.c_str()) != 0) {
    written = false;
    errorCode = errno;
  }
  if (!written) {
    ::unlink(temporary.c_str());
    RaiseWriteError(fileName, errorCode);
  }
}

// Line index of the first section header with this name.
std::optional<size_t> FindSection(const std::vector<KString>& lines, KStringView section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    TIniLine line = ClassifyLine(lines[i]);
    if (line.Kind == TIniLine::lkSection && SameName(line.Name, section)) return i;
  }
  return std::nullopt;
}

// Index just past the section's last line (the next header or the end of the file).
size_t SectionEnd(const std::vector<KString>& lines, size_t header) {
  size_t i = header + 1;
  while (i < lines.size() && ClassifyLine(lines[i]).Kind != TIniLine::lkSection) ++i;
  return i;
}

std::optional<size_t> FindKey(const std::vector<KString>& lines, size_t header, KStringView ident) {
  size_t end = SectionEnd(lines, header);
  for (size_t i = header + 1; i < end; ++i) {
    TIniLine line = ClassifyLine(lines[i]);
    if (line.Kind == TIniLine::lkKey && SameName(line.Name, ident)) return i;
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

}  // namespace

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

KString TIniFile::ReadString(KStringView section, KStringView ident, KStringView defaultValue) const {
  std::vector<KString> lines = LoadLines(FFileName);
  std::optional<size_t> header = FindSection(lines, section);
  if (!header) return KString(defaultValue);
  std::optional<size_t> key = FindKey(lines, *header, ident);
  if (!key) return KString(defaultValue);
  return KString(ClassifyLine(lines[*key]).Value);
}

int32_t TIniFile::ReadInteger(KStringView section, KStringView ident, int32_t defaultValue) const {
  std::string text = ToUtf8(ReadString(section, ident, u""));
  if (text.empty()) return defaultValue;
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
    return defaultValue;
  int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return defaultValue;
  return static_cast<int32_t>(value);
}

bool TIniFile::SectionExists(KStringView section) const {
  return FindSection(LoadLines(FFileName), section).has_value();
}

bool TIniFile::ValueExists(KStringView section, KStringView ident) const {
  std::vector<KString> lines = LoadLines(FFileName);
  std::optional<size_t> header = FindSection(lines, section);
  return header && FindKey(lines, *header, ident).has_value();
}

void TIniFile::WriteString(KStringView section, KStringView ident, KStringView value) {
  CheckWritable(FFileName, section, ident, value);
  std::vector<KString> lines = LoadLines(FFileName);
  std::optional<size_t> header = FindSection(lines, section);
  if (!header) {
    if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
    lines.push_back(u"[" + KString(Trim(section)) + u"]");
    lines.push_back(KString(Trim(ident)) + u"=" + KString(value));
  } else if (std::optional<size_t> key = FindKey(lines, *header, ident)) {
    lines[*key] = KString(ClassifyLine(lines[*key]).Name) + u"=" + KString(value);
  } else {
    size_t insertAt = SectionEnd(lines, *header);
    while (insertAt > *header + 1 && Trim(lines[insertAt - 1]).empty()) --insertAt;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt),
                 KString(Trim(ident)) + u"=" + KString(value));
  }
  SaveLines(FFileName, lines);
}

void TIniFile::WriteInteger(KStringView section, KStringView ident, int32_t value) {
  WriteString(section, ident, FromUtf8(std::to_string(value)));
}

}  // namespace kdb

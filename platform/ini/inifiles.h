// Settings files in the classic "[section]" / "key=value" text form. Sections and keys are
// matched without regard to case, a missing key gives the caller's default, integers are
// decimal text, and every write goes straight to disk (the whole file is replaced at once), so
// a crash never leaves a half-written file behind. A write changes the one line of its key and
// nothing else: every other byte of the file (other sections, comments, duplicates, text that
// is not UTF-8, line ends) is written back exactly as it was read.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/sysutils.h"

namespace kdb {

KDB_DECLARE_EXCEPTION(EIniFileException, Exception)

// Reading rules:
//   - the file is UTF-8 (a byte-order mark is skipped), lines end with LF or CR LF;
//   - blanks around section names, keys and values are ignored; a value enclosed in a
//     matching pair of double or single quotes loses the quotes;
//   - lines starting with ";" and lines without "=" are not keys;
//   - when a section or key occurs twice, the first one counts;
//   - an existing key with an empty value reads as the empty text (not as the default);
//   - a missing or unreadable file reads as empty (CheckAccess tells the two apart).
// The file is read afresh on every call: edits made by others are seen at once.
// The integer rule of ReadInteger: false for empty, malformed or out-of-range text.
bool IniTextToInteger(KStringView text, int32_t& value);

class TIniFile final {
 public:
  explicit TIniFile(std::string fileName);  // UTF-8 path; the file need not exist
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return FFileName; }

  KString ReadString(KStringView section, KStringView ident, KStringView defaultValue) const;
  // Decimal, or hexadecimal after "0x"; empty, malformed or out-of-range text gives the default.
  int32_t ReadInteger(KStringView section, KStringView ident, int32_t defaultValue) const;
  // Raises EIniFileException naming the file and the reason when an existing file cannot be
  // read, or when the file could not be written (it is a folder, or its folder refuses new
  // files). A missing file in a writable folder passes: the first write creates it.
  void CheckAccess() const;
  bool SectionExists(KStringView section) const;
  bool ValueExists(KStringView section, KStringView ident) const;

  // Replaces the key's value (keeping the key's spelling in the file) or appends the key to
  // its section, creating the section at the end when missing. Raises EIniFileException when
  // the file cannot be written, or when a name or value cannot be represented in the file
  // (line breaks; "=" or a leading "[" or ";" in a key; "]" in a section name). A file that
  // exists but cannot be read is never replaced: what it holds would be lost.
  void WriteString(KStringView section, KStringView ident, KStringView value);
  void WriteInteger(KStringView section, KStringView ident, int32_t value);

 private:
  std::string FFileName;
};

}  // namespace kdb

// The operating-system facts the engine needs, behind one process-wide object, Environment:
// locales and the names of collations, code pages and conversion of ANSI text, standard
// folders and temporary file names, computer and user names, process and thread ids, error
// texts, the tick counter, sleeping, and loading of external modules. Also the bit helpers
// of collation identifiers. Only the locale list is cached; it is built once at start-up from
// a table of our own and read-only afterwards, so every thread may use Environment freely.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/base/kdbcommon.h"
#include "platform/os/ossystem.h"

namespace kdb {

// Collation identifier: a locale identifier in bits 0-19 plus the ignore flags.
constexpr int32_t CollationLocaleMask = 0xFFFFF;
constexpr int32_t CollationIgnoreCaseBit = 20;
constexpr int32_t CollationIgnoreAccentBit = 21;
constexpr int32_t CollationIgnoreKanaBit = 22;
constexpr int32_t CollationIgnoreWidthBit = 23;
constexpr int32_t CollationIgnoreCase = 1 << CollationIgnoreCaseBit;
constexpr int32_t CollationIgnoreAccent = 1 << CollationIgnoreAccentBit;
constexpr int32_t CollationIgnoreKana = 1 << CollationIgnoreKanaBit;
constexpr int32_t CollationIgnoreWidth = 1 << CollationIgnoreWidthBit;

// Bit is 0..31; any other bit is never set and never changed.
bool IsFlagBitSet(int32_t Value, int32_t Bit);
void SetFlagBit(int32_t& Value, int32_t Bit);
void ClearFlagBit(int32_t& Value, int32_t Bit);
// Clears bits 20-23, leaving the locale identifier.
void ClearCollationFlags(int32_t& Collation);
// Sets in Collation each of bits 20-23 that is set in Source; bits already set stay.
void CopyCollationFlags(int32_t Source, int32_t& Collation);

// Locale identifier arithmetic: language = primary (10 bits) + sublanguage x 1024; locale =
// language + sort order x 65536.
constexpr int32_t MakeLanguageID(int32_t Primary, int32_t SubLanguage) {
  return Primary + SubLanguage * 1024;
}
constexpr int32_t MakeLocaleID(int32_t LanguageID, int32_t SortOrder) {
  return LanguageID + SortOrder * 65536;
}

// One row of the engine's own locale table: the locale identifier, the ICU locale it maps to,
// the English name, the abbreviation used in collation names and the default ANSI code page
// (0 for a locale that has none).
struct TKDBLocaleInfo {
  int32_t ID;
  const char* ICULocale;
  const char16_t* Name;
  const char16_t* ShortName;
  int32_t CodePage;
};

// The table, in ascending identifier order except that German with phone-book order follows
// German (Germany).
std::span<const TKDBLocaleInfo> KnownLocales();
// Null when the identifier is not in the table.
const TKDBLocaleInfo* FindLocaleInfo(int32_t LocaleID);

enum TKDBOSPlatform : int32_t { opUnknown, opWindows9x, opWindowsNT };

class TKDBLocale : public TKDBBaseObject {
 public:
  TKDBLocale() = default;
  TKDBLocale(int32_t ID, KString Name, KString ShortName);

  int32_t ReadID() const { return FID; }
  void WriteID(int32_t Value) { FID = Value; }
  const KString& ReadName() const { return FName; }
  void WriteName(const KString& Value) { FName = Value; }
  const KString& ReadShortName() const { return FShortName; }
  void WriteShortName(const KString& Value) { FShortName = Value; }

 private:
  int32_t FID = 0;
  KString FName;
  KString FShortName;
};

// A loaded external module: pointer-sized, 0 when none.
using TKDBModuleHandle = os::TOSModuleHandle;

class TKDBEnvironment : public TKDBBaseObject {
 public:
  TKDBEnvironment() = default;

  // Fills the locale list from the locale table; LoadLocales empties it first.
  virtual void EnumerateLocales();
  virtual void LoadLocales();

  int32_t ReadNumLocales() const { return static_cast<int32_t>(FLocales.size()); }
  // Borrowed; owned by the environment. Index 0..NumLocales-1.
  TKDBLocale* ReadLocales(int32_t Index) const;

  // Locale names and collations. Names compare without regard to case; "ANSI" (character set
  // 0) and "UNI" (character set 1) name locale 0.
  bool ValidLocale(int32_t LocaleID) const;
  bool ValidLocaleName(KStringView LocaleName, int32_t CharacterSet) const;
  int32_t ConvertLocaleNameToID(KStringView LocaleName, int32_t CharacterSet) const;
  KString ConvertIDToLocaleName(int32_t LocaleID, int32_t CharacterSet) const;
  // "ANSI" or "UNI" first, then the short name of every listed locale.
  void GetLocaleNames(TKDBStringsArray& List, int32_t CharacterSet) const;
  // The locale's name followed by "_CI", "_AI", "_KI", "_WI" for the flags set.
  KString GetCollationName(int32_t ID, int32_t CharacterSet) const;

  // The locale's default ANSI code page; 0 for locale 0 or an unknown locale.
  int32_t LocaleToCodePage(int32_t LocaleID) const;
  // Code page 0 is the process's ANSI code page; an unknown code page gives an empty result.
  KString MapStringToUnicode(std::string_view Value, int32_t CodePage) const;
  std::string MapStringToAnsi(KStringView Value, int32_t CodePage) const;

  // Ticks are milliseconds on a wrapping 32-bit counter.
  uint32_t CalcElapsedTime(uint32_t BeginTicks, uint32_t EndTicks) const { return EndTicks - BeginTicks; }
  uint32_t ReadTickCount() const;
  // For checks made very often (once per row) whether an interval passed: cheaper than
  // ReadTickCount, and it may trail a ReadTickCount taken before it by a little.
  uint32_t ReadCoarseTickCount() const;
  // Milliseconds from BeginTicks (either counter) to EndTicks from ReadCoarseTickCount: an End
  // trailing Begin by no more than the coarse counter may is no time at all, not a wrap.
  uint32_t CalcCoarseElapsedTime(uint32_t BeginTicks, uint32_t EndTicks) const {
    const uint32_t elapsed = EndTicks - BeginTicks;
    // Only an elapsed time in the upper half of the counter can be a trailing reading.
    return elapsed <= UINT32_MAX / 2 ? elapsed : CalcTrailingElapsedTime(BeginTicks, EndTicks);
  }
  void Sleep(uint32_t Value) const;
  void YieldThread() const;

  // The system's text for an error code, at most 256 characters.
  KString ErrorMessage(int32_t ErrorCode) const;
  // Raises EOSError with the text of the calling thread's last error.
  [[noreturn]] void RaiseLastError() const;
  int32_t ReadLastError() const;
  void WriteLastError(int32_t Value) const;

  int32_t ReadProcessID() const;
  int32_t ReadThreadID() const;
  KString ReadComputerName() const;  // at most 15 characters
  KString ReadUserName() const;      // at most 256 characters

  // Folders end with "/" and are not created.
  KString ReadTempDirectory() const;
  // A name in the temporary folder, "kdb" + 1 to 4 hexadecimal digits + ".TMP", that no
  // file has at the time of the call; the file is not created.
  KString ReadTempFileName() const;
  KString ReadWindowsDirectory() const;
  KString ReadSystemDirectory() const;
  KString ReadModuleFileName() const;
  KString ReadAppDataDirectory() const;
  KString ReadCommonDataDirectory() const;
  KString ReadDocumentsDirectory() const;
  // Major and minor version of the operating system as major.minor.
  Currency ReadOSVersion() const;
  TKDBOSPlatform ReadOSPlatform() const;
  // There is no folder browser in the engine: always False, Directory unchanged.
  bool SelectDirectory(KString& Directory, void* ParentWindow) const;

  // 0 when the module cannot be loaded (LastLoadError tells why).
  TKDBModuleHandle LoadLibrary(KStringView LibraryFileName) const;
  bool LibraryLoaded(TKDBModuleHandle Handle) const { return Handle != 0; }
  void FreeLibrary(TKDBModuleHandle& Handle) const;
  void* GetFunctionPtr(TKDBModuleHandle Handle, KStringView FunctionName) const;
  KString ReadLastLoadError() const;

 private:
  // The coarse elapsed time across the upper half of the counter: a trailing reading or a wrap.
  uint32_t CalcTrailingElapsedTime(uint32_t BeginTicks, uint32_t EndTicks) const;

  // Capacity grows in steps of this many locales.
  static constexpr int32_t LocalesCapacityStep = 64;
  std::vector<std::unique_ptr<TKDBLocale>> FLocales;
};

// The process-wide environment: created with its locale list before main runs, freed at exit.
// Code that itself runs before main (constructors of other globals) must not rely on it.
extern TKDBEnvironment* Environment;

}  // namespace kdb

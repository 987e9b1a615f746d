// The environment object: locale names and collation names over the locale table, code-page
// conversion, and the system services of the operating-system layer under the engine's names.
#include "engine/base/kdbenv.h"

#include <cerrno>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "platform/os/osfile.h"

namespace kdb {

namespace {

// Answers locale and collation questions from a list in memory and passes most other requests on
// to the os layer, trimming or reshaping some results. A static object at the end creates the
// environment, has LoadLocales turn the locale table into FLocales, and only then publishes the
// pointer. Name and identifier lookups search that list in order. Locale 0, plain code-point
// order, is not in the list, so each lookup handles it before searching. A collation identifier is
// a locale identifier with flag bits above it, which have to be cleared before the locale can be
// looked up.
constexpr int32_t kMaxComputerName = 15;
constexpr int32_t kMaxUserName = 256;
constexpr int32_t kMaxErrorMessage = 256;
constexpr uint32_t kTempNumbers = 65534;  // temporary names use the numbers 1..65534

KString Limited(KString text, int32_t maxLength) {
  if (text.size() > static_cast<size_t>(maxLength)) text.resize(static_cast<size_t>(maxLength));
  return text;
}

KString CodePointOrderName(int32_t CharacterSet) {
  return CharacterSet == 1 ? u"UNI" : u"ANSI";
}

// Each name counts only with its own character set: "ANSI" with character set 1 is not locale 0
// and goes on to the search of the list.
bool NamesCodePointOrder(KStringView LocaleName, int32_t CharacterSet) {
  return (CharacterSet == 0 && EqualsIgnoreCase(LocaleName, u"ANSI")) ||
         (CharacterSet == 1 && EqualsIgnoreCase(LocaleName, u"UNI"));
}

KString HexText(uint32_t value) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  KString text;
  // The body runs once even for 0, which gives "0" and not an empty text. Digits come out lowest
  // first and are therefore put in front: 65534 becomes "FFFE".
  do {
    text.insert(text.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return text;
}

}  // namespace

bool IsFlagBitSet(int32_t Value, int32_t Bit) {
  // The range is checked before the shift because shifting a 32-bit value by a negative count or
  // by 32 or more is undefined. The unsigned cast keeps bit 31 an ordinary bit.
  return Bit >= 0 && Bit < 32 && ((static_cast<uint32_t>(Value) >> Bit) & 1u);
}

void SetFlagBit(int32_t& Value, int32_t Bit) {
  if (Bit >= 0 && Bit < 32) Value = static_cast<int32_t>(static_cast<uint32_t>(Value) | (1u << Bit));
}

void ClearFlagBit(int32_t& Value, int32_t Bit) {
  if (Bit >= 0 && Bit < 32) Value = static_cast<int32_t>(static_cast<uint32_t>(Value) & ~(1u << Bit));
}

void ClearCollationFlags(int32_t& Collation) {
  for (int32_t bit = CollationIgnoreCaseBit; bit <= CollationIgnoreWidthBit; ++bit)
    ClearFlagBit(Collation, bit);
}

void CopyCollationFlags(int32_t Source, int32_t& Collation) {
  for (int32_t bit = CollationIgnoreCaseBit; bit <= CollationIgnoreWidthBit; ++bit)
    if (IsFlagBitSet(Source, bit)) SetFlagBit(Collation, bit);
}

TKDBLocale::TKDBLocale(int32_t ID, KString Name, KString ShortName)
    : FID(ID), FName(std::move(Name)), FShortName(std::move(ShortName)) {}

// Only appends, so running it on a filled list would double the entries; LoadLocales clears first
// for that reason.
void TKDBEnvironment::EnumerateLocales() {
  for (const TKDBLocaleInfo& row : KnownLocales()) {
    KString shortName = row.ShortName;
    // A locale without an abbreviation could not be named in a collation, so it stays out of the
    // list.
    if (shortName.empty()) continue;
    // The Latin and Cyrillic variants share an abbreviation.
    if (row.ID == 1068 || row.ID == 1091) shortName += u'L';
    // Without the added letters, ConvertLocaleNameToID would return the first of two variants for
    // both, and the other could not be reached by name.
    if (row.ID == 2092 || row.ID == 2115) shortName += u'C';
    if (FLocales.size() == FLocales.capacity())
      FLocales.reserve(static_cast<size_t>(RoundUpToMultiple(ReadNumLocales() + 1, LocalesCapacityStep)));
    FLocales.push_back(std::make_unique<TKDBLocale>(row.ID, row.Name, std::move(shortName)));
  }
}

void TKDBEnvironment::LoadLocales() {
  // Destroys the TKDBLocale objects, so pointers obtained earlier from ReadLocales become invalid.
  FLocales.clear();
  EnumerateLocales();
}

TKDBLocale* TKDBEnvironment::ReadLocales(int32_t Index) const {
  if (Index < 0 || Index >= ReadNumLocales())
    throw EListError(FormatText(u"Locale index out of bounds (%s)", {IntToKStr(Index)}));
  return FLocales[static_cast<size_t>(Index)].get();
}

bool TKDBEnvironment::ValidLocale(int32_t LocaleID) const {
  if (LocaleID == 0) return true;
  for (const auto& locale : FLocales)
    if (locale->ReadID() == LocaleID) return true;
  return false;
}

bool TKDBEnvironment::ValidLocaleName(KStringView LocaleName, int32_t CharacterSet) const {
  if (NamesCodePointOrder(LocaleName, CharacterSet)) return true;
  for (const auto& locale : FLocales)
    if (EqualsIgnoreCase(locale->ReadShortName(), LocaleName)) return true;
  return false;
}

// An unknown name also gives 0, the same result as code-point order; ValidLocaleName tells the two
// apart.
int32_t TKDBEnvironment::ConvertLocaleNameToID(KStringView LocaleName, int32_t CharacterSet) const {
  if (NamesCodePointOrder(LocaleName, CharacterSet)) return 0;
  for (const auto& locale : FLocales)
    if (EqualsIgnoreCase(locale->ReadShortName(), LocaleName)) return locale->ReadID();
  return 0;
}

// Gives an empty text for an identifier that is not in the list.
KString TKDBEnvironment::ConvertIDToLocaleName(int32_t LocaleID, int32_t CharacterSet) const {
  if (LocaleID == 0) return CodePointOrderName(CharacterSet);
  for (const auto& locale : FLocales)
    if (locale->ReadID() == LocaleID) return locale->ReadShortName();
  return {};
}

void TKDBEnvironment::GetLocaleNames(TKDBStringsArray& List, int32_t CharacterSet) const {
  List.clear();
  List.reserve(FLocales.size() + 1);
  // This entry shifts the rest by one: List[i + 1] is the name of ReadLocales(i).
  List.push_back(CodePointOrderName(CharacterSet));
  for (const auto& locale : FLocales) List.push_back(locale->ReadShortName());
}

KString TKDBEnvironment::GetCollationName(int32_t ID, int32_t CharacterSet) const {
  int32_t locale = ID;
  // The list holds bare locale identifiers, so the flags must go before the search. For ID
  // 3146761, which is 1033 with bits 20 and 21 set, the search uses 1033 and the loop then adds
  // "_CI" and "_AI", in bit order.
  ClearCollationFlags(locale);
  KString name = ConvertIDToLocaleName(locale, CharacterSet);
  static constexpr const char16_t* kSuffixes[] = {u"_CI", u"_AI", u"_KI", u"_WI"};
  for (int32_t bit = CollationIgnoreCaseBit; bit <= CollationIgnoreWidthBit; ++bit)
    if (IsFlagBitSet(ID, bit)) name += kSuffixes[bit - CollationIgnoreCaseBit];
  return name;
}

int32_t TKDBEnvironment::LocaleToCodePage(int32_t LocaleID) const {
  if (LocaleID == 0) return 0;
  // Looks in the table and not in FLocales, so a locale skipped for its missing abbreviation still
  // has its code page.
  const TKDBLocaleInfo* row = FindLocaleInfo(LocaleID);
  return row ? row->CodePage : 0;
}

KString TKDBEnvironment::MapStringToUnicode(std::string_view Value, int32_t CodePage) const {
  // An empty result can therefore mean either empty input or an invalid code page; no error is
  // raised.
  if (Value.empty() || !IsValidCodePage(CodePage)) return {};
  return CodePageToUnicode(Value, CodePage);
}

std::string TKDBEnvironment::MapStringToAnsi(KStringView Value, int32_t CodePage) const {
  if (Value.empty() || !IsValidCodePage(CodePage)) return {};
  return UnicodeToCodePage(Value, CodePage);
}

uint32_t TKDBEnvironment::ReadTickCount() const {
  return os::TickCount();
}

uint32_t TKDBEnvironment::ReadCoarseTickCount() const {
  return os::CoarseTickCount();
}

uint32_t TKDBEnvironment::CalcTrailingElapsedTime(uint32_t BeginTicks, uint32_t EndTicks) const {
  // Called only when the forward difference lies in the upper half of the counter. The reversed
  // unsigned difference tells how far End trails Begin: for Begin 1005 and End 1000 it is 5, and
  // if the lag allows that, the result is 0 and not 4294967291. A larger gap counts as a real
  // interval of more than 24 days.
  return BeginTicks - EndTicks <= os::CoarseTickLag() ? 0 : EndTicks - BeginTicks;
}

void TKDBEnvironment::Sleep(uint32_t Value) const {
  os::Sleep(Value);
}

void TKDBEnvironment::YieldThread() const {
  os::YieldThread();
}

KString TKDBEnvironment::ErrorMessage(int32_t ErrorCode) const {
  return Limited(os::ErrorMessage(ErrorCode), kMaxErrorMessage);
}

void TKDBEnvironment::RaiseLastError() const {
  // The code is read once, before anything else, because fetching the message may itself change
  // the thread's last error.
  int32_t code = os::LastError();
  throw EOSError(ErrorMessage(code), code);
}

int32_t TKDBEnvironment::ReadLastError() const {
  return os::LastError();
}

void TKDBEnvironment::WriteLastError(int32_t Value) const {
  os::SetLastError(Value);
}

int32_t TKDBEnvironment::ReadProcessID() const {
  return os::ProcessID();
}

int32_t TKDBEnvironment::ReadThreadID() const {
  return os::ThreadID();
}

KString TKDBEnvironment::ReadComputerName() const {
  return Limited(os::ComputerName(), kMaxComputerName);
}

KString TKDBEnvironment::ReadUserName() const {
  return Limited(os::UserName(), kMaxUserName);
}

KString TKDBEnvironment::ReadTempDirectory() const {
  return os::TempDirectory();
}

KString TKDBEnvironment::ReadTempFileName() const {
  KString folder = ReadTempDirectory();
  auto nameFor = [&](uint32_t number) { return folder + u"kdb" + HexText(number) + u".TMP"; };
  // Random numbers first; when they keep hitting existing files, every number in turn.
  uint32_t start = os::RandomBelow(kTempNumbers);
  for (int attempt = 0; attempt < 64; ++attempt) {
    KString name = nameFor(os::RandomBelow(kTempNumbers) + 1);
    if (!os::FileExists(name)) return name;
  }
  // Visits each number exactly once, wrapping at the end: from start 65533 the first number is
  // 65534 and the next is 1. The random start keeps callers from all probing the same low numbers.
  for (uint32_t step = 0; step < kTempNumbers; ++step) {
    KString name = nameFor((start + step) % kTempNumbers + 1);
    if (!os::FileExists(name)) return name;
  }
  // Reached only after the full sweep found a file for every number.
  throw EOSError(ErrorMessage(EEXIST) + u" (" + folder + u"kdb*.TMP)", EEXIST);
}

KString TKDBEnvironment::ReadWindowsDirectory() const {
  // Fixed Unix folders stand in for the Windows ones here and in ReadSystemDirectory.
  return u"/";
}

KString TKDBEnvironment::ReadSystemDirectory() const {
  return u"/usr/lib/";
}

KString TKDBEnvironment::ReadModuleFileName() const {
  return os::ModuleFileName();
}

KString TKDBEnvironment::ReadAppDataDirectory() const {
  return os::DataDirectory();
}

KString TKDBEnvironment::ReadCommonDataDirectory() const {
  // The same folder as ReadAppDataDirectory: per-user and common data are not kept apart.
  return os::DataDirectory();
}

KString TKDBEnvironment::ReadDocumentsDirectory() const {
  // Relies on the home folder ending with "/", as nothing is inserted between the two parts.
  return os::HomeDirectory() + u"Documents/";
}

Currency TKDBEnvironment::ReadOSVersion() const {
  int32_t major = 0, minor = 0;
  os::SystemVersion(major, minor);
  // The minor number is read as decimals: 6.1 and 6.12 stay what they say.
  int64_t scale = Currency::Scale;
  while (minor >= scale && scale > 1) minor /= 10;
  // Each digit of minor divides scale by ten, which places the digits right after the decimal
  // point. With a Scale of 10000, minor 12 leaves scale at 100 and adds 1200 raw units, or .12.
  // The loop above has already cut minor below Scale, so scale does not fall to 0.
  for (int32_t rest = minor; rest > 0; rest /= 10) scale /= 10;
  return Currency::FromRaw(static_cast<int64_t>(major) * Currency::Scale + minor * scale);
}

TKDBOSPlatform TKDBEnvironment::ReadOSPlatform() const {
  return opUnknown;
}

bool TKDBEnvironment::SelectDirectory(KString& /*Directory*/, void* /*ParentWindow*/) const {
  return false;
}

TKDBModuleHandle TKDBEnvironment::LoadLibrary(KStringView LibraryFileName) const {
  return os::LoadModule(LibraryFileName);
}

void TKDBEnvironment::FreeLibrary(TKDBModuleHandle& Handle) const {
  os::FreeModule(Handle);
}

void* TKDBEnvironment::GetFunctionPtr(TKDBModuleHandle Handle, KStringView FunctionName) const {
  return os::ModuleSymbol(Handle, FunctionName);
}

KString TKDBEnvironment::ReadLastLoadError() const {
  return os::LastModuleError();
}

// Initialised to null as a constant, before any constructor runs, so this line cannot overwrite
// the pointer that gEnvironmentUnit stores.
TKDBEnvironment* Environment = nullptr;

namespace {

// Creates Environment before main and frees it at exit.
struct TEnvironmentUnit {
  std::unique_ptr<TKDBEnvironment> Owned;
  TEnvironmentUnit() : Owned(std::make_unique<TKDBEnvironment>()) {
    // The list is filled before the pointer is published, so whoever sees a non-null Environment
    // also sees its locales.
    Owned->LoadLocales();
    Environment = Owned.get();
  }
  // The destructor body runs before Owned is destroyed, so the pointer is already null when the
  // object is freed.
  ~TEnvironmentUnit() { Environment = nullptr; }
} gEnvironmentUnit;

}  // namespace

}  // namespace kdb

// Engine settings: defaults, change rules with the open-engine check, digests in the current
// character set, the per-mask cache settings, and the engine's two disk file managers.
#include "engine/base/kdbenginemgr_settings.h"

#include <algorithm>
#include <climits>

#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

// This constant is both the starting signature and the text behind FDefaultSignatureDigest, so
// ValidateSignature still knows the default after the signature setting has changed.
constexpr KStringView DefaultSignature = KDBDefaultSignature;
constexpr KStringView DefaultPassword = KDBDefaultEncryptionPassword;
constexpr char16_t ModifyEngine[] = u"MODIFY ENGINE";

// These two defaults are in bytes (4 KB and 8 MB), while the per-mask settings hold kilobytes for
// the block size and megabytes for the buffer size.
constexpr int32_t DefaultBlockSize = 4096;
constexpr int64_t DefaultMaximumBufferSize = 8388608;
// Exclusive upper limit in bytes: a configured block size must stay below it to be used.
constexpr int64_t MaximumBlockSize = int64_t{1} << 30;

}  // namespace

// Categories is a bit set in which a category's value is its bit position, so a category of value
// 2 is tested with 1 << 2 = 4.
bool LogCategoryIncluded(int32_t Categories, TKDBLogCategory Category) {
  return (Categories & (1 << Category)) != 0;
}

void IncludeLogCategory(int32_t& Categories, TKDBLogCategory Category) {
  Categories |= 1 << Category;
}

// ---- Per-mask cache settings -----------------------------------------------------------------

TKDBBufferedFileIOSetting::TKDBBufferedFileIOSetting(KStringView AFileName, int32_t AFileBufferBlockSize,
                                                     int32_t AMaximumFileBufferSize,
                                                     int32_t AFileBufferFlushAge, bool AFileBufferFlushDisk) {
  Update(AFileName, AFileBufferBlockSize, AMaximumFileBufferSize, AFileBufferFlushAge, AFileBufferFlushDisk);
}

// Stores the values without checking them; sizes out of range are replaced by defaults only when
// the buffered file manager asks for them.
void TKDBBufferedFileIOSetting::Update(KStringView AFileName, int32_t AFileBufferBlockSize,
                                       int32_t AMaximumFileBufferSize, int32_t AFileBufferFlushAge,
                                       bool AFileBufferFlushDisk) {
  // The view is copied into a temporary before the old string is replaced, so a view on this
  // object's own FFileName, as a self-assignment passes, stays readable.
  FFileName = KString(AFileName);
  FFileBufferBlockSize = AFileBufferBlockSize;
  FMaximumFileBufferSize = AMaximumFileBufferSize;
  FFileBufferFlushAge = AFileBufferFlushAge;
  FFileBufferFlushDisk = AFileBufferFlushDisk;
}

void TKDBBufferedFileIOSetting::Assign(const TKDBBufferedFileIOSetting& FromSetting) {
  Update(FromSetting.FFileName, FromSetting.FFileBufferBlockSize, FromSetting.FMaximumFileBufferSize,
         FromSetting.FFileBufferFlushAge, FromSetting.FFileBufferFlushDisk);
}

TKDBBufferedFileIOSettings::TKDBBufferedFileIOSettings(TKDBEngineManagerSettings* Settings)
    : FSettings(Settings) {}

void TKDBBufferedFileIOSettings::CheckEngineClosed() {
  // A list without an owner has no engine to ask, so it may be changed at any time.
  if (FSettings != nullptr) FSettings->CheckEngineClosed(ModifyEngine);
}

TKDBBufferedFileIOSetting* TKDBBufferedFileIOSettings::ReadFileSettings(int32_t Index) const {
  // Checked before the cast to size_t, which would turn a negative index into a huge one.
  if (Index < 0 || Index >= ReadCount())
    throw ERangeError(std::string_view("Buffered file setting index out of range"));
  return FFileSettings[static_cast<size_t>(Index)].get();
}

// Returns a borrowed pointer, or null when no mask matches. The list has no lock of its own:
// lookups rely on an owned list changing only while the engine is closed.
TKDBBufferedFileIOSetting* TKDBBufferedFileIOSettings::Find(KStringView AFileName) const {
  // Searches from the end, so of several matching masks the one added last wins. Adding an
  // existing mask again updates it in place and does not move it: after A, B, A, a file matching
  // both still gets B.
  for (auto setting = FFileSettings.rbegin(); setting != FFileSettings.rend(); ++setting)
    if (MatchesMask(AFileName, (*setting)->ReadFileName(), 0, false)) return setting->get();
  return nullptr;
}

void TKDBBufferedFileIOSettings::Add(KStringView AFileName, int32_t AFileBufferBlockSize,
                                     int32_t AMaximumFileBufferSize, int32_t AFileBufferFlushAge,
                                     bool AFileBufferFlushDisk) {
  CheckEngineClosed();
  // Mask texts are unique without regard to case, so a known mask is updated where it stands,
  // taking over the new spelling, and keeps its rank in Find.
  for (std::unique_ptr<TKDBBufferedFileIOSetting>& setting : FFileSettings) {
    if (EqualsIgnoreCase(setting->ReadFileName(), AFileName)) {
      setting->Update(AFileName, AFileBufferBlockSize, AMaximumFileBufferSize, AFileBufferFlushAge,
                      AFileBufferFlushDisk);
      return;
    }
  }
  FFileSettings.push_back(std::make_unique<TKDBBufferedFileIOSetting>(
      AFileName, AFileBufferBlockSize, AMaximumFileBufferSize, AFileBufferFlushAge, AFileBufferFlushDisk));
}

// Compares the mask text itself, ignoring case, and does not match it as a pattern: an entry goes
// only when its own mask is given. Answers False when there is none.
bool TKDBBufferedFileIOSettings::Remove(KStringView AFileName) {
  CheckEngineClosed();
  for (auto setting = FFileSettings.begin(); setting != FFileSettings.end(); ++setting) {
    if (EqualsIgnoreCase((*setting)->ReadFileName(), AFileName)) {
      // Erasing invalidates the iterator, so the loop must end here; uniqueness of the masks means
      // there is no second entry to look for.
      FFileSettings.erase(setting);
      return true;
    }
  }
  return false;
}

void TKDBBufferedFileIOSettings::Clear() {
  CheckEngineClosed();
  FFileSettings.clear();
}

void TKDBBufferedFileIOSettings::Assign(const TKDBBufferedFileIOSettings& FromSettings) {
  // Comes before the self-assignment test, so assigning a list to itself also raises while the
  // engine is open.
  CheckEngineClosed();
  if (&FromSettings == this) return;
  // Shrinking frees the surplus entries at the end; growing adds null pointers, which the loop
  // below must fill before using them. Entries already there are reused, and the source order,
  // which decides precedence in Find, is kept.
  FFileSettings.resize(FromSettings.FFileSettings.size());
  for (size_t index = 0; index < FFileSettings.size(); ++index) {
    if (!FFileSettings[index]) FFileSettings[index] = std::make_unique<TKDBBufferedFileIOSetting>();
    FFileSettings[index]->Assign(*FromSettings.FFileSettings[index]);
  }
}

// ---- Engine settings -------------------------------------------------------------------------

TKDBEngineManagerSettings::TKDBEngineManagerSettings(TKDBEngineSettingsOwner* EngineManager)
    : FEngineManager(EngineManager),
      FBufferedFileIOSettings(std::make_unique<TKDBBufferedFileIOSettings>(this)),
      FSignature(DefaultSignature),
      FEncryptionPassword(DefaultPassword),
      FCommsEncryptionPassword(DefaultPassword),
      FConfigName(u"KDBConfig"),
      FConfigExtension(u".KDBCfg"),
      FLockExtension(u".KDBLck"),
      FLogExtension(u".KDBLog"),
      FCatalogName(u"KDBDatabase"),
      FCatalogExtension(u".KDBCat"),
      FRowExtension(u".KDBTbl"),
      FIndexExtension(u".KDBIdx"),
      FBlobExtension(u".KDBBlb"),
      FPublishExtension(u".KDBPbl"),
      FCopyExtension(u".Old"),
      FBackupExtension(u".KDBBkp"),
      FUpdateExtension(u".KDBUpd"),
      FTempTablesPath(Environment != nullptr ? Environment->ReadTempDirectory() : KString()) {
  // Must follow the member initialisers, because the digests are computed from the texts they set.
  ComputeDigests();
}

// The per-mask list is freed without the open-engine check: a destructor cannot refuse.
TKDBEngineManagerSettings::~TKDBEngineManagerSettings() = default;

// Always throws error 408; Operation ends up in the parentheses of the message, for example
// "(MODIFY ENGINE)".
void TKDBEngineManagerSettings::RaiseEngineOpenError(const KString& Operation) {
  throw EKDBException(408, FormatText(u"The %s %s cannot be open when performing this operation (%s)",
                                      {u"Kelvra", u"engine", Operation}));
}

void TKDBEngineManagerSettings::CheckEngineClosed(const KString& Operation) {
  if (EngineOpened()) RaiseEngineOpenError(Operation);
}

// The character set decides which form of the text is digested: 1 takes the string as it is, 0
// maps it to ANSI first. A digest is therefore comparable only with one made under the same
// character set.
void TKDBEngineManagerSettings::ComputeDigest(TKDBDigest& Digest, KStringView Text) const {
  if (FCharacterSet == 1)
    Digest.WriteAsString(Text);
  else if (FCharacterSet == 0)
    Digest.WriteAsAnsiString(Environment->MapStringToAnsi(Text, 0));
}

void TKDBEngineManagerSettings::ComputeDigests() {
  ComputeDigest(FDefaultSignatureDigest, DefaultSignature);
  ComputeDigest(FSignatureDigest, FSignature);
  ComputeDigest(FEncryptionPasswordDigest, FEncryptionPassword);
  ComputeDigest(FCommsEncryptionPasswordDigest, FCommsEncryptionPassword);
}

// A value that differs only in case counts as unchanged: writing ".kdbcfg" over ".KDBCfg" keeps
// the old spelling. The equality test comes first, so rewriting the current value is accepted even
// while the engine is open.
void TKDBEngineManagerSettings::ChangeText(KString& Field, KStringView Value) {
  if (EqualsIgnoreCase(Field, Value)) return;
  CheckEngineClosed(ModifyEngine);
  Field = KString(Value);
}

// Compares with regard to case, unlike ChangeText, because a change of case alone gives a
// different secret. The text and its digest are replaced together, after the open-engine check, so
// a refused change leaves both as they were.
void TKDBEngineManagerSettings::ChangeSecret(KString& Field, TKDBDigest& Digest, KStringView Value) {
  if (CompareCaseSensitive(Field, Value) == 0) return;
  CheckEngineClosed(ModifyEngine);
  Field = KString(Value);
  ComputeDigest(Digest, Field);
}

// Shared by the flag and number settings: an equal value returns before the check, so only a real
// change needs a closed engine.
template <typename T>
void TKDBEngineManagerSettings::ChangeValue(T& Field, T Value) {
  if (Field == Value) return;
  CheckEngineClosed(ModifyEngine);
  Field = Value;
}

void TKDBEngineManagerSettings::Assign(const TKDBEngineManagerSettings* FromSettings) {
  // Null and self are ignored before the check, so neither raises while the engine is open.
  if (FromSettings == nullptr || FromSettings == this) return;
  CheckEngineClosed(ModifyEngine);
  const TKDBEngineManagerSettings& from = *FromSettings;
  // The fields are copied directly, not through the Write methods, so the engine is checked once
  // up front and no digest is recomputed halfway with a mixture of old and new values.
  FCharacterSet = from.FCharacterSet;
  FBufferedFileIO = from.FBufferedFileIO;
  // Copies entry by entry into this object's own list, which keeps its owner; its own open-engine
  // check asks the same engine again.
  FBufferedFileIOSettings->Assign(*from.FBufferedFileIOSettings);
  FSignature = from.FSignature;
  // Digests are copied, not recomputed. They stay valid because the character set they were made
  // under and the texts are copied along with them.
  FSignatureDigest.Assign(from.FSignatureDigest);
  FDefaultSignatureDigest.Assign(from.FDefaultSignatureDigest);
  FEncryptionPassword = from.FEncryptionPassword;
  FEncryptionPasswordDigest.Assign(from.FEncryptionPasswordDigest);
  FCommsEncryptionPassword = from.FCommsEncryptionPassword;
  FCommsEncryptionPasswordDigest.Assign(from.FCommsEncryptionPasswordDigest);
  FConfigMemory = from.FConfigMemory;
  FConfigMemorySessionIsolation = from.FConfigMemorySessionIsolation;
  FConfigPath = from.FConfigPath;
  FConfigName = from.FConfigName;
  FConfigExtension = from.FConfigExtension;
  FLockExtension = from.FLockExtension;
  FLogExtension = from.FLogExtension;
  FMaximumLogFileSize = from.FMaximumLogFileSize;
  FLogCategories = from.FLogCategories;
  FCatalogName = from.FCatalogName;
  FCatalogExtension = from.FCatalogExtension;
  FRowExtension = from.FRowExtension;
  FIndexExtension = from.FIndexExtension;
  FBlobExtension = from.FBlobExtension;
  FPublishExtension = from.FPublishExtension;
  FCopyExtension = from.FCopyExtension;
  FBackupExtension = from.FBackupExtension;
  FUpdateExtension = from.FUpdateExtension;
  FTempTablesPath = from.FTempTablesPath;
  FShowPasswords = from.FShowPasswords;
  FShowCatalogInfo = from.FShowCatalogInfo;
  FCacheModuleLibraries = from.FCacheModuleLibraries;
  FStatementLogging = from.FStatementLogging;
  FMinStatementExecutionTime = from.FMinStatementExecutionTime;
  FMaxLoggedStatements = from.FMaxLoggedStatements;
}

// Accepts the digest of the configured signature or of the default one. Both are kept under the
// current character set, so the digest passed in must have been made under the same one to match.
bool TKDBEngineManagerSettings::ValidateSignature(const TKDBDigest& DigestToValidate) const {
  return DigestToValidate.Compare(FSignatureDigest) || DigestToValidate.Compare(FDefaultSignatureDigest);
}

void TKDBEngineManagerSettings::WriteCharacterSet(int32_t Value) {
  if (FCharacterSet == Value) return;
  CheckEngineClosed(ModifyEngine);
  FCharacterSet = Value;
  // All four digests depend on the character set, so they are rebuilt together, the default
  // signature's included; leaving one out would make it fail to match digests made under the new
  // set.
  ComputeDigests();
}

// Needs a closed engine because opening starts the buffered manager, and closing resets it, only
// when this flag is on; a change in between would make the two disagree.
void TKDBEngineManagerSettings::WriteBufferedFileIO(bool Value) {
  ChangeValue(FBufferedFileIO, Value);
}

void TKDBEngineManagerSettings::WriteBufferedFileIOFlushInterval(int32_t Value) {
  ChangeValue(FBufferedFileIOFlushInterval, Value);
}

void TKDBEngineManagerSettings::WriteSignature(KStringView Value) {
  // Only the configured signature's digest is recomputed; the default signature's digest depends
  // on the character set alone.
  ChangeSecret(FSignature, FSignatureDigest, Value);
}

void TKDBEngineManagerSettings::WriteEncryptionPassword(KStringView Value) {
  ChangeSecret(FEncryptionPassword, FEncryptionPasswordDigest, Value);
}

void TKDBEngineManagerSettings::WriteCommsEncryptionPassword(KStringView Value) {
  ChangeSecret(FCommsEncryptionPassword, FCommsEncryptionPasswordDigest, Value);
}

void TKDBEngineManagerSettings::WriteConfigMemory(bool Value) {
  ChangeValue(FConfigMemory, Value);
}

void TKDBEngineManagerSettings::WriteConfigMemorySessionIsolation(bool Value) {
  ChangeValue(FConfigMemorySessionIsolation, Value);
}

void TKDBEngineManagerSettings::WriteConfigPath(KStringView Value) {
  ChangeText(FConfigPath, Value);
}
void TKDBEngineManagerSettings::WriteConfigName(KStringView Value) {
  ChangeText(FConfigName, Value);
}
void TKDBEngineManagerSettings::WriteConfigExtension(KStringView Value) {
  ChangeText(FConfigExtension, Value);
}
void TKDBEngineManagerSettings::WriteLockExtension(KStringView Value) {
  ChangeText(FLockExtension, Value);
}
void TKDBEngineManagerSettings::WriteLogExtension(KStringView Value) {
  ChangeText(FLogExtension, Value);
}

void TKDBEngineManagerSettings::WriteMaximumLogFileSize(int32_t Value) {
  // The value is raised to the minimum before it is compared, so a too small value written when
  // the minimum is already set changes nothing and passes even while the engine is open.
  ChangeValue(FMaximumLogFileSize, std::max(Value, MinimumLogFileSize));
}

// Value is the whole bit set, replacing the old one; IncludeLogCategory can build it one category
// at a time.
void TKDBEngineManagerSettings::WriteLogCategories(int32_t Value) {
  ChangeValue(FLogCategories, Value);
}

void TKDBEngineManagerSettings::WriteCatalogName(KStringView Value) {
  ChangeText(FCatalogName, Value);
}
void TKDBEngineManagerSettings::WriteCatalogExtension(KStringView Value) {
  ChangeText(FCatalogExtension, Value);
}
void TKDBEngineManagerSettings::WriteRowExtension(KStringView Value) {
  ChangeText(FRowExtension, Value);
}
void TKDBEngineManagerSettings::WriteIndexExtension(KStringView Value) {
  ChangeText(FIndexExtension, Value);
}
void TKDBEngineManagerSettings::WriteBlobExtension(KStringView Value) {
  ChangeText(FBlobExtension, Value);
}
void TKDBEngineManagerSettings::WritePublishExtension(KStringView Value) {
  ChangeText(FPublishExtension, Value);
}
void TKDBEngineManagerSettings::WriteCopyExtension(KStringView Value) {
  ChangeText(FCopyExtension, Value);
}
void TKDBEngineManagerSettings::WriteBackupExtension(KStringView Value) {
  ChangeText(FBackupExtension, Value);
}
void TKDBEngineManagerSettings::WriteUpdateExtension(KStringView Value) {
  ChangeText(FUpdateExtension, Value);
}
// Replaces the starting value, which is the environment's temporary directory, or empty if there
// was no environment at construction.
void TKDBEngineManagerSettings::WriteTempTablesPath(KStringView Value) {
  ChangeText(FTempTablesPath, Value);
}

void TKDBEngineManagerSettings::WriteShowPasswords(bool Value) {
  ChangeValue(FShowPasswords, Value);
}
void TKDBEngineManagerSettings::WriteShowCatalogInfo(bool Value) {
  ChangeValue(FShowCatalogInfo, Value);
}
void TKDBEngineManagerSettings::WriteCacheModuleLibraries(bool Value) {
  ChangeValue(FCacheModuleLibraries, Value);
}

// May be changed while the engine is open, unlike the settings written through ChangeValue. Zero
// is ignored, so the limit cannot be switched off here.
void TKDBEngineManagerSettings::WriteMinStatementExecutionTime(uint32_t Value) {
  if (Value == 0 || Value == FMinStatementExecutionTime) return;
  FMinStatementExecutionTime = Value;
  // An open engine is asked to drop the statements its list holds that the new limit no longer
  // admits. The parameter is signed, so the value is capped first: 3000000000 is passed as
  // 2147483647 instead of turning negative, while the field keeps the full value.
  if (EngineOpened())
    FEngineManager->ClearLoggedStatements(static_cast<int32_t>(std::min<uint32_t>(Value, INT32_MAX)));
}

// Zero and negative values are ignored. A closed engine only gets the field changed; an open one
// is told at once, so that its list follows the new maximum.
void TKDBEngineManagerSettings::WriteMaxLoggedStatements(int32_t Value) {
  if (Value <= 0 || Value == FMaxLoggedStatements) return;
  FMaxLoggedStatements = Value;
  if (EngineOpened()) FEngineManager->WriteLoggedStatementsMaxCount(Value);
}

// ---- The engine's disk file managers ---------------------------------------------------------

int32_t TKDBEngineBufferedOSFileManager::GetFileBufferBlockSize(KStringView FileName) {
  const TKDBBufferedFileIOSetting* setting = FSettings->ReadBufferedFileIOSettings().Find(FileName);
  if (setting == nullptr) return DefaultBlockSize;
  // Kilobytes to bytes, multiplied in 64 bits because a large setting would overflow 32: 4 gives
  // 4096, and 2097152 would already give 2147483648.
  int64_t bytes = int64_t{setting->ReadFileBufferBlockSize()} * 1024;
  // Zero, negative and too large sizes fall back to the default. The largest setting accepted is
  // 1048575 (1073740800 bytes); 1048576 reaches the limit exactly and gives 4096. The limit also
  // keeps the cast to 32 bits exact.
  return bytes > 0 && bytes < MaximumBlockSize ? static_cast<int32_t>(bytes) : DefaultBlockSize;
}

int64_t TKDBEngineBufferedOSFileManager::GetMaximumFileBufferSize(KStringView FileName) {
  const TKDBBufferedFileIOSetting* setting = FSettings->ReadBufferedFileIOSettings().Find(FileName);
  if (setting == nullptr) return DefaultMaximumBufferSize;
  // Megabytes to bytes in 64 bits: 8 gives 8388608, the same as the default. Even the largest
  // 32-bit setting fits, so only zero and negative values need the fallback.
  int64_t bytes = int64_t{setting->ReadMaximumFileBufferSize()} * 1048576;
  return bytes > 0 ? bytes : DefaultMaximumBufferSize;
}

int32_t TKDBEngineBufferedOSFileManager::GetFileBufferFlushAge(KStringView FileName) {
  const TKDBBufferedFileIOSetting* setting = FSettings->ReadBufferedFileIOSettings().Find(FileName);
  // A matching mask's age is returned as configured, zero or negative included; 120 applies only
  // when no mask matches.
  return setting != nullptr ? setting->ReadFileBufferFlushAge() : 120;
}

bool TKDBEngineBufferedOSFileManager::GetFileBufferFlushDisk(KStringView FileName) {
  const TKDBBufferedFileIOSetting* setting = FSettings->ReadBufferedFileIOSettings().Find(FileName);
  // Without a matching mask the answer is False, so flushing to disk has to be asked for by a
  // mask.
  return setting != nullptr && setting->ReadFileBufferFlushDisk();
}

}  // namespace kdb

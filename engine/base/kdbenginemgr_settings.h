// The process-wide engine settings (file names and extensions, character set, log size and
// categories, buffered file input and output with per-mask cache settings, signature and
// passwords with their MD5 digests, statement logging), and the two disk file managers that
// take their limits and cache sizes from them. While the engine is open almost every setting
// is frozen: a change raises error 408 and changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbosfilemgr.h"

namespace kdb {

// The engine's default signature and encryption password; stores keep them as their remote
// connection's defaults too.
inline constexpr KStringView KDBDefaultSignature = u"qzv_hallmarks";
inline constexpr KStringView KDBDefaultEncryptionPassword = u"quarrymonth";

enum TKDBLogCategory : int32_t { lcInformation, lcWarning, lcError };

// LogCategories is a bit set: bit n is category n.
bool LogCategoryIncluded(int32_t Categories, TKDBLogCategory Category);
void IncludeLogCategory(int32_t& Categories, TKDBLogCategory Category);

// What the settings ask of the engine manager that owns them; the engine manager implements
// it. A session's own copy of the settings has no owner (null) and checks its session instead.
class TKDBEngineSettingsOwner {
 public:
  virtual ~TKDBEngineSettingsOwner() = default;
  virtual bool ReadOpened() const = 0;
  // Drops the logged statements that ran for less than MinExecutionTime milliseconds.
  virtual void ClearLoggedStatements(int32_t MinExecutionTime) = 0;
  // The size of the logged-statement list.
  virtual void WriteLoggedStatementsMaxCount(int32_t Value) = 0;
};

class TKDBEngineManagerSettings;

// Cache settings for the files whose full names match FileName, a mask where "*" stands for
// any run of characters.
class TKDBBufferedFileIOSetting : public TKDBBaseObject {
 public:
  TKDBBufferedFileIOSetting() = default;
  TKDBBufferedFileIOSetting(KStringView AFileName, int32_t AFileBufferBlockSize,
                            int32_t AMaximumFileBufferSize, int32_t AFileBufferFlushAge,
                            bool AFileBufferFlushDisk);

  void Update(KStringView AFileName, int32_t AFileBufferBlockSize, int32_t AMaximumFileBufferSize,
              int32_t AFileBufferFlushAge, bool AFileBufferFlushDisk);
  void Assign(const TKDBBufferedFileIOSetting& FromSetting);

  const KString& ReadFileName() const { return FFileName; }
  int32_t ReadFileBufferBlockSize() const { return FFileBufferBlockSize; }      // KB per block
  int32_t ReadMaximumFileBufferSize() const { return FMaximumFileBufferSize; }  // MB per file
  int32_t ReadFileBufferFlushAge() const { return FFileBufferFlushAge; }        // seconds
  bool ReadFileBufferFlushDisk() const { return FFileBufferFlushDisk; }

 private:
  KString FFileName;
  int32_t FFileBufferBlockSize = 0;
  int32_t FMaximumFileBufferSize = 0;
  int32_t FFileBufferFlushAge = 0;
  bool FFileBufferFlushDisk = false;
};

// The per-mask cache settings, in the order added. Every change is refused (408) while the
// engine is open.
class TKDBBufferedFileIOSettings : public TKDBBaseObject {
 public:
  explicit TKDBBufferedFileIOSettings(TKDBEngineManagerSettings* Settings);
  ~TKDBBufferedFileIOSettings() override = default;

  int32_t ReadCount() const { return static_cast<int32_t>(FFileSettings.size()); }
  // Borrowed; valid while the setting stays in the list.
  TKDBBufferedFileIOSetting* ReadFileSettings(int32_t Index) const;

  // The last-added setting whose mask matches AFileName without regard to case; null when none.
  TKDBBufferedFileIOSetting* Find(KStringView AFileName) const;
  // Updates the setting with this mask (without regard to case), or appends a new one.
  void Add(KStringView AFileName, int32_t AFileBufferBlockSize, int32_t AMaximumFileBufferSize,
           int32_t AFileBufferFlushAge, bool AFileBufferFlushDisk);
  bool Remove(KStringView AFileName);
  void Clear();
  void Assign(const TKDBBufferedFileIOSettings& FromSettings);

 private:
  void CheckEngineClosed();

  TKDBEngineManagerSettings* FSettings;  // the owner; borrowed
  std::vector<std::unique_ptr<TKDBBufferedFileIOSetting>> FFileSettings;
};

// The engine settings. Each setter stores only a changed value (texts compare without regard
// to case, passwords and the signature exactly; trailing blanks never count) and checks first
// that the engine is closed. The exceptions: MaximumLogFileSize is at least 262,144;
// MinStatementExecutionTime and MaxLoggedStatements ignore values that mean nothing (0, <= 0)
// and may change at any time, updating the open engine's logged statements; StatementLogging
// may change at any time.
// Digests are MD5 of a text's bytes in the current character set: UTF-16LE for 1, the
// process's ANSI code page for 0; other character sets leave them as they are.
// No lock of its own: written before the engine opens, read while it is open.
class TKDBEngineManagerSettings : public TKDBBaseObject {
 public:
  static constexpr int32_t MinimumLogFileSize = 262144;

  // EngineManager (borrowed, may be null) is asked whether the engine is open.
  explicit TKDBEngineManagerSettings(TKDBEngineSettingsOwner* EngineManager);
  ~TKDBEngineManagerSettings() override;

  // EKDBException 408 naming the Kelvra engine and Operation.
  [[noreturn]] virtual void RaiseEngineOpenError(const KString& Operation);
  virtual void CheckEngineClosed(const KString& Operation);

  // Copies every setting, digest and per-mask setting except BufferedFileIOFlushInterval;
  // null is ignored.
  void Assign(const TKDBEngineManagerSettings* FromSettings);
  // True for the configured signature's digest and for the default signature's.
  bool ValidateSignature(const TKDBDigest& DigestToValidate) const;

  TKDBEngineSettingsOwner* ReadEngineManager() const { return FEngineManager; }

  int32_t ReadCharacterSet() const { return FCharacterSet; }
  void WriteCharacterSet(int32_t Value);
  bool ReadBufferedFileIO() const { return FBufferedFileIO; }
  void WriteBufferedFileIO(bool Value);
  // Borrowed; the list itself is edited.
  TKDBBufferedFileIOSettings& ReadBufferedFileIOSettings() { return *FBufferedFileIOSettings; }
  const TKDBBufferedFileIOSettings& ReadBufferedFileIOSettings() const { return *FBufferedFileIOSettings; }
  int32_t ReadBufferedFileIOFlushInterval() const { return FBufferedFileIOFlushInterval; }
  void WriteBufferedFileIOFlushInterval(int32_t Value);
  const KString& ReadSignature() const { return FSignature; }
  void WriteSignature(KStringView Value);
  const TKDBDigest& ReadSignatureDigest() const { return FSignatureDigest; }
  const TKDBDigest& ReadDefaultSignatureDigest() const { return FDefaultSignatureDigest; }
  const KString& ReadEncryptionPassword() const { return FEncryptionPassword; }
  void WriteEncryptionPassword(KStringView Value);
  const TKDBDigest& ReadEncryptionPasswordDigest() const { return FEncryptionPasswordDigest; }
  const KString& ReadCommsEncryptionPassword() const { return FCommsEncryptionPassword; }
  void WriteCommsEncryptionPassword(KStringView Value);
  const TKDBDigest& ReadCommsEncryptionPasswordDigest() const { return FCommsEncryptionPasswordDigest; }
  bool ReadConfigMemory() const { return FConfigMemory; }
  void WriteConfigMemory(bool Value);
  bool ReadConfigMemorySessionIsolation() const { return FConfigMemorySessionIsolation; }
  void WriteConfigMemorySessionIsolation(bool Value);
  const KString& ReadConfigPath() const { return FConfigPath; }
  void WriteConfigPath(KStringView Value);
  const KString& ReadConfigName() const { return FConfigName; }
  void WriteConfigName(KStringView Value);
  const KString& ReadConfigExtension() const { return FConfigExtension; }
  void WriteConfigExtension(KStringView Value);
  const KString& ReadLockExtension() const { return FLockExtension; }
  void WriteLockExtension(KStringView Value);
  const KString& ReadLogExtension() const { return FLogExtension; }
  void WriteLogExtension(KStringView Value);
  int32_t ReadMaximumLogFileSize() const { return FMaximumLogFileSize; }
  void WriteMaximumLogFileSize(int32_t Value);
  int32_t ReadLogCategories() const { return FLogCategories; }
  void WriteLogCategories(int32_t Value);
  const KString& ReadCatalogName() const { return FCatalogName; }
  void WriteCatalogName(KStringView Value);
  const KString& ReadCatalogExtension() const { return FCatalogExtension; }
  void WriteCatalogExtension(KStringView Value);
  const KString& ReadRowExtension() const { return FRowExtension; }
  void WriteRowExtension(KStringView Value);
  const KString& ReadIndexExtension() const { return FIndexExtension; }
  void WriteIndexExtension(KStringView Value);
  const KString& ReadBlobExtension() const { return FBlobExtension; }
  void WriteBlobExtension(KStringView Value);
  const KString& ReadPublishExtension() const { return FPublishExtension; }
  void WritePublishExtension(KStringView Value);
  const KString& ReadCopyExtension() const { return FCopyExtension; }
  void WriteCopyExtension(KStringView Value);
  const KString& ReadBackupExtension() const { return FBackupExtension; }
  void WriteBackupExtension(KStringView Value);
  const KString& ReadUpdateExtension() const { return FUpdateExtension; }
  void WriteUpdateExtension(KStringView Value);
  const KString& ReadTempTablesPath() const { return FTempTablesPath; }
  void WriteTempTablesPath(KStringView Value);
  bool ReadShowPasswords() const { return FShowPasswords; }
  void WriteShowPasswords(bool Value);
  bool ReadShowCatalogInfo() const { return FShowCatalogInfo; }
  void WriteShowCatalogInfo(bool Value);
  bool ReadCacheModuleLibraries() const { return FCacheModuleLibraries; }
  void WriteCacheModuleLibraries(bool Value);
  bool ReadStatementLogging() const { return FStatementLogging; }
  void WriteStatementLogging(bool Value) { FStatementLogging = Value; }
  uint32_t ReadMinStatementExecutionTime() const { return FMinStatementExecutionTime; }
  void WriteMinStatementExecutionTime(uint32_t Value);
  int32_t ReadMaxLoggedStatements() const { return FMaxLoggedStatements; }
  void WriteMaxLoggedStatements(int32_t Value);

 private:
  bool EngineOpened() const { return FEngineManager != nullptr && FEngineManager->ReadOpened(); }
  void ChangeText(KString& Field, KStringView Value);
  void ChangeSecret(KString& Field, TKDBDigest& Digest, KStringView Value);
  template <typename T>
  void ChangeValue(T& Field, T Value);
  // The digest of Text in the current character set; unchanged for an unknown character set.
  void ComputeDigest(TKDBDigest& Digest, KStringView Text) const;
  void ComputeDigests();

  TKDBEngineSettingsOwner* FEngineManager;  // borrowed
  int32_t FCharacterSet = 1;
  bool FBufferedFileIO = false;
  std::unique_ptr<TKDBBufferedFileIOSettings> FBufferedFileIOSettings;
  int32_t FBufferedFileIOFlushInterval = 60;
  KString FSignature;
  TKDBDigest FSignatureDigest;
  TKDBDigest FDefaultSignatureDigest;
  KString FEncryptionPassword;
  TKDBDigest FEncryptionPasswordDigest;
  KString FCommsEncryptionPassword;
  TKDBDigest FCommsEncryptionPasswordDigest;
  bool FConfigMemory = false;
  bool FConfigMemorySessionIsolation = false;
  KString FConfigPath;
  KString FConfigName;
  KString FConfigExtension;
  KString FLockExtension;
  KString FLogExtension;
  int32_t FMaximumLogFileSize = 16777216;
  int32_t FLogCategories = 7;
  KString FCatalogName;
  KString FCatalogExtension;
  KString FRowExtension;
  KString FIndexExtension;
  KString FBlobExtension;
  KString FPublishExtension;
  KString FCopyExtension;
  KString FBackupExtension;
  KString FUpdateExtension;
  KString FTempTablesPath;
  bool FShowPasswords = true;
  bool FShowCatalogInfo = true;
  bool FCacheModuleLibraries = false;
  bool FStatementLogging = false;
  uint32_t FMinStatementExecutionTime = 30000;
  int32_t FMaxLoggedStatements = 128;
};

// Plain disk files of the engine: shared with other processes (byte-range locks on the disk
// files), a row-lock area from 128,000,000,000, no size limit.
class TKDBEngineOSFileManager : public TKDBOSFileManager {
 public:
  // SettingsToUse is borrowed and outlives the manager.
  explicit TKDBEngineOSFileManager(TKDBEngineManagerSettings* SettingsToUse) : FSettings(SettingsToUse) {}

  TKDBEngineManagerSettings* ReadSettings() const { return FSettings; }
  bool GetExclusiveFileAccess() override { return false; }
  int64_t GetMaximumLockedFileSize() override { return 128000000000; }
  int64_t GetMaximumFileSize() override { return INT64_MAX; }

 private:
  TKDBEngineManagerSettings* FSettings;
};

// Buffered disk files of the engine: exclusive access (a cache cannot be shared between
// processes, so locks stay in process), cache sizes from the per-mask settings that match a
// file's full name, and the flush interval of the settings.
class TKDBEngineBufferedOSFileManager : public TKDBBufferedOSFileManager {
 public:
  // SettingsToUse is borrowed and outlives the manager.
  explicit TKDBEngineBufferedOSFileManager(TKDBEngineManagerSettings* SettingsToUse)
      : FSettings(SettingsToUse) {}

  TKDBEngineManagerSettings* ReadSettings() const { return FSettings; }
  bool GetExclusiveFileAccess() override { return true; }
  int64_t GetMaximumLockedFileSize() override { return INT64_MAX; }
  int64_t GetMaximumFileSize() override { return INT64_MAX; }
  // A setting's block size and cache size that mean nothing (not above 0, or a block of 1 GB
  // or more) give the defaults, 4096 and 8,388,608 bytes.
  int32_t GetFileBufferBlockSize(KStringView FileName) override;
  int64_t GetMaximumFileBufferSize(KStringView FileName) override;
  int32_t GetFileBufferFlushAge(KStringView FileName) override;
  bool GetFileBufferFlushDisk(KStringView FileName) override;
  int32_t GetFlushInterval() override { return FSettings->ReadBufferedFileIOFlushInterval(); }

 private:
  TKDBEngineManagerSettings* FSettings;
};

}  // namespace kdb

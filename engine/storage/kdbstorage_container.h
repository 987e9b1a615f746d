// The configuration file and each database's catalog file: one root object stored whole behind
// a 56-byte header, optionally encrypted, with a backup copy of the previous file and change
// detection through the header's update counter. The body is always written before the header,
// so a header on disk never announces a body that is not complete; a write that fails puts the
// previous file back from its backup copy, and the copy is dropped only once that succeeded. A
// file left half-written by a killed process is restored from that copy at its next read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdbfilemgr.h"
#include "engine/base/kdblockmgr.h"
#include "engine/catalog/kdbconfig_lock.h"

namespace kdb {

class TKDBCatalog;
class TKDBDatabaseContainer;

using TKDBConfigObjectNotifyEvent = std::function<void(TKDBLockableConfigObject* ConfigObject)>;

// The container of one stored root object (the configuration or a catalog).
//
// File layout (little-endian): SignatureDigest (16), CharacterSet (Int32), Encrypted (Boolean),
// PasswordDigest (16), UpdateCounter (Int32), CompressionLevel (Int32), ConfigObjectSize
// (Int32), 7 bytes of padding; then the body: the object's full Save stream padded to a
// multiple of 8. With encryption the 56 header bytes and the body are each encrypted by one
// call (the cipher chain restarts for each).
//
// States: closed -> Open -> opened -> BeginUpdate -> updating -> EndUpdate | CancelUpdate ->
// opened -> Close -> closed. Read brackets (BeginRead/EndRead) nest and are ignored while
// updating.
//
// Invariants:
// 1. UpdateCounter is the counter of the last header read or written and accepted; 0 means the
//    object in memory is not known to match the file (never loaded, or the last load failed),
//    so the next check loads it again.
// 2. The header fields in memory change only when a header was read and accepted, or written
//    and flushed.
// 3. Every lock taken here is released on every path, and only a lock this container took is
//    released by it (ltRead and ltWrite are released only when the call that took them did).
// 4. The backup copy of a successful write stays on disk and holds the file as it was before
//    that write; a copy that could not be made completely is deleted, never restored from.
// 5. A rewrite runs in an order that a kill or a power loss at any point leaves recoverable:
//    the backup copy is flushed with its folder before the file is touched; then the header
//    announces no body (ConfigObjectSize -1, the counter unchanged) and the file is cut to its
//    header, flushed; the body is written, flushed; the real header is written, flushed. A file
//    found with a sound header whose body is missing, short or unreadable is restored from a
//    backup copy that carries the same update counter (the copy of exactly the version being
//    rewritten), under ltTransaction and ltWrite, with the counter advanced so that every other
//    session reloads; a copy of another version, or a damaged one, is never restored from.
//
// One session, one thread: no lock of its own; the lock-file locks keep sessions and processes
// apart.
class TKDBConfigObjectManager : public TKDBBaseObject {
 public:
  static constexpr int32_t HeaderSize = 56;  // RoundUpToMultiple(49, 8)
  static constexpr int32_t BodyBlockSize = 65536;

  // The three objects are borrowed and outlive the manager.
  TKDBConfigObjectManager(TKDBLockableConfigObject* ConfigObjectToManage, TKDBLockManager* LockManagerToUse,
                          TKDBFileManager* FileManagerToUse);
  // Frees the file stream without reporting failures.
  ~TKDBConfigObjectManager() override;

  TKDBLockableConfigObject* ReadConfigObject() const { return FConfigObject; }
  TKDBLockManager* ReadLockManager() const { return FLockManager; }
  TKDBFileManager* ReadFileManager() const { return FFileManager; }
  // Borrowed; null while closed.
  TKDBFileStream* ReadFileStream() const { return FFileStream.get(); }
  const KString& ReadFileName() const { return FFileName; }
  void WriteFileName(KStringView Value) { FFileName = KString(Value); }
  const KString& ReadBackupCopyFileName() const { return FBackupCopyFileName; }
  void WriteBackupCopyFileName(KStringView Value) { FBackupCopyFileName = KString(Value); }
  int32_t ReadHeaderSize() const { return HeaderSize; }
  int32_t ReadConfigObjectSize() const { return FConfigObjectSize; }
  const TKDBDigest& ReadSignatureDigest() const { return FSignatureDigest; }
  const TKDBDigest& ReadPasswordDigest() const { return FPasswordDigest; }
  int32_t ReadCharacterSet() const { return FCharacterSet; }
  bool ReadEncrypted() const { return FEncrypted; }
  bool ReadOpened() const { return FOpened; }
  int32_t ReadReadLockCounter() const { return FReadLockCounter; }
  int32_t ReadUpdateCounter() const { return FUpdateCounter; }
  int32_t ReadCompressionLevel() const { return FCompressionLevel; }
  void WriteCompressionLevel(int32_t Value) { FCompressionLevel = Value; }
  bool ReadUpdating() const { return FUpdating; }

  void WriteConfigObjectChanged(TKDBConfigObjectNotifyEvent Value) {
    FConfigObjectChanged = std::move(Value);
  }
  void WriteOnLoadConfigObject(TKDBConfigObjectNotifyEvent Value) { FOnLoadConfigObject = std::move(Value); }
  void WriteOnSaveConfigObject(TKDBConfigObjectNotifyEvent Value) { FOnSaveConfigObject = std::move(Value); }

  // ---- Overridable operations ----------------------------------------------------------------
  // Reads and checks the header; reads the object when the counter moved or the object was
  // never loaded. False for a temporary object.
  virtual bool CheckForChanges();
  virtual KString ReadFullFileName();
  virtual KString ReadFullBackupCopyFileName();
  // Error 100 "There is an error in the metadata for the %s %s (%s)".
  [[noreturn]] virtual void MetadataError(const KString& Msg);
  // Error 101 "There was an error updating the %s %s (%s)" with "The file is read-only".
  [[noreturn]] virtual void ReadOnlyError();
  virtual void DoFileCreated() {}
  // The file was found half-written and restored from its backup copy; owners log a warning.
  virtual void DoFileRecovered() {}
  virtual void DoBeginUpdate() {}
  virtual void OpenFile();
  virtual void CloseFile();
  virtual const TKDBDigest& GetEngineSignatureDigest() = 0;
  virtual bool ValidateSignature(const TKDBDigest& DigestToValidate) = 0;
  virtual bool GetEncryptionRequired() = 0;
  virtual const TKDBDigest& GetEnginePasswordDigest() = 0;

  // ---- Calling order: Initialize, owner settings, Open, brackets, Close ------------------------
  void Initialize();
  // The first call opens or creates the file; later calls reread a changed file.
  void Open();
  // Ends any bracket still open (releasing its lock; changes of an open update bracket are
  // not written) and closes the file.
  void Close();
  void BeginRead();
  void EndRead();
  // A read-only object raises 101. Brackets do not nest.
  void BeginUpdate();
  // Writes a modified object (backup copy first); a failure restores the previous file and
  // leaves the bracket open with ltTransaction held until CancelUpdate.
  void EndUpdate();
  // Discards changes in memory by reading the file back; always ends the bracket.
  void CancelUpdate();
  void CreateBackupCopy();
  void RestoreBackupCopy();
  void DropBackupCopy();
  // Backup copy, close and delete; every failure is swallowed.
  void Drop();

 protected:
  bool ReadObjectTemporary() const { return FConfigObject->ReadTemporary(); }

 private:
  struct THeaderFields;

  bool LockObject(TKDBLockType LockType);
  void UnlockObject(TKDBLockType LockType);
  // Reads File's header into Fields and runs its checks; BodyFits tells whether the body it
  // announces is a whole number of cipher blocks within the file.
  void ReadHeaderOf(TKDBFileStream& File, THeaderFields& Fields, bool& BodyFits);
  void ReadHeader();
  // The header fields in memory become Fields.
  void AcceptHeaderFields(const THeaderFields& Fields);
  // Loads the object from the Size body bytes of File.
  void ReadConfigObjectBody(TKDBFileStream& File, int32_t Size);
  // Serialises the object into the body stream; answers the padded size.
  int32_t SaveConfigObjectBody();
  // The header of Fields at offset 0 (encrypted when required), not flushed.
  void WriteHeaderFields(const THeaderFields& Fields);
  // The header fields in memory with UpdateCounter and BodySize, written (not flushed).
  void WriteCurrentHeader(int32_t UpdateCounter, int32_t BodySize);
  // The header announces no body and the file is cut to its header, flushed.
  void BeginBodyRewrite();
  void WriteConfigObjectBody(int32_t BodySize);
  void WriteHeader(int32_t BodySize);
  // Copies the open file into the backup copy, raising on any short transfer.
  void CopyToBackup();
  // Puts the backup copy's body back into the file in the order of a rewrite; its header goes
  // back as it is, or with UpdateCounter when that is not 0. Fields receives the header written.
  void CopyFromBackup(int32_t UpdateCounter, THeaderFields& Fields);
  // After a failed change check: when the failure was a half-written body and the backup copy
  // can restore it, restores it under the update locks (ltTransaction is held already when
  // TransactionHeld) and answers True with the object loaded; False when nothing was done.
  bool RecoverDamagedFile(bool TransactionHeld);
  // Under the update locks: answers False when another session mended the file meanwhile.
  bool RestoreDamagedFile();
  void CreateNewFile();
  void OpenExistingFile();
  void ReadBackObject();
  // The open file; error 600 while closed.
  TKDBFileStream& OpenStream();
  [[noreturn]] void RaiseWriteError();
  [[noreturn]] void RaiseTruncated();

  TKDBLockableConfigObject* FConfigObject;  // borrowed
  TKDBLockManager* FLockManager;            // borrowed
  TKDBFileManager* FFileManager;            // borrowed
  KString FFileName;
  std::unique_ptr<TKDBFileStream> FFileStream;
  KString FBackupCopyFileName;
  TKDBMemoryStream FHeaderStream;
  int32_t FConfigObjectSize = 0;
  TKDBMemoryStream FConfigObjectStream;
  TKDBDigest FSignatureDigest;
  TKDBDigest FPasswordDigest;
  int32_t FCharacterSet = 0;
  bool FEncrypted = false;
  bool FOpened = false;
  int32_t FReadLockCounter = 0;
  bool FReadLockTaken = false;  // the outermost BeginRead took ltRead
  int32_t FUpdateCounter = 0;
  int32_t FCompressionLevel = 0;
  bool FUpdating = false;
  // The last change check failed on a body that was missing, short or unreadable behind a
  // header that passed its checks; FDamagedCounter is that header's update counter.
  bool FBodyDamaged = false;
  int32_t FDamagedCounter = 0;
  TKDBConfigObjectNotifyEvent FConfigObjectChanged;
  TKDBConfigObjectNotifyEvent FOnLoadConfigObject;
  TKDBConfigObjectNotifyEvent FOnSaveConfigObject;
};

// What the local database manager gives the catalog file and the lock file of its database.
// The local database manager implements it; the catalog and lock managers borrow it.
class TKDBCatalogFileOwner {
 public:
  virtual ~TKDBCatalogFileOwner() = default;
  // The database definition (borrowed): name, InMemory, EncryptedCatalog, SessionIsolation,
  // system and temporary flags.
  virtual TKDBDatabaseContainer* ReadDatabase() = 0;
  // The database's full folder (relative paths below the configuration folder).
  virtual KString GetDatabasePath() = 0;
  // The session's settings: signature and password digests, file extensions.
  virtual const TKDBEngineManagerSettings& ReadSessionSettings() = 0;
  virtual KString ReadSessionProcessName() = 0;
  virtual int32_t ReadSessionHandle() = 0;
  virtual KString ReadSessionName() = 0;
  // An engine log event (category 1 = warning).
  virtual void LogEvent(int32_t EventCategory, int32_t EventFunctionCode, int32_t EventErrorCode,
                        const KString& EventDescription) = 0;
  // Drops the database's prepared statements and procedures.
  virtual void ClearCachedManagers(bool FreeManagers) = 0;
};

// The folder of a database's files kept by a memory-only file manager: process name, session
// handle, session name and database name with session isolation, else the database name.
KString MemoryDatabaseFolder(TKDBCatalogFileOwner& Owner);

// The container of one database's catalog file, owned by the local database manager.
class TKDBCatalogManager final : public TKDBConfigObjectManager {
 public:
  // All borrowed; DatabaseManagerToUse outlives the manager.
  TKDBCatalogManager(TKDBCatalog* ConfigObjectToManage, TKDBLockManager* LockManagerToUse,
                     TKDBFileManager* FileManagerToUse, TKDBCatalogFileOwner* DatabaseManagerToUse);

  TKDBCatalogFileOwner* ReadDatabaseManager() const { return FDatabaseManager; }
  TKDBCatalog* ReadCatalog() const { return FCatalog; }

  KString ReadFullFileName() override;
  KString ReadFullBackupCopyFileName() override;
  // Logs "The database catalog file %s was not present on disk and was automatically created"
  // for a database on disk that is neither a system object nor temporary.
  void DoFileCreated() override;
  // Logs a warning that the catalog file was restored from its backup copy.
  void DoFileRecovered() override;
  void DoBeginUpdate() override;
  const TKDBDigest& GetEngineSignatureDigest() override;
  bool ValidateSignature(const TKDBDigest& DigestToValidate) override;
  // The database's EncryptedCatalog.
  bool GetEncryptionRequired() override;
  const TKDBDigest& GetEnginePasswordDigest() override;

 private:
  TKDBCatalogFileOwner* FDatabaseManager;  // borrowed
  TKDBCatalog* FCatalog;                   // borrowed
};

// The lock file of one database; it keeps the session's slot (copied from the session's
// configuration lock manager by the database manager).
class TKDBDatabaseLockManager final : public TKDBLockManager {
 public:
  // All borrowed and outlive the manager.
  TKDBDatabaseLockManager(TKDBLockableObject* ConfigObjectToManage, TKDBFileManager* FileManagerToUse,
                          TKDBCatalogFileOwner* DatabaseManagerToUse);

  TKDBCatalogFileOwner* ReadDatabaseManager() const { return FDatabaseManager; }

  // Built like the catalog file's full name, from this manager's FileName.
  KString ReadFullFileName() override;
  int32_t ReadSessionLockSlot() override { return FSessionLockSlot; }
  void WriteSessionLockSlot(int32_t Value) override { FSessionLockSlot = Value; }
  bool ReadSessionChecked() override { return FSessionChecked; }
  void WriteSessionChecked(bool Value) override { FSessionChecked = Value; }
  int32_t GetReadWriteLockCount() override { return DatabaseReadWriteLockCount; }

 private:
  TKDBCatalogFileOwner* FDatabaseManager;  // borrowed
  int32_t FSessionLockSlot = 0;
  bool FSessionChecked = false;
};

}  // namespace kdb

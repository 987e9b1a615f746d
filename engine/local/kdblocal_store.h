// The session's manager of one store of the local kind: a folder the configuration names.
// It locks the store object, makes sure the folder exists, lists the files (with the header
// fields of backup and update files, read defensively: a file whose header does not hold
// together is listed as a plain file), moves one file in or out at a time, and copies, renames
// and deletes files inside the folder. Paths relative to nothing start at the configuration
// folder; file names name files of the folder itself, never of another; a drop deletes only
// the files of the folder, never sub-folders.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdbfilemgr.h"
#include "engine/base/kdblockmgr.h"
#include "engine/base/kdbstoremgr.h"
#include "engine/catalog/kdbconfig_root.h"

namespace kdb {

// What a store manager needs of the session it belongs to; the local session manager
// implements it.
class TKDBStoreSessionServices {
 public:
  virtual ~TKDBStoreSessionServices() = default;

  // The session's copy of the engine settings: ConfigPath, BackupExtension, UpdateExtension,
  // SignatureDigest and the character set of strings in file headers. Borrowed.
  virtual const TKDBEngineManagerSettings& ReadStoreSettings() = 0;
  // The lock manager of the session's configuration lock file, open while the session is.
  // Borrowed.
  virtual TKDBLockManager& ReadConfigLockManager() = 0;
  // Logs E as an error event with the function code (39: closing a store).
  virtual void LogException(const std::exception& E, int32_t FunctionCode) = 0;
  // Phase 0 start, 1 not completed, 2 completed.
  virtual void CopyFileStatusMessage(int32_t Phase, TKDBStore* Store, const KString& FileName) = 0;
  virtual void StartProgress() = 0;
  // False when the application asked to stop.
  virtual bool CheckProgressInterval(int32_t PercentDone) = 0;
  virtual void EndProgress() = 0;
  // 1306 "Error reading from the file %s" / "Error writing to the file %s" for the store.
  [[noreturn]] virtual void RaiseStoreObjectReadError(TKDBStore* Store, const KString& FileName) = 0;
  [[noreturn]] virtual void RaiseStoreObjectWriteError(TKDBStore* Store, const KString& FileName) = 0;
};

// States: created (closed, unlocked) -> Open (store lock taken, folder exists, UseCount n) ->
// further Opens count up -> Close counts down; at 0 or with ForceClose: transfers cancelled,
// closed, lock released, UseCount 0.
// Invariants:
// - While open this manager holds the store lock taken by its first Open; closing releases it
//   even when cancelling a transfer fails.
// - At most one transfer runs (FReading or FWriting, never both) and FFileStream is set
//   exactly while one runs; starting another cancels it, and a cancelled write deletes its file.
// - A write or copy that does not complete leaves no file under its target's name and an
//   existing target unchanged: new files grow under part names.
// The session closes its store managers (Close (True)) before it closes its configuration lock
// manager; freeing an open manager closes it without reporting.
class TKDBLocalStoreManager : public TKDBStoreManager {
 public:
  // Function code of closing a store in the session's error events.
  static constexpr int32_t CloseStoreFunctionCode = 39;
  // Files are copied in chunks of this many bytes.
  static constexpr int32_t CopyBufferSize = 65536;
  // Headers listing more tables than this are foreign.
  static constexpr int32_t MaximumHeaderTables = 4096;
  // Files being written or copied grow under a unique name with this extension and take their
  // own name only once complete.
  static constexpr KStringView PartExtension = u".Part";

  // All three are borrowed: the store from the session's configuration, the file manager from
  // the engine, the session that owns this manager. Each outlives the manager.
  TKDBLocalStoreManager(TKDBStore* StoreToManage, TKDBFileManager* FileManagerToUse,
                        TKDBStoreSessionServices* SessionManagerToUse);
  ~TKDBLocalStoreManager() override;

  TKDBStoreSessionServices* ReadSessionManager() const { return FSessionManager; }
  TKDBStore* ReadStore() const { return FStore; }
  TKDBFileManager* ReadFileManager() const { return FFileManager; }
  // Borrowed; null unless a transfer runs.
  TKDBFileStream* ReadFileStream() const { return FFileStream.get(); }
  int32_t ReadUseCount() const { return FUseCount; }
  bool ReadReading() const { return FReading; }
  bool ReadWriting() const { return FWriting; }

  // The store's folder (no trailing separator added): its Path, put after the configuration
  // folder when relative.
  KString GetStorePath();
  // Through the session's configuration lock manager with the store's default time-out; True
  // when a lock was taken now. Nothing for ltNone. An exclusive lock on a store this session
  // holds shared, or one another session holds, raises the store's lock error (300).
  bool LockStore(TKDBLockType StoreLockType);
  void UnlockStore(TKDBLockType StoreLockType);

  void Open(TKDBLockType StoreLockType) override;
  void Close(bool ForceClose) override;
  void RefreshFiles(const KString& FilesToList) override;
  int64_t BeginReadFile(const KString& FileToRead) override;
  int32_t ReadFile(TKDBMemoryStream& DestStream, int32_t BytesToRead) override;
  void CancelReadFile() override;
  void EndReadFile() override;
  // The file is written under a part name; an existing file of that name stays until
  // EndWriteFile.
  void BeginWriteFile(const KString& FileToWrite) override;
  int32_t WriteFile(TKDBMemoryStream& SourceStream, int32_t BytesToWrite) override;
  // Deletes what was written; the target stays as it was.
  void CancelWriteFile() override;
  // Makes the written file durable, then gives it its name (replacing an existing file). A
  // failure cancels the write.
  void EndWriteFile() override;
  // Copied the same way: a copy stopped through the progress event, or ending in an error,
  // leaves no target and an existing target unchanged.
  void CopyFile(const KString& FileToCopy, const KString& NewFileName) override;
  void RenameFile(const KString& FileToRename, const KString& NewFileName) override;
  // A missing file is no error.
  void DeleteFile(const KString& FileToDelete) override;

  // 402 "The store <name> must be open in order to perform this operation (<text>)".
  [[noreturn]] virtual void RaiseNotOpenError(const KString& OperationText);
  // 403 "The store <name> is read-only and this operation cannot be performed (<text>)".
  [[noreturn]] virtual void RaiseReadOnlyError(const KString& OperationText);
  // 401 "The path specified for the store <name> does not exist (<path>)".
  [[noreturn]] virtual void RaisePathError(const KString& Path);
  // Creates the folder when missing; 401 when it cannot be made.
  virtual void CreateStorePath();
  // Cancels the running read, else the running write.
  virtual void CancelFileTransfers();
  // Under an exclusive store lock: unless KeepContents, deletes the files of the folder (not
  // its sub-folders) and then the folder when it is empty. The temporary store and a store
  // whose folder is the configuration folder keep their files.
  virtual void Drop(bool KeepContents);
  // Under an exclusive store lock: the store object's name; the folder keeps its name.
  virtual void Rename(const KString& NewName);

  // A file name root (with Prefix) that no file of the folder has with FileExt yet: computer
  // name, process id, thread id and tick count, then a counter from 1.
  KString GetUniqueFileRoot(const KString& Prefix, const KString& FileExt);

 private:
  // The folder plus FileName, after CheckFileName.
  KString FilePath(const KString& FileName);
  // 1306 for a name that is empty, "." or "..", or holds a path separator.
  void CheckFileName(const KString& FileName);
  // Fills StoreFile from the file's header or, for a plain file or a foreign header, from the
  // file system. Raises only when the file cannot be opened or its times and size read.
  void ReadFileDescription(TKDBStoreFile& StoreFile);
  // Reads a backup or update header into StoreFile; raises on anything that does not hold.
  void ReadFileHeader(TKDBFileStream& File, TKDBStoreFile& StoreFile, bool Backup);
  // Runs Action holding the store exclusively; the store's lock error when that cannot be had.
  void UnderExclusiveLock(const std::function<void()>& Action);
  // Frees the transfer stream and reports a failure of the last close.
  void FreeFileStream();
  // A name in the folder that no file has, with Prefix and the part extension.
  KString NewPartPath(const KString& Prefix);
  // A new part file in the folder, open for exclusive access (the caller owns the stream).
  std::unique_ptr<TKDBFileStream> CreatePart();
  // Closes and deletes a part file without raising.
  void DiscardPart(std::unique_ptr<TKDBFileStream>& Part);
  // Deletes a closed part file, when it is still there, without raising.
  void DeletePart(const KString& PartPath) noexcept;
  // Gives the complete, closed part file TargetPath's name, replacing what had it, and makes
  // the name durable.
  void PutPartInPlace(const KString& PartPath, const KString& TargetPath);

  TKDBStoreSessionServices* FSessionManager;  // borrowed
  TKDBStore* FStore;                          // borrowed from the session's configuration
  int32_t FUseCount = 0;
  bool FClosing = false;
  bool FReading = false;
  bool FWriting = false;
  TKDBFileManager* FFileManager;                // borrowed from the engine
  std::unique_ptr<TKDBFileStream> FFileStream;  // owned while a transfer runs
  KString FWriteTarget;                         // the name a file being written will take
};

}  // namespace kdb

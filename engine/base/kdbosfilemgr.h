// Engine files on disk: TKDBOSFile and its manager put the file layer on the operating-system
// files of platform/os (share modes, byte-range locks taken on the disk file itself), and
// TKDBBufferedOSFile with its manager put a block cache in front of each file, flushed by age
// on a timer thread. A buffered file's modified blocks land on disk only at a flush, a close,
// a size change or when the cache needs room; a write the disk refused is never reported as
// done (the cache keeps the blocks and refuses to go on until they are written).
#pragma once

#include <atomic>
#include <memory>

#include "engine/base/kdbfilemgr.h"
#include "platform/os/osfile.h"

namespace kdb {

class TKDBBufferedOSFile;

// A file on disk. The handle is open from the first CreateNew or Open until the last Close; in
// exclusive-access mode a lockable file keeps its handle (and with it the exclusive share
// mode) while idle, until it is force-closed, renamed, deleted or freed. A file that could
// only be opened for reading carries foReadOnly from then on.
// Guards: FHandle and every transfer are guarded by FFileSection; the head view, once made, is
// read without it (FHeadWatch).
class TKDBOSFile : public TKDBFile {
 public:
  TKDBOSFile(TKDBFileManager* Owner, KStringView AFileName, TKDBFileOptions AOptions);
  ~TKDBOSFile() override;  // closes the handle without raising

  bool HandleOpen();

  // Size, size change and flush failures raise EOSError.
  int64_t ReadFileSize() override;
  void WriteFileSize(int64_t Value) override;
  int64_t ReadFileCreated() override;
  int64_t ReadFileModified() override;
  std::unique_ptr<TKDBFileStream> CreateNew() override;
  std::unique_ptr<TKDBFileStream> Open() override;
  void Close(bool ForceClose) override;
  void Rename(KStringView NewFileName) override;
  void Delete() override;
  void Flush(bool CheckAge) override;
  using TKDBFile::Read;
  using TKDBFile::Write;
  int32_t Read(int64_t Offset, int32_t Count, void* Buffer) override;
  int32_t Write(int64_t Offset, int32_t Count, const void* Buffer) override;
  // One system call for all the pieces (pwritev).
  int32_t WriteGather(int64_t Offset, const TKDBWritePiece* Pieces, int32_t PieceCount) override;
  // Through a view of the file's first page, mapped on first use and unmapped with the handle;
  // a system that refuses the view is not asked again while the handle stays open. Once made,
  // the view is taken without FFileSection (see LookAtHead).
  bool ReadHead(int32_t Count, void* Buffer) override;
  bool HeadMatches(int32_t Count, const void* Expected) override;
  // Both views compared under one guard when Other is a file of this very kind (its head then
  // is its shared view too); a subclass that answers HeadMatches otherwise overrides this too.
  // Other's handle closed during the look answers False, as a closed handle does.
  bool HeadsMatch(int32_t Count, const void* Expected, TKDBFile& Other, int32_t OtherCount,
                  const void* OtherExpected) override;
  // In exclusive-access mode the in-process list; otherwise the disk file's byte-range locks,
  // refused when another process or another handle holds part of the range.
  bool Lock(int64_t Offset, int64_t LockLength) override;
  bool Unlock(int64_t Offset, int64_t LockLength) override;
  bool Release(int64_t Offset, int64_t LockLength) override;
  uint64_t ReadIdentity() override;

 protected:
  friend class TKDBOSFileBufferManager;
  // The plain disk operations, used directly and by the buffered subclass's cache. The caller
  // holds FFileSection.
  int64_t StorageSize();
  int32_t StorageRead(int64_t Offset, int32_t Count, void* Buffer);
  int32_t StorageWrite(int64_t Offset, int32_t Count, const void* Buffer);
  // Opens (and empties) the file for CreateNew, or empties a handle kept open.
  void PrepareCreate();
  // Opens the file for Open when it has no handle, falling back to reading only.
  void PrepareOpen();
  // Raises EOSError when the system reports a failure; the handle is gone either way.
  void CloseHandle();
  // The options the handle is opened with.
  TKDBFileOptions HandleOptions();

  std::unique_ptr<os::TOSFile> FHandle;  // guarded by FFileSection
  // A view of FHandle's file: made by PublishHeadView, dropped with the handle. Guarded by
  // FFileSection.
  std::unique_ptr<os::TOSFileView> FHeadView;
  bool FHeadViewRefused = false;  // guarded by FFileSection
  // FHeadView while the handle is open, else null: stored under FFileSection, read without it.
  std::atomic<const os::TOSFileView*> FHeadWatch{nullptr};
  // Readers looking through FHeadWatch's view now; CloseHandle waits for none before unmapping.
  std::atomic<int32_t> FHeadReaders{0};

 private:
  // Makes the open handle's view on first use and shows it in FHeadWatch; False while closed
  // or when the system refused the view.
  bool PublishHeadView();
  // Look(view) on the open handle's view, without the section; False when there is none.
  template <typename TLook>
  bool LookAtHead(TLook&& Look);
};

// Plain disk files. Idle files leave the registry unless the manager is in exclusive-access
// mode; file queries ask the operating system, not the registry.
class TKDBOSFileManager : public TKDBFileManager {
 public:
  TKDBOSFileManager() = default;
  ~TKDBOSFileManager() override = default;

  bool GetVirtualOnly() override { return false; }
  bool GetCaseInsensitive() override { return true; }
  std::unique_ptr<TKDBFile> CreateFileObject(KStringView FileName, TKDBFileOptions Options) override;
  // Mask is a folder followed by a pattern of "*" and "?".
  void GetFileNames(KStringView Mask, bool IncludeExtensions, TKDBStringsList& FileNames) override;
  bool FileExists(KStringView FileName, TKDBFileOptions AOptions) override;
  int64_t FileCreation(KStringView FileName, TKDBFileOptions AOptions) override;
  int64_t FileModification(KStringView FileName, TKDBFileOptions AOptions) override;
  int64_t FileSize(KStringView FileName, TKDBFileOptions AOptions) override;
  bool PathExists(KStringView Path) override;
  // Creates every missing level in order; False when one cannot be made.
  bool CreatePath(KStringView Path) override;
  // Only an empty directory is removed.
  bool DeletePath(KStringView Path) override;
  // Raises EOSError when the system refuses.
  void FlushPath(KStringView Path) override;
  uint64_t FileIdentity(KStringView FileName) override;
  uint64_t FolderChangeStamp(KStringView Path) override;

 protected:
  bool ExchangeFileNames(KStringView Value, KStringView OtherFileName) override;
};

// The cache of one buffered file: its storage is the file's plain disk operations and its
// sizes come from the file's manager by file name.
class TKDBOSFileBufferManager : public TKDBFileBufferManager {
 public:
  explicit TKDBOSFileBufferManager(TKDBBufferedOSFile* OSFile) : FOSFile(OSFile) {}

 protected:
  KString GetFileName() override;
  int64_t GetStorageSize() override;
  using TKDBFileBufferManager::ReadStorage;
  using TKDBFileBufferManager::WriteStorage;
  int32_t ReadStorage(int64_t Offset, int32_t Count, void* Buffer) override;
  int32_t WriteStorage(int64_t Offset, int32_t Count, const void* Buffer) override;
  int32_t GetBufferSize() override;
  int64_t GetMaxBufferSize() override;
  int32_t GetBufferFlushAge() override;
  bool GetBufferFlushDisk() override;

 private:
  TKDBBufferedOSFile* FOSFile;  // the file that owns this cache; borrowed
};

// A disk file read and written through its block cache. The cache is initialised by CreateNew
// and Open, flushed at the last Close (before the handle closes) and reset when the handle
// closes. A last Close whose flush fails keeps the handle and the modified blocks and raises;
// later flushes write them.
class TKDBBufferedOSFile : public TKDBOSFile {
 public:
  TKDBBufferedOSFile(TKDBFileManager* Owner, KStringView AFileName, TKDBFileOptions AOptions);
  // Tries to write what is still modified (failures cannot be reported here).
  ~TKDBBufferedOSFile() override;

  // Borrowed; valid while the file lives. Use it only under the file's section.
  TKDBOSFileBufferManager& ReadBufferManager() { return *FBufferManager; }

  void GetStatistics(TKDBIOStatistics& Statistics) override;
  int64_t ReadFileSize() override;
  void WriteFileSize(int64_t Value) override;
  int32_t ReadFileFlushAge() override;
  bool ReadFileFlushDisk() override;
  std::unique_ptr<TKDBFileStream> CreateNew() override;
  std::unique_ptr<TKDBFileStream> Open() override;
  void Close(bool ForceClose) override;
  void Rename(KStringView NewFileName) override;
  void Delete() override;
  // With CheckAge only when FileFlushAge seconds have passed since the last flush (or the
  // clock went back). Writes the modified blocks, then flushes the disk when FileFlushDisk.
  void Flush(bool CheckAge) override;
  using TKDBFile::Read;
  using TKDBFile::Write;
  int32_t Read(int64_t Offset, int32_t Count, void* Buffer) override;
  int32_t Write(int64_t Offset, int32_t Count, const void* Buffer) override;
  // Piece by piece through the cache, as the base does.
  int32_t WriteGather(int64_t Offset, const TKDBWritePiece* Pieces, int32_t PieceCount) override;
  // False: the cache may hold bytes the disk has not seen yet.
  bool ReadHead(int32_t, void*) override { return false; }
  bool HeadMatches(int32_t, const void*) override { return false; }
  bool HeadsMatch(int32_t, const void*, TKDBFile&, int32_t, const void*) override { return false; }

 private:
  std::unique_ptr<TKDBOSFileBufferManager> FBufferManager;  // guarded by FFileSection
};

// Buffered disk files; a timer thread flushes them by age every FlushInterval seconds from
// Initialize to Reset. Files of this manager stay registered while idle (exclusive access).
class TKDBBufferedOSFileManager : public TKDBOSFileManager {
 public:
  TKDBBufferedOSFileManager();
  // Stops the timer, then frees the files (each tries to write what is still modified).
  ~TKDBBufferedOSFileManager() override;

  int32_t ReadFlushInterval() const { return FFlushInterval; }
  // Borrowed; null when the process has no timer thread for it.
  TKDBThreadTimer* ReadFlushTimer() const { return FFlushTimer.get(); }

  int32_t GetFileBufferBlockSize(KStringView FileName) override;
  int64_t GetMaximumFileBufferSize(KStringView FileName) override;
  std::unique_ptr<TKDBFile> CreateFileObject(KStringView FileName, TKDBFileOptions Options) override;
  // Starts the flush timer.
  void Initialize() override;
  // Stops the timer, flushes every file, then closes and frees them; the first failure is
  // raised after all of that.
  void Reset() override;
  virtual int32_t GetFlushInterval() { return 60; }

 private:
  // On the timer's thread: each file flushes when its own age has passed. Failures stay with
  // the file (its cache refuses to go on) and surface at its next use.
  void FlushEvent();

  std::unique_ptr<TKDBThreadTimer> FFlushTimer;
  int32_t FFlushInterval = 60;
};

}  // namespace kdb

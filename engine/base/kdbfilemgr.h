// The engine's file layer: every file the engine touches (configuration, catalog, table, index,
// BLOB, lock and log files) is a TKDBFile registered by name in a TKDBFileManager, reached
// through TKDBFileStream handles, and optionally read and written through the block cache
// TKDBFileBufferManager. One file object per name per manager: all openers share it, its user
// count, its byte-range locks and its cache, for as long as the name holds its file.
// Lock order: a manager's registry lock before any file's sections, and a file's file section
// before its lock section; never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbstring.h"

namespace kdb {

class TKDBFileManager;
class TKDBFileStream;

// One piece of a gather write (TKDBFile::WriteGather): Count bytes at Bytes, borrowed for the
// call.
struct TKDBWritePiece {
  const void* Bytes = nullptr;
  int32_t Count = 0;
};

// How a file is created or opened.
enum TKDBFileOption : int32_t {
  foReadOnly,     // open for reading only
  foExclusive,    // no other opener may share the file
  foHidden,       // a hidden file (lock files); no effect on this system
  foTemporary,    // deleted when its last user closes it
  foCreate,       // create or empty instead of opening an existing file
  foNoBuffering,  // unbuffered access asked for; the system's cache is used regardless
  foLockable      // takes byte-range locks; kept open exclusively in exclusive-access mode
};
using TKDBFileOptions = TSet<TKDBFileOption, 8>;

// Input/output statistics of one file, or the sum over a mask.
struct TKDBIOStatistics {
  KString FileName;
  int64_t MaxBuffers = 0;  // cache capacity in bytes
  int32_t BufferSize = 0;  // block size in bytes
  int64_t Hits = 0;
  int64_t Misses = 0;
  Currency HitRatio;  // Hits / (Hits + Misses), 2 decimals
  int64_t Reads = 0;  // storage reads into the cache
  int64_t BytesRead = 0;
  Currency AvgRead;
  int64_t Writes = 0;  // storage writes from the cache
  int64_t BytesWritten = 0;
  Currency AvgWrite;
  int64_t AllocatedBuffers = 0;  // bytes of blocks allocated
  int64_t DirtyBuffers = 0;      // bytes waiting to be written
  int64_t Flushes = 0;           // flushes that wrote at least one block
};
using TKDBIOStatisticsArray = std::vector<TKDBIOStatistics>;

// Ratios rounded half away from zero to 2 decimals; 0 when the divisor is 0.
Currency CalculateHitRatio(int64_t Hits, int64_t Misses);
Currency CalculateAverage(int64_t Bytes, int64_t Count);

// Raises ERangeError unless Count bytes from BufferOffset lie within a buffer of BufferLength
// bytes; Count <= 0 always fits.
void CheckTransferRange(size_t BufferLength, int32_t BufferOffset, int32_t Count);

// ---- Paths and file names --------------------------------------------------------------------
// The path separator is "/". Names keep the engine's historical spelling ("Backslash").

bool IsRelativePath(KStringView Path);
// The text before the last separator; the whole text when there is none.
KString ExtractDirectory(KStringView Path);
// The text after the last separator; the whole text when there is none.
KString ExtractFileName(KStringView Path);
// An extension starts at the last "." after the last separator. RemoveFileExtension removes it
// when Extension is empty or names it (without regard to case, dot included).
KString RemoveFileExtension(KStringView FileName, KStringView Extension);
KString ExtractFileExtension(KStringView FileName);
KString ChangeFileExtension(KStringView FileName, KStringView NewExtension);
// Trimmed; the extension becomes NewExtension when it equals OldExtension (not empty), else
// NewExtension is appended.
KString ReplaceFileExtension(KStringView FileName, KStringView OldExtension, KStringView NewExtension);
// Trimmed of blanks and line breaks; then one separator added (non-empty result) or removed.
KString AddTrailingBackslash(KStringView Path);
KString RemoveTrailingBackslash(KStringView Path);

// ---- Files -----------------------------------------------------------------------------------

// One locked byte range; End is the last byte, inclusive.
struct TKDBFileLock {
  int64_t FBeginOffset = 0;
  int64_t FEndOffset = 0;
  int64_t FByteLength = 0;
};

// One file of a manager, shared by every opener of its name.
//
// Invariants:
// - UseCount is the number of streams attached to the file; a stream stays attached from the
//   CreateNew or Open that made it until it is closed, or until the manager frees the file
//   (the stream is then detached and refuses further use).
// - FLocks is sorted by FBeginOffset and no two entries overlap.
// - When UseCount drops to 0 every lock is released: byte ranges, reader/writer locks (their
//   table empties) and row locks.
// Guards: FFileSection guards the use count, options, name, flush time and attached streams
// (and, in subclasses, the storage and every transfer); FLockSection guards the lock list, the
// reader/writer lock table and the row locks; FSessionSection the session count.
// Every subclass's destructor releases its storage without raising: the manager closes files
// (Close (True)) before it frees them, so failures are reported there.
class TKDBFile : public TKDBBaseObject {
 public:
  TKDBFile(TKDBFileManager* Owner, KStringView AFileName, TKDBFileOptions AOptions);
  ~TKDBFile() override;

  TKDBFileManager* ReadFileManager() const { return FFileManager; }
  TKDBFileOptions ReadFileOptions();
  void WriteFileOptions(TKDBFileOptions Value);
  KString ReadFileName();
  int32_t ReadUseCount();

  virtual void GetStatistics(TKDBIOStatistics& Statistics);
  virtual int64_t ReadFileSize() = 0;
  virtual void WriteFileSize(int64_t Value) = 0;
  // Engine timestamps in local time; 0 when unknown.
  virtual int64_t ReadFileCreated() = 0;
  virtual int64_t ReadFileModified() = 0;
  virtual int64_t ReadFileFlushed();
  virtual void SetFileFlushed(int64_t Value);
  virtual int32_t ReadFileFlushAge();  // seconds
  virtual bool ReadFileFlushDisk();

  // What tells this file from another across renames (as the manager's FileIdentity tells it
  // of a name); 0 where the storage keeps no such mark.
  virtual uint64_t ReadIdentity();
  // Each counts one more user and returns a new stream that the caller owns.
  virtual std::unique_ptr<TKDBFileStream> CreateNew();
  virtual std::unique_ptr<TKDBFileStream> Open();
  // One user less (all of them with ForceClose); at 0 every lock is released.
  virtual void Close(bool ForceClose);
  virtual void Rename(KStringView NewFileName);
  virtual void Delete();
  virtual void Flush(bool CheckAge);

  // Transfers answer the bytes moved, or -1 when the storage reports a failure. The byte-array
  // forms raise ERangeError when BufferOffset and Count do not fit the array.
  virtual int32_t Read(int64_t Offset, int32_t Count, TKDBBytes& Buffer, int32_t BufferOffset);
  virtual int32_t Read(int64_t Offset, int32_t Count, void* Buffer) = 0;
  virtual int32_t Write(int64_t Offset, int32_t Count, const TKDBBytes& Buffer, int32_t BufferOffset);
  virtual int32_t Write(int64_t Offset, int32_t Count, const void* Buffer) = 0;
  // Writes the pieces one after another from Offset, as one Write of their bytes laid end to end
  // would; the bytes moved (at most INT32_MAX in all), or -1. The base writes them piece by piece;
  // a disk file hands them to the system in one call, so a caller need not gather them first.
  virtual int32_t WriteGather(int64_t Offset, const TKDBWritePiece* Pieces, int32_t PieceCount);

  // The first Count bytes of the file (1 .. MaximumHeadLength) as every writer of it, in this
  // process or another, left them, copied into Buffer without a system call where the storage
  // can show them so (a disk file mapped shared). False where it cannot, where the file does
  // not reach that far, or where its bytes on disk may be older than a cache in front of them;
  // the caller then reads. The base answers False.
  static constexpr int32_t MaximumHeadLength = 4096;
  virtual bool ReadHead(int32_t Count, void* Buffer);
  // Whether the first Count bytes of the file hold Expected, seen as ReadHead sees them and
  // compared where they lie. False where they differ and wherever ReadHead would answer False.
  // The base answers False.
  virtual bool HeadMatches(int32_t Count, const void* Expected);
  // HeadMatches of this file and of Other, anded: disk files look at both heads in one go.
  virtual bool HeadsMatch(int32_t Count, const void* Expected, TKDBFile& Other, int32_t OtherCount,
                          const void* OtherExpected);

  // In-process byte-range locks: a lock overlapping any held range is refused (locks carry no
  // owner); Unlock removes the lock that begins at Offset whatever its length. Empty or
  // negative ranges are refused.
  virtual bool Lock(int64_t Offset, int64_t LockLength);
  virtual bool Unlock(int64_t Offset, int64_t LockLength);
  // Gives back every byte of the range in one step, which may span several held locks and
  // parts of them (the parts outside it stay held as locks of their own). False, releasing
  // nothing, unless every byte of it is held.
  virtual bool Release(int64_t Offset, int64_t LockLength);
  // The in-process lock list alone, whatever the storage: for a file no other process opens
  // (a temporary table's), where a system lock would guard against no one.
  bool LockInProcess(int64_t Offset, int64_t LockLength);
  bool ReleaseInProcess(int64_t Offset, int64_t LockLength);

  // Exclusive-access mode: the session count, reader/writer locks by index and row locks.
  int32_t ExclusiveIncSessionCount();
  void ExclusiveDecSessionCount();
  // Sizes the reader/writer lock table while it is empty; later calls change nothing.
  void ExclusiveSetReadWriteLockCount(int32_t Count);
  // False on time-out, or for an index outside the table.
  bool ExclusiveReadLock(int32_t LockIndex, uint32_t WaitTimeout);
  bool ExclusiveReadUnlock(int32_t LockIndex);
  bool ExclusiveWriteLock(int32_t LockIndex, uint32_t WaitTimeout);
  bool ExclusiveWriteUnlock(int32_t LockIndex);
  // False for row 0 or a row already locked (not locked).
  bool ExclusiveLockRow(int32_t RowNumber);
  bool ExclusiveUnlockRow(int32_t RowNumber);

  int32_t ReadNumLocks();

 protected:
  // The base part of Close: the use count and the release of locks. Caller holds FFileSection.
  void ReleaseUse(bool ForceClose);

  TKDBCriticalSection FFileSection;

 private:
  friend class TKDBFileManager;
  friend class TKDBFileStream;

  TKDBReadWriteLock* ReadWriteLockOf(int32_t LockIndex, bool Create);
  void AttachStream(TKDBFileStream* Stream);
  void DetachStream(TKDBFileStream* Stream);
  // Cuts every attached stream loose (the file is about to be freed).
  void DetachStreams();

  TKDBFileManager* FFileManager;  // the owner; borrowed
  TKDBFileOptions FFileOptions;   // guarded by FFileSection
  KString FFileName;              // guarded by FFileSection; changed only under the registry's write lock too
  int32_t FUseCount = 0;          // guarded by FFileSection
  int64_t FFlushed = 0;           // guarded by FFileSection
  std::vector<TKDBFileStream*> FStreams;  // guarded by FFileSection; borrowed
  std::vector<TKDBFileLock> FLocks;       // guarded by FLockSection
  int32_t FSessionCount = 0;              // guarded by FSessionSection
  TKDBCriticalSection FSessionSection;
  std::vector<std::unique_ptr<TKDBReadWriteLock>> FReadWriteLocks;  // guarded by FLockSection
  std::unique_ptr<TKDBSparseBitmap> FRowLocks;                      // guarded by FLockSection
  TKDBCriticalSection FLockSection;
};

// A caller's handle on an open file, with a position of its own. Freeing it (or Close) gives
// the file back to its manager. A stream must be freed before its manager is destroyed; a
// stream whose file the manager freed (Reset) is detached and raises EInvalidOperation.
class TKDBFileStream : public TKDBStream {
 public:
  explicit TKDBFileStream(TKDBFile* FileToUse);
  ~TKDBFileStream() override;  // closes; a failure of the close is not reported here

  // Gives the file back now, reporting a failure of the last close (a buffered file whose
  // modified blocks could not be written). The stream is closed afterwards either way.
  void Close();
  bool ReadClosed() const { return FFileObject.load() == nullptr; }

  KString ReadFileName();
  TKDBFileOptions ReadOptions();
  // The file's ReadIdentity; 0 once closed.
  uint64_t ReadIdentity();
  int64_t ReadCreated();
  int64_t ReadModified();

  int64_t FetchPosition() override { return FPosition; }
  void StorePosition(int64_t Value) override;
  int64_t FetchSize() override;
  // Sets the file's size; a position beyond it moves back to it.
  void StoreSize(int64_t Value) override;
  // Not clamped: the position may lie beyond the end or before the start.
  int64_t Seek(int64_t Offset, TKDBStreamOrigin Origin) override;
  // At the position; a result of 0 or more advances the position, -1 leaves it.
  int32_t Read(TKDBBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const TKDBBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  // The file's WriteGather at the position, which advances as Write's does.
  int32_t WriteGather(const TKDBWritePiece* Pieces, int32_t PieceCount);
  using TKDBStream::ReadInteger;
  using TKDBStream::ReadLongWord;

  // Parking: a holder that keeps the stream while it has no use for it (a table kept open
  // between statements) parks it; anyone who needs the file to itself (a rename, a delete, an
  // exchange, an exclusive open or a re-creation) then closes a parked stream instead of being
  // refused. Unpark answers False when that happened (the stream is closed); the holder uses
  // the stream again only after Unpark answered True.
  void Park();
  bool Unpark();
  // Whether the stream's file is the one its name holds now: False once closed, and when
  // another process or engine put a new file under the name (the holder then opens it afresh).
  bool HoldsNamedFile();

  // The file's Flush without the age check.
  void Flush();
  // The file's ReadHead; False for a closed or detached stream.
  bool ReadHead(int32_t Count, void* Buffer);
  // The file's HeadMatches; False for a closed or detached stream.
  bool HeadMatches(int32_t Count, const void* Expected);
  // The file's HeadsMatch with Other's file; False when either stream is closed or detached.
  // Inline: a cursor's look comes through here at every step.
  bool HeadsMatch(int32_t Count, const void* Expected, TKDBFileStream& Other, int32_t OtherCount,
                  const void* OtherExpected) {
    TKDBFile* file = FFileObject.load();
    TKDBFile* other = Other.FFileObject.load();
    return file != nullptr && other != nullptr &&
           file->HeadsMatch(Count, Expected, *other, OtherCount, OtherExpected);
  }
  bool LockRegion(int64_t Offset, int64_t LockLength);
  bool UnlockRegion(int64_t Offset, int64_t LockLength);
  // The file's Release.
  bool ReleaseRegion(int64_t Offset, int64_t LockLength);
  // The file's LockInProcess and ReleaseInProcess.
  bool LockRegionInProcess(int64_t Offset, int64_t LockLength);
  bool ReleaseRegionInProcess(int64_t Offset, int64_t LockLength);
  int32_t ExclusiveIncSessionCount();
  void ExclusiveDecSessionCount();
  void ExclusiveSetReadWriteLockCount(int32_t Count);
  bool ExclusiveReadLock(int32_t LockIndex, uint32_t WaitTimeout);
  bool ExclusiveReadUnlock(int32_t LockIndex);
  bool ExclusiveWriteLock(int32_t LockIndex, uint32_t WaitTimeout);
  bool ExclusiveWriteUnlock(int32_t LockIndex);
  bool ExclusiveLockRow(int32_t RowNumber);
  bool ExclusiveUnlockRow(int32_t RowNumber);

 private:
  friend class TKDBFileManager;
  friend class TKDBFile;
  // The attached file; raises EInvalidOperation once closed or detached.
  TKDBFile& File() const;

  TKDBFileManager* FFileManager;  // borrowed; outlives the stream
  // Cleared under the manager's registry lock (close) or the file's section (detach).
  std::atomic<TKDBFile*> FFileObject;
  int64_t FPosition = 0;
  bool FParked = false;  // guarded by the manager's registry lock
};

// A sorted registry of the files of one kind of storage.
//
// Invariants: FFiles is sorted by name under the manager's comparison (without regard to case
// when CaseInsensitive) and holds each name once; every file object in it is owned by it.
// A registered file whose handle is open holds the file its name holds: one that another
// process or engine replaced under the name (an exchange, a drop and a new create, a rename
// onto it) leaves the registry when a create, open, rename, exchange or delete of the name
// finds it so. It is retired then: FRetiredFiles owns it, it serves the users it had and no
// one else, and goes with the last of them; it is never deleted by name.
// FFilesLock: readers for lookups, queries, statistics and flushing; the writer for creating,
// opening, closing, renaming and deleting. Every wait on it is unlimited.
// A failing create or open leaves nothing registered; a failed rename or delete leaves the
// registry as it was (but for a retired file).
class TKDBFileManager : public TKDBBaseObject {
 public:
  TKDBFileManager();
  // Frees every file without reporting: owners call Reset first.
  ~TKDBFileManager() override;

  bool ReadExclusiveFileAccess() const { return FExclusiveFileAccess; }
  bool ReadVirtualOnly() const { return FVirtualOnly; }
  bool ReadCaseInsensitive() const { return FCaseInsensitive; }
  int64_t ReadMaximumLockedFileSize() const { return FMaximumLockedFileSize; }
  int64_t ReadMaximumFileSize() const { return FMaximumFileSize; }
  // Under the read lock: the number of registered files and one of them (borrowed, valid while
  // it stays registered).
  int32_t ReadNumFiles();
  TKDBFile* ReadFiles(int32_t Index);

  virtual bool GetExclusiveFileAccess();
  virtual bool GetVirtualOnly();
  virtual bool GetCaseInsensitive();
  virtual int64_t GetMaximumLockedFileSize();
  virtual int64_t GetMaximumFileSize();
  virtual int32_t GetFileBufferBlockSize(KStringView FileName);
  virtual int64_t GetMaximumFileBufferSize(KStringView FileName);
  virtual int32_t GetFileBufferFlushAge(KStringView FileName);
  virtual bool GetFileBufferFlushDisk(KStringView FileName);
  // The storage kind's file class; the manager owns what it returns.
  virtual std::unique_ptr<TKDBFile> CreateFileObject(KStringView FileName, TKDBFileOptions Options) = 0;
  virtual std::unique_ptr<TKDBFileStream> CreateFileStream(TKDBFile* FileToUse);

  // Errors: EKDBException 600 "File manager error (%s)".
  [[noreturn]] virtual void RaiseFileManagerError(const KString& Msg);
  [[noreturn]] virtual void RaiseCreateFileError(const KString& FileName, const KString& OSMessage);
  [[noreturn]] virtual void RaiseOpenFileError(const KString& FileName, const KString& OSMessage);
  [[noreturn]] virtual void RaiseAccessDeniedError(const KString& FileName);
  [[noreturn]] virtual void RaiseFileNotFoundError(const KString& FileName);
  [[noreturn]] virtual void RaiseRenameFileError(const KString& FileName, const KString& NewFileName,
                                                 const KString& OSMessage);
  [[noreturn]] virtual void RaiseDeleteFileError(const KString& FileName, const KString& OSMessage);

  // Fills the five properties from the first five operations.
  virtual void Initialize();
  // Closes (Close (True)) and frees every registered file, in use or not. Every file is freed
  // even when closing one fails; the first failure is raised afterwards.
  virtual void Reset();

  virtual void GetFileNames(KStringView Mask, bool IncludeExtensions, TKDBStringsList& FileNames);
  virtual void GetAllFileIOStatistics(TKDBIOStatisticsArray& Statistics);
  virtual void GetFileIOStatistics(KStringView Mask, TKDBIOStatistics& Statistics);
  virtual bool FileExists(KStringView FileName, TKDBFileOptions AOptions);
  virtual int64_t FileCreation(KStringView FileName, TKDBFileOptions AOptions);
  virtual int64_t FileModification(KStringView FileName, TKDBFileOptions AOptions);
  virtual int64_t FileSize(KStringView FileName, TKDBFileOptions AOptions);
  virtual bool PathExists(KStringView Path);
  virtual bool CreatePath(KStringView Path);
  virtual bool DeletePath(KStringView Path);
  // Makes the names in the folder durable, so that a file created or renamed into it survives
  // a power loss; nothing where the storage keeps no names on disk.
  virtual void FlushPath(KStringView Path);

  // Bisection of the registry; IndexPos is the entry or the insertion position. The caller
  // holds the registry lock.
  bool FindFile(KStringView Value, int32_t& IndexPos);
  // The caller owns the stream returned.
  std::unique_ptr<TKDBFileStream> CreateFile(KStringView Value, TKDBFileOptions AOptions);
  std::unique_ptr<TKDBFileStream> OpenFile(KStringView Value, TKDBFileOptions AOptions);
  void RenameFile(KStringView Value, KStringView NewFileName);
  // Swaps the names of two existing files, neither in use: in one atomic step where the storage
  // can (each name holds a whole file at every moment), otherwise through a third name.
  void ExchangeFiles(KStringView Value, KStringView OtherFileName);
  // Tells one file from another across renames; 0 without the file or where the storage keeps
  // no such mark.
  virtual uint64_t FileIdentity(KStringView FileName);
  // A mark that moves whenever a file of the folder Path is made, removed or renamed; 0 where
  // the storage keeps no such mark.
  virtual uint64_t FolderChangeStamp(KStringView Path);
  void DeleteFile(KStringView Value);
  // Flushes every registered file; a failure of one does not stop the others, the first is
  // raised afterwards.
  void FlushFiles(bool CheckAge);

 protected:
  // Whether a registered file's name matches Mask under the manager's case rule.
  bool NameMatches(KStringView FileName, KStringView Mask) const;
  // The storage's atomic exchange of two names that no file object holds; False where it has
  // none. Raises when the storage refuses.
  virtual bool ExchangeFileNames(KStringView Value, KStringView OtherFileName);
  // Calls Action for every registered file, in order, under the read lock.
  template <typename Action>
  void ForEachFile(Action&& Do);

 private:
  friend class TKDBFileStream;
  // Takes the stream's file away from it and closes that use, under the write lock.
  void CloseStream(TKDBFileStream& Stream);
  void ParkStream(TKDBFileStream& Stream, bool Parked);
  // Closes the parked streams of the registered file Value, so that the caller may have it to
  // itself; the caller holds the write lock and looks the file up again afterwards. A close
  // that fails leaves the file in use (the caller's refusal stands).
  void CloseParkedStreams(KStringView Value);
  // Cuts one parked stream loose from File (closed for its holder, who opens the name afresh);
  // False when File has none. The caller holds the write lock and ends the stream's use.
  bool DetachParkedStream(TKDBFile* File);
  // Retires the registered file Value when its open handle holds another file than the name
  // does now, and ends its parked streams; the caller holds the write lock. Costs a look at the
  // name (a stat) only when the file is registered with its handle open.
  void RetireReplacedFile(KStringView Value);
  // Ends one use of the retired File (every use with ForceClose); the last closes its handle
  // and frees it. Answers whether it was freed; a failed close keeps it for Reset.
  bool CloseRetiredFile(TKDBFile* File, bool ForceClose);
  // Ends one use of File (registered or retired); the caller holds the write lock.
  void CloseFile(TKDBFile* File);
  int32_t IndexOfFile(const TKDBFile* File) const;
  void RemoveAt(int32_t Index);

  bool FExclusiveFileAccess = false;
  bool FVirtualOnly = false;
  bool FCaseInsensitive = false;
  int64_t FMaximumLockedFileSize = 0;
  int64_t FMaximumFileSize = 0;
  std::vector<std::unique_ptr<TKDBFile>> FFiles;         // guarded by FFilesLock
  std::vector<std::unique_ptr<TKDBFile>> FRetiredFiles;  // guarded by FFilesLock; in no order
  TKDBReadWriteLock FFilesLock;
};

template <typename Action>
void TKDBFileManager::ForEachFile(Action&& Do) {
  FFilesLock.EnterRead(InfiniteWait);
  try {
    for (const std::unique_ptr<TKDBFile>& file : FFiles) Do(*file);
  } catch (...) {
    FFilesLock.LeaveRead();
    throw;
  }
  FFilesLock.LeaveRead();
}

// ---- Block cache -----------------------------------------------------------------------------

enum TKDBFileWriteBehavior : int32_t { wbNormal, wbWhenFull, wbNever };

class TKDBFileBufferManager;

// One block of a file cache: BufferSize bytes of file data for block Number (1-based; block n
// covers file bytes (n - 1) x BufferSize up to n x BufferSize - 1).
// Invariants: UsedSize <= BufferSize, and every byte of the block past UsedSize is zero (so a
// block that stops being the file's last writes zeros, never stale bytes, past its data).
class TKDBFileBuffer : public TKDBBaseObject {
 public:
  explicit TKDBFileBuffer(TKDBFileBufferManager* BufferManagerToUse);

  // Copies Modified, Number and the block's bytes.
  virtual void Assign(const TKDBFileBuffer& FromBuffer);
  virtual bool Compare(const TKDBFileBuffer& Buffer) const { return FNumber == Buffer.FNumber; }
  // Takes one block from Stream at its position; a block in use, modified or carrying the read
  // flag keeps its bytes (the stream's copy is older) and loses the read flag.
  virtual void Load(TKDBMemoryStream& Stream);
  // Appends the block's bytes to Stream: all of them, or the used ones for the file's last
  // block. The flags change only once the storage write succeeded (the manager's MarkWritten).
  virtual void Save(TKDBMemoryStream& Stream);
  // Used size 0, read, write and modified flags cleared; the bytes stay.
  virtual void Clear();

  int32_t ReadNumber() const { return FNumber; }
  int32_t ReadUsedSize() const { return FBufferStreamUsed; }
  bool ReadModified() const { return FModified; }
  int32_t ReadUseCount() const { return FUseCount; }
  bool ReadWriteFlag() const { return FWriteFlag; }
  const uint8_t* ReadData() const { return FData.data(); }

 private:
  friend class TKDBFileBufferManager;
  void SetNumber(int32_t Value) { FNumber = Value; }
  void AddUse() { ++FUseCount; }
  void ReleaseUse() {
    if (FUseCount > 0) --FUseCount;
  }
  void ZeroFill();
  // Copies up to Count bytes between the caller and the block at InBlockOffset; answers the
  // bytes moved. WriteData extends the used size and marks the block modified.
  int32_t ReadData(int32_t Count, uint8_t* Buffer, int32_t InBlockOffset) const;
  int32_t WriteData(int32_t Count, const uint8_t* Buffer, int32_t InBlockOffset);

  TKDBFileBufferManager* FBufferManager;  // the owner; borrowed
  TKDBBytes FData;                        // BufferSize bytes
  int32_t FBufferStreamUsed = 0;
  bool FModified = false;
  int32_t FUseCount = 0;
  bool FWriteFlag = false;  // on the write list
  bool FReadFlag = false;   // written during a read-ahead that covers it: the data read is stale
  int32_t FNumber = 0;
  TKDBLRULinks<TKDBFileBuffer> FRecency;  // the place on the owner's LRU list
};

// The block cache of one buffered file: reads and writes at any offset through fixed-size
// blocks, read-ahead on misses, a least-recently-used list, and write-behind: modified blocks
// stay in memory until a flush, or until the cache is full and a block must be reused, then go
// out sorted in runs of consecutive blocks.
//
// Invariants:
// 1. Every block is on the LRU list once and registered in the block map under its number;
//    BufferCount is the list's length.
// 2. A block is on the write list exactly when its write flag is set. A modified block is on
//    the write list or in use (PutBuffer lists it).
// 3. Blocks 1 .. NextNumber - 1 make up the file; FileSize lies in the last of them.
//    MaxNumberWritten <= NextNumber - 1 is the highest block that exists in the storage; a
//    block above it is never dropped while modified, so nothing beyond it is read from storage.
// 4. Only clean, idle blocks are reused; the cache grows past its maximum rather than fail.
// 5. A block leaves the write list only after the storage accepted it.
//
// States: uninitialised -> Initialize -> ready -> (storage write fails) -> failed. In the
// failed state the modified blocks are all still listed; every Read, Write and Flush first
// writes them again, and only when that succeeds does the cache go on (back to ready).
// Reset marks it uninitialised; UpdateFileSize and Initialize drop every block.
//
// No lock of its own: the owning file calls it only under its file section.
class TKDBFileBufferManager : public TKDBBaseObject {
 public:
  TKDBFileBufferManager();
  // Drops every block without writing (the owner flushes first).
  ~TKDBFileBufferManager() override;

  void Initialize();
  void Reset() { FInitialized = false; }
  bool ReadInitialized() const { return FInitialized; }
  // Drops every block and takes the size from the storage again (after a size change).
  void UpdateFileSize();
  // Drops every block without writing and marks the cache uninitialised (the file is gone).
  void Discard();

  // Every GetBuffer is paired with a PutBuffer on every path.
  TKDBFileBuffer* GetBuffer(int32_t BufferNum, bool Writing, bool ReadAhead, int32_t ReadAheadBuffers);
  void PutBuffer(TKDBFileBuffer* BufferToRelease);

  int32_t Read(int64_t Offset, int32_t Count, TKDBBytes& Buffer, int32_t BufferOffset);
  int32_t Read(int64_t Offset, int32_t Count, void* Buffer);
  int32_t Write(int64_t Offset, int32_t Count, const TKDBBytes& Buffer, int32_t BufferOffset);
  int32_t Write(int64_t Offset, int32_t Count, const void* Buffer);
  // Writes the write list; True when anything was written (counted as one flush).
  bool Flush();

  virtual void GetStatistics(TKDBIOStatistics& Statistics);

  int64_t ReadFileSize() const { return FFileSize; }
  int32_t ReadNextNumber() const { return FNextNumber; }
  int32_t ReadMaxNumberWritten() const { return FMaxNumberWritten; }
  int32_t ReadBufferSize() const { return FBufferSize; }
  int64_t ReadMaxBufferSize() const { return FMaxBufferSize; }
  int32_t ReadBufferFlushAge() const { return FBufferFlushAge; }
  bool ReadBufferFlushDisk() const { return FBufferFlushDisk; }
  int32_t ReadBufferCount() const { return FBufferCount; }
  int32_t ReadMaxBufferCount() const { return FMaxBufferCount; }
  int32_t ReadMaxReadAheadBuffers() const { return FMaxBufferCount / 4; }
  int32_t ReadWriteBufferCount() const { return static_cast<int32_t>(FBuffersToWrite.size()); }
  int32_t ReadMaxWriteBufferCount() const { return FMaxWriteBufferCount; }
  TKDBFileWriteBehavior ReadWriteBehavior() const { return FWriteBehavior; }
  bool ReadWriteFailed() const { return FWriteFailed; }
  // Borrowed; null when block Number is not cached.
  TKDBFileBuffer* FindBuffer(int32_t Number) const;
  KString BufferName() const { return ReadBufferName(); }

 protected:
  virtual KString GetFileName() = 0;
  virtual int64_t GetStorageSize() = 0;
  // Raw transfers: the bytes moved or -1. The byte-array forms check the range and forward to
  // the pointer forms.
  virtual int32_t ReadStorage(int64_t Offset, int32_t Count, TKDBBytes& Buffer, int32_t BufferOffset);
  virtual int32_t ReadStorage(int64_t Offset, int32_t Count, void* Buffer) = 0;
  virtual int32_t WriteStorage(int64_t Offset, int32_t Count, const TKDBBytes& Buffer, int32_t BufferOffset);
  virtual int32_t WriteStorage(int64_t Offset, int32_t Count, const void* Buffer) = 0;
  virtual void AppendBlock();
  virtual void BlockWritten(int32_t Number);
  virtual KString ReadBufferName() const { return u"file block"; }
  virtual std::unique_ptr<TKDBFileBuffer> CreateBuffer();
  // EKDBException 601 "The file %s is corrupt (%s)".
  [[noreturn]] virtual void RaiseCorruptError(const KString& Msg);
  [[noreturn]] virtual void RaiseReadError(int32_t Number, int32_t Offset, int32_t Requested, int32_t Actual);
  [[noreturn]] virtual void RaiseWriteError(int32_t Number, int32_t Offset, int32_t Requested,
                                            int32_t Actual);
  virtual int32_t GetBufferSize() = 0;
  virtual int64_t GetMaxBufferSize() = 0;
  virtual int32_t GetBufferFlushAge() = 0;
  virtual bool GetBufferFlushDisk() = 0;

 private:
  friend class TKDBFileBuffer;
  [[noreturn]] void RaiseTransferError(const KString& Msg);
  void Setup();
  void DropBuffers();
  // A block registered under Number: new while below the maximum, else the least recently used
  // clean idle block (writing the write list when there is none).
  TKDBFileBuffer* TakeSlot(int32_t Number);
  TKDBFileBuffer* NewBuffer();
  TKDBFileBuffer* FindReusable() const;
  void AddToWriteList(TKDBFileBuffer* Buffer);
  void LoadBuffers(int32_t First, int32_t Count);
  // Writes the idle blocks of the write list in runs; True when any run was written.
  bool WriteBuffers();
  void WriteRun(size_t First, size_t Last, int64_t Total);
  // In the failed state, writes the listed blocks again or raises.
  void CheckWritable();
  int32_t BlockBytes(const TKDBFileBuffer& Buffer) const;
  int32_t BlockNumberAt(int64_t Offset, int32_t Count);
  int32_t Transfer(int64_t Offset, int32_t Count, uint8_t* ReadInto, const uint8_t* WriteFrom);

  int64_t FFileSize = 0;
  int32_t FNextNumber = 1;
  int32_t FMaxNumberWritten = 0;
  TKDBMemoryStream FReadStream{-1};
  int32_t FReadBufferStart = 0;
  int32_t FReadBufferEnd = 0;
  TKDBMemoryStream FWriteStream{-1};
  TKDBLRUList<TKDBFileBuffer, &TKDBFileBuffer::FRecency> FRecency;  // every block; borrowed
  int32_t FBufferSize = 4096;
  int64_t FMaxBufferSize = 0;
  int32_t FBufferFlushAge = 0;
  bool FBufferFlushDisk = false;
  int32_t FBufferCount = 0;
  int32_t FMaxBufferCount = 1;
  TKDBSparseBitmap FBuffers{false, true, 0};     // the block map; owns every block
  std::vector<TKDBFileBuffer*> FBuffersToWrite;  // the write list; borrowed from the map
  int32_t FMaxWriteBufferCount = 0;
  TKDBFileWriteBehavior FWriteBehavior = wbWhenFull;
  TKDBIOStatistics FStatistics;
  bool FInitialized = false;
  bool FWriteFailed = false;
};

}  // namespace kdb

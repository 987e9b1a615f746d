// The engine's event log: information, warnings and errors written as fixed-size records into a
// circular file beside the configuration, and read back oldest first. Writers of every process
// serialise on the log's transaction lock and write under its write lock, which waits for the
// readers; readers hold their own byte of the log's read space, so no reader ever sees a
// record being written. The header (the next record number) is written only after the record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdblockmgr.h"

namespace kdb {

class TKDBLogManager;

// Text limits of a log record, in characters.
constexpr int32_t LogDescriptionLimit = 300;
constexpr int32_t LogProductTypeLimit = 10;
constexpr int32_t LogUserNameLimit = 30;
constexpr int32_t LogProcessNameLimit = 30;
constexpr int32_t LogSessionNameLimit = 30;
constexpr int32_t LogSessionDescriptionLimit = 60;
constexpr int32_t LogAddressLimit = 16;

// 512 bytes per record in an ANSI configuration, 1024 in a Unicode one.
int32_t LogRecordSize(int32_t CharacterSet);

// One event of the log.
class TKDBLogEvent : public TKDBBaseObject {
 public:
  // LogManagerToUse (borrowed, may be null) gives the record size; without one the size
  // follows the stream's character set.
  explicit TKDBLogEvent(TKDBLogManager* LogManagerToUse);

  int32_t ReadCategory() const { return FCategory; }
  void WriteCategory(int32_t Value) { FCategory = Value; }
  // "Information", "Warning", "Error"; empty for any other category.
  KString ReadCategoryName() const;
  int32_t ReadFunctionCode() const { return FFunctionCode; }
  void WriteFunctionCode(int32_t Value) { FFunctionCode = Value; }
  KString ReadFunctionName() const;
  int32_t ReadErrorCode() const { return FErrorCode; }
  void WriteErrorCode(int32_t Value) { FErrorCode = Value; }
  const KString& ReadDescription() const { return FDescription; }
  void WriteDescription(KStringView Value) { FDescription = KString(Value); }
  int64_t ReadDateTime() const { return FDateTime; }
  void WriteDateTime(int64_t Value) { FDateTime = Value; }
  Currency ReadVersion() const { return FVersion; }
  void WriteVersion(Currency Value) { FVersion = Value; }
  int32_t ReadBuild() const { return FBuild; }
  void WriteBuild(int32_t Value) { FBuild = Value; }
  const KString& ReadProductType() const { return FProductType; }
  void WriteProductType(KStringView Value) { FProductType = KString(Value); }
  const KString& ReadUserName() const { return FUserName; }
  void WriteUserName(KStringView Value) { FUserName = KString(Value); }
  const KString& ReadProcessName() const { return FProcessName; }
  void WriteProcessName(KStringView Value) { FProcessName = KString(Value); }
  int32_t ReadThreadID() const { return FThreadID; }
  void WriteThreadID(int32_t Value) { FThreadID = Value; }
  int32_t ReadSessionID() const { return FSessionID; }
  void WriteSessionID(int32_t Value) { FSessionID = Value; }
  const KString& ReadSessionName() const { return FSessionName; }
  void WriteSessionName(KStringView Value) { FSessionName = KString(Value); }
  const KString& ReadSessionDescription() const { return FSessionDescription; }
  void WriteSessionDescription(KStringView Value) { FSessionDescription = KString(Value); }
  const KString& ReadAddress() const { return FAddress; }
  void WriteAddress(KStringView Value) { FAddress = KString(Value); }
  bool ReadEncrypted() const { return FEncrypted; }
  void WriteEncrypted(bool Value) { FEncrypted = Value; }

  // Copies every field but the log manager.
  void Assign(const TKDBLogEvent& FromEvent);
  // Every field equal, texts without regard to case.
  bool Compare(const TKDBLogEvent& EventToCompare) const;
  // One record at the stream's position, texts cut to their limits; the position ends at the
  // start of the next record and the rest of the record is zero. In an ANSI record the
  // description is shortened further when the texts would not fit otherwise, so the fields
  // after it are never lost.
  void Save(TKDBMemoryStream& Stream) const;
  // One record at the stream's position; the position ends at the start of the next record.
  // A record whose fields do not fit its size raises EKDBStreamError, and the event keeps
  // what it held.
  void Load(TKDBMemoryStream& Stream);

 private:
  int32_t RecordSize(const TKDBMemoryStream& Stream) const;
  void WriteFields(TKDBMemoryStream& Stream, KStringView Description) const;

  TKDBLogManager* FLogManager;  // borrowed
  int32_t FCategory = 0;
  int32_t FFunctionCode = 0;
  int32_t FErrorCode = 0;
  KString FDescription;
  int64_t FDateTime = 0;
  Currency FVersion;
  int32_t FBuild = 0;
  KString FProductType;
  KString FUserName;
  KString FProcessName;
  int32_t FThreadID = 0;
  int32_t FSessionID = 0;
  KString FSessionName;
  KString FSessionDescription;
  KString FAddress;
  bool FEncrypted = false;
};

// Called with the log object whenever the log gained an event (written here, or found by
// CheckForChanges to have been written by someone else).
using TKDBLogNotifyEvent = std::function<void(TKDBLockableObject* Log)>;

// The log file of one configuration as one session uses it.
//
// File: a 4-byte header holding the next event number n (the 1-based record where the next
// event goes), then records of RecordSize bytes, record k at 4 + (k - 1) x RecordSize. A new
// file is empty until its first event. Invariants of a sound file: n >= 1 and records 1 to
// n - 1 are all in the file; when a record would end beyond MaximumFileSize the file is cut
// after the last record written and writing starts again at record 1, so once wrapped the
// oldest record is n and the newest n - 1. A header that breaks these is reported as corrupt.
//
// States: closed -> Open -> opened -> Close -> closed. While opened: between BeginUpdate and
// EndUpdate or CancelUpdate (inside LogEvent) the log's transaction lock is held, within
// EndUpdate its write lock as well; between the outermost BeginRead and its EndRead the
// session's read byte. LogEvent, CancelUpdate and Close release what they took on every path.
//
// One session, one thread: no lock of its own.
class TKDBLogManager : public TKDBBaseObject {
 public:
  static constexpr int32_t DefaultMaximumFileSize = 16777216;

  // All three are borrowed and outlive the manager. LogToManage is the lockable log object of
  // the configuration; LockManagerToUse the configuration's lock manager (opened).
  TKDBLogManager(TKDBLockableObject* LogToManage, TKDBLockManager* LockManagerToUse,
                 TKDBFileManager* FileManagerToUse);
  // Releases a read lock still held and frees the stream, without calling overridable
  // operations.
  ~TKDBLogManager() override;

  int32_t ReadRecordSize() const { return FRecordSize; }
  TKDBLockableObject* ReadLog() const { return FLog; }
  TKDBLockManager* ReadLockManager() const { return FLockManager; }
  TKDBFileManager* ReadFileManager() const { return FFileManager; }
  const KString& ReadFileName() const { return FFileName; }
  void WriteFileName(KStringView Value) { FFileName = KString(Value); }
  int32_t ReadMaximumFileSize() const { return FMaximumFileSize; }
  void WriteMaximumFileSize(int32_t Value) { FMaximumFileSize = Value; }
  bool ReadOpened() const { return FOpened; }
  // The next event number as last read from or written to the file.
  int32_t ReadNextEventNumber() const { return FNextEventNumber; }
  const TKDBLogNotifyEvent& ReadLogEventsChanged() const { return FLogEventsChanged; }
  void WriteLogEventsChanged(TKDBLogNotifyEvent Value) { FLogEventsChanged = std::move(Value); }

  // The base answers FileName; the session's log manager puts the configuration folder first.
  virtual KString ReadFullFileName();
  // EKDBException 101 "There was an error updating the %s %s (%s)" with "The file is read-only".
  [[noreturn]] virtual void RaiseReadOnlyError();
  // Opens the file, or creates it when missing (a failure to create raises). A file that can
  // only be read makes the log read-only.
  virtual void OpenFile();
  virtual void CloseFile();
  // Creates the missing file under the log's transaction lock; false when another process or
  // session made it first, which is then opened as it is.
  bool CreateFileUnderLock(const KString& Name);

  // Once; nothing while opened.
  void Open();
  // Nothing while closed; a read pass still open is ended.
  void Close();
  // Close, then delete the file.
  void Drop();

  // Appends one event; LogEventsChanged fires once the event is in the file and every lock is
  // released.
  void LogEvent(const TKDBLogEvent& Event);
  // A reading pass; nestable. The outermost BeginRead takes the read lock and reads the header.
  void BeginRead();
  void EndRead();
  // The events oldest first; False when there are no (more). Call within BeginRead / EndRead.
  bool First(TKDBLogEvent& Event);
  bool Next(TKDBLogEvent& Event);
  // Reads the header; True (and LogEventsChanged fires) when the next event number changed.
  bool CheckForChanges();

 private:
  void CheckOpened();
  void BeginUpdate();
  void EndUpdate();
  void CancelUpdate();
  void ReadHeader();
  void WriteHeader();
  void WriteRecord();
  // Whole records that one read of 32 KB minus a record brings.
  int32_t ReadBufferRecords() const;
  // Loads up to MaxRecords whole records from record First into the read buffer; answers how
  // many came.
  int32_t ReadRecords(int64_t First, int64_t MaxRecords);
  bool FillReadBuffer();
  void LoadEvent(TKDBLogEvent& Event);
  // Ends a read pass that its owner left open.
  void ReleaseReadLock();
  [[noreturn]] void RaiseCorruptError(const KString& Msg);
  [[noreturn]] void RaiseWriteError();

  int32_t FRecordSize;
  TKDBLockableObject* FLog;       // borrowed
  TKDBLockManager* FLockManager;  // borrowed
  TKDBFileManager* FFileManager;  // borrowed
  KString FFileName;
  std::unique_ptr<TKDBFileStream> FFileStream;
  int32_t FMaximumFileSize = DefaultMaximumFileSize;
  int32_t FNextEventNumber = 1;
  int32_t FNextEventReadNumber = 1;
  bool FLoopedOnce = false;
  TKDBMemoryStream FReadStream;   // whole records of the current reading pass
  TKDBMemoryStream FWriteStream;  // the record being written
  bool FOpened = false;
  bool FUpdating = false;
  int32_t FReadLockCounter = 0;
  bool FReadLockTaken = false;  // the outermost BeginRead took the read lock
  TKDBLogNotifyEvent FLogEventsChanged;
};

}  // namespace kdb

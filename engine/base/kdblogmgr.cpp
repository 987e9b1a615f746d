// Log records and the circular log file: the record format, appending under the log's
// transaction and write locks, and reading whole records oldest first in buffered runs.
#include "engine/base/kdblogmgr.h"

#include <algorithm>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbfunc.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

// The header is the next event number as four bytes, lowest byte first. Records follow it without
// gaps.
constexpr int32_t LogHeaderSize = 4;
constexpr int32_t ReadBufferBytes = 32768;

KString Clipped(const KString& Value, int32_t Limit) {
  return Value.size() > static_cast<size_t>(Limit) ? Value.substr(0, static_cast<size_t>(Limit)) : Value;
}

// Any value other than 1 counts as ANSI, so the record size and the streams' character set cannot
// disagree over an unexpected value.
int32_t NormalCharacterSet(int32_t CharacterSet) {
  return CharacterSet == 1 ? 1 : 0;
}

// Record numbers start at 1. With 512-byte records, record 1 is at offset 4 and record 3 at 1028.
// The result for a number is also the end of the record before it, which ReadHeader and
// WriteRecord rely on.
int64_t RecordOffset(int64_t Number, int32_t RecordSize) {
  return LogHeaderSize + (Number - 1) * RecordSize;
}

}  // namespace

int32_t LogRecordSize(int32_t CharacterSet) {
  return NormalCharacterSet(CharacterSet) == 1 ? 1024 : 512;
}

// ---- TKDBLogEvent ----------------------------------------------------------------------------

TKDBLogEvent::TKDBLogEvent(TKDBLogManager* LogManagerToUse) : FLogManager(LogManagerToUse) {}

KString TKDBLogEvent::ReadCategoryName() const {
  switch (FCategory) {
    case 0:
      return u"Information";
    case 1:
      return u"Warning";
    case 2:
      return u"Error";
    default:
      return KString();
  }
}

KString TKDBLogEvent::ReadFunctionName() const {
  return FunctionCodeToName(FFunctionCode);
}

// Copies the event's data but not FLogManager, so the target stays tied to its own manager and
// record size. A new field has to be added here and in Compare, WriteFields and Load.
void TKDBLogEvent::Assign(const TKDBLogEvent& FromEvent) {
  FCategory = FromEvent.FCategory;
  FFunctionCode = FromEvent.FFunctionCode;
  FErrorCode = FromEvent.FErrorCode;
  FDescription = FromEvent.FDescription;
  FDateTime = FromEvent.FDateTime;
  FVersion = FromEvent.FVersion;
  FBuild = FromEvent.FBuild;
  FProductType = FromEvent.FProductType;
  FUserName = FromEvent.FUserName;
  FProcessName = FromEvent.FProcessName;
  FThreadID = FromEvent.FThreadID;
  FSessionID = FromEvent.FSessionID;
  FSessionName = FromEvent.FSessionName;
  FSessionDescription = FromEvent.FSessionDescription;
  FAddress = FromEvent.FAddress;
  FEncrypted = FromEvent.FEncrypted;
}

// Texts are compared without regard to case, and the manager the events belong to is not part of
// the comparison.
bool TKDBLogEvent::Compare(const TKDBLogEvent& EventToCompare) const {
  const TKDBLogEvent& other = EventToCompare;
  return FCategory == other.FCategory && FFunctionCode == other.FFunctionCode &&
         FErrorCode == other.FErrorCode && EqualsIgnoreCase(FDescription, other.FDescription) &&
         FDateTime == other.FDateTime && FVersion == other.FVersion && FBuild == other.FBuild &&
         EqualsIgnoreCase(FProductType, other.FProductType) && EqualsIgnoreCase(FUserName, other.FUserName) &&
         EqualsIgnoreCase(FProcessName, other.FProcessName) && FThreadID == other.FThreadID &&
         FSessionID == other.FSessionID && EqualsIgnoreCase(FSessionName, other.FSessionName) &&
         EqualsIgnoreCase(FSessionDescription, other.FSessionDescription) &&
         EqualsIgnoreCase(FAddress, other.FAddress) && FEncrypted == other.FEncrypted;
}

// An event without a manager takes its record size from the stream's character set: 1024 bytes for
// Unicode, otherwise 512.
int32_t TKDBLogEvent::RecordSize(const TKDBMemoryStream& Stream) const {
  return FLogManager != nullptr ? FLogManager->ReadRecordSize() : LogRecordSize(Stream.ReadCharacterSet());
}

// The order and types of these writes are the record format, and Load reads them back in the same
// order. The description comes in as a parameter so that Save can shorten it without changing the
// event.
void TKDBLogEvent::WriteFields(TKDBMemoryStream& Stream, KStringView Description) const {
  Stream.WriteInteger(FCategory);
  Stream.WriteInteger(FFunctionCode);
  Stream.WriteInteger(FErrorCode);
  Stream.WriteString(Description);
  Stream.WriteLargeInt(FDateTime);
  Stream.WriteCurrency(FVersion);
  Stream.WriteInteger(FBuild);
  Stream.WriteString(Clipped(FProductType, LogProductTypeLimit));
  Stream.WriteString(Clipped(FUserName, LogUserNameLimit));
  Stream.WriteString(Clipped(FProcessName, LogProcessNameLimit));
  Stream.WriteInteger(FThreadID);
  Stream.WriteInteger(FSessionID);
  Stream.WriteString(Clipped(FSessionName, LogSessionNameLimit));
  Stream.WriteString(Clipped(FSessionDescription, LogSessionDescriptionLimit));
  Stream.WriteString(Clipped(FAddress, LogAddressLimit));
  Stream.WriteBoolean(FEncrypted);
}

void TKDBLogEvent::Save(TKDBMemoryStream& Stream) const {
  int32_t recordSize = RecordSize(Stream);
  TKDBMemoryStream record(Stream.ReadCharacterSet());
  KString description = Clipped(FDescription, LogDescriptionLimit);
  for (;;) {
    // Each pass builds the record again from the start, because a shorter description moves every
    // field after it.
    record.Truncate();
    WriteFields(record, description);
    int64_t excess = record.ReadSize() - recordSize;
    // An excess of 18 bytes drops 18 characters from the description before the next pass. The
    // test for an empty description ends the loop once nothing is left to give up.
    if (excess <= 0 || description.empty()) break;
    // An ANSI record whose texts all reach their limits: the description gives way.
    description.resize(
        static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(description.size()) - excess)));
  }
  record.WriteSize(recordSize);  // zero-filled up to the record's size
  // Writes at the stream's current position and always a full record, so the caller has to
  // position the stream first, as LogEvent does.
  Stream.Write(record.ReadMemory(), recordSize);
}

void TKDBLogEvent::Load(TKDBMemoryStream& Stream) {
  int32_t recordSize = RecordSize(Stream);
  int64_t start = Stream.ReadPosition();
  if (Stream.ReadSize() - start < recordSize)
    throw EKDBStreamError(FormatText(u"Incomplete log record at stream offset %s", {IntToKStr(start)}));
  // Fields are read into a separate event, so a record that fails halfway leaves this one as it
  // was.
  TKDBLogEvent loaded(FLogManager);
  try {
    loaded.FCategory = Stream.ReadInteger();
    loaded.FFunctionCode = Stream.ReadInteger();
    loaded.FErrorCode = Stream.ReadInteger();
    Stream.ReadString(loaded.FDescription);
    loaded.FDateTime = Stream.ReadLargeInt();
    loaded.FVersion = Stream.ReadCurrency();
    loaded.FBuild = Stream.ReadInteger();
    Stream.ReadString(loaded.FProductType);
    Stream.ReadString(loaded.FUserName);
    Stream.ReadString(loaded.FProcessName);
    loaded.FThreadID = Stream.ReadInteger();
    loaded.FSessionID = Stream.ReadInteger();
    Stream.ReadString(loaded.FSessionName);
    Stream.ReadString(loaded.FSessionDescription);
    Stream.ReadString(loaded.FAddress);
    loaded.FEncrypted = Stream.ReadBoolean();
    // A damaged string length can carry the reads into the next record without running out of
    // stream, so the end position is checked as well.
    if (Stream.ReadPosition() - start > recordSize)
      throw EKDBStreamError(
          FormatText(u"The log record at stream offset %s overruns its size", {IntToKStr(start)}));
  } catch (...) {
    // Back to the start of the record, so that a failed load does not move the stream.
    Stream.WritePosition(start);
    throw;
  }
  Assign(loaded);
  // Skips the zero fill, so that the next Load starts on a record boundary.
  Stream.WritePosition(start + recordSize);
}

// ---- TKDBLogManager --------------------------------------------------------------------------

TKDBLogManager::TKDBLogManager(TKDBLockableObject* LogToManage, TKDBLockManager* LockManagerToUse,
                               TKDBFileManager* FileManagerToUse)
    : FRecordSize(LogRecordSize(LogToManage->ReadConfigCharacterSet())),
      FLog(LogToManage),
      FLockManager(LockManagerToUse),
      FFileManager(FileManagerToUse),
      FReadStream(NormalCharacterSet(LogToManage->ReadConfigCharacterSet())),
      FWriteStream(NormalCharacterSet(LogToManage->ReadConfigCharacterSet())) {
  // Room for one full buffer run: 63 records of 512 bytes or 31 of 1024.
  FReadStream.WriteCapacity(ReadBufferRecords() * FRecordSize);
  FWriteStream.WriteCapacity(FRecordSize);
}

// The read lock is given back first, which still needs the log object and the lock manager, so
// both have to outlive this manager if a read lock may be held.
TKDBLogManager::~TKDBLogManager() {
  ReleaseReadLock();
  FFileStream.reset();
}

KString TKDBLogManager::ReadFullFileName() {
  return FFileName;
}

void TKDBLogManager::RaiseReadOnlyError() {
  throw EKDBException(
      101, FormatText(u"There was an error updating the %s %s (%s)",
                      {FLog->ReadTypeName(), FLog->ReadName(), KString(u"The file is read-only")}));
}

void TKDBLogManager::RaiseWriteError() {
  throw EKDBException(
      101, FormatText(u"There was an error updating the %s %s (%s)",
                      {FLog->ReadTypeName(), FLog->ReadName(),
                       FormatText(u"Cannot write to the file %s", {FFileStream->ReadFileName()})}));
}

void TKDBLogManager::RaiseCorruptError(const KString& Msg) {
  throw EKDBException(601, FormatText(u"The file %s is corrupt (%s)", {FFileStream->ReadFileName(), Msg}));
}

void TKDBLogManager::OpenFile() {
  KString name = ReadFullFileName();
  // When another process or session made the file first, CreateFileUnderLock returns false and the
  // existing file is opened below.
  if (!FFileManager->FileExists(name, {}) && CreateFileUnderLock(name)) return;
  FFileStream = FFileManager->OpenFile(name, {});
  // A file that could only be opened read-only makes the log itself read-only, so BeginUpdate
  // refuses before it takes a lock.
  if (!FLog->ReadReadOnly() && FFileStream->ReadOptions().Contains(foReadOnly)) FLog->WriteReadOnly(true);
}

bool TKDBLogManager::CreateFileUnderLock(const KString& Name) {
  // Creating empties a file that exists, so it happens under the transaction lock every writer
  // holds: a process making the log at the same time as another one writes its first events
  // would otherwise cut them off.
  bool locked = FLockManager->LockObject(FLog, ltTransaction, -1);
  try {
    // The test in OpenFile ran without the lock, so it is repeated here, where no other writer can
    // create the file in between.
    if (!FFileManager->FileExists(Name, {})) FFileStream = FFileManager->CreateFile(Name, {});
  } catch (const Exception&) {
    // Another session of this process made it in the meantime: it is opened as it is.
    if (!FFileManager->FileExists(Name, {})) {
      // Only a lock this call took is given back; one the caller already held stays in place.
      if (locked) FLockManager->UnlockObject(FLog, ltTransaction);
      throw;
    }
  } catch (...) {
    if (locked) FLockManager->UnlockObject(FLog, ltTransaction);
    throw;
  }
  if (locked) FLockManager->UnlockObject(FLog, ltTransaction);
  return FFileStream != nullptr;
}

void TKDBLogManager::CloseFile() {
  FFileStream.reset();
}

void TKDBLogManager::Open() {
  if (FOpened) return;
  OpenFile();
  // Set only after OpenFile succeeds, so a failed Open can be tried again.
  FOpened = true;
}

void TKDBLogManager::Close() {
  if (!FOpened) return;
  FOpened = false;
  ReleaseReadLock();
  CloseFile();
}

void TKDBLogManager::Drop() {
  Close();
  FFileManager->DeleteFile(ReadFullFileName());
}

// Ends all nested reads at once, whatever the counter, for closing and destruction. EndRead calls
// that come later find the counter at 0 and do nothing.
void TKDBLogManager::ReleaseReadLock() {
  if (FReadLockCounter == 0) return;
  FReadLockCounter = 0;
  if (!FReadLockTaken) return;
  FReadLockTaken = false;
  try {
    FLockManager->UnlockObject(FLog, ltRead);
  } catch (...) {
    // The lock manager still lists the byte and releases it when it closes.
  }
}

void TKDBLogManager::CheckOpened() {
  if (!FOpened || !FFileStream)
    throw EKDBException(
        101, FormatText(u"There was an error updating the %s %s (%s)",
                        {FLog->ReadTypeName(), FLog->ReadName(), KString(u"The log is not open")}));
}

// ---- Header and records ----------------------------------------------------------------------

void TKDBLogManager::ReadHeader() {
  int64_t size = FFileStream->ReadSize();
  if (size == 0) {
    FNextEventNumber = 1;  // a new (or emptied) file starts at record 1
    return;
  }
  uint8_t bytes[LogHeaderSize] = {};
  FFileStream->WritePosition(0);
  int32_t read = FFileStream->Read(bytes, LogHeaderSize);
  if (read < 0)
    FFileManager->RaiseFileManagerError(u"Cannot read from the file " + FFileStream->ReadFileName());
  // A file that is neither empty nor long enough for the header is reported as corrupt, not
  // started over.
  if (read < LogHeaderSize) RaiseCorruptError(u"The log header is incomplete");
  int32_t number =
      static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
  // All records before the next number must be in the file. Number 3 with 512-byte records needs
  // at least 4 + 2 x 512 = 1028 bytes. A set top bit makes the number negative, and the first test
  // catches it.
  if (number < 1 || RecordOffset(number, FRecordSize) > size)
    RaiseCorruptError(FormatText(u"The next event number %s does not fit the file", {IntToKStr(number)}));
  FNextEventNumber = number;
}

// Runs after WriteRecord, so the header never names a record that was not written. The flush
// follows once both are written.
void TKDBLogManager::WriteHeader() {
  uint32_t number = static_cast<uint32_t>(FNextEventNumber);
  uint8_t bytes[LogHeaderSize] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                                  static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
  FFileStream->WritePosition(0);
  if (FFileStream->Write(bytes, LogHeaderSize) != LogHeaderSize) RaiseWriteError();
  FFileStream->Flush();
}

void TKDBLogManager::WriteRecord() {
  int64_t number = FNextEventNumber;
  // The test is whether the record would end past the limit. With a limit of 2052 and 512-byte
  // records, record 4 ends exactly at 2052 and fits; record 5 would end at 2564, so the file is
  // cut at 2052 and the event becomes record 1.
  if (int64_t{FMaximumFileSize} < number * FRecordSize + LogHeaderSize) {
    // Cut after the last record written, so that the oldest records are the ones from here on.
    FFileStream->WriteSize(RecordOffset(number, FRecordSize));
    number = 1;
  }
  FFileStream->WritePosition(RecordOffset(number, FRecordSize));
  if (FFileStream->Write(FWriteStream.ReadMemory(), FRecordSize) != FRecordSize) RaiseWriteError();
  FNextEventNumber = static_cast<int32_t>(number + 1);
}

// ---- Writing ---------------------------------------------------------------------------------

void TKDBLogManager::BeginUpdate() {
  // Checked before locking, so a read-only log never asks for the transaction lock.
  if (FLog->ReadReadOnly()) RaiseReadOnlyError();
  if (FUpdating) return;
  FLockManager->LockObject(FLog, ltTransaction, -1);
  // Set before the header is read, because CancelUpdate releases the lock only while this flag is
  // set.
  FUpdating = true;
  try {
    // Other processes may have appended since the last read. Under the transaction lock the number
    // read here stays valid until this update ends.
    ReadHeader();
  } catch (...) {
    CancelUpdate();
    throw;
  }
}

// The transaction lock from BeginUpdate already keeps other writers out; the write lock is added
// just for the file writes, to keep readers from seeing a half-written record or header.
void TKDBLogManager::EndUpdate() {
  FLockManager->LockObject(FLog, ltWrite, -1);
  int32_t previous = FNextEventNumber;
  try {
    WriteRecord();
    WriteHeader();
  } catch (...) {
    // The number goes back to what the header held before. If WriteRecord had already cut the
    // file, that still fits, since the cut is exactly at this number's offset.
    FNextEventNumber = previous;  // the file still says so
    try {
      FLockManager->UnlockObject(FLog, ltWrite);
    } catch (...) {
      // The write failure is the one to report; the lock manager still lists the range.
    }
    // The transaction lock is still held here; LogEvent gives it back through CancelUpdate.
    throw;
  }
  FLockManager->UnlockObject(FLog, ltWrite);
  // Cleared before the unlock, so that if the unlock throws, CancelUpdate in LogEvent does not try
  // it a second time.
  FUpdating = false;
  FLockManager->UnlockObject(FLog, ltTransaction);
}

void TKDBLogManager::CancelUpdate() {
  if (!FUpdating) return;
  FUpdating = false;
  FLockManager->UnlockObject(FLog, ltTransaction);
}

void TKDBLogManager::LogEvent(const TKDBLogEvent& Event) {
  CheckOpened();
  BeginUpdate();
  try {
    // The stream is reused for each event; Save overwrites exactly one record from position 0.
    FWriteStream.WritePosition(0);
    Event.Save(FWriteStream);
    EndUpdate();
  } catch (...) {
    try {
      CancelUpdate();
    } catch (...) {
      // The first failure is the one to report.
    }
    throw;
  }
  // Called after both locks are released and outside the try block, so an exception from the
  // handler does not cancel an event already written.
  if (FLogEventsChanged) FLogEventsChanged(FLog);
}

// ---- Reading ---------------------------------------------------------------------------------

bool TKDBLogManager::CheckForChanges() {
  CheckOpened();
  // This manager's own writes have already moved the number, so only appends made elsewhere count
  // as a change.
  int32_t before = FNextEventNumber;
  ReadHeader();
  if (FNextEventNumber == before) return false;
  if (FLogEventsChanged) FLogEventsChanged(FLog);
  return true;
}

void TKDBLogManager::BeginRead() {
  CheckOpened();
  if (FReadLockCounter > 0) {
    ++FReadLockCounter;
    return;
  }
  // The outermost pass reads the header even when no lock was needed (a read-only log, or a
  // lock already held that covers reading).
  bool taken = FLockManager->LockObject(FLog, ltRead, -1);
  // Set before CheckForChanges, whose handler may read the log: its BeginRead then only raises the
  // counter instead of starting another outermost pass.
  FReadLockCounter = 1;
  FReadLockTaken = taken;
  try {
    CheckForChanges();
  } catch (...) {
    FReadLockCounter = 0;
    FReadLockTaken = false;
    if (taken) FLockManager->UnlockObject(FLog, ltRead);
    throw;
  }
}

void TKDBLogManager::EndRead() {
  // An EndRead without a matching BeginRead is ignored. Only the outermost one unlocks, and only
  // if BeginRead itself took the lock.
  if (FReadLockCounter == 0) return;
  if (--FReadLockCounter > 0) return;
  if (!FReadLockTaken) return;
  FReadLockTaken = false;
  FLockManager->UnlockObject(FLog, ltRead);
}

int32_t TKDBLogManager::ReadBufferRecords() const {
  // One record fewer than would fit: 32768 / 512 is 64, and this gives 63.
  return (ReadBufferBytes - FRecordSize) / FRecordSize;
}

int32_t TKDBLogManager::ReadRecords(int64_t First, int64_t MaxRecords) {
  FReadStream.Truncate();
  FReadStream.WritePosition(0);
  // FillReadBuffer passes 0 once the reader has caught up with the next event number. The buffer
  // is already empty by then, so the pass ends here.
  if (MaxRecords <= 0) return 0;
  int64_t wanted = std::min<int64_t>(MaxRecords, ReadBufferRecords()) * FRecordSize;
  std::vector<uint8_t> bytes(static_cast<size_t>(wanted));
  FFileStream->WritePosition(RecordOffset(First, FRecordSize));
  int32_t read = FFileStream->Read(bytes.data(), static_cast<int32_t>(wanted));
  if (read < 0)
    FFileManager->RaiseFileManagerError(u"Cannot read from the file " + FFileStream->ReadFileName());
  int32_t records = read / FRecordSize;  // a torn last record is not an event
  FReadStream.Write(bytes.data(), records * FRecordSize);
  // Back to the start, so that LoadEvent takes the records in order.
  FReadStream.WritePosition(0);
  return records;
}

bool TKDBLogManager::FillReadBuffer() {
  // The oldest records come first: from the next event number to the end of the file, then from
  // record 1 up to that number. With next number 4 and six records in the file, the order is 4, 5,
  // 6, 1, 2, 3. In a log that has not wrapped the first part is empty.
  int64_t capacityRecords = ReadBufferRecords();
  if (!FLoopedOnce) {
    // The tail: records from the next event number on exist only once the log has wrapped.
    int32_t records = ReadRecords(FNextEventReadNumber, capacityRecords);
    if (records > 0) {
      FNextEventReadNumber += records;
      return true;
    }
    // The second part starts at record 1, and the flag keeps later refills from going back to the
    // tail.
    FNextEventReadNumber = 1;
    FLoopedOnce = true;
  }
  // Stops before the next event number, because the records from there on were already returned as
  // the tail.
  int64_t remaining = int64_t{FNextEventNumber} - FNextEventReadNumber;
  int32_t records = ReadRecords(FNextEventReadNumber, std::min(remaining, capacityRecords));
  FNextEventReadNumber += records;
  return records > 0;
}

// A record that cannot be decoded is reported as a corrupt file (601) with the stream's message as
// the detail; other exceptions pass through unchanged.
void TKDBLogManager::LoadEvent(TKDBLogEvent& Event) {
  try {
    Event.Load(FReadStream);
  } catch (const EKDBStreamError& failure) {
    RaiseCorruptError(failure.Message());
  }
}

bool TKDBLogManager::First(TKDBLogEvent& Event) {
  CheckOpened();
  // Starts from the number already in memory without reading the header, so BeginRead should come
  // first to pick up events from other processes and keep writers out during the pass.
  FNextEventReadNumber = FNextEventNumber;
  FLoopedOnce = false;
  if (!FillReadBuffer()) return false;
  LoadEvent(Event);
  return true;
}

bool TKDBLogManager::Next(TKDBLogEvent& Event) {
  CheckOpened();
  // The buffer holds whole records only, so less than one left means it is used up. Next continues
  // from the position First set, and after the last event it keeps returning false.
  if (FReadStream.RemainingSize() < FRecordSize && !FillReadBuffer()) return false;
  LoadEvent(Event);
  return true;
}

}  // namespace kdb

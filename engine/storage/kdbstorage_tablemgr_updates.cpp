// Publishing a table, and the updates it logged travelling to another copy of the database:
// saved records (Int32 size, then the logged record) written to an update file or stream, read
// back one at a time, applied there by primary key with the conflict rules, or rendered as rows
// of an updates table. Update files and streams come from outside: every size and count read
// from them is checked against the bytes left before it is used, and a record that does not
// hold together is refused with 1305, never read past its end.
#include <algorithm>
#include <limits>

#include "engine/base/kdbcompressmgr.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_trigger.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

// A threshold for SaveUpdates' staging buffer, not a limit on a record: the buffer grows past it
// when a large record is appended and is then written out whole.
constexpr int32_t SaveBufferSize = 65536;
// These codes are stored in the records. Trigger operation types and the names used in rendering
// are both found by subtracting 1, so the three must stay consecutive.
constexpr int32_t OperationInsert = 1;
constexpr int32_t OperationUpdate = 2;
constexpr int32_t OperationDelete = 3;
// The smallest column entry: an empty name (4), data type (4), subtype (4), null flag (1).
constexpr int32_t MinimumEntrySize = 13;
// The smallest publish id: an empty string's count.
constexpr int32_t MinimumIDSize = 4;

// Clamped at zero, so a position beyond the end reads as nothing left instead of a negative count.
int64_t StreamBytesLeft(TKDBStream& Stream) {
  return std::max<int64_t>(Stream.ReadSize() - Stream.ReadPosition(), 0);
}

// Copies Count bytes from Source's position into Target (emptied first); False when fewer came.
bool ReadBytes(TKDBStream& Source, TKDBMemoryStream& Target, int32_t Count) {
  Target.Truncate();
  if (Count == 0) return true;
  // Count sizes this allocation before a byte is read, so the caller must already have checked
  // that it is not negative and fits in what is left of Source.
  TKDBBytes buffer(static_cast<size_t>(Count));
  if (Source.Read(buffer, 0, Count) != Count) return false;
  Target.Write(buffer, 0, Count);
  // Rewound so that the caller reads or decompresses the copy from its first byte.
  Target.WritePosition(0);
  return true;
}

// Source's bytes from its start after an Int32 size into Target; False on a short write.
bool WriteSized(TKDBStream& Target, TKDBMemoryStream& Source) {
  int32_t size = static_cast<int32_t>(Source.ReadSize());
  if (Target.WriteInteger(size) != 4) return false;
  // An empty record is written as its four-byte size alone; LoadNextUpdate reads that back as a
  // record of 0 bytes.
  return size == 0 || Target.Write(Source.ReadMemory(), size) == size;
}

}  // namespace

// ---- Errors (raised through the database with its name) -----------------------------------------

namespace {

KString UpdatesTableText(TKDBBaseTable& Table) {
  return Table.ReadTypeName() + u" " + Table.ReadName();
}

[[noreturn]] void RaiseSave(TKDBSchemaObjectOwner* Owner, const KString& Detail) {
  Owner->RaiseSaveUpdatesError(Detail);
  // Keeps the [[noreturn]] promise in the compiler's eyes, since the owner's method is an ordinary
  // call.
  throw EKDBException(1304, Detail);  // not reached: the owner raises
}

[[noreturn]] void RaiseLoad(TKDBSchemaObjectOwner* Owner, const KString& Detail) {
  Owner->RaiseLoadUpdatesError(Detail);
  throw EKDBException(1305, Detail);  // not reached: the owner raises
}

}  // namespace

// ---- Publishing ---------------------------------------------------------------------------------

void TKDBTableManager::Publish(int32_t PublishBy) {
  WithFileObjects(false, [&] {
    TKDBTableFileSet opened;
    try {
      OpenFiles();
      opened = FileSet();
      FTable->WriteIsPublished(true);
      FPublishedUpdatesManager->CreateAndOpen();
      // The log joins the list only after CreateAndOpen has succeeded, so the cleanup below closes
      // it only if it was opened here.
      opened.push_back(FPublishedUpdatesManager.get());
      // A log left behind by an earlier publication holds nothing of this one.
      if (FPublishedUpdatesManager->ReadLastNumber() > 0) FPublishedUpdatesManager->Empty();
      FTable->WritePublishType(PublishBy);
      RewriteCheckSum();
    } catch (...) {
      // RewriteCheckSum leaves this flag raised when its write throws; it has no guard of its own,
      // so the callers lower it.
      FUpdatingCheckSum = false;
      for (TKDBTableFileManager* file : opened) Quietly([&] { file->Close(); });
      // The files keep the old checksum, so the table stays as it was.
      FTable->WriteIsPublished(false);
      // Set again only once the published flag is back to false, in the same order as on the way
      // in: flag first, checksum second.
      FTable->SetCheckSum();
      throw;
    }
    // Closing is outside the try: by now the new checksum has been written, so a failure to close
    // must not turn the published flag back.
    for (TKDBTableFileManager* file : opened) file->Close();
  });
}

void TKDBTableManager::Unpublish() {
  WithFileObjects(false, [&] {
    // Without its log the table opens as an unpublished one.
    if (!FPublishedUpdatesManager->ReadFileExists()) FTable->WriteIsPublished(false);
    TKDBTableFileSet opened;
    // Read after the line that clears the flag for a missing log. In that case it is false, and
    // closing the log, restoring the flag and dropping the file are all passed over.
    bool wasPublished = IsPublished();
    try {
      OpenFiles();
      opened = FileSet();
      if (wasPublished) {
        // The log is closed while the table still counts as published; the flag changes next, and
        // the checksum is rewritten last because it has to follow the flag.
        FPublishedUpdatesManager->Close();
        FTable->WriteIsPublished(false);
      }
      RewriteCheckSum();
    } catch (...) {
      FUpdatingCheckSum = false;
      for (TKDBTableFileManager* file : opened) Quietly([&] { file->Close(); });
      // Only a flag that this call cleared is put back. A table whose log was already missing
      // stays unpublished after a failure.
      if (wasPublished) {
        FTable->WriteIsPublished(true);
        FTable->SetCheckSum();
      }
      throw;
    }
    for (TKDBTableFileManager* file : opened) file->Close();
    // Only once the other headers carry the new checksum: a log that outlives a failure here is
    // a stray file that the next publication empties.
    if (wasPublished) FPublishedUpdatesManager->Drop();
  });
}

void TKDBTableManager::RewriteCheckSum() {
  // The checksum is set before the files are written, so that the write carries the new value.
  // FUpdatingCheckSum is raised only around that write, and a throw in between leaves it raised
  // for the caller to lower.
  FTable->SetCheckSum();
  FUpdatingCheckSum = true;
  StartWriting();
  WriteFilesModified();
  FUpdatingCheckSum = false;
}

// ---- Saving -------------------------------------------------------------------------------------

namespace {

// Runs Work; an engine error of the saving kind passes, any other failure becomes 1304 with
// "Unknown error occurred with the ...".
template <typename TWork>
void AsSaveError(TKDBSchemaObjectOwner* Owner, TKDBBaseTable& Table, TWork&& Work) {
  try {
    Work();
  } catch (const EKDBException& E) {
    // Errors that Work raised through RaiseSave already have their final text; wrapping them again
    // would bury it inside "Unknown error occurred".
    if (E.ErrorCode() == 1304) throw;
    RaiseSave(Owner, FormatText(u"Unknown error occurred with the %s (%s)",
                                {UpdatesTableText(Table), E.ErrorMsg()}));
  } catch (const Exception& E) {
    RaiseSave(Owner,
              FormatText(u"Unknown error occurred with the %s (%s)", {UpdatesTableText(Table), E.Message()}));
  }
}

}  // namespace

bool TKDBTableManager::SaveUpdates(TKDBStream& Target, int64_t TotalUpdatesSize, int64_t& CurrentSize,
                                   int64_t& LastTimeStamp, int32_t UpdatesCompression) {
  TKDBSchemaObjectOwner* owner = ReadDatabaseManager();
  if (!IsPublished()) RaiseSave(owner, FormatText(u"The %s is not published", {UpdatesTableText(*FTable)}));
  // An empty log succeeds without touching Target, and LastTimeStamp and CurrentSize keep the
  // values the caller passed in.
  if (FPublishedUpdatesManager->ReadLastNumber() == 0) return true;
  bool result = true;
  AsSaveError(owner, *FTable, [&] {
    auto writeError = [&] {
      RaiseSave(owner, FormatText(u"Error writing the %s to the update file", {UpdatesTableText(*FTable)}));
    };
    int32_t characterSet = SessionCharacterSet();
    TKDBMemoryStream buffer(-1);
    buffer.WriteBlockSize(SaveBufferSize);
    TKDBMemoryStream record(characterSet);
    TKDBMemoryStream compressed(-1);
    int64_t blockSize = FPublishedUpdatesManager->ReadBufferSize();
    int32_t lastNumber = FPublishedUpdatesManager->ReadLastNumber();
    // The loop has no step of its own: ReadPublishedUpdatesStream moves block past the blocks the
    // record occupied, which is also how the progress below learns the record's extent.
    for (int32_t block = 1; block <= lastNumber;) {
      int32_t first = block;
      record.Truncate();
      ReadPublishedUpdatesStream(block, record, FTable->ReadPublishCompression() > 0);
      record.WritePosition(0);
      // Overwritten by each record, so the caller ends up with the stamp of the last one read. A
      // record too short to hold a stamp raises a loading error here, which AsSaveError turns into
      // a saving error.
      LastTimeStamp = GetRecordTimeStamp(record);
      TKDBMemoryStream* saved = &record;
      if (UpdatesCompression >= 1) {
        TKDBCompressionManager& compression = Services().ReadCompressionManager();
        compression.WriteCompressionLevel(UpdatesCompression);
        compressed.Truncate();
        // GetRecordTimeStamp left the position behind the stamp; compression has to start from the
        // first byte again.
        record.WritePosition(0);
        compression.Compress(record, compressed);
        saved = &compressed;
      }
      // The size prefix counts the bytes as saved, that is after compression, because
      // LoadNextUpdate uses it to cut the record out of the file before decompressing.
      if (!WriteSized(buffer, *saved)) writeError();
      // Checked after the append, so whole records go out together: 65,000 bytes held plus a
      // 1,000-byte record and its prefix make 66,004, written in one call.
      if (buffer.ReadSize() >= SaveBufferSize) {
        int32_t size = static_cast<int32_t>(buffer.ReadSize());
        if (Target.Write(buffer.ReadMemory(), size) != size) writeError();
        buffer.Truncate();
      }
      // Progress is measured in blocks of the log, not in bytes written: a record spanning 3
      // blocks of 4,096 adds 12,288 however small it compresses. TotalUpdatesSize has to be in the
      // same unit.
      CurrentSize += blockSize * (block - first);
      // Adding half the total rounds to the nearest percent: 335 of 1,000 gives (33,500 + 500) /
      // 1,000 = 34. The clamp covers a total that was too low, and a total of zero counts as
      // finished instead of dividing by it.
      int32_t percent = TotalUpdatesSize > 0
                            ? static_cast<int32_t>(std::clamp<int64_t>(
                                  (CurrentSize * 100 + TotalUpdatesSize / 2) / TotalUpdatesSize, 0, 100))
                            : 100;
      result = Services().CheckProgressInterval(percent);
    }
    // Whatever stayed below the threshold after the last record is still only in the buffer and
    // goes out here.
    int32_t size = static_cast<int32_t>(buffer.ReadSize());
    if (size > 0 && Target.Write(buffer.ReadMemory(), size) != size) writeError();
  });
  return result;
}

void TKDBTableManager::SaveUpdatesToStream(TKDBStream& Target, bool WriteSize) {
  TKDBSchemaObjectOwner* owner = ReadDatabaseManager();
  if (!IsPublished()) RaiseSave(owner, FormatText(u"The %s is not published", {UpdatesTableText(*FTable)}));
  AsSaveError(owner, *FTable, [&] {
    auto writeError = [&] {
      RaiseSave(owner, FormatText(u"Error writing the %s to the update file", {UpdatesTableText(*FTable)}));
    };
    // Remembered because the total is not known until the records are written: a zero holds its
    // place and is overwritten at the end, so with WriteSize the target must allow its position to
    // be moved back.
    int64_t sizeAt = Target.ReadPosition();
    if (WriteSize && Target.WriteInteger(0) != 4) writeError();
    int64_t total = 0;
    TKDBMemoryStream record(SessionCharacterSet());
    for (int32_t block = 1; block <= FPublishedUpdatesManager->ReadLastNumber();) {
      record.Truncate();
      ReadPublishedUpdatesStream(block, record, FTable->ReadPublishCompression() > 0);
      if (!WriteSized(Target, record)) writeError();
      // The four bytes of each size prefix count too, matching what LoadNextUpdate reports as
      // consumed: records of 100 and 50 bytes give 104 + 54 = 158. The total's own four bytes are
      // not part of it.
      total += record.ReadSize() + 4;
    }
    if (WriteSize) {
      // The position goes back to the end after the total is filled in; otherwise the caller's
      // next write would land on top of the first record.
      int64_t end = Target.ReadPosition();
      Target.WritePosition(sizeAt);
      if (Target.WriteInteger(
              static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()))) != 4)
        writeError();
      Target.WritePosition(end);
    }
  });
}

void TKDBTableManager::EmptyUpdates() {
  if (!IsPublished()) return;
  TKDBPublishedUpdatesManager& log = *FPublishedUpdatesManager;
  auto empty = [&] {
    UnderObjectLock(ltWrite, [&] {
      // The log is looked at again under the write lock before its stamp is read, so the stamp
      // carried over is not one from before another session's write.
      log.CheckForChanges();
      // The time stamp outlives the records: stamps keep rising after the engine restarts.
      int64_t lastTimeStamp = log.ReadLastTimeStamp();
      log.StartWriting();
      log.Empty();
      // Has to come between Empty and the write: the emptied log and the kept stamp then reach the
      // disk in the same bracket.
      log.WriteLastTimeStamp(lastTimeStamp);
      // The bracket covers the log alone, since no other file of the table changes, and it asks
      // for a sync regardless of the session's flush setting.
      TKDBTableFileSet logOnly;
      logOnly.push_back(&log);
      WriteFileSet(logOnly, true);
    });
  };
  // A save holds the table's transaction lock already: counted again, it would make the write
  // skip the write lock (taken at the outermost level only) and go out past other readers.
  if (FTable->ReadLockState().Contains(lsTransactionLocked))
    empty();
  else
    UnderObjectLock(ltTransaction, empty);
}

// ---- Loading ------------------------------------------------------------------------------------

namespace {

// Runs Work; an engine error of the loading kind passes, any other failure becomes 1305 with
// "Unknown error occurred with the ...".
template <typename TWork>
void AsLoadError(TKDBSchemaObjectOwner* Owner, TKDBBaseTable& Table, TWork&& Work) {
  try {
    Work();
  } catch (const EKDBException& E) {
    // A 1305 already names its cause and passes as it is. A failure inside Insert, Update or
    // Delete, such as a violated constraint, reaches the caller as 1305 with the original message
    // in brackets.
    if (E.ErrorCode() == 1305) throw;
    RaiseLoad(Owner, FormatText(u"Unknown error occurred with the %s (%s)",
                                {UpdatesTableText(Table), E.ErrorMsg()}));
  } catch (const Exception& E) {
    RaiseLoad(Owner,
              FormatText(u"Unknown error occurred with the %s (%s)", {UpdatesTableText(Table), E.Message()}));
  }
}

}  // namespace

[[noreturn]] void TKDBTableManager::UpdateFileReadError() {
  RaiseLoad(ReadDatabaseManager(),
            FormatText(u"Error reading the %s from the update file", {UpdatesTableText(*FTable)}));
}

TKDBMemoryStream& TKDBTableManager::UpdateStream() {
  // Made on first use and then reused. It holds one record at a time: LoadNextUpdate fills it, and
  // reading the time stamp, applying and rendering each rewind it and work on the same bytes.
  if (!FUpdateStream) FUpdateStream = std::make_unique<TKDBMemoryStream>(SessionCharacterSet());
  return *FUpdateStream;
}

void TKDBTableManager::BeginLoadUpdates(bool NoTriggers) {
  // FindUpdateRow searches and reports by this index number, so BeginLoadUpdates has to run before
  // records are applied. The loop stops at the first primary key because the number is then no
  // longer negative.
  FPublishedUpdatesIndexNumber = -1;
  TKDBIndexes* indexes = FTable->ReadIndexes();
  for (int32_t number = 0; number < indexes->ReadCount() && FPublishedUpdatesIndexNumber < 0; ++number)
    if (indexes->GetIndex(number)->ReadIndexType() == IndexTypePrimaryKey)
      FPublishedUpdatesIndexNumber = number;
  if (FPublishedUpdatesIndexNumber < 0)
    RaiseLoad(ReadDatabaseManager(),
              FormatText(u"No primary key constraint present in the %s", {UpdatesTableText(*FTable)}));
  UpdateStream().Truncate();
  // Triggers are touched only after the key check, so a table refused for want of a primary key
  // keeps them as they were.
  if (!NoTriggers) return;
  for (TKDBConfigObject* item : FTable->ReadTriggers()->Items()) {
    auto* trigger = static_cast<TKDBTrigger*>(item);
    // Saved before it is switched off, so that EndLoadUpdates gives each trigger its own former
    // state back: one that was already disabled stays disabled.
    trigger->SaveEnabled();
    trigger->WriteEnabled(false);
  }
}

void TKDBTableManager::EndLoadUpdates(bool NoTriggers) {
  if (FUpdateStream) FUpdateStream->Truncate();
  // Must be given the same NoTriggers as BeginLoadUpdates, because RestoreEnabled relies on the
  // state saved there.
  if (!NoTriggers) return;
  for (TKDBConfigObject* item : FTable->ReadTriggers()->Items())
    static_cast<TKDBTrigger*>(item)->RestoreEnabled();
}

int32_t TKDBTableManager::LoadNextUpdate(TKDBStream& Source, int64_t BytesLeft, int64_t& CurrentSize,
                                         int32_t UpdatesCompression) {
  int32_t consumed = 0;
  AsLoadError(ReadDatabaseManager(), *FTable, [&] {
    TKDBMemoryStream& stream = UpdateStream();
    stream.Truncate();
    int32_t size = 0;
    if (BytesLeft < 4 || Source.ReadInteger(size) != 4) UpdateFileReadError();
    // The size must fit both the caller's allowance and the stream itself. With BytesLeft at 100,
    // a size of 96 passes and 97 is refused, since four bytes went on the prefix.
    if (size < 0 || size > BytesLeft - 4 || size > StreamBytesLeft(Source)) UpdateFileReadError();
    if (size > 0) {
      if (UpdatesCompression > 0) {
        TKDBMemoryStream compressed(-1);
        if (!ReadBytes(Source, compressed, size)) UpdateFileReadError();
        Services().ReadCompressionManager().Decompress(compressed, stream);
      } else if (!ReadBytes(Source, stream, size)) {
        UpdateFileReadError();
      }
    }
    stream.WritePosition(0);
    // Reached only when the record has been read whole, so a failure leaves CurrentSize unmoved.
    // The count is of bytes in the source, before decompression.
    consumed = size + 4;
    CurrentSize += consumed;
  });
  return consumed;
}

int64_t TKDBTableManager::GetRecordTimeStamp(TKDBMemoryStream& Record) {
  Record.WritePosition(0);
  SkipPublishIDs(Record, nullptr);
  // After the publish ids come the operation (4 bytes) and the time stamp (8 bytes), hence 12. The
  // operation is read only to step over it.
  if (Record.RemainingSize() < 12) UpdateFileReadError();
  Record.ReadInteger();
  return Record.ReadLargeInt();
}

int64_t TKDBTableManager::GetNextUpdateTimestamp() {
  int64_t stamp = 0;
  // Looks at the record LoadNextUpdate has just read without using it up: applying or rendering
  // rewinds first, so it may be called before either.
  AsLoadError(ReadDatabaseManager(), *FTable, [&] { stamp = GetRecordTimeStamp(UpdateStream()); });
  return stamp;
}

void TKDBTableManager::SkipPublishIDs(TKDBMemoryStream& Record, std::vector<KString>* IDs) {
  // A record too short for a count is given -1, so the range check below refuses it together with
  // negative counts.
  int32_t count = Record.RemainingSize() >= 4 ? Record.ReadInteger() : -1;
  // Each id takes at least its own four-byte count, so 40 bytes left allow 10 ids at most. This
  // bounds the loop and the list before anything is read.
  if (count < 0 || count > Record.RemainingSize() / MinimumIDSize) UpdateFileReadError();
  if (IDs != nullptr) IDs->clear();
  for (int32_t index = 0; index < count; ++index) {
    KString id;
    Record.ReadString(id);
    if (IDs != nullptr) IDs->push_back(std::move(id));
  }
}

void TKDBTableManager::ReadUpdateColumns(TKDBMemoryStream& Record, TKDBRowValues* RowValues,
                                         KString* Rendered) {
  // Reads one column list and leaves the position right behind it, so a record's second list can
  // be read by a second call. A null Rendered means the values are to be applied; otherwise they
  // are also appended to it as text.
  if (Record.RemainingSize() < 4) UpdateFileReadError();
  int32_t count = Record.ReadInteger();
  if (count < 0 || count > Record.RemainingSize() / MinimumEntrySize) UpdateFileReadError();
  TKDBColumns* columns = FTable->ReadColumns();
  for (int32_t entry = 0; entry < count; ++entry) {
    KString name;
    Record.ReadString(name);
    // The name's length varies, so the check on the count does not cover this entry: the two type
    // fields and the null flag need 4 + 4 + 1 bytes.
    if (Record.RemainingSize() < 9) UpdateFileReadError();
    int32_t dataType = Record.ReadInteger();
    Record.ReadInteger();  // the subtype is not compared
    // The code decides below whether a length follows and how many bytes a skipped value takes, so
    // one outside the known range is refused before it is used.
    if (dataType < DataTypeCharacter || dataType > DataTypeDayTimeInterval) UpdateFileReadError();
    // Rendering names every column it cannot place: the list's missing-object error.
    auto* column = static_cast<TKDBColumn*>(columns->FindByName(name, Rendered != nullptr));
    if (column != nullptr && column->ReadDataType() != dataType)
      RaiseLoad(ReadDatabaseManager(),
                FormatText(u"Invalid or mismatched metadata for the %s %s in the %s in the update file",
                           {column->ReadTypeName(), column->ReadName(), UpdatesTableText(*FTable)}));
    if (column == nullptr || column->ReadHidden() || (Rendered == nullptr && column->ReadComputed())) {
      // A dropped column (or one the table computes itself) is read past.
      bool null = Record.ReadBoolean();
      // A null value ends with its flag; no length or data follows to be skipped.
      if (null) continue;
      int32_t length = 0;
      // Types up to DataTypeLargeObject store a length before their data; for the others the size
      // is worked out from the type, with length left at 0.
      if (dataType <= DataTypeLargeObject) {
        if (Record.RemainingSize() < 4) UpdateFileReadError();
        length = Record.ReadInteger();
      }
      // A negative length becomes size -1 and is refused together with sizes beyond the record's
      // end, so the position can move neither backwards nor past it.
      int64_t size = length < 0 ? -1 : GetDataTypeBinarySize(SessionCharacterSet(), dataType, length);
      if (size < 0 || size > Record.RemainingSize()) UpdateFileReadError();
      Record.WritePosition(Record.ReadPosition() + size);
      continue;
    }
    TKDBValue* value = RowValues->GetValue(column->ReadPosition());
    // Unlike in the skipping branch, the null flag is still unread here: Load takes the value from
    // its flag onwards.
    value->Load(Record);
    if (Rendered != nullptr) {
      *Rendered +=
          column->ReadName() + u": " + (value->ReadNull() ? KString() : value->ReadAsString()) + u"\r\n";
    } else if (auto* rowValue = dynamic_cast<TKDBRowValue*>(value)) {
      // Marks the column as named by the record, nulls included. ApplyUpdate copies by this mark,
      // so a column set to null is told apart from one the record does not mention.
      rowValue->WriteModified(true);
    }
  }
}

bool TKDBTableManager::FindUpdateRow(TKDBRowValues& KeyValues, TKDBRowsetRow& Row,
                                     TKDBRowsetRowValues& Values, int32_t& RowNumber, bool Required) {
  std::unique_ptr<TKDBRowsetRow> probe = CreateNewRow();
  if (!FindIndexRow(*probe, KeyValues, false, FPublishedUpdatesIndexNumber)) {
    // With Required false, a missing row is an ordinary answer: Row, Values and RowNumber are left
    // untouched.
    if (!Required) return false;
    KString keyText;
    TKDBIndexColumns* keyColumns = IndexAt(FPublishedUpdatesIndexNumber)->ReadIndexColumns();
    for (int32_t position = 0; position < keyColumns->ReadCount(); ++position) {
      TKDBValue* value =
          KeyValues.GetValue(keyColumns->GetIndexColumn(position)->ReadSourceColumn()->ReadPosition());
      keyText +=
          (position > 0 ? u", " : u"") + (value->ReadNull() ? KString(u"NULL") : value->ReadAsString());
    }
    RaiseLoad(ReadDatabaseManager(), FormatText(u"No row found in the %s with the primary key values of %s",
                                                {UpdatesTableText(*FTable), keyText}));
  }
  // The search left this index's navigator on the entry it found, so the row number has to be
  // taken before anything else moves it.
  RowNumber = FIndexNavigators.at(static_cast<size_t>(FPublishedUpdatesIndexNumber))->ReadRowNumber();
  ReadRowByNumber(RowNumber, Row);
  Values.WriteRow(&Row);
  // Cleared after the stored row is attached, so that only the columns loaded or assigned
  // afterwards count as changed in the Update that follows.
  Values.WriteModified(false);
  return true;
}

void TKDBTableManager::ApplyUpdate(TKDBLoadUpdatesOptions LoadOptions) {
  TKDBMemoryStream& record = UpdateStream();
  record.WritePosition(0);
  std::vector<KString>& ids = FTable->ReadUpdatePublishIDs();
  SkipPublishIDs(record, &ids);
  // A record that passed through this database already came back: nothing to apply.
  if (std::find(ids.begin(), ids.end(), FTable->ReadPublishID()) != ids.end() &&
      !FTable->ReadPublishID().empty())
    return;
  if (record.RemainingSize() < 12) UpdateFileReadError();
  int32_t operation = record.ReadInteger();
  record.ReadLargeInt();
  // An unknown operation is passed over without an error, unlike a record that is too short.
  if (operation != OperationInsert && operation != OperationUpdate && operation != OperationDelete) return;

  std::unique_ptr<TKDBRowsetRow> keyRow;
  std::unique_ptr<TKDBRowsetRowValues> keyValues = CreateRowValues(keyRow);
  // This first list is the whole row for an insert and the primary key for an update or delete;
  // only an update has a second list behind it.
  ReadUpdateColumns(record, keyValues.get(), nullptr);
  // Each attempt goes back to this position, so a retry reads an update's second list again from
  // its start.
  int64_t afterFirstList = record.ReadPosition();

  FTable->WriteLoadingUpdates(true);
  // The destructor lowers the loading flag and empties the table's publish ids on every way out
  // from here, a throw or an aborting trigger included.
  struct TResetLoading {
    TKDBBaseTable* Table;
    ~TResetLoading() {
      Table->WriteLoadingUpdates(false);
      Table->ReadUpdatePublishIDs().clear();
    }
  } resetLoading{FTable};

  int32_t operationType = operation - 1;  // what triggers see: 0 insert, 1 update, 2 delete
  TKDBBaseObject owner;                   // the row locks of this record
  // The first try is not a retry: 3 configured retries allow 4 attempts, and zero or a negative
  // setting still allows 1.
  int32_t attempts = std::max(Services().ReadRowLockRetries(), 0) + 1;
  for (int32_t attempt = 1;; ++attempt) {
    // Built anew for each attempt, so a failed one leaves nothing behind, and declared outside the
    // try because the error triggers in the catch are given these values.
    std::unique_ptr<TKDBRowsetRow> newRow;
    std::unique_ptr<TKDBRowsetRowValues> newValues = CreateRowValues(newRow);
    try {
      record.WritePosition(afterFirstList);
      bool aborted = false;
      int32_t number = 0, version = 0, counter = 0;
      // CopyKey serves an update whose row was not found: a key of 7 and a changed name become a
      // new row holding both, and the second list, read last, wins where it names a key column.
      // Without it, the first list alone is the row.
      auto insertRead = [&](bool CopyKey) {
        newValues->Clear();
        if (CopyKey) {
          for (int32_t position = 1; position < keyValues->ReadCount(); ++position)
            if (!keyValues->GetValue(position)->ReadNull()) {
              newValues->GetValue(position)->Assign(*keyValues->GetValue(position));
              newValues->GetValue(position)->WriteModified(true);
            }
          ReadUpdateColumns(record, newValues.get(), nullptr);
        } else {
          for (int32_t position = 1; position < keyValues->ReadCount(); ++position)
            if (keyValues->GetValue(position)->ReadModified()) {
              newValues->GetValue(position)->Assign(*keyValues->GetValue(position));
              newValues->GetValue(position)->WriteModified(true);
            }
        }
        Insert(*newValues, number, version, counter, false);
      };
      FireBeforeTriggers(nullptr, newValues.get(), TriggerKindLoadUpdate, operationType, aborted);
      // A before trigger that aborts drops the record without an error, and the after triggers do
      // not run for it.
      if (aborted) break;
      if (operation == OperationInsert) {
        try {
          insertRead(false);
        } catch (const EKDBException& E) {
          // Another copy inserted the same key: with merging on, the record updates that row.
          if (E.ReadReason() != erPrimaryKeyViolated || !LoadOptions.Contains(loMergeDuplicateInserts)) throw;
          std::unique_ptr<TKDBRowsetRow> found;
          std::unique_ptr<TKDBRowsetRowValues> foundValues = CreateRowValues(found);
          // The violation may come from a row that can no longer be found by this key; the bare
          // throw then passes on the original error instead of a missing-row one.
          if (!FindUpdateRow(*keyValues, *found, *foundValues, number, false)) throw;
          // Only columns the record names are copied over; the found row keeps its stored values
          // in the rest.
          for (int32_t position = 1; position < keyValues->ReadCount(); ++position)
            if (keyValues->GetValue(position)->ReadModified()) {
              foundValues->GetValue(position)->Assign(*keyValues->GetValue(position));
              foundValues->GetValue(position)->WriteModified(true);
            }
          counter = found->ReadUpdateCounter();
          Update(&owner, *foundValues, number, found->ReadVersion(), counter);
        }
      } else if (operation == OperationUpdate) {
        std::unique_ptr<TKDBRowsetRow> found;
        std::unique_ptr<TKDBRowsetRowValues> foundValues = CreateRowValues(found);
        bool missingAllowed =
            LoadOptions.Contains(loIgnoreMissingUpdates) || LoadOptions.Contains(loInsertMissingUpdates);
        if (FindUpdateRow(*keyValues, *found, *foundValues, number, !missingAllowed)) {
          // The found row still has its stored values, so the second list overwrites just the
          // columns it names.
          ReadUpdateColumns(record, foundValues.get(), nullptr);
          counter = found->ReadUpdateCounter();
          Update(&owner, *foundValues, number, found->ReadVersion(), counter);
        } else {
          insertRead(true);
        }
      } else {
        std::unique_ptr<TKDBRowsetRow> found;
        std::unique_ptr<TKDBRowsetRowValues> foundValues = CreateRowValues(found);
        // Asked with Required false whatever the options are: a row that is already gone counts as
        // deleted, and the after triggers still run.
        if (FindUpdateRow(*keyValues, *found, *foundValues, number, false)) {
          counter = found->ReadUpdateCounter();
          Delete(&owner, *foundValues, number, found->ReadVersion(), counter);
        }
      }
      FireAfterTriggers(nullptr, newValues.get(), TriggerKindLoadUpdate, operationType, aborted);
      break;
    } catch (const EKDBException& E) {
      bool retry = false, aborted = false;
      // When no error trigger handles the failure, the bare throw passes on the original exception
      // with its code and reason intact for AsLoadError to judge.
      if (!FireErrorTriggers(E, nullptr, newValues.get(), TriggerKindLoadUpdate, operationType, retry,
                             aborted))
        throw;
      if (aborted) break;
      // A trigger's request to retry counts only while attempts remain: with 4 allowed, the fourth
      // failure is thrown even if a retry was asked for.
      if (!retry || attempt >= attempts) throw;
    }
  }
}

void TKDBTableManager::LoadUpdate(TKDBLoadUpdatesOptions LoadOptions) {
  AsLoadError(ReadDatabaseManager(), *FTable, [&] { ApplyUpdate(LoadOptions); });
}

void TKDBTableManager::LoadUpdatesFromStream(TKDBStream& Source, int64_t TotalTableUpdatesSize,
                                             TKDBLoadUpdatesOptions LoadOptions) {
  if (TotalTableUpdatesSize <= 0) return;
  try {
    AsLoadError(ReadDatabaseManager(), *FTable, [&] {
      int64_t consumed = 0;
      // Ends because each record takes at least its four-byte prefix. An empty record is counted
      // but not applied.
      while (consumed < TotalTableUpdatesSize) {
        int64_t ignored = 0;
        // A record running past the stated total stops the load.
        consumed += LoadNextUpdate(Source, TotalTableUpdatesSize - consumed, ignored, 0);
        if (UpdateStream().ReadSize() > 0) ApplyUpdate(LoadOptions);
      }
    });
  } catch (...) {
    // Emptied on failure as well, so a half-read or refused record is not left for a later call to
    // find.
    UpdateStream().Truncate();
    throw;
  }
  UpdateStream().Truncate();
}

// ---- Rendering ----------------------------------------------------------------------------------

void TKDBTableManager::RenderUpdate(TKDBTableManager& Target) {
  TKDBMemoryStream& record = UpdateStream();
  record.WritePosition(0);
  // A local list, unlike ApplyUpdate's: rendering does not disturb the publish ids held by the
  // table.
  std::vector<KString> ids;
  SkipPublishIDs(record, &ids);
  if (record.RemainingSize() < 12) UpdateFileReadError();
  int32_t operation = record.ReadInteger();
  int64_t stamp = record.ReadLargeInt();
  if (operation != OperationInsert && operation != OperationUpdate && operation != OperationDelete) return;
  // The entries are read into a row of this table: that checks names and types.
  std::unique_ptr<TKDBRowsetRow> scratchRow;
  std::unique_ptr<TKDBRowsetRowValues> scratch = CreateRowValues(scratchRow);
  KString keyData, rowData;
  // The order follows the record: the key list comes first where there is one, then the row list.
  // An insert has only the second and a delete only the first, while an update fills both texts.
  if (operation != OperationInsert) ReadUpdateColumns(record, scratch.get(), &keyData);
  if (operation != OperationDelete) ReadUpdateColumns(record, scratch.get(), &rowData);
  KString manifest;
  for (size_t index = 0; index < ids.size(); ++index) manifest += (index > 0 ? u"\r\n" : u"") + ids[index];

  std::unique_ptr<TKDBRowsetRow> row;
  std::unique_ptr<TKDBRowsetRowValues> values = Target.CreateRowValues(row);
  TKDBColumns* columns = Target.ReadBaseTable()->ReadColumns();
  auto set = [&](KStringView Name, const std::function<void(TKDBValue&)>& Write) {
    // Raises when the target lacks the column, so a table without the expected layout is refused
    // before a row is inserted.
    auto* column = static_cast<TKDBColumn*>(columns->FindByName(Name, true));
    Write(*values->GetValue(column->ReadPosition()));
  };
  static const KString typeNames[] = {u"Insert", u"Update", u"Delete"};
  set(u"TableName", [&](TKDBValue& Value) { Value.WriteAsString(FTable->ReadName()); });
  set(u"UpdateType", [&](TKDBValue& Value) { Value.WriteAsString(typeNames[operation - 1]); });
  set(u"UpdateTimeStamp", [&](TKDBValue& Value) { Value.WriteAsTimeStamp(stamp); });
  set(u"Manifest", [&](TKDBValue& Value) { Value.WriteAsString(manifest); });
  // For an insert the key column is left unset instead of being given an empty text; the row
  // column is treated likewise for a delete.
  if (operation != OperationInsert) set(u"KeyData", [&](TKDBValue& Value) { Value.WriteAsString(keyData); });
  if (operation != OperationDelete) set(u"RowData", [&](TKDBValue& Value) { Value.WriteAsString(rowData); });
  int32_t number = 0, version = 0, counter = 0;
  Target.Insert(*values, number, version, counter, false);
}

void TKDBTableManager::LoadUpdatesIntoTable(TKDBTableManager& Target) {
  // Errors name this table, the one the update belongs to, even when the insert into Target is
  // what failed.
  AsLoadError(ReadDatabaseManager(), *FTable, [&] { RenderUpdate(Target); });
}

}  // namespace kdb

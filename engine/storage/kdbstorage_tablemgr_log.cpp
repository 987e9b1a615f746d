// The table manager's streams and the logged update record: BLOB values of rows, compressed or
// not, and, for a published table, one record per row change appended to the published-updates
// file before the row is written. The record layout is read by other copies of the database:
// publish ids, operation, time stamp, the key of the row as stored, the new column values.
#include "engine/base/kdbcompressmgr.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

// Empties Stream on every path out of Work.
template <typename TWork>
void EmptiedAfter(TKDBMemoryStream& Stream, TWork&& Work) {
  // Work may fill Stream and then fail halfway. Emptying it on both paths means the next user of a
  // shared member stream never finds bytes of an earlier call in it. The exception goes on
  // unchanged.
  try {
    Work();
  } catch (...) {
    Stream.Truncate();
    throw;
  }
  Stream.Truncate();
}

}  // namespace

// ---- BLOB streams -------------------------------------------------------------------------------

void TKDBTableManager::ReadBlobStream(int32_t RowVersion, int32_t BlockNumber, TKDBMemoryStream& BlobStream,
                                      bool Decompress) {
  if (!HasBlobColumns()) return;
  // No lock is taken here, yet ltRead is released both on success and on failure, so the caller
  // must hold it on entry and must not release it again afterwards. The return above, for a table
  // without BLOB columns, leaves the lock as it was.
  try {
    if (!Decompress) {
      FBlobManager->ReadStream(RowVersion, BlockNumber, BlobStream);
    } else {
      EmptiedAfter(*FBlobCompressStream, [&] {
        FBlobManager->ReadStream(RowVersion, BlockNumber, *FBlobCompressStream);
        if (FBlobCompressStream->ReadSize() > 0) {
          BlobStream.Truncate();
          // The stream was just filled, so it is set back to its start before it is decompressed.
          FBlobCompressStream->WritePosition(0);
          Services().ReadCompressionManager().Decompress(*FBlobCompressStream, BlobStream);
        }
      });
    }
  } catch (...) {
    UnlockObject(ltRead);
    throw;
  }
  UnlockObject(ltRead);
}

// CompressedSize receives the number of bytes handed to the BLOB file, whether or not they were
// compressed: a value of 10000 bytes that packs into 3000 gives 3000, and with BlobCompression 0
// it gives 10000. Without BLOB columns it is left untouched.
void TKDBTableManager::WriteBlobStream(int32_t RowVersion, int32_t& BlockNumber, TKDBMemoryStream& BlobStream,
                                       int32_t BlobCompression, int32_t& CompressedSize) {
  if (!HasBlobColumns()) return;
  if (BlobStream.ReadSize() > 0 && BlobCompression > 0) {
    EmptiedAfter(*FBlobCompressStream, [&] {
      TKDBCompressionManager& compression = Services().ReadCompressionManager();
      // The compression manager is shared with the published-updates writer, which sets a level of
      // its own, so the level has to be set before each Compress.
      compression.WriteCompressionLevel(BlobCompression);
      BlobStream.WritePosition(0);
      compression.Compress(BlobStream, *FBlobCompressStream);
      FBlobCompressStream->WritePosition(0);
      CompressedSize = static_cast<int32_t>(FBlobCompressStream->ReadSize());
      FBlobManager->WriteStream(RowVersion, BlockNumber, *FBlobCompressStream);
    });
    return;
  }
  CompressedSize = static_cast<int32_t>(BlobStream.ReadSize());
  // An empty value with no chain yet (BlockNumber 0) writes nothing and takes no block. An empty
  // value whose BlockNumber is, say, 12 is still written, so that the existing chain does not keep
  // the old bytes.
  if (BlobStream.ReadSize() > 0 || BlockNumber != 0) {
    BlobStream.WritePosition(0);
    FBlobManager->WriteStream(RowVersion, BlockNumber, BlobStream);
  }
}

void TKDBTableManager::RaiseDamagedBlob(TKDBRowValues&, const KString& Msg) {
  KString text = FormatText(u"%s in the file %s", {Msg, FBlobManager->ReadFullFileName()});
  FBlobManager->RaiseCorruptError(text);
  throw EKDBException(601, text);  // an override that returns still fails
}

// Unlike the overload above, this one releases no lock. The cast is unchecked, so Row must really
// be a TKDBRowsetRowValues.
void TKDBTableManager::ReadBlobStream(TKDBRowValues& Row, int32_t BlockNumber, TKDBMemoryStream& Stream,
                                      bool Compressed) {
  auto& values = static_cast<TKDBRowsetRowValues&>(Row);
  // With no row attached there is no stored version to read by, and 0 is passed instead.
  int32_t version = values.ReadRow() == nullptr ? 0 : values.ReadRow()->ReadVersion();
  if (!HasBlobColumns()) return;
  if (!Compressed) {
    FBlobManager->ReadStream(version, BlockNumber, Stream);
    return;
  }
  EmptiedAfter(*FBlobCompressStream, [&] {
    FBlobManager->ReadStream(version, BlockNumber, *FBlobCompressStream);
    // Emptied before the size is tested, so a chain without bytes gives an empty Stream and not
    // its former content.
    Stream.Truncate();
    if (FBlobCompressStream->ReadSize() > 0) {
      FBlobCompressStream->WritePosition(0);
      Services().ReadCompressionManager().Decompress(*FBlobCompressStream, Stream);
    }
  });
}

void TKDBTableManager::WriteBlobStream(TKDBRowValues& Row, int32_t RowVersion, int32_t& BlockNumber,
                                       int32_t& Size, int32_t Compression, TKDBMemoryStream& Stream) {
  (void)Row;
  if (!HasBlobColumns()) return;
  int32_t compressedSize = 0;
  WriteBlobStream(RowVersion, BlockNumber, Stream, Compression, compressedSize);
  // Size is set only once the write has returned; if it throws, the caller's Size keeps its old
  // value.
  Size = compressedSize;
}

// ---- Published-updates streams ------------------------------------------------------------------

void TKDBTableManager::ReadPublishedUpdatesStream(int32_t& BlockNumber, TKDBMemoryStream& Stream,
                                                  bool Decompress) {
  if (!IsPublished()) return;
  // The lock rule is that of the BLOB read: the caller enters holding ltRead and it is released on
  // either outcome, but not when the table is unpublished.
  try {
    if (!Decompress) {
      FPublishedUpdatesManager->ReadStream(BlockNumber, Stream);
    } else {
      EmptiedAfter(*FPublishedUpdatesCompressStream, [&] {
        FPublishedUpdatesManager->ReadStream(BlockNumber, *FPublishedUpdatesCompressStream);
        if (FPublishedUpdatesCompressStream->ReadSize() > 0) {
          Stream.Truncate();
          FPublishedUpdatesCompressStream->WritePosition(0);
          Services().ReadCompressionManager().Decompress(*FPublishedUpdatesCompressStream, Stream);
        }
      });
    }
  } catch (...) {
    UnlockObject(ltRead);
    throw;
  }
  UnlockObject(ltRead);
}

void TKDBTableManager::WritePublishedUpdatesStream(TKDBMemoryStream& Stream,
                                                   int32_t PublishedUpdatesCompression) {
  if (!IsPublished()) return;
  if (Stream.ReadSize() > 0 && PublishedUpdatesCompression > 0) {
    EmptiedAfter(*FPublishedUpdatesCompressStream, [&] {
      TKDBCompressionManager& compression = Services().ReadCompressionManager();
      compression.WriteCompressionLevel(PublishedUpdatesCompression);
      Stream.WritePosition(0);
      compression.Compress(Stream, *FPublishedUpdatesCompressStream);
      FPublishedUpdatesCompressStream->WritePosition(0);
      FPublishedUpdatesManager->WriteStream(*FPublishedUpdatesCompressStream);
    });
    return;
  }
  // Reached for an empty Stream too, whatever the compression level, since only a stream with
  // bytes is compressed.
  Stream.WritePosition(0);
  FPublishedUpdatesManager->WriteStream(Stream);
}

// ---- The logged update record -------------------------------------------------------------------

namespace {

// Key columns and new values share this layout. Name, data type and subtype come before the value,
// and a reader must take them in the same order.
void WriteColumnEntry(TKDBMemoryStream& Stream, TKDBColumn& Column, TKDBValue& Value) {
  Stream.WriteString(Column.ReadName());
  Stream.WriteInteger(Column.ReadDataType());
  Stream.WriteInteger(Column.ReadSubType());
  Value.Save(Stream);
}

}  // namespace

// Operation decides which parts follow the time stamp: 1 writes column values only, 2 writes the
// stored key and then the column values, 3 writes the key only. It must run while the stored row
// still holds its old values, because the key is read from there.
void TKDBTableManager::LogUpdate(int32_t RowNumber, TKDBRowValues& RowValues, int32_t Operation) {
  if (!IsPublished()) return;
  TKDBMemoryStream& stream = *FLoggedRowStream;
  EmptiedAfter(stream, [&] {
    stream.Truncate();
    if (FTable->ReadLoadingUpdates()) {
      std::vector<KString>& ids = FTable->ReadUpdatePublishIDs();
      // The count includes this table's own id, written last. An update loaded with two ids gives
      // 3, the two ids, then the own one; a local change gives 1 and the own id.
      stream.WriteInteger(static_cast<int32_t>(ids.size()) + 1);
      for (const KString& id : ids) stream.WriteString(id);
    } else {
      stream.WriteInteger(1);
    }
    stream.WriteString(FTable->ReadPublishID());
    stream.WriteInteger(Operation);
    int64_t timeStamp = Services().GetNextTimeStamp();
    FPublishedUpdatesManager->WriteLastTimeStamp(timeStamp);
    stream.WriteLargeInt(timeStamp);
    TKDBColumns* columns = FTable->ReadColumns();
    if (Operation == 2 || Operation == 3) {
      // The key of the row as stored before the change.
      TKDBRowsetRow* stored = FRowsetManager->GetRow(RowNumber, false, 0, 1);
      try {
        // The row is copied so that it can be handed back at once, on failure as well, and is not
        // held while the key is written.
        FLoggedRow->Assign(*stored);
      } catch (...) {
        FRowsetManager->PutRow(stored);
        throw;
      }
      FRowsetManager->PutRow(stored);
      FLoggedRowValues->WriteRow(FLoggedRow.get());
      TKDBIndexes* indexes = FTable->ReadIndexes();
      TKDBIndex* primary = nullptr;
      // Stops at the first index of type 1. If there is none, a key count of 0 is still written,
      // so the record keeps its shape.
      for (int32_t number = 0; number < indexes->ReadCount() && primary == nullptr; ++number)
        if (indexes->GetIndex(number)->ReadIndexType() == 1) primary = indexes->GetIndex(number);
      TKDBIndexColumns* keyColumns = primary == nullptr ? nullptr : primary->ReadIndexColumns();
      int32_t keyCount = keyColumns == nullptr ? 0 : keyColumns->ReadCount();
      stream.WriteInteger(keyCount);
      for (int32_t position = 0; position < keyCount; ++position) {
        // Entries follow the order of the key's columns, while the value is looked up by the
        // column's position in the table.
        TKDBColumn* column = keyColumns->GetIndexColumn(position)->ReadSourceColumn();
        WriteColumnEntry(stream, *column, *FLoggedRowValues->GetValue(column->ReadPosition()));
      }
      FLoggedRowValues->WriteRow(nullptr);
    }
    if (Operation == 1 || Operation == 2) {
      // The number of entries is known only after the loop, so a 0 holds its place and is
      // overwritten. With five columns, one hidden and two others modified, the 0 becomes 2 unless
      // all columns are published. This relies on both integers taking the same space.
      int64_t countAt = stream.ReadPosition();
      stream.WriteInteger(0);
      int32_t count = 0;
      // Publish type 1 logs each visible column; otherwise only modified ones are logged. Hidden
      // columns are left out in both cases, even when modified.
      bool all = FTable->ReadPublishType() == 1;
      for (int32_t position = 0; position < columns->ReadCount(); ++position) {
        TKDBColumn* column = columns->GetColumn(position);
        if (column->ReadHidden()) continue;
        TKDBRowValue* value = RowValues.GetValue(position);
        if (!all && !value->ReadModified()) continue;
        WriteColumnEntry(stream, *column, *value);
        ++count;
      }
      int64_t end = stream.ReadPosition();
      stream.WritePosition(countAt);
      stream.WriteInteger(count);
      // Back to the end, so that anything written later is appended and does not overwrite the
      // first entry.
      stream.WritePosition(end);
    }
    WritePublishedUpdatesStream(stream, FTable->ReadPublishCompression());
  });
}

}  // namespace kdb

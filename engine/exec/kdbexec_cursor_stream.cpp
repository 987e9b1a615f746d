// The cursor stream: a cursor's rows saved as length-prefixed chunks (the engine signature and
// version, the column names, then whole rows of about 64 KB each) and loaded into another
// cursor by column name. Streams come from outside: every length and count is checked against
// the bytes left before anything is allocated or read, and a refused load aborts its batch, so
// the table is left as it was.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/base/kdbcommon_crypto.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/storage/kdbstorage_services.h"

namespace kdb {

namespace {

constexpr int32_t FunctionLoadFromStream = 240;
constexpr int32_t FunctionSaveToStream = 241;

// A row chunk is closed once it grows beyond this; it always holds whole rows.
constexpr int32_t CursorStreamChunkSize = 65536;
// The stream version written after the signature: 2.38 as a currency value.
constexpr int64_t CursorStreamVersion = 23800;
constexpr int32_t StreamSignatureSize = 16;

const KString StreamTruncatedText = u"The stream data is truncated or invalid";

int64_t CursorStreamBytesLeft(TKDBStream& Stream) {
  return std::max<int64_t>(Stream.ReadSize() - Stream.ReadPosition(), 0);
}

// The Int32 at Stream's position without moving; False when fewer than four bytes remain.
bool PeekStreamInteger(TKDBMemoryStream& Stream, int32_t& Value) {
  if (Stream.RemainingSize() < 4) return false;
  std::memcpy(&Value, Stream.ReadMemory() + Stream.ReadPosition(), 4);
  return true;
}

// Whether a saved value of DataType (null flag, then its data) lies wholly before the end of
// Chunk: the value's own reads must never come up short.
bool StreamValueFits(TKDBMemoryStream& Chunk, int32_t CharacterSet, int32_t DataType) {
  int64_t start = Chunk.ReadPosition();
  int32_t remaining = Chunk.RemainingSize();
  if (remaining < 1) return false;
  if (Chunk.ReadMemory()[start] != 0) return true;  // null: the flag alone
  remaining -= 1;
  int64_t needed = 0;
  if (DataType == DataTypeCharacter || DataType == DataTypeBytes || DataType == DataTypeLargeObject) {
    if (remaining < 4) return false;
    int32_t length = 0;
    std::memcpy(&length, Chunk.ReadMemory() + start + 1, 4);
    if (length < 0) return false;
    int64_t width = DataType == DataTypeCharacter && CharacterSet == 1 ? 2 : 1;
    needed = 4 + static_cast<int64_t>(length) * width;
  } else {
    needed = GetDataTypeBinarySize(CharacterSet, DataType, 0);
  }
  return needed <= remaining;
}

// Value's stream form into Chunk. An ANSI text goes as the bytes it is stored in: the same
// bytes the value's own Save writes after a round trip through UTF-16, without that trip.
void SaveStreamValue(TKDBRowValue& Value, TKDBMemoryStream& Chunk) {
  if (Value.ReadDataType() == DataTypeCharacter && Chunk.ReadCharacterSet() == 0 && !Value.ReadNull()) {
    int32_t length = 0;
    const char* text = Value.GetRawAnsiBuffer(length);
    if (text != nullptr) {
      Chunk.WriteBoolean(false);
      Chunk.WriteInteger(length);
      Chunk.Write(text, length);
      return;
    }
  }
  Value.Save(Chunk);
}

}  // namespace

void TKDBLocalCursor::StreamError(const KString& Msg) {
  throw EKDBException(1003, FormatText(u"An error occurred in the cursor stream (%s)", {Msg}));
}

// ---- Saving ------------------------------------------------------------------------------------

void TKDBLocalCursor::SaveToStream(TKDBStream& DestinationStream, bool WriteSize) {
  RunFrame(FunctionSaveToStream, [&] {
    auto writeError = [this] { StreamError(u"The stream data could not be written"); };
    TKDBMemoryStream chunk(ReadCharacterSet());
    chunk.WriteBlockSize(CursorStreamChunkSize);
    chunk.WriteShrinkAllowed(false);
    chunk.WriteCapacity(CursorStreamChunkSize * 2);
    int64_t sizeAt = DestinationStream.ReadPosition();
    int64_t totalSize = 0;
    if (WriteSize && DestinationStream.WriteInteger(0) != 4) writeError();
    auto flush = [&] {
      int32_t length = static_cast<int32_t>(chunk.ReadSize());
      if (DestinationStream.WriteInteger(length) != 4) writeError();
      if (length > 0 && DestinationStream.Write(chunk.ReadMemory(), length) != length) writeError();
      totalSize += static_cast<int64_t>(length) + 4;
      chunk.Truncate();
    };
    // The size field, written once the rows are; the stream's position goes back to its end.
    auto writeTotalSize = [&] {
      int64_t end = DestinationStream.ReadPosition();
      DestinationStream.WritePosition(sizeAt);
      int32_t total = static_cast<int32_t>(std::min<int64_t>(totalSize, std::numeric_limits<int32_t>::max()));
      bool written = DestinationStream.WriteInteger(total) == 4;
      DestinationStream.WritePosition(end);
      if (!written) writeError();
    };

    FTableManager->ReadSessionServices().ReadSettings().ReadSignatureDigest().Save(chunk);
    chunk.WriteCurrency(Currency::FromRaw(CursorStreamVersion));
    flush();

    int32_t columnCount = ReadColumns().ReadCount();
    chunk.WriteInteger(columnCount - 1);
    for (int32_t position = 1; position < columnCount; ++position)
      chunk.WriteString(ReadColumns().GetTableColumn(position)->ReadName());
    flush();

    std::unique_ptr<TKDBCursorRow> row = CreateRow(true);
    TKDBCursorRowValues& values = row->ReadValues();
    // One read lock over the walk instead of one per row (given up now and then for writers).
    TReadLockHold hold(*this);
    First();
    while (!ReadEoF()) {
      GetCurrentRow(*row, false);
      for (int32_t position = 1; position < columnCount; ++position)
        SaveStreamValue(*values.GetValue(position), chunk);
      Next();
      if (chunk.ReadSize() > CursorStreamChunkSize) flush();
    }
    if (chunk.ReadSize() > 0) flush();
    if (WriteSize) writeTotalSize();
  });
  SkipFilteredRows(0);
}

// ---- Loading -----------------------------------------------------------------------------------

void TKDBLocalCursor::LoadFromStream(TKDBStream& SourceStream, int32_t BytesToLoad) {
  RunFrame(FunctionLoadFromStream, [&] {
    int64_t budget = BytesToLoad == 0 ? CursorStreamBytesLeft(SourceStream) : BytesToLoad;
    if (budget < 0) StreamError(StreamTruncatedText);
    int64_t consumed = 0;
    TKDBMemoryStream chunk(ReadCharacterSet());
    // The next chunk into Chunk; only a clean end (nothing of the budget left) answers False.
    auto readChunk = [&]() -> bool {
      if (consumed == budget) return false;
      int32_t length = 0;
      if (budget - consumed < 4 || SourceStream.ReadInteger(length) != 4) StreamError(StreamTruncatedText);
      if (length < 0 || length > budget - consumed - 4 || length > CursorStreamBytesLeft(SourceStream))
        StreamError(StreamTruncatedText);
      chunk.Truncate();
      chunk.WriteSize(length);
      chunk.WritePosition(0);
      if (length > 0 && SourceStream.Read(chunk.ReadMemory(), length) != length)
        StreamError(StreamTruncatedText);
      consumed += static_cast<int64_t>(length) + 4;
      return true;
    };

    CheckReadOnly();
    BeginUpdate();
    try {
      if (!readChunk() || chunk.RemainingSize() < StreamSignatureSize + 8) StreamError(StreamTruncatedText);
      TKDBDigest signature;
      signature.Load(chunk);
      if (!FTableManager->ReadSessionServices().ReadSettings().ValidateSignature(signature))
        StreamError(u"The stream signature is invalid");
      chunk.ReadCurrency();  // the version: every version so far reads alike

      if (!readChunk()) StreamError(StreamTruncatedText);
      int32_t columnCount = 0;
      if (!PeekStreamInteger(chunk, columnCount)) StreamError(StreamTruncatedText);
      chunk.ReadInteger();
      // Each name takes at least its Int32 length.
      if (columnCount < 1 || columnCount > chunk.RemainingSize() / 4)
        StreamError(u"The stream column count is invalid");
      std::vector<TKDBCursorTableColumn*> targets;
      targets.reserve(static_cast<size_t>(columnCount));
      int32_t charWidth = ReadCharacterSet() == 1 ? 2 : 1;
      for (int32_t index = 0; index < columnCount; ++index) {
        int32_t length = 0;
        if (!PeekStreamInteger(chunk, length) || length < 0 ||
            static_cast<int64_t>(length) * charWidth > chunk.RemainingSize() - 4)
          StreamError(StreamTruncatedText);
        KString name;
        chunk.ReadString(name);
        targets.push_back(ReadColumns().FindByName(name, true));
      }

      std::unique_ptr<TKDBCursorRow> row = CreateRow(true);
      TKDBCursorRowValues& values = row->ReadValues();
      while (readChunk()) {
        while (chunk.RemainingSize() > 0) {
          row->Initialize();
          for (TKDBCursorTableColumn* column : targets) {
            if (!StreamValueFits(chunk, ReadCharacterSet(), column->ReadDataType()))
              StreamError(StreamTruncatedText);
            values.GetValue(column->ReadPosition())->Load(chunk);
          }
          Insert(*row);
        }
      }
      ResyncPosition();
      EndUpdate();
    } catch (const EKDBStreamError&) {
      AbortUpdate();
      StreamError(StreamTruncatedText);
    } catch (...) {
      AbortUpdate();
      throw;
    }
  });
  SkipFilteredRows(0);
}

}  // namespace kdb

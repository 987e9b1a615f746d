// Writing and the checked reading of a backup file's header. Every number read is bounded by the
// bytes the header or the file really holds before anything is allocated or skipped.
#include "engine/local/kdblocal_backupfile.h"

#include <limits>

namespace kdb {

namespace {

constexpr int32_t BackupDigestBytes = 16;
// A table entry: an empty name's count, the checksum, two Int64 numbers.
constexpr int32_t MinimumBackupEntrySize = 4 + 4 + 8 + 8;
// Deflate never shrinks data by more than this factor: a table's size beyond it cannot come
// from the compressed bytes the file holds.
constexpr int64_t MaximumCompressionRatio = 1032;

}  // namespace

bool WriteBackupHeader(TKDBStream& File, int32_t CharacterSet, const TKDBDigest& Signature,
                       const TKDBBackupHeader& Header) {
  TKDBMemoryStream header(CharacterSet);
  Signature.Save(header);
  header.WriteString(Header.Description);
  header.WriteString(Header.DatabaseName);
  header.WriteString(Header.DatabasePath);
  header.WriteLargeInt(Header.CreatedOn);
  header.WriteString(Header.UserName);
  header.WriteInteger(Header.Compression);
  header.WriteBoolean(Header.HasCatalog);
  header.WriteInteger(static_cast<int32_t>(Header.Catalog.size()));
  if (!Header.Catalog.empty())
    header.Write(Header.Catalog.data(), static_cast<int32_t>(Header.Catalog.size()));
  header.WriteInteger(static_cast<int32_t>(Header.Tables.size()));
  for (const TKDBBackupTableEntry& table : Header.Tables) {
    header.WriteString(table.Name);
    header.WriteInteger(static_cast<int32_t>(table.CheckSum));
    header.WriteLargeInt(table.Offset);
    header.WriteLargeInt(table.Size);
  }
  int32_t size = static_cast<int32_t>(header.ReadSize());
  File.Seek(0, orBeginning);
  return File.WriteInteger(size) == 4 && File.Write(header.ReadMemory(), size) == size;
}

TKDBBackupHeaderState ReadBackupHeader(TKDBStream& File, int64_t FileSize, int32_t CharacterSet,
                                       const TKDBDigest& Expected, TKDBBackupHeader& Header) {
  Header = TKDBBackupHeader();
  File.Seek(0, orBeginning);
  int32_t headerSize = 0;
  if (File.ReadInteger(headerSize) != 4) return bhUnreadable;
  if (headerSize < BackupDigestBytes || headerSize > FileSize - 4) return bhUnreadable;
  TKDBMemoryStream header(CharacterSet);
  header.WriteSize(headerSize);
  header.WritePosition(0);
  if (File.Read(header.ReadMemory(), headerSize) != headerSize) return bhUnreadable;
  TKDBDigest digest;
  digest.Read(header.ReadMemory());
  if (!digest.Compare(Expected)) return bhForeignSignature;
  header.WritePosition(BackupDigestBytes);
  const int64_t dataStart = int64_t{headerSize} + 4;
  try {
    auto need = [&](int32_t Bytes) {
      if (header.RemainingSize() < Bytes) throw EKDBStreamError(std::string_view("short header"));
    };
    auto readString = [&](KString& Value) {
      need(4);
      header.ReadString(Value);
    };
    readString(Header.Description);
    readString(Header.DatabaseName);
    readString(Header.DatabasePath);
    need(8);
    Header.CreatedOn = header.ReadLargeInt();
    readString(Header.UserName);
    need(4 + 1 + 4);
    Header.Compression = header.ReadInteger();
    Header.HasCatalog = header.ReadBoolean();
    int32_t catalogSize = header.ReadInteger();
    if (catalogSize < 0 || catalogSize > header.RemainingSize()) return bhUnreadable;
    if (!Header.HasCatalog && catalogSize != 0) return bhUnreadable;
    Header.Catalog.resize(static_cast<size_t>(catalogSize));
    if (catalogSize > 0 && header.Read(Header.Catalog.data(), catalogSize) != catalogSize)
      return bhUnreadable;
    need(4);
    int32_t count = header.ReadInteger();
    if (count < 0 || count > header.RemainingSize() / MinimumBackupEntrySize) return bhUnreadable;
    Header.Tables.reserve(static_cast<size_t>(count));
    for (int32_t index = 0; index < count; ++index) {
      TKDBBackupTableEntry table;
      readString(table.Name);
      need(4 + 16);
      table.CheckSum = header.ReadLongWord();
      table.Offset = header.ReadLargeInt();
      table.Size = header.ReadLargeInt();
      // The data lies after the header and inside the file; a size the bytes there cannot hold
      // is a damaged entry.
      if (table.Offset < dataStart || table.Offset > FileSize || table.Size < 0) return bhUnreadable;
      int64_t room = FileSize - table.Offset;
      int64_t limit =
          Header.Compression > 0 && room < std::numeric_limits<int64_t>::max() / MaximumCompressionRatio
              ? room * MaximumCompressionRatio
              : room;
      if (table.Size > limit) return bhUnreadable;
      Header.Tables.push_back(std::move(table));
    }
  } catch (const Exception&) {
    return bhUnreadable;
  }
  File.Seek(dataStart, orBeginning);
  return bhValid;
}

}  // namespace kdb

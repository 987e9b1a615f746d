// The row file: row buffers with their header fields and damage checks, the values bound to
// them, the file header with its counters and identity values, free-row reuse and row locks.
#include "engine/storage/kdbstorage_rowset.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <typeinfo>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/storage/kdbstorage_indexnav.h"
#include "engine/storage/kdbstorage_internal.h"

namespace kdb {

namespace {

// Offset of the RowID's value field: the not-null byte of column 0 sits at 17.
constexpr int32_t RowIDFieldOffset = RowHeaderSize + 1;

// A slot check that answers instead of raising: the row file reports damage with its own error.
class TSlotProbe : public TKDBSlotReporter {
 public:
  struct TDamaged {};
  [[noreturn]] void RaiseSlotCorrupt(TKDBSlotDamage) const override { throw TDamaged{}; }
};

// The position of the first stored varying column whose slot in Stream Matches (a NULL one never
// does), or -1. A slot lying outside the row matches when OutsideMatches.
template <typename TMatches>
int32_t FindVaryingColumn(const std::vector<TKDBRowsetManager::TVaryingSlot>& Slots, TKDBMemoryStream& Stream,
                          bool OutsideMatches, TMatches&& Matches) {
  TSlotProbe probe;
  for (const TKDBRowsetManager::TVaryingSlot& varying : Slots) {
    if (varying.Offset < RowHeaderSize || varying.Offset + varying.Form.SlotSize > Stream.ReadSize()) {
      if (OutsideMatches) return varying.Position;
      continue;
    }
    TKDBSlot slot(Stream.ReadMemory() + varying.Offset, varying.Form, probe);
    if (!slot.ReadNull() && Matches(varying.Form, slot)) return varying.Position;
  }
  return -1;
}

// FindDamagedColumn's judgement of a slot not of the plain varying form, through the slot's own
// checks: Data is the slot's first byte, the slot lying within the row.
bool SlotDamaged(uint8_t* Data, const TKDBRowsetManager::TVaryingSlot& Varying, bool SkipOverlong) {
  TSlotProbe probe;
  TKDBSlot slot(Data, Varying.Form, probe);
  if (slot.ReadNull()) return false;
  if (SkipOverlong && slot.ReadNumber<uint16_t>() > Varying.Form.Length) return false;
  try {
    slot.ReadUnitCount();
  } catch (const TSlotProbe::TDamaged&) {
    return true;
  }
  return false;
}

// FindDamagedColumn's search over the row's Bytes (Size of them), inline in the damage check of
// every row read from disk: a slot of the plain varying form is judged from its count alone, as
// ReadUnitCount's checks would judge it; any other goes through TKDBSlot.
[[gnu::always_inline]] inline int32_t FirstDamagedSlot(
    const std::vector<TKDBRowsetManager::TVaryingSlot>& Slots, uint8_t* Bytes, int64_t Size,
    bool SkipOverlong) {
  for (const TKDBRowsetManager::TVaryingSlot& varying : Slots) {
    if (varying.Offset < RowHeaderSize || varying.Offset + varying.Form.SlotSize > Size)
      return varying.Position;
    if (varying.FittingCount < 0) {
      if (SlotDamaged(Bytes + varying.Offset, varying, SkipOverlong)) return varying.Position;
      continue;
    }
    const uint8_t* slot = Bytes + varying.Offset;
    if (slot[0] == 0) continue;  // NULL
    uint16_t count = 0;
    std::memcpy(&count, slot + 1, sizeof count);
    if (SkipOverlong && count > varying.Form.Length) continue;
    if (count > varying.FittingCount) return varying.Position;
  }
  return -1;
}

}  // namespace

// ---- Rows ----------------------------------------------------------------------------------------

TKDBRowsetRow::TKDBRowsetRow(TKDBRowsetManager* Owner) : TKDBTableFileBuffer(Owner), FRowsetManager(Owner) {}

TKDBRowsetRow::TKDBRowsetRow(TKDBRowsetManager* Owner, uint8_t* Bytes)
    : TKDBTableFileBuffer(Owner, Bytes), FRowsetManager(Owner) {}

int32_t TKDBRowsetRow::ReadRowID() {
  TKDBMemoryStream& stream = ReadBufferStream();
  if (stream.ReadSize() < RowIDFieldOffset + 4) return 0;
  int32_t value = 0;
  std::memcpy(&value, stream.ReadMemory() + RowIDFieldOffset, sizeof(value));
  return value;
}

void TKDBRowsetRow::WriteRowID(int32_t Value) {
  TKDBMemoryStream& stream = ReadBufferStream();
  if (stream.ReadSize() < RowIDFieldOffset + 4) return;
  stream.ReadMemory()[RowHeaderSize] = 1;
  std::memcpy(stream.ReadMemory() + RowIDFieldOffset, &Value, sizeof(Value));
  WriteModified(true);
}

void TKDBRowsetRow::WriteStatus(uint8_t Value) {
  if (Value == FStatus) return;
  FStatus = Value;
  WriteModified(true);
}

void TKDBRowsetRow::WriteVersion(int32_t Value) {
  if (Value == FVersion) return;
  FVersion = Value;
  WriteModified(true);
}

void TKDBRowsetRow::WriteUpdateCounter(int32_t Value) {
  if (Value == FUpdateCounter) return;
  FUpdateCounter = Value;
  WriteModified(true);
}

void TKDBRowsetRow::WriteInternalCounter(int32_t Value) {
  if (Value == FInternalCounter) return;
  FInternalCounter = Value;
  WriteModified(true);
}

void TKDBRowsetRow::IncVersion() {
  IncrementWithWrap(FVersion, 1);
  WriteModified(true);
}

void TKDBRowsetRow::IncUpdateCounter() {
  IncrementWithWrap(FUpdateCounter, 1);
  WriteModified(true);
}

int32_t TKDBRowsetRow::FindDamagedColumn(bool SkipOverlong) {
  TKDBMemoryStream& stream = ReadBufferStream();
  return FirstDamagedSlot(FRowsetManager->ReadVaryingSlots(), stream.ReadMemory(), stream.ReadSize(),
                          SkipOverlong);
}

int32_t TKDBRowsetRow::FindOverlongColumn(int32_t& StoredCount) {
  return FindVaryingColumn(FRowsetManager->ReadVaryingSlots(), ReadBufferStream(), false,
                           [&](const TKDBSlotForm& Form, const TKDBSlot& Slot) {
                             int32_t count = Slot.ReadNumber<uint16_t>();
                             if (count <= Form.Length) return false;
                             StoredCount = count;
                             return true;
                           });
}

void TKDBRowsetRow::WriteStoredCount(int32_t Position, int32_t Count) {
  const TKDBRowColumn& column = *FRowsetManager->ReadRowsetTable()->ReadRowColumns()->GetColumn(Position);
  TKDBSlotForm form = RowSlotForm(column, FRowsetManager->ReadCharacterSet());
  TKDBMemoryStream& stream = ReadBufferStream();
  int64_t offset = column.ReadRowOffset();
  if (!form.IsVarying() || offset < RowHeaderSize || offset + form.SlotSize > stream.ReadSize()) return;
  TSlotProbe probe;
  TKDBSlot(stream.ReadMemory() + offset, form, probe).WriteNumber<uint16_t>(static_cast<uint16_t>(Count));
}

void TKDBRowsetRow::Save(TKDBMemoryStream& Stream) {
  // After the link: the status, then the three counters little-endian.
  auto saveFields = [this](uint8_t* Fields) {
    Fields[0] = FStatus;
    storage_internal::StoreLittleEndian<int32_t>(Fields + 1, FVersion);
    storage_internal::StoreLittleEndian<int32_t>(Fields + 5, FUpdateCounter);
    storage_internal::StoreLittleEndian<int32_t>(Fields + 9, FInternalCounter);
  };
  TKDBMemoryStream& own = ReadBufferStream();
  if (&Stream == &own && own.ReadPosition() == 0 && own.ReadSize() >= RowHeaderSize) {
    // Every write of a row saves it into its own bytes: the header is stored in place, as the
    // stream's writes would store it, without going through them.
    SaveLinkInPlace();
    saveFields(own.ReadMemory() + 4);
    own.WritePosition(RowHeaderSize);
    return;
  }
  TKDBTableFileBuffer::Save(Stream);
  uint8_t fields[RowHeaderSize - 4];
  saveFields(fields);
  Stream.Write(fields, static_cast<int32_t>(sizeof fields));
}

void TKDBRowsetRow::Load(TKDBMemoryStream& Stream) {
  TKDBMemoryStream& own = ReadBufferStream();
  if (&Stream == &own && own.ReadPosition() == 0 && own.ReadSize() >= RowHeaderSize) {
    LoadHeaderInPlace();
  } else {
    TKDBTableFileBuffer::Load(Stream);
    FStatus = Stream.ReadByte();
    FVersion = Stream.ReadInteger();
    FUpdateCounter = Stream.ReadInteger();
    FInternalCounter = Stream.ReadInteger();
  }
  CheckDamage();
}

void TKDBRowsetRow::LoadHeaderInPlace() {
  // Every row read from the file is parsed from its own bytes: the header is taken where it
  // lies, as the stream's reads would take it, and the stream left after it as they leave it.
  TKDBMemoryStream& own = ReadBufferStream();
  const uint8_t* bytes = own.ReadMemory();
  auto field = [bytes](int32_t Offset) {
    int32_t value = 0;
    std::memcpy(&value, bytes + Offset, sizeof value);
    return value;
  };
  LoadLinkInPlace();
  FStatus = bytes[4];
  FVersion = field(5);
  FUpdateCounter = field(9);
  FInternalCounter = field(13);
  own.WritePosition(RowHeaderSize);
}

void TKDBRowsetRow::ReadAndLoadBytes(const uint8_t* Bytes) {
  // A row shorter than its header goes the stream's way, as Load takes it.
  const int32_t size = FRowsetManager->ReadBufferSize();
  if (size < RowHeaderSize || !TakeAndParseBytes(Bytes, size, [this] {
        LoadHeaderInPlace();
        CheckDamage();
      }))
    TKDBTableFileBuffer::ReadAndLoadBytes(Bytes);
}

void TKDBRowsetRow::CheckDamage() {
  // Every row read from disk passes here: a sound row's look stays inline, only a finding goes
  // out of line to be worded.
  FDamage.clear();
  if (FStatus == rsDeleted) return;  // its values are dead until an insert overwrites them
  if (FStatus != rsLive && FStatus != rsReused) {
    RecordDamage(-1);
    return;
  }
  TKDBMemoryStream& stream = ReadBufferStream();
  const int32_t damaged =
      FirstDamagedSlot(FRowsetManager->ReadVaryingSlots(), stream.ReadMemory(), stream.ReadSize(), false);
  if (damaged >= 0) RecordDamage(damaged);
}

void TKDBRowsetRow::RecordDamage(int32_t DamagedColumn) {
  if (DamagedColumn < 0) {
    FDamage = FormatText(u"Invalid %s status (%s)", {u"row", IntToKStr(FStatus)});
    return;
  }
  FDamage =
      FormatText(u"The value of the column %s does not fit the column",
                 {FRowsetManager->ReadRowsetTable()->ReadRowColumns()->GetColumn(DamagedColumn)->ReadName()});
}

void TKDBRowsetRow::Initialize() {
  TKDBTableFileBuffer::Initialize();
  FVersion = 0;
  FUpdateCounter = 0;
  FInternalCounter = 0;
  FStatus = FStatus == rsDeleted ? rsReused : rsLive;
  FDamage.clear();
}

void TKDBRowsetRow::InitializeReused() {
  FStatus = rsDeleted;
  TKDBRowsetRow::Initialize();
  // Where Load of the row leaves its stream.
  ReadBufferStream().WritePosition(RowHeaderSize);
}

void TKDBRowsetRow::Assign(TKDBTableFileBuffer& FromBuffer) {
  TKDBTableFileBuffer::Assign(FromBuffer);
  // Asked at every row a navigator reaches, almost always with a row of this very class: its
  // exact type answers what the cast would, without the cast's search of the class tree.
  auto* from = typeid(FromBuffer) == typeid(TKDBRowsetRow) ? static_cast<TKDBRowsetRow*>(&FromBuffer)
                                                           : dynamic_cast<TKDBRowsetRow*>(&FromBuffer);
  if (from != nullptr) {
    FStatus = from->FStatus;
    FVersion = from->FVersion;
    FUpdateCounter = from->FUpdateCounter;
    FInternalCounter = from->FInternalCounter;
    FDamage = from->FDamage;
  }
}

bool TKDBRowsetRow::TakeParsedFields(TKDBTableFileBuffer& Twin) {
  // Of this kind: the twin is of the same file (see TKDBTableFileManager::WriteParsedTwin).
  auto& twin = static_cast<TKDBRowsetRow&>(Twin);
  FStatus = twin.FStatus;
  FVersion = twin.FVersion;
  FUpdateCounter = twin.FUpdateCounter;
  FInternalCounter = twin.FInternalCounter;
  FDamage = twin.FDamage;
  return true;
}

bool TKDBRowsetRow::Compare(TKDBTableFileBuffer& BufferToCompare) {
  auto* other = dynamic_cast<TKDBRowsetRow*>(&BufferToCompare);
  if (other == nullptr) return false;
  return ReadNumber() == other->ReadNumber() && ReadNextNumber() == other->ReadNextNumber() &&
         FStatus == other->FStatus && FVersion == other->FVersion &&
         FUpdateCounter == other->FUpdateCounter && FInternalCounter == other->FInternalCounter;
}

// ---- Row values ----------------------------------------------------------------------------------

TKDBRowsetRowValues::TKDBRowsetRowValues(int32_t CharacterSetToUse, const TKDBRowLayout& Columns,
                                         TKDBRowBlobAccess* BlobAccess,
                                         TKDBComputedColumnEvaluator* Evaluator)
    : TKDBRowValues(CharacterSetToUse, Columns, true) {
  Bind(nullptr, BlobAccess, Evaluator);
}

void TKDBRowsetRowValues::WriteRow(TKDBRowsetRow* Row) {
  FRow = Row;
  SetBufferStream(Row == nullptr ? nullptr : &Row->ReadBufferStream());
}

// ---- Manager: header -----------------------------------------------------------------------------

TKDBRowsetManager::TKDBRowsetManager(TKDBTableFileOwner* Owner, TKDBTableFileDefinition Definition,
                                     TKDBRowsetFileTable* RowsetTable)
    : TKDBTableFileManager(Owner, std::move(Definition)), FRowsetTable(RowsetTable) {}

void TKDBRowsetManager::MakeVaryingSlots(const TKDBColumns* Columns) {
  FVaryingSlots.clear();
  FVaryingSlotsStamp = 0;
  if (Columns == nullptr) return;
  const TKDBSelectedColumns& varying = Columns->ReadVaryingColumns();
  for (int32_t item = 0; item < varying.ReadCount(); ++item) {
    const TKDBColumn& column = *varying.GetColumn(item);
    const TKDBSlotForm form = RowSlotForm(column, ReadCharacterSet());
    const bool plain = form.IsVarying() && form.SlotSize >= 1 + TKDBSlot::CountSize && form.CharWidth >= 1 &&
                       form.Length >= 0;
    const int32_t fitting =
        plain ? std::min(form.Length, (form.SlotSize - 1 - TKDBSlot::CountSize) / form.CharWidth) : -1;
    FVaryingSlots.push_back({column.ReadPosition(), column.ReadRowOffset(), form, fitting});
  }
  FVaryingSlotsStamp = Columns->ReadLayoutStamp();
}

int32_t TKDBRowsetManager::ColumnCount() const {
  TKDBColumns* columns = FRowsetTable->ReadRowColumns();
  return columns == nullptr ? 0 : columns->ReadCount();
}

void TKDBRowsetManager::WriteLastRowID(int32_t Value) {
  if (Value == FLastRowID) return;
  FLastRowID = Value;
  WriteModified(true);
}

void TKDBRowsetManager::WriteLastVersion(int32_t Value) {
  if (Value == FLastVersion) return;
  FLastVersion = Value;
  WriteModified(true);
}

void TKDBRowsetManager::WriteStatus(uint8_t Value) {
  if (Value == FStatus) return;
  FStatus = Value;
  WriteModified(true);
}

KString TKDBRowsetManager::GetDefaultFileExtension() {
  return ReadTableManager()->ReadSettings().ReadRowExtension();
}

void TKDBRowsetManager::CheckFileSize() {
  int64_t size = static_cast<int64_t>(ReadAvailableHeaderSize()) +
                 static_cast<int64_t>(ReadNextNumber()) * static_cast<int64_t>(ReadBufferSize());
  if (size > ReadFileManager().ReadMaximumLockedFileSize() || ReadNextNumber() == INT32_MAX) {
    const TKDBTableFileDefinition& table = ReadDefinition();
    throw EKDBException(
        407, FormatText(u"The %s %s is full (%s)", {table.TypeName, table.Name, ReadFullFileName()}));
  }
}

int32_t TKDBRowsetManager::ReadAvailableHeaderSize() {
  return ReadDefinition().SystemTable ? 1024 : 16384;
}

int32_t TKDBRowsetManager::ReadActualHeaderSize() {
  return RoundUpToMultiple(CommonHeaderSize + RowFileHeaderSize + 4 * ColumnCount(), 8);
}

void TKDBRowsetManager::InitializeHeader() {
  TKDBTableFileManager::InitializeHeader();
  FVaryingSlotsStamp = 0;
  FRowCount = 0;
  FLastRowID = 0;
  FLastVersion = 0;
  FStatus = 0;
  FUpdated = CurrentTimeStamp(false);
  TKDBColumns* columns = FRowsetTable->ReadRowColumns();
  FLastValues.assign(static_cast<size_t>(ColumnCount()), 0);
  for (int32_t index = 0; index < ColumnCount(); ++index)
    FLastValues[static_cast<size_t>(index)] = columns->GetColumn(index)->ReadSeedValue();
}

void TKDBRowsetManager::LoadHeader() {
  TKDBTableFileManager::LoadHeader();
  FVaryingSlotsStamp = 0;
  TKDBMemoryStream& stream = ReadHeaderStream();
  stream.WritePosition(CommonHeaderSize);
  FRowCount = stream.ReadInteger();
  FLastRowID = stream.ReadInteger();
  FLastVersion = stream.ReadInteger();
  FStatus = stream.ReadByte();
  FUpdated = stream.ReadLargeInt();
  FLastValues.assign(static_cast<size_t>(ColumnCount()), 0);
  for (int32_t& value : FLastValues) value = stream.ReadInteger();
}

void TKDBRowsetManager::StampHeader() {
  FUpdated = CurrentTimeStamp(false);
}

void TKDBRowsetManager::SaveHeader(bool IncrementUpdateCounter) {
  TKDBTableFileManager::SaveHeader(IncrementUpdateCounter);
  TKDBMemoryStream& stream = ReadHeaderStream();
  stream.WritePosition(CommonHeaderSize);
  storage_internal::THeaderFields fields(stream);
  fields.Integer(static_cast<uint32_t>(FRowCount));
  fields.Integer(static_cast<uint32_t>(FLastRowID));
  fields.Integer(static_cast<uint32_t>(FLastVersion));
  fields.Byte(FStatus);
  fields.LargeInt(static_cast<uint64_t>(FUpdated));
  FLastValues.resize(static_cast<size_t>(ColumnCount()), 0);
  for (int32_t value : FLastValues) fields.Integer(static_cast<uint32_t>(value));
  fields.Flush();
}

void TKDBRowsetManager::KeepHeaderFields(std::vector<int64_t>& Fields) {
  FLastValues.resize(static_cast<size_t>(ColumnCount()), 0);
  // Every row change keeps them: stored in place, the room sized only when the count moved.
  const size_t count = 5 + FLastValues.size();
  if (Fields.size() != count) Fields.resize(count);
  int64_t* kept = Fields.data();
  kept[0] = FRowCount;
  kept[1] = FLastRowID;
  kept[2] = FLastVersion;
  kept[3] = FStatus;
  kept[4] = FUpdated;
  for (size_t position = 0; position < FLastValues.size(); ++position)
    kept[5 + position] = FLastValues[position];
}

void TKDBRowsetManager::RestoreHeaderFields(const int64_t* Fields, size_t Count) {
  constexpr size_t Fixed = 5;
  if (Count < Fixed) return;
  FRowCount = static_cast<int32_t>(Fields[0]);
  FLastRowID = static_cast<int32_t>(Fields[1]);
  FLastVersion = static_cast<int32_t>(Fields[2]);
  FStatus = static_cast<uint8_t>(Fields[3]);
  FUpdated = Fields[4];
  FLastValues.assign(Fields + Fixed, Fields + Count);
}

void TKDBRowsetManager::AssignHeaderFields(TKDBTableFileManager& FromManager) {
  TKDBTableFileManager::AssignHeaderFields(FromManager);
  auto* from = dynamic_cast<TKDBRowsetManager*>(&FromManager);
  if (from == nullptr) return;
  FLastRowID = from->FLastRowID;
  FLastVersion = from->FLastVersion;
  FStatus = from->FStatus;
  FLastValues.resize(static_cast<size_t>(ColumnCount()), 0);
  TKDBColumns* columns = FRowsetTable->ReadRowColumns();
  TKDBColumns* oldColumns = from->FRowsetTable->ReadRowColumns();
  for (int32_t index = 0; index < ColumnCount(); ++index) {
    TKDBColumn* column = columns->GetColumn(index);
    int32_t oldPosition = column->ReadOldPosition();
    if (oldPosition < 0 || oldPosition >= from->ColumnCount() || column->ReadAlterRestartIdentity() ||
        !column->ReadIdentity() || !oldColumns->GetColumn(oldPosition)->ReadIdentity())
      continue;
    FLastValues[static_cast<size_t>(index)] = from->FLastValues[static_cast<size_t>(oldPosition)];
  }
  WriteModified(true);
}

KString TKDBRowsetManager::ReadBufferName() {
  return u"row";
}

std::unique_ptr<TKDBTableFileBuffer> TKDBRowsetManager::CreateBuffer() {
  return CreateNewRow();
}

int32_t TKDBRowsetManager::GetDefaultMaxBufferCount() {
  return std::max(ReadDefinition().RowCacheBytes / std::max(ReadBufferSize(), 1), 64);
}

int32_t TKDBRowsetManager::GetDefaultMaxReadAheadBufferCount() {
  return 64;
}

int64_t TKDBRowsetManager::ReadBlockCacheBytes() {
  const TKDBTableFileDefinition& table = ReadDefinition();
  return std::max(table.RowCacheBytes, table.SessionRowCacheBytes);
}

int32_t TKDBRowsetManager::ReadBlockBufferCount() {
  // A budget too small for two whole blocks gets smaller blocks, so that it keeps two.
  int64_t blockBytes = std::min<int64_t>(RowBlockBytes, ReadBlockCacheBytes() / 2);
  return static_cast<int32_t>(std::max<int64_t>(blockBytes / std::max(ReadBufferSize(), 1), 1));
}

int32_t TKDBRowsetManager::ReadBlockWalkBufferCount() {
  int64_t walkBytes = std::min<int64_t>(RowWalkBytes, ReadBlockCacheBytes() / 2);
  return static_cast<int32_t>(std::max<int64_t>(walkBytes / std::max(ReadBufferSize(), 1), 1));
}

size_t TKDBRowsetManager::ReadPlacedBufferSize() {
  return sizeof(TKDBRowsetRow);
}

TKDBTableFileBuffer* TKDBRowsetManager::MakeBufferAt(void* Place, uint8_t* Bytes) {
  return new (Place) TKDBRowsetRow(this, Bytes);
}

int32_t TKDBRowsetManager::ReadBufferSize() {
  return ReadDefinition().RowBufferSize;
}

int32_t TKDBRowsetManager::ReadBufferStreamSize() {
  return ReadDefinition().RowBufferSize;
}

void TKDBRowsetManager::Empty() {
  int32_t lastVersion = FLastVersion;
  TKDBTableFileManager::Empty();
  FLastVersion = lastVersion;
}

// ---- Manager: rows -------------------------------------------------------------------------------

std::unique_ptr<TKDBRowsetRow> TKDBRowsetManager::CreateNewRow() {
  return std::make_unique<TKDBRowsetRow>(this);
}

void TKDBRowsetManager::RaiseRowCorrupt(int32_t RowNumber, const KString& Damage) {
  KString detail =
      FormatText(u"%s in the row %s of the file %s", {Damage, IntToKStr(RowNumber), ReadFullFileName()});
  RaiseCorruptError(detail);
  const TKDBTableFileDefinition& table = ReadDefinition();
  throw EKDBException(601, FormatText(u"The %s %s is corrupt (%s)", {table.TypeName, table.Name, detail}));
}

TKDBRowsetRow* TKDBRowsetManager::FetchRow(int32_t RowNumber, bool ReadAhead, int32_t Direction,
                                           int32_t ReadAheadRows, bool& FoundChanges) {
  return static_cast<TKDBRowsetRow*>(GetBuffer(RowNumber, ReadAhead, FoundChanges, ReadAheadRows, Direction));
}

TKDBRowsetRow* TKDBRowsetManager::GetRow(int32_t RowNumber, bool ReadAhead, int32_t Direction,
                                         int32_t ReadAheadRows, bool& FoundChanges) {
  return RefuseDamaged(FetchRow(RowNumber, ReadAhead, Direction, ReadAheadRows, FoundChanges), RowNumber);
}

TKDBRowsetRow* TKDBRowsetManager::GetRow(int32_t RowNumber, int32_t Direction, TKDBCallable<int32_t()> ReadAheadOf,
                                         bool& FoundChanges) {
  return RefuseDamaged(static_cast<TKDBRowsetRow*>(GetBuffer(RowNumber, FoundChanges, Direction, ReadAheadOf)),
                       RowNumber);
}

TKDBRowsetRow* TKDBRowsetManager::HoldCachedRow(int32_t RowNumber) {
  // Rows are the only buffers of a row file's cache.
  return RefuseDamaged(static_cast<TKDBRowsetRow*>(HoldCached(RowNumber)), RowNumber);
}

TKDBRowsetRow* TKDBRowsetManager::RefuseDamaged(TKDBRowsetRow* Row, int32_t RowNumber) {
  if (Row != nullptr && !Row->ReadDamage().empty()) {
    KString damage = Row->ReadDamage();
    PutRow(Row);
    RaiseRowCorrupt(RowNumber, damage);
  }
  return Row;
}

TKDBRowsetRow* TKDBRowsetManager::GetRow(int32_t RowNumber, bool ReadAhead, int32_t Direction,
                                         int32_t ReadAheadRows) {
  bool changes = false;
  TKDBRowsetRow* row = GetRow(RowNumber, ReadAhead, Direction, ReadAheadRows, changes);
  if (changes) row = GetRow(RowNumber, ReadAhead, Direction, ReadAheadRows, changes);
  if (changes) RaiseRowCorrupt(RowNumber, u"The file kept changing on disk while the row was read");
  return row;
}

const uint8_t* TKDBRowsetManager::LookAtRow(int32_t RowNumber, int32_t ReadAheadRows, uint8_t& Status,
                                            bool& FoundChanges) {
  FoundChanges = false;
  auto* row = static_cast<TKDBRowsetRow*>(RowNumber >= 1 && RowNumber < ReadNextNumber() ? FindBuffer(RowNumber)
                                                                                        : nullptr);
  if (row != nullptr) {
    // A hit of the fetch asks for no changes either: the operation looked at the files first.
    row->CheckLoad();
    if (!row->ReadDamage().empty()) RaiseRowCorrupt(RowNumber, row->ReadDamage());
  } else {
    row = GetRow(RowNumber, ReadAheadRows > 1, NavigateForward, ReadAheadRows, FoundChanges);
    if (row == nullptr) return nullptr;
    // Handed back at once: an idle cached buffer stays where it is until the next fetch.
    PutRow(row);
  }
  Status = row->ReadStatus();
  return row->ReadBufferStream().ReadMemory();
}

bool TKDBRowsetManager::CopyCachedRow(int32_t RowNumber, TKDBRowsetRow& Row) {
  TKDBRowsetRow* cached = PeekCachedRow(RowNumber);
  if (cached == nullptr) return false;
  Row.Assign(*cached);
  return true;
}

TKDBRowsetRow* TKDBRowsetManager::PeekCachedRow(int32_t RowNumber) {
  // Rows are the only buffers of a row file's cache.
  auto* cached = static_cast<TKDBRowsetRow*>(TakeCachedForCopy(RowNumber));
  if (cached != nullptr && !cached->ReadDamage().empty()) RaiseRowCorrupt(RowNumber, cached->ReadDamage());
  return cached;
}

bool TKDBRowsetManager::PrefetchIndexRows(TKDBIndexNavigator& Navigator, bool Forward, bool Judge) const {
  TKDBIndexPage& leaf = Navigator.ReadPage();
  TKDBIndexKey& key = Navigator.ReadKey();
  // Only a position on an entry of a leaf tells the entries that follow it.
  if (!leaf.IsLeaf() || key.ReadKeyIndex() < 0 || key.ReadKeyIndex() >= leaf.ReadKeyCount()) return false;
  // Each stage needs what the one before loaded a few rows earlier. Entries past the leaf's
  // ends answer 0, which asks for nothing.
  constexpr int32_t SlotDistance = 12, ObjectDistance = 6, BytesDistance = 3;
  const int32_t position = leaf.EntryPosition(key);
  const int32_t step = Forward ? 1 : -1;
  const TKDBIndexPage::TKDBEntryNumbers numbers = leaf.EntryNumbers();
  const int32_t ahead = numbers.At(position + step * SlotDistance);
  PrefetchBuffers(ahead, numbers.At(position + step * ObjectDistance), numbers.At(position + step * BytesDistance));
  if (!Judge) return true;
  // Scattered: the row that many entries away (behind, past the leaf's end) lies far from this
  // one in number. Rows stored in the index's order lie a few numbers apart.
  const int32_t away = ahead != 0 ? ahead : numbers.At(position - step * SlotDistance);
  const int64_t gap = static_cast<int64_t>(away) - numbers.At(position);
  return away != 0 && (gap > 4 * SlotDistance || gap < -4 * SlotDistance);
}

bool TKDBRowsetManager::ReadRowFromBlock(int32_t RowNumber, std::unique_ptr<TKDBRowsetRow>& Target) {
  if (!Target || Target->ReadBufferStream().ReadSize() != ReadBufferStreamSize()) Target = CreateNewRow();
  if (!ReadFromBlock(RowNumber, *Target)) return false;
  if (!Target->ReadDamage().empty()) RaiseRowCorrupt(RowNumber, Target->ReadDamage());
  return true;
}

bool TKDBRowsetManager::ViewRowInBlock(int32_t RowNumber, std::unique_ptr<TKDBRowsetRow>& View) {
  // A view's size is the stored row's, as ViewFromBlock's check keeps it.
  if (!View) View = CreateNewRow();
  if (!ViewFromBlock(RowNumber, *View)) return false;
  if (!View->ReadDamage().empty()) RaiseRowCorrupt(RowNumber, View->ReadDamage());
  return true;
}

bool TKDBRowsetManager::LoadRowFromBlock(int32_t RowNumber, std::unique_ptr<TKDBRowsetRow>& Target,
                                         bool& FoundChanges) {
  FoundChanges = false;
  if (!Target || Target->ReadBufferStream().ReadSize() != ReadBufferStreamSize()) Target = CreateNewRow();
  if (!LoadFromBlock(RowNumber, *Target, FoundChanges)) return false;
  if (!Target->ReadDamage().empty()) RaiseRowCorrupt(RowNumber, Target->ReadDamage());
  return true;
}

TKDBRowsetRow* TKDBRowsetManager::GetRowAsStored(int32_t RowNumber, int32_t ReadAheadRows) {
  bool changes = false;
  TKDBRowsetRow* row = FetchRow(RowNumber, true, 1, ReadAheadRows, changes);
  if (changes) row = FetchRow(RowNumber, true, 1, ReadAheadRows, changes);
  if (changes) RaiseRowCorrupt(RowNumber, u"The file kept changing on disk while the row was read");
  return row;
}

TKDBRowsetRow* TKDBRowsetManager::TakeFreeRowFromBlock(int32_t Number) {
  // Only the two fields the list's check reads are looked at where the block holds them (every
  // row is longer than its header: the RowID's slot follows it); a row that fails the check is
  // fetched, to be refused as the fetch words it.
  const uint8_t* stored = PeekBlockBytes(Number);
  if (stored == nullptr || stored[4] != rsDeleted) return nullptr;
  int32_t next = 0;
  std::memcpy(&next, stored, sizeof next);
  if (!FreeLinkSound(Number, next)) return nullptr;
  // Rows are the only buffers of a row file's cache.
  auto* row = static_cast<TKDBRowsetRow*>(TakeBufferToOverwrite(Number));
  row->InitializeReused();
  WriteNextFreeNumber(next);
  return row;
}

TKDBRowsetRow* TKDBRowsetManager::GetNextFreeRow(bool Cleared) {
  if (ReadStoredNextFreeNumber() != 0) return TakeListedRow(Cleared);
  FLastFreeTaken = 0;
  // A row past the file's end is made, not fetched: it has no bytes to check or to read.
  auto* row = static_cast<TKDBRowsetRow*>(AppendBuffer());
  // The cache initialized the appended row as it took it; a second Initialize changes only a
  // pooled row last deleted, which the first made reused and this makes live.
  if (row->ReadStatus() != rsLive) row->Initialize();
  return row;
}

TKDBRowsetRow* TKDBRowsetManager::TakeListedRow(bool Cleared) {
  const int32_t number = ReadNextFreeNumber();
  int32_t direction = 0;
  if (FLastFreeTaken != 0) {
    if (number == FLastFreeTaken - 1) direction = -1;
    if (number == FLastFreeTaken + 1) direction = 1;
  }
  FLastFreeTaken = 0;
  if (Cleared) {
    if (TKDBRowsetRow* row = TakeFreeRowFromBlock(number)) {
      FLastFreeTaken = number;
      return row;
    }
  }
  TKDBRowsetRow* row =
      GetRow(number, direction != 0, direction, direction != 0 ? GetDefaultMaxReadAheadBufferCount() : 0);
  // Only a deleted row linking into the file comes off the list: anything else is a damaged
  // list that would hand a live row, or one outside the file, to the insert.
  int32_t next = row->ReadNextNumber();
  bool deleted = row->ReadStatus() == rsDeleted;
  if (!deleted || !FreeLinkSound(number, next)) {
    PutRow(row);
    RaiseRowCorrupt(number, FormatText(u"Invalid next free %s pointer (%s)",
                                       {u"row", IntToKStr(deleted ? next : number)}));
  }
  WriteNextFreeNumber(next);
  FLastFreeTaken = number;
  row->Initialize();
  return row;
}

void TKDBRowsetManager::SetNextFreeRow(TKDBRowsetRow* FreeRow) {
  FreeRow->WriteNextNumber(ReadStoredNextFreeNumber());
  WriteNextFreeNumber(FreeRow->ReadNumber());
}

void TKDBRowsetManager::PutRow(TKDBRowsetRow* Row) {
  PutBuffer(Row);
}

int32_t TKDBRowsetManager::GetLastRowID() {
  int32_t value = IncrementWithWrap(FLastRowID, 1);
  WriteModified(true);
  return value;
}

int32_t TKDBRowsetManager::GetLastVersion() {
  int32_t value = IncrementWithWrap(FLastVersion, 1);
  WriteModified(true);
  return value;
}

int32_t TKDBRowsetManager::GetLastValue(int32_t Index) {
  int32_t increment = FRowsetTable->ReadRowColumns()->GetColumn(Index)->ReadIncrementValue();
  int32_t value = IncrementWithWrap(FLastValues.at(static_cast<size_t>(Index)), increment);
  WriteModified(true);
  return value;
}

void TKDBRowsetManager::SetLastValue(int32_t Index, int32_t Value) {
  FLastValues.at(static_cast<size_t>(Index)) = Value;
  WriteModified(true);
}

void TKDBRowsetManager::RaiseLastValues(TKDBRowValues& Values) {
  TKDBColumns* columns = FRowsetTable->ReadRowColumns();
  const TKDBSelectedColumns& identity = columns->ReadIdentityColumns();
  for (int32_t index = 0; index < identity.ReadCount(); ++index) {
    TKDBColumn* column = identity.GetColumn(index);
    if (!column->ReadIdentity()) continue;
    size_t position = static_cast<size_t>(column->ReadPosition());
    TKDBRowValue* value = Values.GetValue(column->ReadPosition());
    if (value->ReadNull() || position >= FLastValues.size()) continue;
    int32_t raised = MaxInteger(FLastValues[position], value->ReadAsInteger());
    if (raised == FLastValues[position]) continue;
    FLastValues[position] = raised;
    WriteModified(true);
  }
}

void TKDBRowsetManager::SetRowCount(int32_t Value) {
  FRowCount = Value;
  WriteModified(true);
}

void TKDBRowsetManager::IncRowCount() {
  SetRowCount(FRowCount + 1);
}

void TKDBRowsetManager::DecRowCount() {
  SetRowCount(FRowCount - 1);
}

bool TKDBRowsetManager::LockRow(int32_t RowNumber) {
  if (RowNumber <= 0) return false;
  TKDBFileStream& file = OpenStream();
  if (ReadFileManager().ReadExclusiveFileAccess()) return file.ExclusiveLockRow(RowNumber);
  return LockRegion(file, RowNumber, 1);
}

bool TKDBRowsetManager::LockRegion(TKDBFileStream& File, int32_t FirstRow, int32_t Count) {
  int64_t offset = ReadFileManager().ReadMaximumLockedFileSize() + static_cast<int64_t>(FirstRow);
  // Sessions of this process that could meet on the rows meet in the file object's own list.
  if (PrivateToSession()) return File.LockRegionInProcess(offset, Count);
  return File.LockRegion(offset, Count);
}

bool TKDBRowsetManager::UnlockRow(int32_t RowNumber) {
  return ReleaseRows(RowNumber, 1);
}

bool TKDBRowsetManager::LockRows(int32_t FirstRow, int32_t Count) {
  if (FirstRow <= 0 || Count <= 0 || FirstRow > INT32_MAX - Count) return false;
  TKDBFileStream& file = OpenStream();
  if (ReadFileManager().ReadExclusiveFileAccess()) {
    for (int32_t row = FirstRow; row < FirstRow + Count; ++row) {
      if (file.ExclusiveLockRow(row)) continue;
      for (int32_t taken = FirstRow; taken < row; ++taken) file.ExclusiveUnlockRow(taken);
      return false;
    }
    return true;
  }
  return LockRegion(file, FirstRow, Count);
}

bool TKDBRowsetManager::ReleaseRows(int32_t FirstRow, int32_t Count) {
  if (FirstRow <= 0 || Count <= 0 || FirstRow > INT32_MAX - Count) return false;
  TKDBFileStream& file = OpenStream();
  if (ReadFileManager().ReadExclusiveFileAccess()) {
    bool released = true;
    for (int32_t row = FirstRow; row < FirstRow + Count; ++row) released = file.ExclusiveUnlockRow(row) && released;
    return released;
  }
  // A row's byte may be held alone or as part of a range (an escalated lock); either way one
  // call gives the run back.
  int64_t offset = ReadFileManager().ReadMaximumLockedFileSize() + static_cast<int64_t>(FirstRow);
  if (PrivateToSession()) return file.ReleaseRegionInProcess(offset, Count);
  return file.ReleaseRegion(offset, Count);
}

}  // namespace kdb

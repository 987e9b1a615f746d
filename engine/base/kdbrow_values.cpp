// The row (one value per column over a bound row buffer): whole-row clearing, copying,
// comparison, the stream form and the BLOB passes; and the set of locked rows.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <typeinfo>

#include "engine/base/kdbrow.h"
#include "engine/base/kdbstring.h"

namespace kdb {

// ---- Row values -------------------------------------------------------------------------------

TKDBRowValues::TKDBRowValues(int32_t CharacterSetToUse, const TKDBRowLayout& ColumnsToUse,
                             bool CreateComputed)
    : TKDBValues(CharacterSetToUse, true), FColumns(ColumnsToUse), FCreateComputedColumns(CreateComputed) {
  CreateValues(CreateComputed);
}

void TKDBRowValues::CreateValues(bool CreateComputed) {
  FResetPending = true;
  FOnlyPending = nullptr;
  int32_t count = FColumns.ReadCount();
  WriteCapacity(count);
  for (int32_t index = 0; index < count; ++index) {
    const TKDBRowColumn& column = *FColumns.GetColumn(index);
    if (CreateComputed && column.ReadComputed())
      Add(new TKDBComputedRowValue(*this, column));
    else
      Add(new TKDBStaticRowValue(*this, column));
  }
}

TKDBValue* TKDBRowValues::CreateValue(int32_t Index) {
  if (Index < 0 || Index >= FColumns.ReadCount()) return nullptr;
  FResetPending = true;
  FOnlyPending = nullptr;
  const TKDBRowColumn& column = *FColumns.GetColumn(Index);
  if (FCreateComputedColumns && column.ReadComputed()) return new TKDBComputedRowValue(*this, column);
  return new TKDBStaticRowValue(*this, column);
}

void TKDBRowValues::RaiseValueIndexError() {
  throw EListError(u"Row value index out of bounds");
}

TKDBMemoryStream& TKDBRowValues::Buffer() const {
  if (FBufferStream == nullptr) throw EInvalidOperation(u"A row was used before it was bound to a buffer");
  return *FBufferStream;
}

void TKDBRowValues::SetBufferStream(TKDBMemoryStream* Stream) {
  FBufferStream = Stream;
  Reset();
}

void TKDBRowValues::Bind(TKDBMemoryStream* Stream, TKDBRowBlobAccess* BlobAccess,
                         TKDBComputedColumnEvaluator* Evaluator) {
  FBlobAccess = BlobAccess;
  FEvaluator = Evaluator;
  SetBufferStream(Stream);
}

void TKDBRowValues::ReadBlobStream(int32_t BlockNumber, TKDBMemoryStream& Stream, bool Compressed) {
  if (FBlobAccess == nullptr)
    throw EInvalidOperation(u"A row read a large object before it was given BLOB access");
  FBlobAccess->ReadBlobStream(*this, BlockNumber, Stream, Compressed);
}

void TKDBRowBlobAccess::RaiseDamagedBlob(TKDBRowValues&, const KString& Msg) {
  throw EKDBStreamError(Msg);
}

void TKDBRowValues::RaiseDamagedBlob(const KString& Msg) {
  if (FBlobAccess != nullptr) FBlobAccess->RaiseDamagedBlob(*this, Msg);
  throw EKDBStreamError(Msg);
}

void TKDBRowValues::WriteBlobStream(int32_t RowVersion, int32_t& BlockNumber, int32_t& Size,
                                    int32_t Compression, TKDBMemoryStream& Stream) {
  if (FBlobAccess == nullptr)
    throw EInvalidOperation(u"A row stored a large object before it was given BLOB access");
  FBlobAccess->WriteBlobStream(*this, RowVersion, BlockNumber, Size, Compression, Stream);
}

void TKDBRowValues::EvaluateComputedColumn(TKDBExprToken* Tokens, TKDBValue& Value) {
  if (FEvaluator == nullptr)
    throw EInvalidOperation(u"A row evaluated a computed column before it was given an evaluator");
  FEvaluator->EvaluateComputedColumn(*this, Tokens, Value);
}

void TKDBRowValues::WriteModified(bool Value) {
  // Unmarking: with nothing pending every value is a clean static one (a computed value always
  // holds state), and with one value pending every other is.
  TKDBRowValue* only = nullptr;
  if (!Value && (!FResetPending || (only = OnlyPendingValue()) != nullptr)) {
    if (only != nullptr) only->WriteModified(false);
    FModified = false;
    return;
  }
  for (int32_t index = 0, count = ReadCount(); index < count; ++index) {
    auto* value = static_cast<TKDBRowValue*>(ReadItems(index));
    // Every row written is unmarked whole: a static value keeps the inherited write, reached
    // without the virtual call, and one without either mark has nothing to clear.
    if (!Value && typeid(*value) == typeid(TKDBStaticRowValue)) {
      if (value->FModified || value->FLastModified) value->ClearModifiedMark();
      continue;
    }
    value->WriteModified(Value);
  }
  FModified = Value;
}

void TKDBRowValues::ResetValue(TKDBRowValue& Value) {
  // Nearly every value is a static one: its final class's Reset is called directly, and not at
  // all when it has nothing to undo (its state is a loaded stream, which it reports).
  if (typeid(Value) == typeid(TKDBStaticRowValue)) {
    if (Value.ReadResetPending()) static_cast<TKDBStaticRowValue&>(Value).Reset();
  } else {
    Value.Reset();
  }
}

void TKDBRowValues::Reset() {
  // Inside the count: the items without GetValue's check, once per value of every row bound,
  // unless the last walk left every value clean and none has changed since, or but one.
  if (FResetPending) {
    if (TKDBRowValue* only = OnlyPendingValue()) {
      ResetValue(*only);
      FResetPending = only->ReadResetPending();
    } else {
      // The walk finds what stays pending; a value that resetting marks again is noted
      // meanwhile, and what the walk finds replaces that.
      TKDBRowValue* pendingValue = nullptr;
      int32_t pendingAt = 0, pending = 0;
      for (int32_t index = 0, count = ReadCount(); index < count; ++index) {
        auto* value = static_cast<TKDBRowValue*>(ReadItems(index));
        ResetValue(*value);
        if (value->ReadResetPending()) {
          pendingValue = value;
          pendingAt = index;
          ++pending;
        }
      }
      FResetPending = pending > 0;
      FOnlyPending = pending == 1 ? pendingValue : nullptr;
      FOnlyPendingAt = pendingAt;
    }
  }
  FModified = false;
}

bool TKDBRowValues::SkipReferencingLook() {
  for (int32_t index = 0, count = FColumns.ReadCount(); index < count; ++index)
    if (FColumns.GetColumn(index)->ReadReferencingColumns() != nullptr) return false;
  FNoReferencingColumns = true;
  return true;
}

void TKDBRowValues::Clear() {
  TKDBMemoryStream& buffer = Buffer();
  if (buffer.ReadSize() > 0) std::memset(buffer.ReadMemory(), 0, static_cast<size_t>(buffer.ReadSize()));
  Reset();
}

void TKDBRowValues::ClearAndAssign(TKDBValues& FromValues) {
  TKDBRowValues* fromRow = FromValues.AsRowValues();
  if (&FromValues == this || fromRow == nullptr || fromRow->ReadBufferStream() == nullptr) {
    Clear();
    Assign(FromValues);
    return;
  }
  // Zero what Clear zeroes and the block copy leaves: the row header, and a tail the source's
  // buffer does not reach.
  TKDBMemoryStream& buffer = Buffer();
  const int64_t size = buffer.ReadSize();
  if (size > 0) {
    const int64_t header = std::min<int64_t>(size, RowHeaderSize);
    const int64_t copied = std::max<int64_t>(header, std::min(size, fromRow->Buffer().ReadSize()));
    std::memset(buffer.ReadMemory(), 0, static_cast<size_t>(header));
    if (copied < size) std::memset(buffer.ReadMemory() + copied, 0, static_cast<size_t>(size - copied));
  }
  Reset();
  Assign(FromValues);
}

void TKDBRowValues::Assign(TKDBValues& FromValues) {
  if (&FromValues == this) return;
  TKDBRowValues* fromRow = FromValues.AsRowValues();
  if (fromRow == nullptr) {
    TKDBValues::Assign(FromValues);
    return;
  }
  Reset();
  // One block copy of the column slots; the row header is the owner's.
  TKDBMemoryStream& target = Buffer();
  TKDBMemoryStream& source = fromRow->Buffer();
  int64_t count = std::min(target.ReadSize(), source.ReadSize()) - RowHeaderSize;
  if (count > 0)
    std::memmove(target.ReadMemory() + RowHeaderSize, source.ReadMemory() + RowHeaderSize,
                 static_cast<size_t>(count));
  // A large object changed in the source but not yet stored lives only in its stream: it comes
  // along, still modified, or the copy would read the old data under the copied block number.
  const TKDBRowColumns& blobs = FColumns.ReadBlobColumns();
  for (int32_t index = 0; index < blobs.ReadCount(); ++index) {
    int32_t position = blobs.GetColumn(index)->ReadPosition();
    if (position >= fromRow->ReadCount()) continue;
    auto* from = dynamic_cast<TKDBStaticRowValue*>(fromRow->GetValue(position));
    auto* to = dynamic_cast<TKDBStaticRowValue*>(GetValue(position));
    if (from == nullptr || to == nullptr || !from->ReadBlobStreamLoaded() || !from->ReadModified()) continue;
    TKDBMemoryStream& data = *from->ReadBlobStream();
    int64_t dataPosition = data.ReadPosition();
    data.WritePosition(0);
    to->FillBlobStreamFrom(data, static_cast<int32_t>(data.ReadSize()));
    data.WritePosition(dataPosition);
    to->WriteModified(true);
  }
}

int32_t TKDBRowValues::CompareAt(TKDBRowValue& Item, TKDBValue& Other, bool LastPosition,
                                 int32_t PartialLength, bool CaseInsensitive) {
  if (Item.IsTextType())
    return Item.Compare(Other, LastPosition ? PartialLength : 0, CaseInsensitive, Item.ReadCollation());
  return Item.Compare(Other, 0, false, 0);
}

int32_t TKDBRowValues::Compare(TKDBValues& ValuesToCompare, int32_t PartialLength, bool CaseInsensitive) {
  int32_t otherCount = ValuesToCompare.ReadCount();
  int32_t common = std::min(ReadCount(), otherCount);
  for (int32_t index = 0; index < common; ++index) {
    TKDBRowValue& item = *GetValue(index);
    if (item.ReadColumn().ReadHidden()) continue;
    TKDBValue* other = ValuesToCompare.ReadItems(index);
    if (other == nullptr) throw EListError(u"A row cannot be compared with an empty position");
    int32_t result = CompareAt(item, *other, index == otherCount - 1, PartialLength, CaseInsensitive);
    if (result != 0) return result;
  }
  return 0;
}

int32_t TKDBRowValues::Compare(TKDBValues& ValuesToCompare, int32_t PartialLength, bool CaseInsensitive,
                               const TKDBRowColumns& ColumnsToCompare) {
  int32_t common = std::min(ColumnsToCompare.ReadCount(), ValuesToCompare.ReadCount());
  for (int32_t index = 0; index < common; ++index) {
    TKDBRowValue& item = *GetValue(ColumnsToCompare.GetColumn(index)->ReadPosition());
    TKDBValue* other = ValuesToCompare.ReadItems(index);
    if (other == nullptr) throw EListError(u"A row cannot be compared with an empty position");
    int32_t result = CompareAt(item, *other, index == common - 1, PartialLength, CaseInsensitive);
    if (result != 0) return result;
  }
  return 0;
}

void TKDBRowValues::Save(TKDBMemoryStream& Stream, bool StreamModified) {
  TKDBMemoryStream& buffer = Buffer();
  int32_t count = static_cast<int32_t>(buffer.ReadSize()) - RowHeaderSize;
  if (count > 0) Stream.Write(buffer.ReadMemory() + RowHeaderSize, count);
  if (!StreamModified) return;
  for (int32_t index = 0; index < ReadCount(); ++index) Stream.WriteBoolean(GetValue(index)->ReadModified());
}

void TKDBRowValues::Load(TKDBMemoryStream& Stream, bool StreamModified) {
  TKDBMemoryStream& buffer = Buffer();
  int32_t count = std::max(static_cast<int32_t>(buffer.ReadSize()) - RowHeaderSize, 0);
  int32_t flags = StreamModified ? ReadCount() : 0;
  // Checked before anything is read, so that a short stream leaves the row as it was.
  if (Stream.RemainingSize() < count + flags) throw EKDBStreamError(u"A row in a stream is cut short");
  Reset();
  if (count > 0) Stream.Read(buffer.ReadMemory() + RowHeaderSize, count);
  for (int32_t index = 0; index < flags; ++index) {
    bool modified = Stream.ReadBoolean();
    TKDBRowValue& value = *GetValue(index);
    // Computed and generated values are the row's own work, never the stream's.
    if (value.ReadColumn().ReadComputed() || value.ReadColumn().ReadGenerated()) continue;
    value.WriteModified(modified);
  }
}

void TKDBRowValues::LoadBlobStreams() {
  const TKDBRowColumns& blobs = FColumns.ReadBlobColumns();
  for (int32_t index = 0; index < blobs.ReadCount(); ++index)
    GetValue(blobs.GetColumn(index)->ReadPosition())->LoadBlobStream();
}

void TKDBRowValues::SaveBlobStreams(int32_t RowVersion) {
  const TKDBRowColumns& blobs = FColumns.ReadBlobColumns();
  for (int32_t index = 0; index < blobs.ReadCount(); ++index)
    GetValue(blobs.GetColumn(index)->ReadPosition())->SaveBlobStream(RowVersion);
}

void TKDBRowValues::UnloadBlobStreams() {
  for (int32_t index = 0; index < ReadCount(); ++index) GetValue(index)->UnloadBlobStream();
}

void TKDBRowValues::SetBlobBlockNumbers(TKDBRowValues& NewValues) {
  const TKDBRowColumns& blobs = FColumns.ReadBlobColumns();
  for (int32_t index = 0; index < blobs.ReadCount(); ++index) {
    int32_t position = blobs.GetColumn(index)->ReadPosition();
    GetValue(position)->WriteBlobBlockNumber(NewValues.GetValue(position)->ReadBlobBlockNumber());
  }
}

void TKDBRowValues::ClearBlobBlockNumbers() {
  const TKDBRowColumns& blobs = FColumns.ReadBlobColumns();
  for (int32_t index = 0; index < blobs.ReadCount(); ++index)
    GetValue(blobs.GetColumn(index)->ReadPosition())->WriteBlobBlockNumber(0);
}

// ---- Row locks --------------------------------------------------------------------------------

TKDBRowLocks::TKDBRowLocks() = default;

TKDBRowLocks::~TKDBRowLocks() {
  RemoveAll();
  for (TLockMap::node_type& node : FSpare) delete node.mapped().Lock;
}

int32_t TKDBRowLocks::ReadCount() const {
  return static_cast<int32_t>(FLocks.size());
}

void TKDBRowLocks::Add(TKDBBaseObject* LockOwner, int32_t RowNumber, bool KeepTrans) {
  if (RowNumber <= 0) return;
  if (FSpare.empty()) {
    auto [entry, added] = FLocks.try_emplace(RowNumber);
    if (!added) return;
    try {
      entry->second.Lock = new TKDBRowLock(LockOwner, KeepTrans);
    } catch (...) {
      FLocks.erase(entry);
      throw;
    }
    return;
  }
  const auto place = FLocks.lower_bound(RowNumber);
  if (place != FLocks.end() && place->first == RowNumber) return;
  TLockMap::node_type node = std::move(FSpare.back());
  FSpare.pop_back();
  TKDBRowLock*& lock = node.mapped().Lock;
  if (lock == nullptr) {
    try {
      lock = new TKDBRowLock(LockOwner, KeepTrans);
    } catch (...) {
      FSpare.push_back(std::move(node));
      throw;
    }
  }
  lock->FOwner = LockOwner;
  lock->FKeepTransaction = KeepTrans;
  node.key() = RowNumber;
  FLocks.insert(place, std::move(node));
}

void TKDBRowLocks::Retire(TLockMap::iterator Entry) {
  TLockMap::node_type node = FLocks.extract(Entry);
  TEntry& entry = node.mapped();
  if (entry.Borrowed) {
    entry.Lock = nullptr;
    entry.Borrowed = false;
  }
  if (FSpare.size() < SpareNodes) {
    try {
      FSpare.push_back(std::move(node));
      return;
    } catch (...) {
      // No room for the spare after all: the node goes as it always went.
    }
  }
  delete entry.Lock;
}

void TKDBRowLocks::AddRowLock(int32_t RowNumber, TKDBRowLock* RowLockToAdd) {
  if (RowNumber <= 0) return;
  Remove(RowNumber);
  FLocks[RowNumber] = TEntry{RowLockToAdd, true};
}

bool TKDBRowLocks::Find(int32_t RowNumber) const {
  return FLocks.count(RowNumber) > 0;
}

bool TKDBRowLocks::Find(int32_t RowNumber, TKDBRowLock*& RowLock) const {
  auto entry = FLocks.find(RowNumber);
  RowLock = entry != FLocks.end() ? entry->second.Lock : nullptr;
  return entry != FLocks.end();
}

bool TKDBRowLocks::FindNext(int32_t& RowNumber) const {
  TKDBRowLock* lock = nullptr;
  return FindNext(RowNumber, lock);
}

bool TKDBRowLocks::FindNext(int32_t& RowNumber, TKDBRowLock*& RowLock) const {
  auto entry = FLocks.upper_bound(RowNumber);
  if (entry == FLocks.end()) {
    RowLock = nullptr;
    return false;
  }
  RowNumber = entry->first;
  RowLock = entry->second.Lock;
  return true;
}

TKDBRowLock* TKDBRowLocks::Delete(int32_t RowNumber) {
  auto entry = FLocks.find(RowNumber);
  if (entry == FLocks.end()) return nullptr;
  TKDBRowLock* lock = entry->second.Lock;
  FLocks.erase(entry);
  return lock;
}

void TKDBRowLocks::Remove(int32_t RowNumber) {
  auto entry = FLocks.find(RowNumber);
  if (entry != FLocks.end()) Retire(entry);
}

bool TKDBRowLocks::MoveTo(int32_t RowNumber, TKDBRowLocks& Target) {
  auto entry = FLocks.find(RowNumber);
  if (entry == FLocks.end() || entry->second.Borrowed) return false;
  auto node = FLocks.extract(entry);
  // Rows mostly arrive in ascending order: the end is then the place, found without a search.
  const bool last = Target.FLocks.empty() || std::prev(Target.FLocks.end())->first < RowNumber;
  if (last) {
    Target.FLocks.insert(Target.FLocks.end(), std::move(node));
    return true;
  }
  auto placed = Target.FLocks.insert(std::move(node));
  if (!placed.inserted) delete placed.node.mapped().Lock;
  return true;
}

void TKDBRowLocks::RemoveAll() {
  for (auto& [rowNumber, entry] : FLocks)
    if (!entry.Borrowed) delete entry.Lock;
  FLocks.clear();
}

}  // namespace kdb

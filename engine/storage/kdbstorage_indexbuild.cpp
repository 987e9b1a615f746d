// Building an index at once from sorted keys: pages are filled whole, leaves linked in order,
// and every level above gets one entry per page below, as a root split would give it.
#include "engine/storage/kdbstorage_indexbuild.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <typeinfo>

#include "engine/base/kdbcommon_numeric.h"
#include "engine/base/kdbrow.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/storage/kdbstorage_indexmgr.h"
#include "engine/storage/kdbstorage_indexnav.h"
#include "engine/storage/kdbstorage_wordsort.h"

namespace kdb {

namespace {

// Entry numbers 0 to Count - 1 into Order, sorted by their words: Columns + 1 a key, the last
// holding the entry's number in its low half, as Fill writes them; NewKeys by sorted position,
// 1 where the key's column words differ from the one before. False (Order and NewKeys
// untouched) when Fill refuses an entry.
template <size_t Columns, typename TFill>
bool SortWordKeys(size_t Count, TFill&& Fill, std::vector<int32_t>& Order, std::vector<uint8_t>& NewKeys) {
  using TWords = std::array<uint64_t, Columns + 1>;
  // The keys are held by value in fixed-size arrays, which compare word by word from the first
  // column on. The last word holds the RowID above the entry's number, so no two keys are equal
  // and the order is fully determined: entries with equal columns come by RowID, then in the order
  // they were added.
  std::vector<TWords> keys(Count);
  for (size_t entry = 0; entry < Count; ++entry)
    if (!Fill(entry, keys[entry].data())) return false;
  // Keys often come in order (a result filled in the order of the source its index follows):
  // one pass that finds them so spares the sort.
  if (!std::is_sorted(keys.begin(), keys.end())) SortKeyWords(keys);
  // Order and NewKeys are first touched here, after Fill has taken every entry, so a refusal above
  // lets the caller sort another way from a clean start.
  Order.resize(Count);
  for (size_t entry = 0; entry < Count; ++entry)
    Order[entry] = static_cast<int32_t>(static_cast<uint32_t>(keys[entry][Columns]));
  // The first entry has nothing before it and so keeps its 1; the loop decides the others.
  NewKeys.assign(Count, 1);
  for (size_t entry = 1; entry < Count; ++entry) {
    // Only the column words are compared. The last word is left out, because it differs for every
    // entry and would turn each duplicate into a new key.
    uint8_t differs = 0;
    for (size_t column = 0; column < Columns; ++column)
      differs |= keys[entry][column] != keys[entry - 1][column] ? 1 : 0;
    NewKeys[entry] = differs;
  }
  return true;
}

}  // namespace

// Decides how keys are kept. When every key column has a type that fits 64 bits, the index is
// compact: each entry is a row of cells in FCells. The first column of another type, or one whose
// source column is not found, ends the loop with FCompact false, and whole key objects are kept in
// FKeys instead. FKinds is then incomplete, so code that reads it must check FCompact first.
TKDBIndexBuilder::TKDBIndexBuilder(int32_t CharacterSetToUse, TKDBIndex* Index)
    : FCharacterSet(CharacterSetToUse), FIndex(Index) {
  TKDBIndexColumns* columns = Index->ReadIndexColumns();
  TKDBIndexKeyValues order(CharacterSetToUse, Index);
  for (int32_t position = 0; position < columns->ReadCount() && FCompact; ++position) {
    TKDBColumn* column = columns->GetIndexColumn(position)->FindSourceColumn();
    FDescending.push_back(order.GetColumnDescending(position) ? 1 : 0);
    switch (column == nullptr ? -1 : column->ReadDataType()) {
      case DataTypeBoolean:
        FKinds.push_back(ckBoolean);
        break;
      case DataTypeSmallInt:
        FKinds.push_back(ckSmallInt);
        break;
      case DataTypeInteger:
      case DataTypeDate:
      case DataTypeTime:
      case DataTypeYearMonthInterval:
        FKinds.push_back(ckInteger);
        break;
      case DataTypeBigInt:
      case DataTypeTimeStamp:
      case DataTypeDayTimeInterval:
        FKinds.push_back(ckLargeInt);
        break;
      case DataTypeDecimal:
        FKinds.push_back(ckCurrency);
        break;
      case DataTypeFloat:
        FKinds.push_back(ckDouble);
        break;
      default:
        FCompact = false;
    }
  }
  if (FCompact)
    for (int32_t position = 0; position < columns->ReadCount(); ++position)
      FPositions.push_back(columns->GetIndexColumn(position)->ReadSourceColumn()->ReadPosition());
  const int32_t type = Index->ReadIndexType();
  // For the other index types AddRow stores RowID 0 and does not read the row's RowID column.
  FKeepsRowID = type == 0 || type == 2 || type == 3;
  const int64_t count = columns->ReadCount();
  // An estimate of what one entry occupies, worked out once so that Add and AddRow only have to
  // add it to FMemoryUsed. Spare capacity of the vectors is not counted.
  FEntryCost =
      FCompact ? static_cast<int64_t>(sizeof(TEntry)) + count * static_cast<int64_t>(sizeof(TCell))
               : static_cast<int64_t>(sizeof(TEntry) + sizeof(void*) + sizeof(TKDBContainedIndexKeyValues)) +
                     count * static_cast<int64_t>(sizeof(TKDBContainedIndexKeyValue) + sizeof(void*)) +
                     Index->ReadKeySize();
}

// Turns a value into a cell through the general value interface. A double is kept as its bit
// pattern and a decimal as its scaled integer, so whoever reads Bits must go by FKinds for the
// same position. A null returns early, and its Bits carry no meaning.
TKDBIndexBuilder::TCell TKDBIndexBuilder::MakeCell(TKDBValue& Value, size_t Position) const {
  TCell cell;
  cell.Null = Value.ReadNull();
  if (cell.Null) return cell;
  switch (FKinds[Position]) {
    case ckBoolean:
      cell.Bits = Value.GetRawBoolean() ? 1 : 0;
      break;
    case ckSmallInt:
      cell.Bits = Value.GetRawSmallInt();
      break;
    case ckInteger:
      cell.Bits = Value.GetRawInteger();
      break;
    case ckLargeInt:
      cell.Bits = Value.GetRawLargeInt();
      break;
    case ckCurrency:
      cell.Bits = Value.GetRawCurrency().Value;
      break;
    case ckDouble:
      cell.Bits = std::bit_cast<int64_t>(Value.GetRawDouble());
      break;
  }
  return cell;
}

// Inline: AddRow reads every key column of every row here.
[[gnu::always_inline]] inline bool TKDBIndexBuilder::ReadSlotCell(TKDBValue& Value, size_t Position,
                                                                 TCell& Cell) const {
  // The exact class: ReadSlotField is not virtual.
  if (typeid(Value) != typeid(TKDBStaticRowValue)) return false;
  // The cast holds because the exact class was just compared. A false from here on means only that
  // the slot could not be read directly; AddRow then takes the value through MakeCell.
  const auto& row = static_cast<const TKDBStaticRowValue&>(Value);
  // The type of Number selects the width read from the slot, and Bits turns the number into the
  // cell's 64 bits. A null gives Bits 0.
  auto read = [&](auto Number, auto&& Bits) {
    if (!row.ReadSlotField(Number, Cell.Null)) return false;
    Cell.Bits = Cell.Null ? 0 : Bits(Number);
    return true;
  };
  auto widen = [](auto Number) { return static_cast<int64_t>(Number); };
  switch (FKinds[Position]) {
    case ckBoolean:
      // Any non-zero byte becomes 1, as in MakeCell, so cells made by either path compare equal
      // for the same truth value.
      return read(uint8_t{0}, [](uint8_t Number) { return int64_t{Number != 0 ? 1 : 0}; });
    case ckSmallInt:
      return read(int16_t{0}, widen);
    case ckInteger:
      return read(int32_t{0}, widen);
    case ckLargeInt:
    case ckCurrency:
      return read(int64_t{0}, widen);
    case ckDouble:
      return read(0.0, [](double Number) { return std::bit_cast<int64_t>(Number); });
  }
  return false;
}

// Keeps one key with the number its leaf entry will carry. FEntries runs parallel to the key
// storage: entry i has its cells from i times the column count in FCells, or its key at FKeys[i].
// Both must grow together, since every later step finds a key by its entry number alone. In the
// general form a copy is kept, so Key may be reused by the caller.
void TKDBIndexBuilder::Add(TKDBKeyValues& Key, int32_t RowNumber) {
  if (FCompact) {
    for (size_t position = 0; position < FKinds.size(); ++position)
      FCells.push_back(MakeCell(*Key.ReadItems(static_cast<int32_t>(position)), position));
  } else {
    auto copy = std::make_unique<TKDBContainedIndexKeyValues>(FCharacterSet, FIndex);
    copy->Assign(Key);
    FKeys.push_back(std::move(copy));
  }
  FEntries.push_back({Key.ReadRowID(), RowNumber});
  FMemoryUsed += FEntryCost;
}

// Does the work of Add straight from a row, without a key being made first. False means that the
// index is not compact and nothing was added; the caller then has to build the key and use Add.
bool TKDBIndexBuilder::AddRow(TKDBRowValues& Row, int32_t RowNumber) {
  if (!FCompact) return false;
  // The values a table's key of the row refers to, read in the key's order.
  for (size_t position = 0; position < FPositions.size(); ++position) {
    TKDBValue& value = *Row.GetValue(FPositions[position]);
    TCell cell;
    if (!ReadSlotCell(value, position, cell)) cell = MakeCell(value, position);
    FCells.push_back(cell);
  }
  int32_t rowID = 0;
  if (FKeepsRowID) {
    TKDBValue& value = *Row.GetValue(0);
    bool null = true;
    // The RowID column's integer as ReadAsInteger answers it (the raw read of an INTEGER
    // value), from its slot where it lies.
    if (typeid(value) != typeid(TKDBStaticRowValue) || value.ReadDataType() != DataTypeInteger ||
        !static_cast<TKDBStaticRowValue&>(value).ReadSlotField(rowID, null) || null)
      rowID = value.ReadAsInteger();
  }
  FEntries.push_back({rowID, RowNumber});
  FMemoryUsed += FEntryCost;
  return true;
}

// Swapping with empty vectors gives the memory back, which clear() would not do because it keeps
// the capacity. The column kinds and positions stay, so the builder can take entries again.
void TKDBIndexBuilder::Clear() {
  std::vector<TEntry>().swap(FEntries);
  std::vector<TCell>().swap(FCells);
  std::vector<std::unique_ptr<TKDBContainedIndexKeyValues>>().swap(FKeys);
  FMemoryUsed = 0;
}

// Compares two entries by their columns only; the RowID is left to the caller. Two nulls are equal
// and a null comes before any value. A descending column reverses the result for nulls too:
// ascending gives null, 3, 5 and descending gives 5, 3, null. KeyWords must yield the same order,
// because either of them may decide how a build is sorted.
int32_t TKDBIndexBuilder::CompareKeys(int32_t Left, int32_t Right) {
  if (!FCompact)
    return FKeys[static_cast<size_t>(Left)]->Compare(*FKeys[static_cast<size_t>(Right)], 0, false);
  const size_t columns = FKinds.size();
  const TCell* left = &FCells[static_cast<size_t>(Left) * columns];
  const TCell* right = &FCells[static_cast<size_t>(Right) * columns];
  for (size_t position = 0; position < columns; ++position) {
    int32_t order;
    if (left[position].Null || right[position].Null)
      order = left[position].Null == right[position].Null ? 0 : (left[position].Null ? -1 : 1);
    else if (FKinds[position] == ckDouble)
      order = OrderOfDoubles(std::bit_cast<double>(left[position].Bits),
                             std::bit_cast<double>(right[position].Bits));
    else
      order = OrderOf(left[position].Bits, right[position].Bits);
    if (order != 0) return FDescending[position] != 0 ? -order : order;
  }
  return 0;
}

// Writes an entry as unsigned words whose plain comparison gives the order of CompareKeys followed
// by the RowID. Null is word 0. For whole numbers the sign bit is flipped, so -1 becomes
// 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000, which puts negatives below positives. False
// means that the entry has no such word and the whole set must be sorted by values.
bool TKDBIndexBuilder::KeyWords(size_t Entry, uint64_t* Words) const {
  constexpr uint64_t sign = uint64_t{1} << 63;
  const size_t columns = FKinds.size();
  const TCell* cells = &FCells[Entry * columns];
  for (size_t position = 0; position < columns; ++position) {
    const TCell& cell = cells[position];
    uint64_t word = 0;
    if (!cell.Null && FKinds[position] == ckDouble) {
      // Doubles with equal order need equal words, so every NaN becomes one pattern and -0.0
      // becomes 0.0. A negative number has all its bits inverted, because its pattern grows as the
      // number falls; a positive one only gains the top bit. The one NaN pattern is positive and
      // so sorts above infinity. No double yields word 0, which stays free for null.
      const double value = std::bit_cast<double>(cell.Bits);
      const uint64_t bits = std::isnan(value) ? std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN())
                            : value == 0      ? 0
                                              : std::bit_cast<uint64_t>(value);
      word = (bits & sign) != 0 ? ~bits : bits | sign;
    } else if (!cell.Null) {
      word = static_cast<uint64_t>(cell.Bits) ^ sign;
      // The smallest 64-bit number would become 0 and could not be told from a null, so it is
      // refused.
      if (word == 0) return false;
    }
    // Inverting the word reverses the column's order. A null turns from 0 into all ones and so
    // comes last, as in CompareKeys.
    Words[position] = FDescending[position] != 0 ? ~word : word;
  }
  // The RowID is signed, so its sign bit is flipped as well: -1 becomes 0x7FFFFFFF and sorts below
  // 0, which becomes 0x80000000. It takes the high half of the word and the entry's number the low
  // half, from which SortWordKeys reads the order back.
  const uint32_t rowID = static_cast<uint32_t>(FEntries[Entry].RowID) ^ 0x80000000u;
  Words[columns] = (uint64_t{rowID} << 32) | static_cast<uint32_t>(Entry);
  return true;
}

// The word count is a template argument, so only keys of one to four columns are sorted this way.
// False, for a wider key, a general one or a refused number, leaves both vectors as they were, and
// the callers turn to SortByValues.
bool TKDBIndexBuilder::SortByWords(std::vector<int32_t>& Order, std::vector<uint8_t>& NewKeys) const {
  if (!FCompact) return false;
  auto fill = [this](size_t Entry, uint64_t* Words) { return KeyWords(Entry, Words); };
  switch (FKinds.size()) {
    case 1:
      return SortWordKeys<1>(FEntries.size(), fill, Order, NewKeys);
    case 2:
      return SortWordKeys<2>(FEntries.size(), fill, Order, NewKeys);
    case 3:
      return SortWordKeys<3>(FEntries.size(), fill, Order, NewKeys);
    case 4:
      return SortWordKeys<4>(FEntries.size(), fill, Order, NewKeys);
    default:
      return false;
  }
}

// Works for every kind of key, but gives no new-key marks, so BuildLevel compares the neighbours
// itself. Where the key and the RowID are both equal, the order of the entries is not fixed.
void TKDBIndexBuilder::SortByValues(std::vector<int32_t>& Order) {
  Order.resize(FEntries.size());
  std::iota(Order.begin(), Order.end(), 0);
  auto before = [this](int32_t Left, int32_t Right) {
    const int32_t keys = CompareKeys(Left, Right);
    if (keys != 0) return keys < 0;
    return FEntries[static_cast<size_t>(Left)].RowID < FEntries[static_cast<size_t>(Right)].RowID;
  };
  if (!std::is_sorted(Order.begin(), Order.end(), before)) std::sort(Order.begin(), Order.end(), before);
}

// Writes an entry's column values into a page key; the RowID is not written here. Null columns are
// passed over and nothing is cleared, unlike in WriteValues, so Key must arrive with its columns
// null.
void TKDBIndexBuilder::WriteKey(int32_t Entry, TKDBIndexKey& Key) {
  if (!FCompact) {
    Key.Assign(*FKeys[static_cast<size_t>(Entry)]);
    return;
  }
  const TCell* cells = &FCells[static_cast<size_t>(Entry) * FKinds.size()];
  for (size_t position = 0; position < FKinds.size(); ++position) {
    const TCell& cell = cells[position];
    if (cell.Null) continue;
    // The key's own value takes the flag and the number in one write (a decimal is rounded to
    // its column's scale below, as the general path does).
    if (TKDBIndexKeyValue* bound = Key.BoundValue(static_cast<int32_t>(position));
        bound != nullptr && FKinds[position] != ckCurrency) {
      switch (FKinds[position]) {
        case ckBoolean:
          bound->StoreRawBoolean(cell.Bits != 0);
          break;
        case ckSmallInt:
          bound->StoreRawSmallInt(static_cast<int16_t>(cell.Bits));
          break;
        case ckInteger:
          bound->StoreRawInteger(static_cast<int32_t>(cell.Bits));
          break;
        case ckLargeInt:
          bound->StoreRawLargeInt(cell.Bits);
          break;
        case ckDouble:
          bound->StoreRawDouble(std::bit_cast<double>(cell.Bits));
          break;
        case ckCurrency:
          break;
      }
      continue;
    }
    // Reached by decimals, which need rounding to the column's scale, and by columns for which the
    // key has no bound value.
    WriteCellValue(*Key.ReadItems(static_cast<int32_t>(position)), position, cell);
  }
}

// For cells that are not null only: the null flag is cleared before the kind is looked at, so
// callers test Cell.Null first.
void TKDBIndexBuilder::WriteCellValue(TKDBValue& Value, size_t Position, const TCell& Cell) const {
  Value.SetRawNull(false);
  switch (FKinds[Position]) {
    case ckBoolean:
      Value.SetRawBoolean(Cell.Bits != 0);
      break;
    case ckSmallInt:
      Value.SetRawSmallInt(static_cast<int16_t>(Cell.Bits));
      break;
    case ckInteger:
      Value.SetRawInteger(static_cast<int32_t>(Cell.Bits));
      break;
    case ckLargeInt:
      Value.SetRawLargeInt(Cell.Bits);
      break;
    case ckCurrency:
      // At the column's scale, as an assignment from the kept value gives it.
      Value.SetRawCurrency(RoundCurrency(Value.ReadScale(), Currency{Cell.Bits}));
      break;
    case ckDouble:
      Value.SetRawDouble(std::bit_cast<double>(Cell.Bits));
      break;
  }
}

// Key is reused for one entry after another, so it is cleared first. Otherwise an entry with a
// null column would show the value of the entry written before it.
void TKDBIndexBuilder::WriteValues(int32_t Entry, TKDBIndexKeyValues& Key) const {
  Key.Clear();
  const TCell* cells = &FCells[static_cast<size_t>(Entry) * FKinds.size()];
  for (size_t position = 0; position < FKinds.size(); ++position)
    if (!cells[position].Null)
      WriteCellValue(*Key.ReadItems(static_cast<int32_t>(position)), position, cells[position]);
}

// Finds out whether keys can be written as plain bytes and notes each column's offset in
// FSlotPlaces. It is all or nothing: one column that does not qualify empties the list, and an
// empty list is what makes BuildLevel write through the key object. A decimal keeps width 0 and so
// refuses the whole index, since its value has to be rounded to the column's scale.
bool TKDBIndexBuilder::TakeSlotPlaces(TKDBIndexKey& Key) {
  FSlotPlaces.clear();
  FKeySize = Key.ReadKeySize();
  if (!FCompact) return false;
  for (size_t position = 0; position < FKinds.size(); ++position) {
    const TKDBIndexKeyValue* bound = Key.BoundValue(static_cast<int32_t>(position));
    int32_t width = 0;
    switch (FKinds[position]) {
      case ckBoolean:
        width = 1;
        break;
      case ckSmallInt:
        width = 2;
        break;
      case ckInteger:
        width = 4;
        break;
      case ckLargeInt:
      case ckDouble:
        width = 8;
        break;
      case ckCurrency:
        break;
    }
    // A slot is one flag byte followed by the number. An integer thus needs 5 bytes, and at offset
    // 10 it needs a key of at least 15.
    if (bound == nullptr || width == 0 || bound->ReadSlotSize() < 1 + width || bound->ReadKeyOffset() < 0 ||
        bound->ReadKeyOffset() + 1 + width > FKeySize) {
      FSlotPlaces.clear();
      return false;
    }
    FSlotPlaces.push_back(bound->ReadKeyOffset());
  }
  return true;
}

// The byte form of WriteKey, usable only after TakeSlotPlaces has returned true for this index.
// The bytes of a null column are left as they are, so KeyBytes must already read as null there.
void TKDBIndexBuilder::WriteKeyBytes(int32_t Entry, uint8_t* KeyBytes) const {
  const TCell* cells = &FCells[static_cast<size_t>(Entry) * FKinds.size()];
  for (size_t position = 0; position < FKinds.size(); ++position) {
    const TCell& cell = cells[position];
    if (cell.Null) continue;
    // The flag, then the number in its type's width: StoreRaw*'s bytes.
    uint8_t* slot = KeyBytes + FSlotPlaces[position];
    slot[0] = 1;
    switch (FKinds[position]) {
      case ckBoolean:
        slot[1] = cell.Bits != 0 ? 1 : 0;
        break;
      case ckSmallInt: {
        const auto number = static_cast<int16_t>(cell.Bits);
        // Copied with memcpy because the number lies one byte behind the flag, where it need not
        // be aligned for its type.
        std::memcpy(slot + 1, &number, sizeof number);
        break;
      }
      case ckInteger: {
        const auto number = static_cast<int32_t>(cell.Bits);
        std::memcpy(slot + 1, &number, sizeof number);
        break;
      }
      case ckLargeInt:
      case ckDouble:
      case ckCurrency:
        std::memcpy(slot + 1, &cell.Bits, sizeof cell.Bits);
        break;
    }
  }
}

// Builds the tree from the bottom up in an index that has no root yet. The entries are sorted,
// BuildLevel cuts them into leaves and returns one entry per leaf, and those form the level above,
// until a level fits one page and becomes the root. With room for 100 entries a page, 1000 entries
// give 10 leaves, whose 10 entries fill the root. Without entries the file is not touched. The
// kept entries are released only after success.
void TKDBIndexBuilder::Build(TKDBIndexManager& File) {
  if (FEntries.empty()) return;
  if (File.ReadRootNumber() != 0) File.RaiseIndexCorrupt(u"The index to build is not empty");
  std::vector<int32_t> order;
  // The leaves' new-key marks, where the sort by words tells them; empty: by CompareKeys.
  std::vector<uint8_t> leafNewKeys;
  if (!SortByWords(order, leafNewKeys)) SortByValues(order);
  std::vector<TLevelEntry> level;
  level.reserve(order.size());
  // At the leaves Number is the one given to Add or AddRow; in the levels above it is the number
  // of the page below.
  for (int32_t entry : order) level.push_back({entry, FEntries[static_cast<size_t>(entry)].Number});
  std::vector<int32_t>().swap(order);
  File.NoteTreeChange(File.ReadIndexNumber());
  TKDBIndexKey key(FCharacterSet, FIndex);
  // The result is not needed here, because BuildLevel looks at FSlotPlaces itself.
  TakeSlotPlaces(key);
  bool leaves = true;
  try {
    while (!level.empty()) {
      // The marks from the sort count by position among the leaf entries, so they are handed over
      // for that level only. An empty vector makes BuildLevel compare the keys of the higher
      // levels. An empty result means that the root has been written, which ends the loop.
      level = BuildLevel(File, level, leaves, key, leaves ? std::move(leafNewKeys) : std::vector<uint8_t>());
      leaves = false;
    }
  } catch (...) {
    key.WriteIndexPage(nullptr);
    throw;
  }
  key.WriteIndexPage(nullptr);
  Clear();
}

// Adds the entries to a tree through its navigator, in key order, so that neighbouring keys can go
// in as one run. The three callbacks take a position in the sorted order, not an entry number, and
// translate it through order. The entries are released whether the insertion succeeds or fails.
void TKDBIndexBuilder::InsertInOrder(TKDBIndexNavigator& Navigator) {
  if (FEntries.empty()) return;
  std::vector<int32_t> order;
  std::vector<uint8_t> newKeys;
  if (!SortByWords(order, newKeys)) SortByValues(order);
  try {
    // One list for every compact key: the navigator compares it, it keeps nothing of it.
    TKDBContainedIndexKeyValues compact(FCharacterSet, FIndex);
    // For compact keys each call overwrites the same list, so the returned reference shows this
    // entry only until the next call.
    auto entry = [&](int32_t Index, int32_t& Number) -> TKDBKeyValues& {
      const int32_t kept = order[static_cast<size_t>(Index)];
      TKDBIndexKeyValues* key = &compact;
      if (FCompact)
        WriteValues(kept, compact);
      else
        key = FKeys[static_cast<size_t>(kept)].get();
      key->WriteRowID(FEntries[static_cast<size_t>(kept)].RowID);
      Number = FEntries[static_cast<size_t>(kept)].Number;
      return *key;
    };
    auto write = [&](int32_t Index, TKDBIndexKey& Key, int32_t& Number) {
      const int32_t kept = order[static_cast<size_t>(Index)];
      WriteKey(kept, Key);
      Key.WriteRowID(FEntries[static_cast<size_t>(kept)].RowID);
      Number = FEntries[static_cast<size_t>(kept)].Number;
    };
    // A compact key's first cell: its bits are the raw number WriteKey stores, which the leaf's
    // integer search reads where the key is one whole number (it reads no other key so).
    auto number = [&](int32_t Index, int64_t& Number) {
      if (!FCompact) return false;
      const size_t kept = static_cast<size_t>(order[static_cast<size_t>(Index)]);
      const TCell& cell = FCells[kept * FKinds.size()];
      Number = cell.Bits;
      return !cell.Null;
    };
    const auto count = static_cast<int32_t>(order.size());
    // InsertRun takes entries from next on and returns the position of the first one it has not
    // taken, where the following run begins.
    for (int32_t next = 0; next < count;) next = Navigator.InsertRun(entry, write, number, next, count);
  } catch (...) {
    Clear();
    throw;
  }
  Clear();
}

// Cuts one sorted level into pages and returns the level above: for each page, the entry its first
// key comes from and the page's number. When everything fits one page, that page becomes the root
// and the result is empty. Entries in Level stay numbers into FEntries at every height, so keys
// are written from the kept cells or key objects and never read back from a page.
std::vector<TKDBIndexBuilder::TLevelEntry> TKDBIndexBuilder::BuildLevel(TKDBIndexManager& File,
                                                                        const std::vector<TLevelEntry>& Level,
                                                                        bool Leaves, TKDBIndexKey& Key,
                                                                        std::vector<uint8_t> NewKeys) {
  const bool unique = FIndex->ReadUniqueKeys();
  const size_t count = Level.size();
  std::vector<uint8_t> newKey = std::move(NewKeys);
  // In a unique index each entry is a key entry of its own, so marks from the sort are replaced.
  // Otherwise they are used if there is one per entry, and an absent set is made by comparing
  // neighbours.
  if (unique || newKey.size() != count) {
    newKey.assign(count, 1);
    for (size_t entry = 1; entry < count; ++entry)
      newKey[entry] = unique || CompareKeys(Level[entry - 1].Entry, Level[entry].Entry) != 0 ? 1 : 0;
  }
  const int32_t bufferSize = File.ReadBufferSize();
  std::vector<TLevelEntry> above;
  std::vector<TKDBIndexFillEntry> fill;
  TKDBIndexPage* prior = nullptr;  // pinned until the next leaf is linked to it
  try {
    size_t start = 0;
    while (start < count) {
      TKDBIndexPage* page = File.GetNextFreePage(Leaves ? IndexPageLeaf : IndexPageInternal);
      // As many entries as fit, each page starting with a key entry of its own.
      int32_t size = page->ReadHeaderSize();
      size_t end = start;
      while (end < count) {
        // The first entry of a page is measured as a key entry even when it repeats the last key
        // of the page before, because a page must be readable by itself. For keys A, A, A, B with
        // a break after the second A, the third A is charged as a key entry.
        const int32_t entrySize = page->EntrySize(end == start || newKey[end] != 0);
        // The first entry is taken without this test, so each page holds at least one and the loop
        // moves on. With a buffer of 100, a header of 20, key entries of 30 and repeats of 10, the
        // keys A, A, B, C grow the size to 50, 60 and 90; C would make it 120 and starts the next
        // page.
        if (end > start && size + entrySize > bufferSize) break;
        size += entrySize;
        ++end;
      }
      const bool root = start == 0 && end == count;
      try {
        if (root) {
          // One page holds the level: it is the root, whose entries are not counted.
          if (Leaves) {
            page->WritePageType(IndexPageRootLeaf);
          } else {
            page->WritePageType(IndexPageRoot);
            File.DecInternalPages();
          }
        }
        fill.clear();
        for (size_t entry = start; entry < end; ++entry) {
          // The same rule as in the measuring loop above. The two must agree, or the page would
          // receive more or fewer bytes than were counted for it.
          const bool starts = entry == start || newKey[entry] != 0;
          const TLevelEntry& item = Level[entry];
          fill.push_back({item.Entry, FEntries[static_cast<size_t>(item.Entry)].RowID, item.Number, starts});
        }
        // Keys of numbers are laid down as bytes where their places are known and the page's key
        // entries are those values closed by the row count, as a key cursor lays them.
        if (!unique && !FSlotPlaces.empty() && FKeySize + 2 == page->ReadKeyStreamSize())
          page->FillBytes(fill.data(), static_cast<int32_t>(fill.size()), FKeySize,
                          [this](int32_t Entry, uint8_t* KeyBytes) { WriteKeyBytes(Entry, KeyBytes); });
        else
          page->Fill(fill.data(), static_cast<int32_t>(fill.size()), Key,
                     [this](int32_t Entry, TKDBIndexKey& Cursor) { WriteKey(Entry, Cursor); });
        // Leaves are linked both ways as they are made. The earlier leaf can still be written
        // because it was kept pinned for this.
        if (Leaves && prior != nullptr) {
          prior->WriteNextNumber(page->ReadNumber());
          page->WritePriorNumber(prior->ReadNumber());
        }
      } catch (...) {
        // Only the current page is put back here; the outer handler puts back the prior leaf.
        File.PutPage(page);
        throw;
      }
      if (prior != nullptr) File.PutPage(prior);
      // Cleared at once, so that a later failure does not put the same page back a second time.
      prior = nullptr;
      if (root) {
        // The root number is written only when the top page is filled, after all the pages below
        // it.
        File.WriteRootNumber(page->ReadNumber());
        File.PutPage(page);
        return {};
      }
      above.push_back({Level[start].Entry, page->ReadNumber()});
      if (Leaves)
        prior = page;
      else
        File.PutPage(page);
      start = end;
    }
  } catch (...) {
    if (prior != nullptr) File.PutPage(prior);
    throw;
  }
  // The last leaf has no successor to be linked to, so its pin is given up here.
  if (prior != nullptr) File.PutPage(prior);
  return above;
}

}  // namespace kdb

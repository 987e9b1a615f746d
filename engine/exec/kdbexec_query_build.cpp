// Building a query's result: Execute, the FROM sources and their conditions, the row loops by
// result kind (table-less, grouped, DISTINCT, single-row aggregates, plain and ordered with
// RANGE), finishing groups (select-column references, HAVING), duplicate checks over the
// "__Distinct" index, the set operations and the scalar check of sub-queries.
// Conditions that carry no filter on their source's cursor are evaluated on every joined row,
// so the result is right whether or not the filter layer took them.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/kdbcommon_numeric.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_exprfilter.h"
#include "engine/exec/kdbexec_progress.h"
#include "engine/exec/kdbexec_query.h"
#include "engine/exec/kdbexec_values.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_session.h"
#include "engine/sql/kdbexpr_builder.h"
#include "engine/sql/kdbexpr_tree.h"
#include "engine/storage/kdbstorage_indexkey.h"

namespace kdb {

namespace {

constexpr int64_t FlushInterval = 65536;
constexpr int32_t MaxKeyColumns = 128;

// The context a build evaluates in: the manager's own, with the row being built as the result
// row that aggregates and select-column references read.
class TBuildScope {
 public:
  TBuildScope(TKDBLocalExprEvaluator& Evaluator, const TKDBEvaluatorContext& Context, TKDBRowValues* ResultRow)
      : FScope(Evaluator, Context) {
    Evaluator.ReadContext()->FResultRowValues = ResultRow;
  }

 private:
  TKDBContextScope FScope;
};

// Result values 1..Items equal one by one (position 0, the row id, is not compared).
bool SameItems(TKDBRowValues& A, TKDBRowValues& B, int32_t Items) {
  for (int32_t index = 1; index <= Items; ++index) {
    TKDBValue& left = *A.GetValue(index);
    TKDBValue& right = *B.GetValue(index);
    if (left.ReadNull() != right.ReadNull()) return false;
    if (!left.ReadNull() && left.Compare(right, 0, false, left.ReadCollation()) != 0) return false;
  }
  return true;
}

// The build's hold on its sources' read locks: the row loop is one operation over them, so
// each source cursor keeps its table's read lock between rows (given up every so often for
// writers of other processes) instead of taking it and reading the headers for every move.
class TSourceReadLocks {
 public:
  TSourceReadLocks() = default;
  TSourceReadLocks(const TSourceReadLocks&) = delete;
  TSourceReadLocks& operator=(const TSourceReadLocks&) = delete;
  ~TSourceReadLocks() {
    for (TKDBLocalCursor* cursor : FHeld) cursor->EndReadLockHold();
  }
  // Cursor may be null; one already held is left as it is.
  void Hold(TKDBLocalCursor* Cursor) {
    if (Cursor == nullptr || std::find(FHeld.begin(), FHeld.end(), Cursor) != FHeld.end()) return;
    FHeld.reserve(FHeld.size() + 1);
    Cursor->BeginReadLockHold(true);
    FHeld.push_back(Cursor);
  }

 private:
  std::vector<TKDBLocalCursor*> FHeld;  // borrowed: the query's source cursors, alive for the build
};

// Whether values of Type are equal exactly when their bytes are: whole numbers, truth values
// and dates (no collation, no trailing blanks, no scale).
bool ExactKeyType(int32_t Type) {
  return Type == DataTypeSmallInt || Type == DataTypeInteger || Type == DataTypeBigInt || Type == DataTypeBoolean ||
         Type == DataTypeDate;
}

// Value (of an ExactKeyType, not null) as a number: two values compare as their numbers do.
// A stored whole number is read from its slot, as its own accessors read it, without the
// conversions' dispatch.
int64_t ExactNumber(TKDBValue& Value) {
  if (typeid(Value) == typeid(TKDBStaticRowValue)) {
    auto& stored = static_cast<TKDBStaticRowValue&>(Value);
    switch (stored.ReadDataType()) {
      case DataTypeSmallInt:
        return stored.TKDBStaticRowValue::GetRawSmallInt();
      case DataTypeInteger:
        return stored.TKDBStaticRowValue::GetRawInteger();
      case DataTypeBigInt:
        return stored.TKDBStaticRowValue::GetRawLargeInt();
      default:
        break;
    }
  }
  switch (Value.ReadDataType()) {
    case DataTypeBoolean:
      return Value.ReadAsBoolean() ? 1 : 0;
    case DataTypeDate:
      return Value.ReadAsDate();
    default:
      return Value.ReadAsLargeInt();
  }
}

// Whether Value is null; a stored value answers through its own accessor directly.
bool ExactNull(TKDBValue& Value) {
  if (typeid(Value) == typeid(TKDBStaticRowValue))
    return static_cast<TKDBStaticRowValue&>(Value).TKDBStaticRowValue::ReadNull();
  return Value.ReadNull();
}

// Value (of an ExactKeyType) appended to a group key: a null tag, then its number in 8 bytes.
// Two keys are equal bytes exactly when their values are equal one by one, nulls with nulls.
void AppendExactKey(TKDBValue& Value, std::string& Key) {
  if (ExactNull(Value)) {
    Key.push_back('\0');
    return;
  }
  const int64_t number = ExactNumber(Value);
  Key.push_back('\1');
  Key.append(reinterpret_cast<const char*>(&number), sizeof number);
}

// The result rows of the groups met so far by their group values, while every group column
// is an ExactKeyType: a row finds its group without searching the "__GroupBy" index. Complete
// while every group of the result is known here (the result started empty and no group was
// left out): a value not found is then a new group.
class TGroupRowNumbers {
 public:
  // What one group costs here: its key, its row number and the map's node.
  static constexpr int64_t GroupCost = 96;

  // Positions: the result columns of the group values in Values (none: nothing is kept).
  // Budget: the bytes the groups known here may take.
  TGroupRowNumbers(TKDBRowValues& Values, std::vector<int32_t> Positions, bool ResultEmpty, int64_t Budget)
      : FPositions(std::move(Positions)), FMaximumGroups(static_cast<size_t>(std::max<int64_t>(Budget, 0) / GroupCost)) {
    FUsable = !FPositions.empty();
    for (int32_t position : FPositions)
      FUsable = FUsable && ExactKeyType(Values.GetValue(position)->ReadDataType());
    FComplete = FUsable && ResultEmpty;
  }
  bool ReadComplete() const { return FComplete; }

  // The row of the group of Values' group values; 0 when not known here.
  int32_t Find(TKDBRowValues& Values) {
    if (!FUsable) return 0;
    FKey.clear();
    for (int32_t position : FPositions) AppendExactKey(*Values.GetValue(position), FKey);
    auto found = FRows.find(FKey);
    return found != FRows.end() ? found->second : 0;
  }
  // The group Find looked for last is at RowNumber.
  void Add(int32_t RowNumber) {
    if (!FUsable) return;
    if (FRows.size() >= FMaximumGroups) {
      FComplete = false;
      return;
    }
    FRows.emplace(FKey, RowNumber);
  }

 private:
  std::vector<int32_t> FPositions;
  size_t FMaximumGroups;
  bool FUsable = false;
  bool FComplete = false;
  std::string FKey;
  std::unordered_map<std::string, int32_t> FRows;
};

// Rows of the result table compared as one of its indexes orders them (its columns, their
// collations and directions), without the index: the comparison of TKDBKeyValues, column by
// column. The row the build fills (Probe) stands for itself as null.
class TIndexOrder {
 public:
  using TKeyColumn = TKDBResultShape::TKeyColumn;

  // Table, Index (an index of the result's shape, which must outlive the order) and Probe are
  // borrowed for the order's life.
  TIndexOrder(TKDBTableManager& Table, const TKDBResultShape& Shape,
              const TKDBResultShape::TResultIndex& Index, TKDBRowsetRowValues& Probe)
      : FTable(Table), FProbe(Probe), FColumns(Index.Key), FRowCost(Shape.RowBytes + EntryOverhead) {
    std::unique_ptr<TKDBRowsetRow> unused;
    FLeft = FTable.CreateRowValues(unused);
    FRight = FTable.CreateRowValues(unused);
  }
  TIndexOrder(const TIndexOrder&) = delete;
  TIndexOrder& operator=(const TIndexOrder&) = delete;
  ~TIndexOrder() {
    // The scratch values may be bound to rows that go first.
    FLeft->WriteRow(nullptr);
    FRight->WriteRow(nullptr);
  }

  const std::vector<TKeyColumn>& ReadColumns() const { return FColumns; }
  TKDBRowsetRowValues& ReadProbe() const { return FProbe; }
  // The memory a row kept aside takes: its buffer, the row object and the entry that holds it.
  int64_t ReadRowCost() const { return FRowCost; }
  // Row (kept aside) is about to be freed: the probe must not stay bound to it, also when a
  // failure frees the rows before the build binds the probe to its own row again.
  void Forget(TKDBRowsetRow* Row) {
    if (FProbe.ReadRow() == Row) FProbe.WriteRow(nullptr);
  }
  // A row of its own with Row's bytes.
  std::unique_ptr<TKDBRowsetRow> Copy(TKDBRowsetRow& Row) {
    std::unique_ptr<TKDBRowsetRow> copy = FTable.CreateNewRow();
    copy->Assign(Row);
    return copy;
  }
  int32_t Compare(TKDBRowsetRow* Left, TKDBRowsetRow* Right) {
    TKDBRowValues& left = ValuesOf(Left, *FLeft);
    TKDBRowValues& right = ValuesOf(Right, *FRight);
    for (const TKeyColumn& column : FColumns) {
      TKDBValue& item = *left.GetValue(column.Position);
      TKDBValue& other = *right.GetValue(column.Position);
      const int32_t result = item.Compare(other, 0, false, column.Text ? column.Collation : 0);
      if (result != 0) return column.Descending ? -result : result;
    }
    return 0;
  }

 private:
  static constexpr int64_t EntryOverhead = 192;

  TKDBRowValues& ValuesOf(TKDBRowsetRow* Row, TKDBRowsetRowValues& Scratch) {
    if (Row == nullptr) return FProbe;
    Scratch.WriteRow(Row);
    return Scratch;
  }

  TKDBTableManager& FTable;     // borrowed: the result table
  TKDBRowsetRowValues& FProbe;  // borrowed: the row being built
  const std::vector<TKeyColumn>& FColumns;  // borrowed from the shape
  std::unique_ptr<TKDBRowsetRowValues> FLeft;
  std::unique_ptr<TKDBRowsetRowValues> FRight;
  int64_t FRowCost;
};

// The groups of a GROUP BY while the query's memory budget holds them (or the rows of a DISTINCT
// result: groups without aggregates): each group is a row buffer of the result table holding its
// group values and running aggregates, found by its group values as the "__GroupBy" index (the
// "__Distinct" index) compares them. A group is written to the result table
// once, when the build is done with it, in the order the groups were met: the order a stored
// build inserts them in, so rows that tie in the reading index keep their place. Group values
// all of an ExactKeyType are found by their key bytes alone (exact: equal keys are equal values,
// the same bytes in the row), one such group value by its number (or as the null group). With
// code-point text among them the values are hashed (equal
// values give equal hashes: text is hashed without its trailing blanks) and compared; any other
// group column makes the groups an ordered set under the index's comparison.
class TGroupTable {
 public:
  // Order is borrowed for the table's life; Budget: the bytes the groups may take.
  TGroupTable(TIndexOrder& Order, int64_t Budget) : FOrder(Order), FBudget(Budget), FOrdered(TLess{this}) {
    FHashed = true;
    FExact = true;
    for (const TIndexOrder::TKeyColumn& column : Order.ReadColumns()) {
      const int32_t type = Order.ReadProbe().GetValue(column.Position)->ReadDataType();
      FHashed = FHashed && (column.Text ? column.Collation == 0 : ExactKeyType(type));
      FExact = FExact && !column.Text && ExactKeyType(type);
    }
    FSingle = FExact && Order.ReadColumns().size() == 1;
  }
  TGroupTable(const TGroupTable&) = delete;
  TGroupTable& operator=(const TGroupTable&) = delete;
  ~TGroupTable() {
    for (std::unique_ptr<TKDBRowsetRow>& row : FRows) FOrder.Forget(row.get());
  }

  // Whether a group found holds the probe's group values in the same bytes.
  bool ReadExact() const { return FExact; }

  // The group of the group values in the probe row; null when none was met yet.
  TKDBRowsetRow* Find() {
    if (FSingle) {
      TKDBValue& value = *FOrder.ReadProbe().GetValue(FOrder.ReadColumns().front().Position);
      FSingleNull = ExactNull(value);
      if (FSingleNull) return FNullEntry != ProbeEntry ? Found(FNullEntry) : nullptr;
      FSingleNumber = ExactNumber(value);
      auto found = FNumbers.find(FSingleNumber);
      return found != FNumbers.end() ? Found(found->second) : nullptr;
    }
    if (FExact) {
      FKey.clear();
      for (const TIndexOrder::TKeyColumn& column : FOrder.ReadColumns())
        AppendExactKey(*FOrder.ReadProbe().GetValue(column.Position), FKey);
      auto found = FKeys.find(FKey);
      return found != FKeys.end() ? Found(found->second) : nullptr;
    }
    if (FHashed) {
      FHash = ProbeHash();
      auto [first, last] = FBuckets.equal_range(FHash);
      for (auto it = first; it != last; ++it)
        if (FOrder.Compare(nullptr, RowOf(it->second)) == 0) return Found(it->second);
      return nullptr;
    }
    auto found = FOrdered.find(ProbeEntry);
    return found != FOrdered.end() ? Found(*found) : nullptr;
  }
  // The group Find found or Add added last, numbered from 0 in the order met (Drain's order).
  int32_t ReadEntry() const { return FEntry; }
  // A new group, a copy of Row (the probe's row, after Find answered null); null when the
  // budget cannot hold another group.
  TKDBRowsetRow* Add(TKDBRowsetRow& Row) {
    if (FUsed + FOrder.ReadRowCost() > FBudget) return nullptr;
    FRows.push_back(FOrder.Copy(Row));
    const int32_t entry = static_cast<int32_t>(FRows.size()) - 1;
    if (FSingle && FSingleNull)
      FNullEntry = entry;
    else if (FSingle)
      FNumbers.emplace(FSingleNumber, entry);
    else if (FExact)
      FKeys.emplace(FKey, entry);
    else if (FHashed)
      FBuckets.emplace(FHash, entry);
    else
      FOrdered.insert(entry);
    FUsed += FOrder.ReadRowCost();
    FEntry = entry;
    return FRows.back().get();
  }
  // Each group in the order met, freed after Write took it; the table is empty afterwards.
  template <typename TWrite>
  void Drain(TWrite&& Write) {
    FNumbers.clear();
    FNullEntry = ProbeEntry;
    FKeys.clear();
    FBuckets.clear();
    FOrdered.clear();
    for (std::unique_ptr<TKDBRowsetRow>& row : FRows) {
      Write(*row);
      FOrder.Forget(row.get());
      row.reset();
    }
    FRows.clear();
    FUsed = 0;
  }

 private:
  static constexpr int32_t ProbeEntry = -1;

  struct TLess {
    TGroupTable* Table;
    bool operator()(int32_t Left, int32_t Right) const {
      return Table->FOrder.Compare(Table->RowOf(Left), Table->RowOf(Right)) < 0;
    }
  };

  TKDBRowsetRow* Found(int32_t Entry) {
    FEntry = Entry;
    return RowOf(Entry);
  }
  TKDBRowsetRow* RowOf(int32_t Entry) const {
    return Entry == ProbeEntry ? nullptr : FRows[static_cast<size_t>(Entry)].get();
  }
  uint64_t ProbeHash() {
    uint64_t hash = 1469598103934665603ull;
    auto mix = [&hash](const void* Bytes, size_t Count) {
      const auto* byte = static_cast<const uint8_t*>(Bytes);
      for (size_t index = 0; index < Count; ++index) hash = (hash ^ byte[index]) * 1099511628211ull;
    };
    for (const TIndexOrder::TKeyColumn& column : FOrder.ReadColumns()) {
      TKDBValue& value = *FOrder.ReadProbe().GetValue(column.Position);
      const uint8_t tag = value.ReadNull() ? 0 : 1;
      mix(&tag, 1);
      if (value.ReadNull()) continue;
      if (column.Text) {
        KString text = value.ReadAsString();
        while (!text.empty() && text.back() == u' ') text.pop_back();
        mix(text.data(), text.size() * sizeof(char16_t));
      } else {
        const int64_t number = value.ReadDataType() == DataTypeBoolean ? (value.ReadAsBoolean() ? 1 : 0)
                               : value.ReadDataType() == DataTypeDate   ? value.ReadAsDate()
                                                                        : value.ReadAsLargeInt();
        mix(&number, sizeof number);
      }
    }
    return hash;
  }

  TIndexOrder& FOrder;  // borrowed
  int64_t FBudget;
  int64_t FUsed = 0;
  bool FHashed = false;
  bool FExact = false;
  bool FSingle = false;  // FExact with one group column: groups by its number
  int32_t FEntry = 0;    // the group Find found or Add added last
  uint64_t FHash = 0;  // of the group values Find looked for last
  std::string FKey;    // with FExact: the key of the group values Find looked for last
  std::vector<std::unique_ptr<TKDBRowsetRow>> FRows;  // the groups, in the order met
  std::unordered_map<std::string, int32_t> FKeys;     // with FExact: entries by key
  // With FSingle: the value Find looked for last, the entries by number and the null group's.
  bool FSingleNull = false;
  int64_t FSingleNumber = 0;
  std::unordered_map<int64_t, int32_t> FNumbers;
  int32_t FNullEntry = ProbeEntry;
  std::unordered_multimap<uint64_t, int32_t> FBuckets;
  std::set<int32_t, TLess> FOrdered;
};

// The first Limit rows of an ordered result as its reading index would order them, ties in the
// order the rows were made (the index breaks them by row id, which follows that order): a
// bounded heap whose top is the last row kept. The rows are written in the order they were made.
// While every sort column is of an ExactKeyType or a float, each row kept holds its sort values
// as numbers (its key), and rows are compared by those without binding their values.
class TRowHeap {
  // A sort value as a number: an exact type's as ExactNumber reads it, a float's as stored.
  struct TCell {
    bool Null = false;
    int64_t Number = 0;
    double Real = 0;
  };
  struct TEntry {
    std::unique_ptr<TKDBRowsetRow> Row;
    int64_t Made = 0;
    std::vector<TCell> Key;  // one cell a sort column; empty while the heap compares rows
  };
  // The heap's order: a row that sorts after another, or ties and was made later, is larger.
  struct TLater {
    TRowHeap* Heap;
    bool operator()(const TEntry& Left, const TEntry& Right) const {
      const int32_t order = Heap->Compare(&Left, Right);
      return order != 0 ? order < 0 : Left.Made < Right.Made;
    }
  };
  TLater Later() { return TLater{this}; }

 public:
  // Order is borrowed for the heap's life.
  TRowHeap(TIndexOrder& Order, int32_t Limit) : FOrder(Order), FLimit(static_cast<size_t>(Limit)) {
    FKeyed = true;
    for (const TIndexOrder::TKeyColumn& column : Order.ReadColumns()) {
      const int32_t type = Order.ReadProbe().GetValue(column.Position)->ReadDataType();
      FReals.push_back(type == DataTypeFloat);
      FKeyed = FKeyed && (type == DataTypeFloat || ExactKeyType(type));
    }
  }
  TRowHeap(const TRowHeap&) = delete;
  TRowHeap& operator=(const TRowHeap&) = delete;
  ~TRowHeap() {
    for (TEntry& entry : FEntries) FOrder.Forget(entry.Row.get());
  }

  // Whether Offer would keep the probe's row, judged by the order's columns alone.
  bool Admits() {
    if (FEntries.size() < FLimit) return true;
    // A row that ties with the last one kept comes after it.
    return FLimit != 0 && Compare(nullptr, FEntries.front()) < 0;
  }
  // Whether Admits would refuse a row before its sort values are in the probe: SourceOf(Index)
  // is the stored source value (exactly a TKDBStaticRowValue, so read without virtual calls)
  // that sort column Index would get, of the column's type (null: not known), and is asked only
  // for the columns the comparison reaches. False also when the keys cannot tell.
  template <typename TSourceOf>
  bool Refuses(TSourceOf&& SourceOf) {
    if (!FKeyed || FEntries.size() < FLimit) return false;
    if (FLimit == 0) return true;
    const TEntry& top = FEntries.front();
    const std::vector<TIndexOrder::TKeyColumn>& columns = FOrder.ReadColumns();
    for (size_t index = 0; index < columns.size(); ++index) {
      TKDBStaticRowValue* source = SourceOf(index);
      if (source == nullptr) return false;
      const bool real = FReals[index] != 0;
      const int32_t result = CompareCells(StoredCellOf(*source, real), top.Key[index], real);
      if (result != 0) return (columns[index].Descending ? -result : result) > 0;
    }
    // A row that ties with the last one kept comes after it.
    return true;
  }
  // Keeps a copy of Row (the probe's row) when it is among the first Limit rows so far.
  void Offer(TKDBRowsetRow& Row) {
    const int64_t made = FMade++;
    if (FEntries.size() < FLimit) {
      FEntries.push_back(TEntry{FOrder.Copy(Row), made, {}});
      TakeKey(FEntries.back());
      std::push_heap(FEntries.begin(), FEntries.end(), Later());
      return;
    }
    if (!Admits()) return;
    std::pop_heap(FEntries.begin(), FEntries.end(), Later());
    FEntries.back().Row->Assign(Row);
    FEntries.back().Made = made;
    TakeKey(FEntries.back());
    std::push_heap(FEntries.begin(), FEntries.end(), Later());
  }
  // No row kept, none made.
  void Clear() {
    for (TEntry& entry : FEntries) FOrder.Forget(entry.Row.get());
    FEntries.clear();
    FMade = 0;
  }
  template <typename TWrite>
  void Drain(TWrite&& Write) {
    std::sort(FEntries.begin(), FEntries.end(),
              [](const TEntry& Left, const TEntry& Right) { return Left.Made < Right.Made; });
    for (TEntry& entry : FEntries) {
      Write(*entry.Row);
      FOrder.Forget(entry.Row.get());
      entry.Row.reset();
    }
    FEntries.clear();
  }

 private:
  // Value of a sort column as a cell; Real: a float column.
  static TCell CellOf(TKDBValue& Value, bool Real) {
    TCell cell;
    cell.Null = Value.ReadNull();
    if (!cell.Null) {
      if (Real)
        cell.Real = Value.ReadAsDouble();
      else
        cell.Number = ExactNumber(Value);
    }
    return cell;
  }
  // The probe's sort values into Entry's key.
  void TakeKey(TEntry& Entry) {
    if (!FKeyed) return;
    const std::vector<TIndexOrder::TKeyColumn>& columns = FOrder.ReadColumns();
    Entry.Key.resize(columns.size());
    for (size_t index = 0; index < columns.size(); ++index)
      Entry.Key[index] = CellOf(*FOrder.ReadProbe().GetValue(columns[index].Position), FReals[index] != 0);
  }
  // Left (null: the probe's row) against Right as the order compares them; by their keys the
  // values compare alike: NULL first, NaN after every number and equal to itself.
  int32_t Compare(const TEntry* Left, const TEntry& Right) {
    if (!FKeyed) return FOrder.Compare(Left != nullptr ? Left->Row.get() : nullptr, Right.Row.get());
    if (Left != nullptr) return CompareKeys([&](size_t Index) { return Left->Key[Index]; }, Right);
    const std::vector<TIndexOrder::TKeyColumn>& columns = FOrder.ReadColumns();
    return CompareKeys(
        [&](size_t Index) { return CellOf(*FOrder.ReadProbe().GetValue(columns[Index].Position), FReals[Index] != 0); },
        Right);
  }
  // A stored value (exactly TKDBStaticRowValue) as CellOf reads it; its own accessors are
  // called directly.
  static TCell StoredCellOf(TKDBStaticRowValue& Value, bool Real) {
    if (!Real || Value.ReadDataType() != DataTypeFloat) return CellOf(Value, Real);
    TCell cell;
    cell.Null = Value.TKDBStaticRowValue::ReadNull();
    if (!cell.Null) cell.Real = Value.TKDBStaticRowValue::GetRawDouble();
    return cell;
  }
  // Two cells of a column as the order compares its values, direction aside.
  static int32_t CompareCells(const TCell& Left, const TCell& Right, bool Real) {
    if (Left.Null || Right.Null) return Left.Null == Right.Null ? 0 : (Left.Null ? -1 : 1);
    return Real ? OrderOfDoubles(Left.Real, Right.Real) : OrderOf(Left.Number, Right.Number);
  }
  // The row whose sort column Index has cell LeftCell(Index) against Right, by their keys.
  template <typename TLeftCell>
  int32_t CompareKeys(TLeftCell&& LeftCell, const TEntry& Right) {
    const std::vector<TIndexOrder::TKeyColumn>& columns = FOrder.ReadColumns();
    for (size_t index = 0; index < columns.size(); ++index) {
      const int32_t result = CompareCells(LeftCell(index), Right.Key[index], FReals[index] != 0);
      if (result != 0) return columns[index].Descending ? -result : result;
    }
    return 0;
  }

  TIndexOrder& FOrder;  // borrowed
  size_t FLimit;
  int64_t FMade = 0;
  bool FKeyed = false;
  std::vector<uint8_t> FReals;  // 1: a sort column of floats, one a column
  std::vector<TEntry> FEntries;
};

// The value sets of the aggregates under Token (nested queries keep their own) start empty.
void ClearAggregateValueSets(TKDBExprToken* Token) {
  if (Token == nullptr || Token->ReadTokenType() == ttQUERY) return;
  if (auto* aggregate = dynamic_cast<TKDBAggregateFunctionReferenceValue*>(Token->ReadValue()))
    aggregate->ClearValueSets();
  ClearAggregateValueSets(Token->ReadLeftToken());
  ClearAggregateValueSets(Token->ReadRightToken());
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
    ClearAggregateValueSets(Token->ReadArgument(index));
}

// Select item Index (Item, not null) evaluated into result value Index + 1 (value 0 is the row id).
void AssignSelectItem(TKDBLocalExprEvaluator& Evaluator, TKDBRowValues& Values, TKDBExprToken* Item, int32_t Index) {
  Values.GetValue(Index + 1)->Assign(Evaluator.EvaluateOperand(Item->ReadArgument(SelectColumnExprSlot)));
}

}  // namespace

int64_t TKDBQueryManager::QueryMemoryBudget() const {
  return StatementDatabase()->ReadSessionManager()->ReadQueryMemoryBudget();
}

TKDBTableManager& TKDBQueryManager::ResultTableManager() const {
  return static_cast<TKDBTableManager&>(*FResultTableManager);
}

// ---- Execute ---------------------------------------------------------------------------------------

namespace {

// A live result's cursor keeps its table's read lock from the activation of its filter through
// its first positioning and count: one lock for the execution's reads instead of one for each.
// While alive, the rows a build inserts into its private, empty result leave the result's
// indexes to be built once, from their sorted keys, when the rows are in (End). After a failure
// the destructor builds them from what was inserted, so the table never holds rows its indexes
// miss. Nothing is deferred where the table refuses (see BeginDeferredIndexes).
class TDeferredResultIndexes {
 public:
  // Table is borrowed for the object's life; null defers nothing.
  TDeferredResultIndexes(TKDBTableManager* Table, int64_t MemoryBudget)
      : FTable(Table != nullptr && Table->BeginDeferredIndexes(MemoryBudget) ? Table : nullptr) {}
  TDeferredResultIndexes(const TDeferredResultIndexes&) = delete;
  TDeferredResultIndexes& operator=(const TDeferredResultIndexes&) = delete;
  ~TDeferredResultIndexes() {
    try {
      End();
    } catch (...) {
      // The failure already leaving drops the result.
    }
  }
  void End() {
    TKDBTableManager* table = std::exchange(FTable, nullptr);
    if (table != nullptr) table->EndDeferredIndexes();
  }

 private:
  TKDBTableManager* FTable;  // borrowed; null once ended or when nothing was deferred
};

class TLiveResultReadHold {
 public:
  TLiveResultReadHold() = default;
  TLiveResultReadHold(const TLiveResultReadHold&) = delete;
  TLiveResultReadHold& operator=(const TLiveResultReadHold&) = delete;
  ~TLiveResultReadHold() { End(); }
  // Cursor (borrowed) must outlive the hold or see End before it goes.
  void Begin(TKDBLocalCursor* Cursor) {
    End();
    if (Cursor == nullptr) return;
    Cursor->BeginReadLockHold(true);
    FCursor = Cursor;
  }
  void End() noexcept {
    if (FCursor != nullptr) FCursor->EndReadLockHold();
    FCursor = nullptr;
  }

 private:
  TKDBLocalCursor* FCursor = nullptr;  // borrowed
};

}  // namespace

bool TKDBQueryManager::Execute(bool GenerateCursor, const KString& ResultCursorName, bool ReadOnlyCursor,
                               bool IndexedCursor, TKDBLocalCursor*& ResultCursor, bool& FoundChanges,
                               bool ShowProgress) {
  if (FResetDone) RaiseStatementNotSupported(ReadTokens());
  TKDBLocalSessionManager* session = StatementDatabase()->ReadSessionManager();
  if (GenerateCursor) {
    TKDBExecutionManager::Execute();
    ResultCursor = nullptr;
  }
  FoundChanges = false;
  if (ShowProgress) session->StartProgress();
  StartExecution();
  bool result = true;
  bool changed = false;
  TKDBLocalCursor* made = nullptr;
  try {
    TLiveResultReadHold liveHold;
    changed = PrepareResult(GenerateCursor);
    if (changed && !FContinuingResult) StartBuild();
    if (changed) {
      FGenerateExecutionPlan = FWantExecutionPlan && (GenerateCursor || FMergedInputResult);
      BeginExecutionPlan();
      WriteCreatingResult(true);
      FoundChanges = true;
      try {
        if (FLiveResult) {
          if (GenerateCursor) {
            made = CreateResultCursor(ResultCursorName, ReadOnlyCursor, IndexedCursor);
            ResultCursor = made;
            liveHold.Begin(made);
            result = PrepareLiveResult(made);
          } else if (ResultCursor != nullptr) {
            result = ActivateLiveFilter(*ResultCursor, false);
          } else {
            result = true;
          }
        } else if (FNamedResultTable == nullptr || FIncludeNamedResultRows) {
          result = BuildResult(GenerateCursor);
          if (GenerateCursor) {
            made = CreateResultCursor(ResultCursorName, ReadOnlyCursor, IndexedCursor);
            ResultCursor = made;
          }
        }
      } catch (...) {
        WriteCreatingResult(false);
        throw;
      }
      WriteCreatingResult(false);
    } else {
      FGenerateExecutionPlan = false;
      BeginExecutionPlan();
      if (GenerateCursor) {
        made = CreateResultCursor(ResultCursorName, ReadOnlyCursor, IndexedCursor);
        ResultCursor = made;
        if (FLiveResult) liveHold.Begin(made);
        result = FLiveResult ? PrepareLiveResult(made) : true;
      }
    }
    SaveUpdateCounter();
    if (ResultCursor != nullptr) {
      if (FRangedResult) SetCursorRange(*ResultCursor);
      ResultCursor->First();
      if (GenerateCursor) WriteAffectedRowCount(ResultCursor->ReadRowCount());
      CheckScalarResult(*ResultCursor);
      liveHold.End();
      if (FParamsResult) {
        AssignParamsResult(*ResultCursor);
        RemoveResultCursorReference(ResultCursor);
        delete ResultCursor;
        ResultCursor = nullptr;
        made = nullptr;
      }
    }
  } catch (...) {
    FinishExecution();
    if (ShowProgress) session->EndProgress();
    // A cursor handed in or made here goes with the failure: its holder starts afresh.
    TKDBLocalCursor* cursor = ResultCursor != nullptr ? ResultCursor : made;
    ResultCursor = nullptr;
    if (cursor != nullptr) {
      RemoveResultCursorReference(cursor);
      delete cursor;
    }
    // Nor does the next cursor take over filters from a failed run.
    ReleaseParkedFilters();
    // A half-built result table goes at once, unless cursors of earlier runs still read it.
    if (!FLiveResult && FNamedResultTable == nullptr && FResultCursorReferences.empty()) {
      try {
        FreeResultTable();
      } catch (...) {
        // The build's own failure is what the caller hears of.
      }
    }
    throw;
  }
  ++FExecutionCount;
  FinishExecution();
  if (ShowProgress) session->EndProgress();
  if (GenerateCursor && changed && FGenerateExecutionPlan) AddExecutionPlanClosing(!result);
  return result;
}

// ---- Sources ---------------------------------------------------------------------------------------

void TKDBQueryManager::CreateSourceFilters() {
  TKDBQueryPlan& plan = CurrentPlan();
  const double threshold = QueryHasJoinIndexThreshhold(ReadTokens()) ? QueryJoinIndexThreshhold(ReadTokens()) : 0.75;
  for (int32_t index = 0; index < SourceCount(); ++index) {
    TKDBExprToken* source = Source(index);
    TKDBCursorValue* value = GetSourceCursorValue(index);
    TKDBExprToken* list = source->ReadArgument(SourceConditionsSlot);
    if (value == nullptr || value->ReadCursor() == nullptr || list == nullptr) continue;
    TKDBLocalCursor& cursor = *value->ReadCursor();
    const TKDBJoinArrangement::TJoin* reaching = FJoinOrder.JoinTo(source);
    const bool innerTarget = reaching != nullptr && reaching->Kind == toINNERJOIN;
    for (int32_t item = 0; item < list->ReadNumArguments(); ++item) {
      TKDBExprToken* condition = list->ReadArgument(item);
      if (condition == nullptr || condition->ReadFilterObject() != nullptr) continue;
      TKDBQueryFilter* filter = cursor.CreateQueryFilter(ReadContext(), condition, false, true, true,
                                                         innerTarget ? threshold : 2.0, 0, source, true, &plan);
      // The filter may have put a normalised root in the condition's place.
      condition = list->ReadArgument(item);
      if (innerTarget && filter->ReadChoice(condition).OptimizeType == OptimizeRowScan &&
          filter->ReadChoice(condition).LastOptimizeType == OptimizeIndexScan) {
        // An index scan demoted by the join threshold: checked on each generated row instead.
        plan.ReadExecutionChoices().RowChecked.push_back(condition);
        cursor.DropQueryFilter(filter->ReadHandle());
        continue;
      }
      condition->WriteFilterObject(filter);
      if (FGenerateExecutionPlan) {
        AddExecutionPlanLine(
            FormatText(u"The following filter condition was applied to the %s table:", {DisplayName(source)}), true);
        AddExecutionPlanBlank();
        AddExecutionPlanLine(BuildSQL(condition, false, false, &filter->ReadExpr().ReadChoices()), true);
        AddExecutionPlanBlank();
      }
    }
  }
}

void TKDBQueryManager::DropSourceFilters() {
  for (int32_t index = 0; index < SourceCount(); ++index) {
    TKDBExprToken* source = Source(index);
    TKDBCursorValue* value = GetSourceCursorValue(index);
    TKDBExprToken* conditions = source != nullptr ? source->ReadArgument(SourceConditionsSlot) : nullptr;
    for (int32_t item = 0; conditions != nullptr && item < conditions->ReadNumArguments(); ++item) {
      TKDBExprToken* condition = conditions->ReadArgument(item);
      auto* filter = condition != nullptr ? dynamic_cast<TKDBLocalFilter*>(condition->ReadFilterObject()) : nullptr;
      if (filter == nullptr) continue;
      condition->WriteFilterObject(nullptr);
      if (value != nullptr && value->ReadCursor() != nullptr) value->ReadCursor()->DropQueryFilter(filter->ReadHandle());
    }
  }
  // What the join threshold decided was this execution's alone.
  if (FPlan != nullptr) FPlan->ReadExecutionChoices().RowChecked.clear();
}

bool TKDBQueryManager::ActivateSourceFilters(int32_t MinOptimizeType, int32_t MaxOptimizeType, bool WantProgress) {
  for (int32_t index = 0; index < SourceCount(); ++index) {
    TKDBCursorValue* value = GetSourceCursorValue(index);
    TKDBExprToken* conditions = Source(index)->ReadArgument(SourceConditionsSlot);
    for (int32_t item = 0; conditions != nullptr && item < conditions->ReadNumArguments(); ++item) {
      TKDBExprToken* condition = conditions->ReadArgument(item);
      auto* filter = condition != nullptr ? dynamic_cast<TKDBLocalFilter*>(condition->ReadFilterObject()) : nullptr;
      if (filter == nullptr || value == nullptr || value->ReadCursor() == nullptr) continue;
      // A filter's optimize type is its condition's.
      int32_t type = filter->ReadOptimizeType();
      if (type < MinOptimizeType || type > MaxOptimizeType) continue;
      if (!value->ReadCursor()->ActivateQueryFilter(filter->ReadHandle(), WantProgress)) return false;
    }
  }
  return true;
}

void TKDBQueryManager::DropJoinFilters() {
  for (int32_t index = 0; index < SourceCount(); ++index) {
    for (const TKDBJoinArrangement::TJoin& entry : FJoinOrder.JoinsOf(index)) {
      TKDBExprToken* join = entry.Join;
      auto* filter = dynamic_cast<TKDBLocalFilter*>(join->ReadFilterObject());
      if (filter == nullptr) continue;
      join->WriteFilterObject(nullptr);
      auto* target = dynamic_cast<TKDBCursorValue*>(entry.Target->ReadValue());
      // The access borrows the filter: it goes first.
      if (target != nullptr) target->WriteJoinAccess(nullptr);
      if (target != nullptr && target->ReadCursor() != nullptr) target->ReadCursor()->DropQueryFilter(filter->ReadHandle());
    }
  }
}

void TKDBQueryManager::CreateJoinFilters() {
  const bool costs = QueryJoinOptimizeCosts(ReadTokens());
  for (int32_t index = 0; index < SourceCount(); ++index) {
    for (const TKDBJoinArrangement::TJoin& entry : FJoinOrder.JoinsOf(index)) {
      TKDBExprToken* join = entry.Join;
      // Several ON conditions are checked row by row by the joined walk.
      if (entry.Kind == toCROSSJOIN || join->ReadNumArguments() != 1) continue;
      TKDBExprToken* targetSource = entry.Target;
      auto* target = dynamic_cast<TKDBCursorValue*>(targetSource->ReadValue());
      if (target == nullptr || target->ReadCursor() == nullptr) continue;
      TKDBQueryFilter* filter = target->ReadCursor()->CreateQueryFilter(
          ReadContext(), join->ReadArgument(0), false, true, costs, 2.0, 0, targetSource, false, &CurrentPlan(),
          entry.Turned);
      join->WriteFilterObject(filter);
      // A seek or a hash serves the join when it can; the filter then stays inactive.
      target->WriteJoinAccess(
          ChooseJoinAccess(join, *target, *filter, *ReadEvaluator(), QueryMemoryBudget()));
      if (FGenerateExecutionPlan) {
        AddExecutionPlanLine(FormatText(u"The following join condition was applied to the %s table:",
                                        {DisplayName(targetSource)}),
                             true);
        AddExecutionPlanBlank();
        AddExecutionPlanLine(BuildSQL(join->ReadArgument(0), false, false, &filter->ReadExpr().ReadChoices()),
                             true);
        AddExecutionPlanBlank();
        if (const TKDBJoinAccess* access = target->ReadJoinAccess()) {
          AddExecutionPlanLine(access->ReadPlanLine(), true);
          AddExecutionPlanBlank();
        }
      }
    }
  }
}

bool TKDBQueryManager::PrepareSources(bool WantProgress) {
  ClearRowConditions();
  DropJoinFilters();
  DropSourceFilters();
  FEncryptedResult = false;
  for (int32_t index = 0; index < SourceCount(); ++index) {
    TKDBExprToken* source = Source(index);
    ReadEvaluator()->Evaluate(source);
    TKDBCursorValue* value = GetSourceCursorValue(index);
    if (value != nullptr && value->ReadCursor() != nullptr && value->ReadCursor()->ReadTableManager()->ReadEncrypted())
      FEncryptedResult = true;
    if (FGenerateExecutionPlan) AddSourceTablePlan(source);
  }
  // The joins as the last run left them, for a run that keeps them so.
  HandJoins();
  if (FGenerateExecutionPlan) AddResultSetPlan(false, nullptr);
  // Unoptimized: no filters and the joins as written; EvaluateWhere and the joined walk test
  // every condition on each row.
  if (!FOptimized) return true;
  const bool conditions = QueryHasConditions(ReadTokens());
  if (conditions) {
    if (FGenerateExecutionPlan) {
      AddExecutionPlanLine(u"Filtering", true);
      AddExecutionPlanRule(u'-', 9);
      AddExecutionPlanBlank();
    }
    CreateSourceFilters();
    if (FGenerateExecutionPlan) {
      for (int32_t index = 0; index < SourceCount(); ++index) {
        TKDBExprToken* list = Source(index)->ReadArgument(SourceConditionsSlot);
        // Only a condition without a filter of its own is checked on the generated rows; those
        // the join threshold moved there come after the WHERE list.
        for (int32_t item = 0; list != nullptr && item < list->ReadNumArguments(); ++item)
          if (TKDBExprToken* condition = list->ReadArgument(item);
              condition != nullptr && condition->ReadFilterObject() == nullptr && !RowChecked(condition))
            AddResultFilterPlan(condition);
      }
      TKDBExprToken* where = Argument(QueryWhereSlot);
      for (int32_t item = 0; where != nullptr && item < where->ReadNumArguments(); ++item)
        if (TKDBExprToken* condition = where->ReadArgument(item)) AddResultFilterPlan(condition);
      for (TKDBExprToken* moved : RowCheckedConditions()) AddResultFilterPlan(moved);
    }
  }
  if (SourceCount() <= 1) return conditions ? ActivateSourceFilters(OptimizeRowScan, OptimizeIndexScan, WantProgress) : true;
  // Index scans first, so that the counts the join order looks at reflect them.
  if (conditions && !ActivateSourceFilters(OptimizePartial, OptimizeIndexScan, WantProgress)) return false;
  if (FGenerateExecutionPlan) {
    AddExecutionPlanLine(u"Joins", true);
    AddExecutionPlanRule(u'-', 5);
    AddExecutionPlanBlank();
    AddJoinsPlan();
    AddExecutionPlanBlank();
  }
  if (QueryNoJoinOptimize(ReadTokens())) {
    if (FGenerateExecutionPlan) {
      AddExecutionPlanLine(u"The NOJOINOPTIMIZE clause was used and the optimizer left the joins in their declared order",
                           true);
      AddExecutionPlanBlank();
    }
  } else {
    if (FGenerateExecutionPlan) {
      AddExecutionPlanLine(u"The optimizer attempted to re-order the joins to a more optimal order", true);
      AddExecutionPlanBlank();
    }
    const bool reordered = OptimizeJoins();
    HandJoins();
    if (FGenerateExecutionPlan) {
      if (reordered) {
        AddExecutionPlanLine(u"The optimizer successfully re-ordered the joins into this more optimal order:",
                             true);
        AddExecutionPlanBlank();
        AddJoinsPlan();
      } else {
        AddExecutionPlanLine(u"The joins were already in the most optimal order", true);
      }
      AddExecutionPlanBlank();
    }
  }
  // The row scans last, on the driver order now chosen.
  if (conditions && !ActivateSourceFilters(OptimizeRowScan, OptimizeRowScan, WantProgress)) return false;
  CreateJoinFilters();
  if (conditions) AssignRowConditions();
  return true;
}

bool TKDBQueryManager::PrepareLiveResult(TKDBLocalCursor* Cursor) {
  if (FGenerateExecutionPlan) {
    AddSourceTablePlan(Source(0));
    AddResultSetPlan(true, Cursor);
  }
  ClearLiveFilter();
  TKDBExprToken* list = Source(0)->ReadArgument(SourceConditionsSlot);
  if (list == nullptr || list->ReadNumArguments() == 0) return true;
  if (FGenerateExecutionPlan) {
    AddExecutionPlanLine(u"Filtering", true);
    AddExecutionPlanRule(u'-', 9);
    AddExecutionPlanBlank();
  }
  // The filter just made is the condition's: activated without looking it up there again.
  if (TKDBQueryFilter* filter = CreateLiveFilter(*Cursor))
    return Cursor->ActivateQueryFilter(filter->ReadHandle(), true);
  return ActivateLiveFilter(*Cursor, true);
}

// The WHERE clause of a live result is the first condition of its one source.
TKDBQueryFilter* TKDBQueryManager::CreateLiveFilter(TKDBLocalCursor& Cursor) {
  TKDBExprToken* source = Source(0);
  TKDBExprToken* list = source->ReadArgument(SourceConditionsSlot);
  TKDBExprToken* condition = list != nullptr ? list->ReadArgument(0) : nullptr;
  if (condition == nullptr || condition->ReadFilterObject() != nullptr) return nullptr;
  TKDBQueryPlan& plan = CurrentPlan();
  // The last cursor's filter for this condition, parked with its navigators, serves this one.
  std::unique_ptr<TKDBLocalFilter> parked = std::move(FParkedFilters.QueryFilter);
  TKDBQueryFilter* filter = nullptr;
  if (parked && FParkedTable == Cursor.ReadTableManager() &&
      static_cast<TKDBQueryFilter&>(*parked).ReadExpr().ReadTokens() == condition) {
    filter = Cursor.AdoptQueryFilter(std::move(parked), true, 2.0, true, &plan);
  } else {
    // Freed first: it lets go of the condition before the new filter takes it.
    parked.reset();
    filter = Cursor.CreateQueryFilter(ReadContext(), condition, false, true, true, 2.0, 0, source, true, &plan);
  }
  condition = list->ReadArgument(0);
  condition->WriteFilterObject(filter);
  if (FGenerateExecutionPlan) {
    AddExecutionPlanLine(
        FormatText(u"The following filter condition was applied to the %s table:", {DisplayName(source)}), true);
    AddExecutionPlanBlank();
    AddExecutionPlanLine(BuildSQL(condition, false, false, &filter->ReadExpr().ReadChoices()), true);
    AddExecutionPlanBlank();
  }
  return filter;
}

bool TKDBQueryManager::ActivateLiveFilter(TKDBLocalCursor& Cursor, bool WantProgress) {
  TKDBExprToken* list = Source(0)->ReadArgument(SourceConditionsSlot);
  TKDBExprToken* condition = list != nullptr ? list->ReadArgument(0) : nullptr;
  auto* filter = condition != nullptr ? dynamic_cast<TKDBLocalFilter*>(condition->ReadFilterObject()) : nullptr;
  if (filter == nullptr) return true;
  return Cursor.ActivateQueryFilter(filter->ReadHandle(), WantProgress);
}

// The cursor owns its filter; the condition only forgets it.
void TKDBQueryManager::ClearLiveFilter() {
  TKDBExprToken* source = Source(0);
  TKDBExprToken* list = source != nullptr ? source->ReadArgument(SourceConditionsSlot) : nullptr;
  TKDBExprToken* condition = list != nullptr ? list->ReadArgument(0) : nullptr;
  if (condition != nullptr) condition->WriteFilterObject(nullptr);
}

// ---- Row loop operations -------------------------------------------------------------------------

bool TKDBQueryManager::EvaluateCondition(TKDBExprToken* Condition) {
  ReadEvaluator()->EvaluateToken(Condition);
  TKDBValue* value = Condition->ReadValue();
  return value != nullptr && !value->ReadNull() && value->ReadAsBoolean();
}

void TKDBQueryManager::TellWhereChecks() {
  FWhereChecks.clear();
  // A condition a source checked as it joined holds for every row the join gives.
  auto checkedByJoin = [this](TKDBExprToken* Condition) {
    return std::find(FRowConditions.begin(), FRowConditions.end(), Condition) != FRowConditions.end();
  };
  for (int32_t index = 0; index < SourceCount(); ++index) {
    TKDBExprToken* list = Source(index)->ReadArgument(SourceConditionsSlot);
    for (int32_t item = 0; list != nullptr && item < list->ReadNumArguments(); ++item) {
      TKDBExprToken* condition = list->ReadArgument(item);
      if (condition != nullptr && condition->ReadFilterObject() == nullptr && !checkedByJoin(condition) &&
          !RowChecked(condition))
        FWhereChecks.push_back(condition);
    }
  }
  TKDBExprToken* where = Argument(QueryWhereSlot);
  for (int32_t item = 0; where != nullptr && item < where->ReadNumArguments(); ++item) {
    TKDBExprToken* condition = where->ReadArgument(item);
    if (condition != nullptr && !checkedByJoin(condition)) FWhereChecks.push_back(condition);
  }
  for (TKDBExprToken* moved : RowCheckedConditions())
    if (!checkedByJoin(moved)) FWhereChecks.push_back(moved);
}

bool TKDBQueryManager::EvaluateWhere() {
  for (TKDBExprToken* condition : FWhereChecks)
    if (!EvaluateCondition(condition)) return false;
  return true;
}

void TKDBQueryManager::ClearResultRow() {
  // A row read from the result keeps its number; the blank row brings it back to "not stored".
  if (FResultRow->ReadNumber() != 0) {
    FResultRow->Assign(*FResultBlankRow);
    FResultRowValues->WriteRow(FResultRow.get());
  }
  FResultRowValues->Clear();
}

void TKDBQueryManager::ClearResultRowForItems() {
  TKDBMemoryStream* bytes = FResultRowValues->ReadBufferStream();
  if (!FSelectCopiesResolved || FUncopiedPositions.empty() || FResultRow->ReadNumber() != 0 || bytes == nullptr) {
    ClearResultRow();
    return;
  }
  if (bytes->ReadSize() > 0) std::memset(bytes->ReadMemory(), 0, static_cast<size_t>(bytes->ReadSize()));
  for (int32_t position : FUncopiedPositions) FResultRowValues->GetValue(position)->Reset();
  for (TKDBStaticRowValue* target : FCopyTargets)
    if (target->ReadModified() || target->ReadBlobStreamLoaded()) target->Reset();
}

void TKDBQueryManager::BindClearResultRow() {
  TKDBMemoryStream& bytes = FResultRow->ReadBufferStream();
  // Values still bound to the blank result row (a group row they stood on was not rebound) are
  // cleared as a plain build's are between rows: the bytes, and the values that held anything.
  if (FSelectCopiesResolved && !FUncopiedPositions.empty() && FResultRow->ReadNumber() == 0 &&
      FResultRowValues->ReadBufferStream() == &bytes) {
    ClearResultRowForItems();
    return;
  }
  if (FResultRow->ReadNumber() != 0) FResultRow->Assign(*FResultBlankRow);
  if (bytes.ReadSize() > 0) std::memset(bytes.ReadMemory(), 0, static_cast<size_t>(bytes.ReadSize()));
  FResultRowValues->WriteRow(FResultRow.get());
}

void TKDBQueryManager::EvaluateSelectColumns() {
  ClearResultRowForItems();
  TKDBExprToken* select = Argument(QuerySelectSlot);
  const int32_t items = select != nullptr ? select->ReadNumArguments() : 0;
  int32_t index = 0;
  // Every item a copy (a join's plain column list): the evaluator's row is looked at once for
  // the row, as nothing is evaluated between the copies. The first item that must be evaluated
  // after all hands the rest to the general way, which looks again for each.
  if (FAllSelectCopied && static_cast<size_t>(items) == FSelectCopies.size()) {
    const TKDBEvaluatorContext* context = ReadEvaluator()->ReadContext();
    if (context == nullptr || context->FCurrentRowValues == nullptr) {
      for (; index < items; ++index) {
        // CopiedSelectSource's look, less the evaluator's row looked at above.
        const TSelectCopy& copy = FSelectCopies[static_cast<size_t>(index)];
        if (CopySourceStands(copy) && CopySelectSlot(copy)) continue;
        AssignSelectItem(*ReadEvaluator(), *FResultRowValues, select->ReadArgument(index), index);
        ++index;
        break;
      }
    }
  }
  for (; index < items; ++index) {
    TKDBExprToken* item = select->ReadArgument(index);
    if (item != nullptr && !CopySelectItem(index)) AssignSelectItem(*ReadEvaluator(), *FResultRowValues, item, index);
  }
  if (!FSelectCopiesResolved) ResolveSelectCopies();
}

TKDBStaticRowValue* TKDBQueryManager::CopiedSelectSource(int32_t Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= FSelectCopies.size()) return nullptr;
  const TSelectCopy& copy = FSelectCopies[static_cast<size_t>(Index)];
  if (copy.To == nullptr) return nullptr;
  // The reference reads the row a filter or computed column evaluates when there is one, else
  // its source's active row: only the latter, on the value resolved, is copied.
  const TKDBEvaluatorContext* context = ReadEvaluator()->ReadContext();
  if ((context != nullptr && context->FCurrentRowValues != nullptr) || !CopySourceStands(copy)) return nullptr;
  return copy.From;
}

bool TKDBQueryManager::CopySourceStands(const TSelectCopy& Copy) {
  return Copy.Source->ReadValue() == Copy.Cursor && Copy.Cursor->GetColumnValue(Copy.Position) == Copy.From;
}

bool TKDBQueryManager::CopySelectItem(int32_t Index) {
  if (CopiedSelectSource(Index) == nullptr) return false;
  return CopySelectSlot(FSelectCopies[static_cast<size_t>(Index)]);
}

bool TKDBQueryManager::CopySelectSlot(const TSelectCopy& Copy) {
  // Marks nobody reads before the next row's clear resets them are not made (no computed column
  // reads them either then).
  if (FUnmarkedCopies && !Copy.MarkAgain && Copy.To->CopyStoredSlot(*Copy.From, Copy.Plan, false))
    return true;
  if (!Copy.To->CopyPlannedSlot(*Copy.To, *Copy.From, Copy.Plan)) return false;
  // Assign marks the value modified once more: after the copy's own mark that changes only the
  // last mark of a value that was not modified before, and columns computed over it.
  if (Copy.MarkAgain || !Copy.To->ReadLastModified()) Copy.To->WriteModified(true);
  return true;
}

void TKDBQueryManager::ResolveSelectCopies() {
  FSelectCopiesResolved = true;
  FAllSelectCopied = false;
  FSelectCopies.clear();
  FUncopiedPositions.clear();
  FCopyTargets.clear();
  TKDBExprToken* select = Argument(QuerySelectSlot);
  const int32_t items = select != nullptr ? select->ReadNumArguments() : 0;
  FSelectCopies.resize(static_cast<size_t>(std::max(items, 0)));
  // With the optimizer off every item is evaluated.
  const TKDBEvaluatorContext* context = ReadEvaluator()->ReadContext();
  if (!FOptimized || (context != nullptr && context->FCurrentRowValues != nullptr)) return;
  for (int32_t index = 0; index < items; ++index) {
    TKDBExprToken* item = select->ReadArgument(index);
    TKDBExprToken* expr = item != nullptr ? item->ReadArgument(SelectColumnExprSlot) : nullptr;
    if (expr == nullptr || expr->ReadTokenType() != ttCOLUMNREF || expr->ReadSourceToken() == nullptr) continue;
    TKDBValue* reference = expr->ReadValue();
    auto* cursor = dynamic_cast<TKDBCursorValue*>(expr->ReadSourceToken()->ReadValue());
    if (reference == nullptr || typeid(*reference) != typeid(TKDBColumnReferenceValue) || cursor == nullptr ||
        cursor->ReadCursor() == nullptr || index + 1 >= FResultRowValues->ReadCount())
      continue;
    // Exactly the static values hold their data in their slots.
    TKDBValue* from = cursor->GetColumnValue(expr->ReadPosition());
    TKDBRowValue* to = FResultRowValues->GetValue(index + 1);
    if (from == nullptr || to == nullptr || typeid(*from) != typeid(TKDBStaticRowValue) ||
        typeid(*to) != typeid(TKDBStaticRowValue))
      continue;
    auto& fromValue = static_cast<TKDBStaticRowValue&>(*from);
    auto& toValue = static_cast<TKDBStaticRowValue&>(*to);
    if (!toValue.CopiesSlotOf(toValue, *reference, fromValue)) continue;
    const TKDBRowColumns* referencing = toValue.ReadColumn().ReadReferencingColumns();
    FSelectCopies[static_cast<size_t>(index)] = {expr->ReadSourceToken(), cursor, expr->ReadPosition(), &fromValue,
                                                 &toValue, referencing != nullptr && referencing->ReadCount() != 0,
                                                 toValue.PlanSlotCopy(fromValue)};
  }
  // Without a copy every value is reset (the list stays empty, ClearResultRow does it). A
  // position holds one item's target at most: the targets are the values at item + 1.
  std::vector<uint8_t> copied(static_cast<size_t>(FResultRowValues->ReadCount()), 0);
  bool anyCopy = false;
  for (size_t index = 0; index < FSelectCopies.size(); ++index)
    if (FSelectCopies[index].To != nullptr && index + 1 < copied.size()) {
      copied[index + 1] = 1;
      anyCopy = true;
      FCopyTargets.push_back(FSelectCopies[index].To);
    }
  if (!anyCopy) return;
  FAllSelectCopied = std::all_of(FSelectCopies.begin(), FSelectCopies.end(), [](const TSelectCopy& Copy) {
    return Copy.To != nullptr && !Copy.MarkAgain;
  });
  for (size_t position = 0; position < copied.size(); ++position)
    if (copied[position] == 0) FUncopiedPositions.push_back(static_cast<int32_t>(position));
}

void TKDBQueryManager::EvaluateGroupByColumns() {
  const TKDBResultShape& shape = *FShape;
  // A group value is its select item's value: one that only reads a source's column is copied.
  for (size_t index = 0; index < shape.GroupExprs.size(); ++index) {
    const int32_t position = shape.GroupPositions[index];
    if (!CopySelectItem(position - 1))
      FResultRowValues->GetValue(position)->Assign(ReadEvaluator()->EvaluateOperand(shape.GroupExprs[index]));
  }
  if (!FSelectCopiesResolved) ResolveSelectCopies();
}

std::shared_ptr<const TKDBResultShape> TKDBQueryManager::ResultShape() {
  TKDBQueryPlan& plan = CurrentPlan();
  TKDBTableManager& table = ResultTableManager();
  if (std::shared_ptr<const TKDBResultShape> kept = plan.ReadResultShape(table)) return kept;
  auto shape = std::make_shared<const TKDBResultShape>(table, FResultRowValues->ReadCharacterSet(),
                                                       Argument(QuerySelectSlot), Argument(QueryGroupBySlot));
  plan.KeepResultShape(shape);
  return shape;
}

void TKDBQueryManager::EvaluateRowColumns(bool OnlyConstants, bool GroupHeld, TKDBPlainAggregates* Plain,
                                          int32_t Group) {
  const std::vector<TKDBResultShape::TRowColumn>& columns = FShape->RowColumns;
  for (size_t index = 0; index < columns.size(); ++index) {
    const TKDBResultShape::TRowColumn& column = columns[index];
    if ((OnlyConstants && column.ReadsColumns) || (GroupHeld && column.GroupColumn)) continue;
    if (column.Aggregate) {
      if (OnlyConstants) continue;
      // In the item's order: of two items failing on one row, the first one's error stands.
      if (Plain != nullptr && Plain->Keeps(index))
        Plain->Take(*ReadEvaluator(), index, Group);
      else
        ReadEvaluator()->EvaluateToken(column.Expr);
      continue;
    }
    FResultRowValues->GetValue(column.Position)->Assign(ReadEvaluator()->EvaluateOperand(column.Expr));
  }
}

int32_t TKDBQueryManager::InsertResultRow() {
  if (FPrivateRows != nullptr) return FPrivateRows->InsertPrivateRow(*FResultRowValues, !FUnmarkedCopies);
  int32_t number = 0, version = 0, counter = 0;
  FResultTableManager->InsertRow(*FResultRowValues, number, version, counter, false);
  return number;
}

void TKDBQueryManager::CreateResultRows() {
  TKDBTableManager& table = ResultTableManager();
  FResultRowValues = table.CreateRowValues(FResultRow);
  FResultRowValues->WriteRaiseTruncationErrors(false);
  // The result table's columns are fixed once it is built.
  FResultRowValues->SkipReferencingLook();
  FResultCompareRowValues = table.CreateRowValues(FResultCompareRow);
  FResultCompareRowValues->WriteRaiseTruncationErrors(false);
  FResultBlankRow = table.CreateNewRow();
  FSelectCopies.clear();
  FUncopiedPositions.clear();
  FCopyTargets.clear();
  FSelectCopiesResolved = false;
  FAllSelectCopied = false;
}

void TKDBQueryManager::FreeResultRows() noexcept {
  FResultRowValues.reset();
  FResultRow.reset();
  FResultCompareRowValues.reset();
  FResultCompareRow.reset();
  FResultBlankRow.reset();
  FSelectCopies.clear();
  FUncopiedPositions.clear();
  FCopyTargets.clear();
  FSelectCopiesResolved = false;
  FAllSelectCopied = false;
}

void TKDBQueryManager::UseIndex(KStringView Name, bool Required) {
  // The shape of this build knows where the result's own indexes are.
  if (const TKDBResultShape::TResultIndex* own = FShape != nullptr ? FShape->IndexNamed(Name) : nullptr;
      own != nullptr && own->Position != -1) {
    FResultIndex = own->Position;
    return;
  }
  TKDBIndexes* indexes = FResultTableManager->ReadIndexes();
  for (int32_t index = 0; index < indexes->ReadCount(); ++index) {
    if (EqualsIgnoreCase(indexes->GetObject(index)->ReadName(), Name)) {
      FResultIndex = index;
      return;
    }
  }
  // The catalog's not-found error.
  if (Required) indexes->FindByName(Name, true);
}

// ---- Building ------------------------------------------------------------------------------------

bool TKDBQueryManager::BuildResult(bool WantProgress) {
  TKDBVirtualTableManager& table = *FResultTableManager;
  TKDBLocalSessionManager* session = StatementDatabase()->ReadSessionManager();
  bool Continue = true;
  // A private result goes whole when its build fails (Execute drops it): its rows and index
  // pages then need no before-images.
  auto* stored = dynamic_cast<TKDBTableManager*>(FResultTableManager);
  struct TUndoOff {
    TKDBTableManager* Stored;  // borrowed: the result table's manager, open for the build
    TKDBTableManager*& PrivateRows;
    ~TUndoOff() {
      PrivateRows = nullptr;
      if (Stored != nullptr) Stored->WriteStatementUndo(true);
    }
  } undoOff{!FLiveResult && FNamedResultTable == nullptr && FResultCursorReferences.empty() ? stored : nullptr,
            FPrivateRows};
  if (undoOff.Stored != nullptr) undoOff.Stored->WriteStatementUndo(false);
  // Its rows need none of the per-row brackets either, unless the table fills in or checks
  // something; with the optimizer off every row takes the general way.
  if (FOptimized && undoOff.Stored != nullptr && undoOff.Stored->AcceptsPrivateRows()) FPrivateRows = undoOff.Stored;
  // The same private result is read by no one while it fills: its indexes can wait for its rows.
  TKDBTableManager* deferrable = FOptimized ? undoOff.Stored : nullptr;
  if (!FContinuingResult) {
    FTrimmedRows = -1;
    for (int32_t slot : {QuerySelectSlot, QueryHavingSlot, QueryOrderBySlot})
      ClearAggregateValueSets(Argument(slot));
  }
  table.BeginBatchUpdate();
  try {
    CreateResultRows();
    FShape = ResultShape();
    const TKDBResultShape& shape = *FShape;
    TBuildScope scope(*ReadEvaluator(), ReadContext(), FResultRowValues.get());
    TSourceReadLocks sourceLocks;
    // After the sources were evaluated: their cursors then stay put for the build.
    auto holdSources = [&]() {
      for (int32_t index = 0; index < SourceCount(); ++index)
        if (TKDBCursorValue* value = GetSourceCursorValue(index)) sourceLocks.Hold(value->ReadCursor());
    };
    TKDBCursorValue* driver = nullptr;
    FJoinedRows = 1;
    FDriverRows = 1;
    // The join order chosen while preparing the sources decides which source drives.
    auto findDriver = [&]() {
      driver = GetSourceCursorValue(0);
      FLastDriverRow = driver != nullptr ? driver->ReadRowNumber() : 0;
    };
    auto prepareSources = [&]() {
      const bool prepared = PrepareSources(WantProgress);
      TellWhereChecks();
      holdSources();
      findDriver();
      return prepared;
    };
    findDriver();
    auto firstRow = [&]() { return driver != nullptr && driver->FirstRow(WantProgress, Continue); };
    // The session told how far the driver's rows (Total() of them) went; False: it says stop.
    // It is asked once per stride of rows (quick rows would spend as much on its clock as on
    // themselves); a due report thus comes at most a little late, and every row is asked
    // while rows are slow or the interval is 0.
    TKDBClockStride progressClock(session->ReadProgressInterval());
    auto askProgress = [&](auto&& Total) {
      if (!progressClock.Due()) return Continue;
      const int32_t total = Total();
      int32_t percent = total > 0 ? static_cast<int32_t>(static_cast<int64_t>(FDriverRows) * 100 / total) : 0;
      Continue = session->CheckProgressInterval(percent);
      return Continue;
    };
    auto driverRowCount = [&]() { return driver->ReadCursor()->ReadRowCount(); };
    auto nextRow = [&]() {
      if (WantProgress) askProgress(driverRowCount);
      if (!Continue || !driver->NextRow(WantProgress, Continue) || !Continue) return false;
      if (driver->ReadRowNumber() != FLastDriverRow) {
        FLastDriverRow = driver->ReadRowNumber();
        ++FDriverRows;
      }
      ++FJoinedRows;
      return true;
    };
    auto flushCheck = [&]() {
      if (FJoinedRows % FlushInterval == 0) table.FlushBatchUpdate();
    };
    // Where the last walk that could not go on had got to: the last row it visited (0: none) and
    // the counts after it, for a build that takes up the cursor walk past that row.
    int32_t walkedTo = 0;
    int64_t walkedJoined = 1;
    int32_t walkedDrivers = 1;
    // The driver (no condition checked as rows join) is read in one pass over its stored rows,
    // the sources joined to it sought for each: Visit sees each joined row, with the cursor walk's progress
    // checks and counts, and ends the walk with False. True: the walk went through, or the
    // session stopped it. False: it did not start or could not go on (the table changed, or
    // Visit refused a row); the counts are back at their start for the cursor walk, which begins
    // over or goes on past walkedTo (a stop for a change of the table falls between driver rows).
    auto walkDriver = [&](TKDBCallable<bool()> Visit) {
      walkedTo = 0;
      if (driver == nullptr || driver->ReadJoinAccess() != nullptr || !FRowConditions.empty()) return false;
      // With joins: a session told of the progress hears it as the cursor walk tells it through
      // them. A filtered driver is walked here as well: the pass looks only at the rows its
      // filters keep.
      if (driver->ReadHasJoins() &&
          ((WantProgress && session->ReadOnProgress()) || driver->ReadCursor() == nullptr))
        return false;
      bool first = true;
      // A change of the table ends the walk, so its row count holds for it.
      const int32_t total = WantProgress ? driver->ReadCursor()->ReadRowCount() : 0;
      auto visit = [&]() {
        // The cursor walk's progress checks and counts, made before each row after the first.
        if (!first) {
          if (WantProgress && !askProgress([total]() { return total; })) return false;
          if (driver->ReadActiveRow()->ReadNumber() != FLastDriverRow) ++FDriverRows;
          ++FJoinedRows;
        }
        first = false;
        FLastDriverRow = driver->ReadActiveRow()->ReadNumber();
        return Visit();
      };
      const TKDBCursorValue::TStoredWalk ended = driver->WalkStoredJoinedRows(WantProgress, Continue, visit);
      if (ended == TKDBCursorValue::swWhole || (ended == TKDBCursorValue::swStopped && !Continue))
        return true;
      if (!first) {
        walkedTo = FLastDriverRow;
        walkedJoined = FJoinedRows;
        walkedDrivers = FDriverRows;
      }
      FJoinedRows = 1;
      FDriverRows = 1;
      findDriver();
      return false;
    };
    // The cursor walk taken up after a walk that stopped past walkedTo, as its next step would go
    // on from there: the progress check, then the first row the walk had not reached (rows lie
    // in physical order where it walks). True: it stands on that row, counted.
    auto resumeRow = [&]() {
      if (walkedTo == 0) return firstRow();
      FJoinedRows = walkedJoined;
      FDriverRows = walkedDrivers;
      FLastDriverRow = walkedTo;
      if (WantProgress && !askProgress(driverRowCount)) return false;
      bool available = driver->FirstRow(false, Continue);
      while (available && driver->ReadRowNumber() <= walkedTo) available = driver->NextRow(false, Continue);
      if (!available) return false;
      FLastDriverRow = driver->ReadRowNumber();
      ++FDriverRows;
      ++FJoinedRows;
      return true;
    };
    if (FNoTableResult) {
      Continue = prepareSources();
      if (Continue) {
        if (FSingleRowResult) {
          // A query without FROM has one row: its aggregates take it in (COUNT(*) is 1,
          // MAX(5) is 5), as they would one source row.
          ClearResultRow();
          EvaluateRowColumns(false);
          InsertResultRow();
          FinishResultRows();
        } else {
          EvaluateSelectColumns();
          InsertResultRow();
        }
      }
    } else if (FGroupedResult) {
      Continue = prepareSources();
      if (Continue) {
        UseIndex(GroupByIndexName, true);
        TKDBTableManager& manager = ResultTableManager();
        // Groups are kept in memory and written once while the budget holds them; past it, for
        // aggregates that keep value sets by row number and for large-object columns (whose
        // values live in the table's BLOB file), each row finds its group in the result table.
        std::unique_ptr<TIndexOrder> groupOrder;
        std::unique_ptr<TGroupTable> inMemory;
        // The aggregates kept as numbers per group, each group's written into its row once.
        std::unique_ptr<TKDBPlainAggregates> plain;
        // Whether a row leaves its group's row as it is: its group values are the same bytes and
        // every other column is an aggregate kept as a number. The values then need not stand on
        // the group's row while the row is taken in.
        bool groupRowKept = false;
        // No group met yet, and none in the result table.
        auto startGroups = [&]() {
          plain.reset();
          inMemory.reset();
          groupRowKept = false;
          if (groupOrder == nullptr) return;
          inMemory = std::make_unique<TGroupTable>(*groupOrder, QueryMemoryBudget());
          std::vector<TKDBPlainAggregates::TItem> items;
          for (const TKDBResultShape::TRowColumn& column : shape.RowColumns)
            items.push_back({column.Position, column.Expr, column.Aggregate});
          plain = std::make_unique<TKDBPlainAggregates>(items, *FResultRowValues);
          if (!plain->ReadAny()) {
            plain.reset();
            return;
          }
          groupRowKept = inMemory->ReadExact();
          for (size_t index = 0; index < shape.RowColumns.size(); ++index)
            groupRowKept = groupRowKept && (shape.RowColumns[index].GroupColumn || plain->Keeps(index));
        };
        if (FOptimized && !shape.KeepsValueSets && !shape.BlobColumns && manager.ReadRowCount() == 0)
          groupOrder = std::make_unique<TIndexOrder>(manager, shape, shape.GroupBy, *FResultRowValues);
        startGroups();
        auto writeGroups = [&]() {
          TDeferredResultIndexes deferred(deferrable, QueryMemoryBudget());
          int32_t entry = 0;
          inMemory->Drain([&](TKDBRowsetRow& Row) {
            FResultRowValues->WriteRow(&Row);
            if (plain != nullptr) plain->Write(entry++, *FResultRowValues);
            InsertResultRow();
          });
          deferred.End();
          inMemory.reset();
          // Past a spill each row finds its group in the result table and accumulates there.
          plain.reset();
          FResultRowValues->WriteRow(FResultRow.get());
        };
        // Past a spill the groups known in memory would pass the budget again.
        TGroupRowNumbers groups(
            *FResultRowValues,
            inMemory == nullptr && FOptimized ? shape.GroupPositions : std::vector<int32_t>{},
            table.ReadRowCount() == 0, QueryMemoryBudget());
        // The source row into its group. Without MaySpill a row that finds no group in memory
        // when the budget holds no new one is left (False), nothing written.
        auto groupRow = [&](bool MaySpill) {
          if (!EvaluateWhere()) return true;
          // The values stand on the last group's row while the groups are in memory.
          if (inMemory != nullptr)
            BindClearResultRow();
          else
            ClearResultRow();
          EvaluateGroupByColumns();
          if (inMemory != nullptr) {
            TKDBRowsetRow* group = inMemory->Find();
            if (group == nullptr) {
              group = inMemory->Add(*FResultRow);
              if (group != nullptr && plain != nullptr) plain->AddGroup();
            }
            if (group != nullptr) {
              if (!groupRowKept) FResultRowValues->WriteRow(group);
              EvaluateRowColumns(false, inMemory->ReadExact(), plain.get(), inMemory->ReadEntry());
              return true;
            }
            if (!MaySpill) return false;
            // The budget is spent: the groups met so far go to the result table, and this
            // row and the rest find theirs there.
            writeGroups();
          }
          const int32_t known = groups.Find(*FResultRowValues);
          bool found = false;
          if (known != 0)
            found = manager.ReadRowByNumber(known, *FResultRow);
          else if (!groups.ReadComplete())
            found = manager.FindIndexRow(*FResultRow, *FResultRowValues, true, FResultIndex);
          if (found) FResultRowValues->WriteRow(FResultRow.get());
          EvaluateRowColumns(false);
          if (found) {
            int32_t counter = FResultRow->ReadUpdateCounter();
            manager.GotoRowNumber(FResultRow->ReadNumber());
            manager.UpdateRow(*FResultRowValues, FResultRow->ReadNumber(), FResultRow->ReadVersion(), counter);
          } else {
            groups.Add(InsertResultRow());
          }
          flushCheck();
          return true;
        };
        // Groups that stay in memory are met in one pass over the stored rows where the driver
        // allows it. Where that walk cannot go on (the table changed, or the groups outgrow the
        // budget) the groups met are dropped and the cursor walk starts over.
        bool walked = false;
        if (inMemory != nullptr) {
          walked = walkDriver([&]() { return groupRow(false); });
          if (!walked) {
            // The values may stand on a group about to go.
            FResultRowValues->WriteRow(FResultRow.get());
            startGroups();
          }
        }
        if (!walked && firstRow()) {
          do {
            groupRow(true);
          } while (Continue && nextRow());
        }
        // Also when the build was stopped: what was grouped so far is the result, as stored.
        if (inMemory != nullptr) writeGroups();
        UseIndex(OrderByIndexName, false);
        FinishResultRows();
        // Groups that show the same values (their grouping columns hidden) are one row of a
        // distinct result: SELECT DISTINCT, or a member of a set operation without ALL.
        if (FDistinctResult) {
          const int32_t reading = FResultIndex;
          FreeResultRows();
          RemoveDuplicateRows();
          FResultIndex = reading;
        }
      }
    } else if (FDistinctResult) {
      Continue = prepareSources();
      if (Continue) {
        UseIndex(DistinctIndexName, true);
        // The rows met so far are kept in memory, as groups without aggregates, and written once
        // while the budget holds them; past it each row is looked for in the result table. A key
        // of the whole row needs at most 128 items.
        TKDBTableManager& manager = ResultTableManager();
        TKDBExprToken* select = Argument(QuerySelectSlot);
        std::unique_ptr<TIndexOrder> rowOrder;
        std::unique_ptr<TGroupTable> seen;
        if (FOptimized && select != nullptr && select->ReadNumArguments() <= MaxKeyColumns &&
            !shape.BlobColumns && manager.ReadRowCount() == 0) {
          rowOrder = std::make_unique<TIndexOrder>(manager, shape, shape.Distinct, *FResultRowValues);
          seen = std::make_unique<TGroupTable>(*rowOrder, QueryMemoryBudget());
        }
        auto writeSeen = [&]() {
          TDeferredResultIndexes deferred(deferrable, QueryMemoryBudget());
          seen->Drain([&](TKDBRowsetRow& Row) {
            FResultRowValues->WriteRow(&Row);
            InsertResultRow();
          });
          deferred.End();
          seen.reset();
          FResultRowValues->WriteRow(FResultRow.get());
        };
        if (firstRow()) {
          do {
            if (!EvaluateWhere()) continue;
            EvaluateSelectColumns();
            if (seen != nullptr) {
              if (seen->Find() != nullptr || seen->Add(*FResultRow) != nullptr) continue;
              // The budget is spent: the rows so far go to the result table, which this row and
              // the rest are checked against.
              writeSeen();
            }
            if (IsUniqueResultRow(false)) InsertResultRow();
            flushCheck();
          } while (Continue && nextRow());
        }
        if (seen != nullptr) writeSeen();
        UseIndex(OrderByIndexName, false);
      }
    } else if (FSingleRowResult) {
      Continue = prepareSources();
      if (Continue) {
        TKDBExprToken* select = Argument(QuerySelectSlot);
        TKDBExprToken* only = select != nullptr ? select->ReadArgument(0) : nullptr;
        TKDBExprToken* expr = only != nullptr ? only->ReadArgument(SelectColumnExprSlot) : nullptr;
        ClearResultRow();
        TKDBExprToken* where = Argument(QueryWhereSlot);
        const bool whereLeft =
            (where != nullptr && where->ReadNumArguments() > 0) || !RowCheckedConditions().empty();
        bool unfiltered = true;  // every source condition was taken by a filter
        if (TKDBExprToken* list = Source(0)->ReadArgument(SourceConditionsSlot))
          for (int32_t item = 0; item < list->ReadNumArguments(); ++item)
            if (list->ReadArgument(item) != nullptr && list->ReadArgument(item)->ReadFilterObject() == nullptr)
              unfiltered = false;
        if (FFunctionResult && shape.CountStar && !whereLeft && unfiltered) {
          // The rows the source filters leave answer COUNT(*).
          FResultRowValues->GetValue(1)->WriteAsInteger(driver->ReadCursor()->ReadRowCount());
          InsertResultRow();
        } else if (FFunctionResult && !shape.CountStar && !QueryHasConditions(ReadTokens())) {
          // MIN or MAX of an indexed column: one index walk through a filter on the function.
          TKDBLocalCursor& cursor = *driver->ReadCursor();
          TKDBQueryFilter* filter = cursor.CreateQueryFilter(ReadContext(), expr, false, false, false, 2.0, 0, nullptr, false);
          const int32_t handle = filter->ReadHandle();
          try {
            cursor.ActivateQueryFilter(handle, false);
            if (driver->FirstRow(false, Continue)) {
              TKDBExprToken* column = expr->ReadArgument(0);
              FResultRowValues->GetValue(1)->Assign(*driver->GetColumnValue(column->ReadPosition()));
            }
          } catch (...) {
            cursor.DropQueryFilter(handle);
            throw;
          }
          cursor.DropQueryFilter(handle);
          InsertResultRow();
        } else {
          bool found = false;
          if (firstRow()) {
            do {
              if (!EvaluateWhere()) continue;
              EvaluateRowColumns(false);
              found = true;
            } while (Continue && nextRow());
          }
          if (!found) {
            EvaluateRowColumns(true);
            for (int32_t index = 0; select != nullptr && index < select->ReadNumArguments(); ++index) {
              TKDBExprToken* item = select->ReadArgument(index);
              TKDBExprToken* itemExpr = item != nullptr ? item->ReadArgument(SelectColumnExprSlot) : nullptr;
              if (itemExpr != nullptr && itemExpr->ReadTokenType() == ttFUNCREF && itemExpr->ReadTokenOperator() == toCOUNT)
                FResultRowValues->GetValue(index + 1)->WriteAsInteger(0);
            }
          }
          InsertResultRow();
          UseIndex(OrderByIndexName, false);
          FinishResultRows();
        }
      }
    } else {
      bool continuing = FContinuingResult;
      if (!continuing) {
        Continue = prepareSources();
      } else {
        TellWhereChecks();
        holdSources();
      }
      const bool prepared = Continue;
      TDeferredResultIndexes deferred(prepared && !continuing ? deferrable : nullptr, QueryMemoryBudget());
      if (prepared && !continuing && TrimsOrderedRange()) {
        BuildOrderedRange(firstRow, nextRow, walkDriver, Continue);
      } else if (prepared) {
        // A set operation needs this result whole; its RANGE limits the cursor only.
        const bool capped = !FOrderedResult && !FMergedResult && FEndRange != -1;
        // Only for this loop's rows: any other build, or this one's rows on another way, marks.
        struct TUnmarked {
          bool& Flag;
          ~TUnmarked() { Flag = false; }
        } unmarked{FUnmarkedCopies};
        FUnmarkedCopies = FPrivateRows != nullptr;
        auto take = [&]() {
          if (!EvaluateWhere()) return;
          EvaluateSelectColumns();
          InsertResultRow();
          flushCheck();
        };
        // A whole result from its start is read in one pass where the driver allows it; a walk
        // that cannot go on keeps the rows it stored and the cursor walk goes on past them. A
        // session told of the progress between rows sees the cursor walk's steps, each of which
        // gives the source's read lock up when due, not the pass's pauses every so many rows.
        const bool heard = WantProgress && static_cast<bool>(session->ReadOnProgress());
        const bool walked = FOptimized && !continuing && !capped && !heard && walkDriver([&]() {
                              take();
                              return true;
                            });
        // A continued build goes on from the joined row where the last one stopped.
        bool available = !walked && (continuing ? driver != nullptr && driver->ReadRowNumber() != 0 : resumeRow());
        if (available) {
          do {
            if (capped && table.ReadRowCount() >= FEndRange) break;
            take();
          } while (Continue && nextRow());
        }
      }
      deferred.End();
      if (prepared) UseIndex(OrderByIndexName, false);
    }
    if (Continue) {
      FResultCreated = true;
      FLastMaxRows = FEndRange;
      // A set-operation chain runs left to right: each member is built on its own and merged
      // into this result in text order. A parenthesised member is built whole, with the chain
      // inside its parentheses, and ends this chain.
      TKDBExprToken* merged = FMergedResult ? Argument(QueryNextQuerySlot) : nullptr;
      bool mayHoldDuplicates = !FDistinctResult;
      while (Continue && merged != nullptr) {
        auto* value = dynamic_cast<TKDBQueryManagerValue*>(merged->ReadValue());
        if (value == nullptr) RaiseStatementNotSupported(merged);
        TKDBQueryManager& other = value->ReadQueryManager();
        other.FWantExecutionPlan = FGenerateExecutionPlan;
        Continue = value->Execute();
        if (FGenerateExecutionPlan) {
          AddExecutionPlanRule(u'-', PlanLineWidth);
          AddExecutionPlanLine(u"Merged Query Plan", true);
          AddExecutionPlanRule(u'-', PlanLineWidth);
          AddExecutionPlanBlank();
          AddExecutionPlanLine(other.GetExecutionPlan(), false);
          AddExecutionPlanRule(u'-', PlanLineWidth);
        }
        if (!Continue) break;
        // The merge works on this result's rows and indexes outside the batch of the build.
        FreeResultRows();
        TKDBTokenOperator step = merged->ReadArgument(QuerySetOperationSlot)->ReadTokenOperator();
        // A step without ALL works on, and leaves, a result free of duplicates.
        const bool distinctStep = IsDistinctSetOperation(merged);
        if (distinctStep && mayHoldDuplicates) RemoveDuplicateRows();
        MergeResult(step, other);
        if (distinctStep) mayHoldDuplicates = false;
        if (step == toUNIONALL) mayHoldDuplicates = true;
        merged = merged->ReadParentheses() ? nullptr : merged->ReadArgument(QueryNextQuerySlot);
      }
    }
  } catch (...) {
    FreeResultRows();
    try {
      table.EndBatchUpdate();
    } catch (...) {
    }
    throw;
  }
  FreeResultRows();
  table.EndBatchUpdate();
  return Continue;
}

bool TKDBQueryManager::TrimsOrderedRange() {
  if (!FOptimized || !FOrderedResult || !FRangedResult || FEndRange < 1 || FMergedResult ||
      FMergedInputResult || FNamedResultTable != nullptr || ReadKeepsWholeResult())
    return false;
  const TKDBResultShape& shape = *FShape;
  // Large-object values live in the table's BLOB file, not in a row kept aside.
  if (shape.BlobColumns || ResultTableManager().ReadRowCount() != 0 || shape.OrderBy.Position == -1)
    return false;
  const int64_t rowCost = shape.RowBytes + 256;
  return static_cast<int64_t>(FEndRange) * rowCost <= QueryMemoryBudget();
}

void TKDBQueryManager::BuildOrderedRange(const std::function<bool()>& FirstRow,
                                         const std::function<bool()>& NextRow,
                                         const std::function<bool(TKDBCallable<bool()>)>& WalkDriver,
                                         bool& Continue) {
  TKDBTableManager& table = ResultTableManager();
  const int32_t reading = FResultIndex;
  UseIndex(OrderByIndexName, true);
  const TKDBResultShape& shape = *FShape;
  TIndexOrder order(table, shape, shape.OrderBy, *FResultRowValues);
  FResultIndex = reading;
  TRowHeap heap(order, FEndRange);
  // A row is first judged by its sort columns: when every other select item is a plain column
  // reference (reading it changes nothing), those are read only for a row the heap keeps.
  const std::vector<int32_t>& sortItems = shape.SortItems;
  const std::vector<int32_t>& otherItems = shape.OtherItems;
  const bool splits = shape.SplitsItems;
  TKDBExprToken* select = Argument(QuerySelectSlot);
  auto evaluateItems = [&](const std::vector<int32_t>& Items) {
    for (int32_t index : Items)
      if (!CopySelectItem(index))
        AssignSelectItem(*ReadEvaluator(), *FResultRowValues, select->ReadArgument(index), index);
    if (!FSelectCopiesResolved) ResolveSelectCopies();
  };
  // Once the heap is full, a row whose deciding sort items are copied is judged by its source's
  // values before anything is written to the result row: most rows go without being touched. A
  // copied value has its source's type and number; a Null source is assigned, still Null.
  const std::vector<TIndexOrder::TKeyColumn>& sortColumns = order.ReadColumns();
  auto refused = [&]() {
    return FSelectCopiesResolved &&
           heap.Refuses([&](size_t Index) { return CopiedSelectSource(sortColumns[Index].Position - 1); });
  };
  auto offer = [&]() {
    if (!EvaluateWhere()) return true;
    if (splits) {
      if (refused()) return true;
      ClearResultRow();
      evaluateItems(sortItems);
      if (!heap.Admits()) return true;
      evaluateItems(otherItems);
    } else {
      EvaluateSelectColumns();
    }
    heap.Offer(*FResultRow);
    return true;
  };
  // A walk that could not go on leaves the rows it kept: the cursor walk meets them again.
  if (!WalkDriver(offer)) {
    heap.Clear();
    if (FirstRow()) {
      do {
        offer();
      } while (Continue && NextRow());
    }
  }
  // Also when the build was stopped: the rows kept so far are the result, as stored.
  heap.Drain([&](TKDBRowsetRow& Row) {
    FResultRowValues->WriteRow(&Row);
    InsertResultRow();
  });
  FResultRowValues->WriteRow(FResultRow.get());
  FTrimmedRows = FEndRange;
}

void TKDBQueryManager::FinishResultRows() {
  TKDBExprToken* select = Argument(QuerySelectSlot);
  const std::vector<int32_t>& finished = FShape->FinishedItems;
  TKDBTableManager& manager = ResultTableManager();
  if (!finished.empty()) {
    bool more = manager.ReadFirstIndexRow(*FResultRow, FResultIndex);
    while (more) {
      FResultRowValues->WriteRow(FResultRow.get());
      for (int32_t index : finished)
        FResultRowValues->GetValue(index + 1)->Assign(ReadEvaluator()->EvaluateOperand(
            select->ReadArgument(index)->ReadArgument(SelectColumnExprSlot)));
      int32_t number = FResultRow->ReadNumber();
      int32_t counter = FResultRow->ReadUpdateCounter();
      manager.GotoRowNumber(number);
      manager.UpdateRow(*FResultRowValues, number, FResultRow->ReadVersion(), counter);
      // The index walk stands on the updated entry: read on from there.
      more = manager.ReadNextIndexRow(*FResultRow, FResultIndex);
    }
  }
  TKDBExprToken* having = Argument(QueryHavingSlot);
  if (having != nullptr) {
    const int32_t last = manager.ReadPhysicalRowCount();
    for (int32_t number = 1; number <= last; ++number) {
      if (!manager.ReadRowByNumber(number, *FResultRow) || FResultRow->ReadStatus() != 0) continue;
      FResultRowValues->WriteRow(FResultRow.get());
      if (EvaluateCondition(having)) continue;
      int32_t counter = FResultRow->ReadUpdateCounter();
      manager.GotoRowNumber(number);
      manager.DeleteRow(*FResultRowValues, number, FResultRow->ReadVersion(), counter);
    }
  }
}

bool TKDBQueryManager::IsUniqueResultRow(bool ReadRow) {
  TKDBTableManager& manager = ResultTableManager();
  TKDBExprToken* select = Argument(QuerySelectSlot);
  const int32_t items = select != nullptr ? select->ReadNumArguments() : 0;
  if (items <= MaxKeyColumns) {
    bool found = manager.FindIndexRow(*FResultCompareRow, *FResultRowValues, ReadRow, FResultIndex);
    if (found && ReadRow) {
      FResultRow->Assign(*FResultCompareRow);
      FResultRowValues->WriteRow(FResultRow.get());
    }
    return !found;
  }
  // The key holds the first 128 items only: rows sharing it are compared whole.
  if (!manager.FindIndexRow(*FResultCompareRow, *FResultRowValues, true, FResultIndex)) return true;
  std::unique_ptr<TKDBIndexKeyValues> key;
  for (;;) {
    FResultCompareRowValues->WriteRow(FResultCompareRow.get());
    if (SameItems(*FResultRowValues, *FResultCompareRowValues, items)) {
      if (ReadRow) {
        FResultRow->Assign(*FResultCompareRow);
        FResultRowValues->WriteRow(FResultRow.get());
      }
      return false;
    }
    if (!manager.ReadNextIndexRow(*FResultCompareRow, FResultIndex)) return true;
    // Still the same key?
    FResultCompareRowValues->WriteRow(FResultCompareRow.get());
    if (!SameItems(*FResultRowValues, *FResultCompareRowValues, MaxKeyColumns)) return true;
  }
}

void TKDBQueryManager::RemoveDuplicateRows() {
  TKDBTableManager& own = ResultTableManager();
  CreateResultRows();
  UseIndex(DistinctIndexName, true);
  try {
    const int32_t last = own.ReadPhysicalRowCount();
    for (int32_t number = 1; number <= last; ++number) {
      if (!own.ReadRowByNumber(number, *FResultRow) || FResultRow->ReadStatus() != 0) continue;
      FResultRowValues->WriteRow(FResultRow.get());
      // Equal rows are visited in number order: each one after the first of its kind goes.
      bool earlier = false;
      const int32_t items = Argument(QuerySelectSlot)->ReadNumArguments();
      if (items <= MaxKeyColumns) {
        earlier = own.FindIndexRow(*FResultCompareRow, *FResultRowValues, true, FResultIndex) &&
                  FResultCompareRow->ReadNumber() != number;
      } else {
        for (int32_t before = 1; before < number && !earlier; ++before) {
          if (!own.ReadRowByNumber(before, *FResultCompareRow) || FResultCompareRow->ReadStatus() != 0) continue;
          FResultCompareRowValues->WriteRow(FResultCompareRow.get());
          earlier = SameItems(*FResultRowValues, *FResultCompareRowValues, items);
        }
      }
      if (!earlier) continue;
      int32_t counter = FResultRow->ReadUpdateCounter();
      own.GotoRowNumber(number);
      own.DeleteRow(*FResultRowValues, number, FResultRow->ReadVersion(), counter);
    }
  } catch (...) {
    FreeResultRows();
    throw;
  }
  FreeResultRows();
}

void TKDBQueryManager::CopyMergeRow(TKDBRowValues& Values, bool Limit129) {
  ClearResultRow();
  // Every item is copied, also past the 128 a key holds: rows wider than that are compared
  // whole, so a candidate cut short would never match.
  (void)Limit129;
  const int32_t count = std::min(FResultRowValues->ReadCount(), Values.ReadCount());
  const TKDBRowLayout& own = FResultRowValues->ReadColumns();
  const TKDBRowLayout& other = Values.ReadColumns();
  for (int32_t index = 1; index < count; ++index) {
    if (own.GetColumn(index)->ReadHidden() || other.GetColumn(index)->ReadHidden()) continue;
    FResultRowValues->GetValue(index)->Assign(*Values.GetValue(index));
  }
}

void TKDBQueryManager::MergeResult(TKDBTokenOperator Operator, TKDBQueryManager& Other) {
  TKDBTableManager& own = ResultTableManager();
  TKDBTableManager& theirs = Other.ResultTableManager();
  // Visits a result table's live rows in number order with scratch values over its columns.
  auto visit = [](TKDBTableManager& Table, const std::function<void(TKDBRowsetRowValues&, int32_t)>& Each) {
    std::unique_ptr<TKDBRowsetRow> row;
    std::unique_ptr<TKDBRowsetRowValues> values = Table.CreateRowValues(row);
    const int32_t last = Table.ReadPhysicalRowCount();
    for (int32_t number = 1; number <= last; ++number) {
      if (!Table.ReadRowByNumber(number, *row) || row->ReadStatus() != 0) continue;
      values->WriteRow(row.get());
      Each(*values, number);
    }
  };
  switch (Operator) {
    case toEXCEPT:
    case toEXCEPTALL: {
      CreateResultRows();
      UseIndex(DistinctIndexName, true);
      try {
        visit(theirs, [&](TKDBRowsetRowValues& Values, int32_t) {
          CopyMergeRow(Values, true);
          if (!IsUniqueResultRow(true)) {
            int32_t number = FResultRow->ReadNumber();
            int32_t counter = FResultRow->ReadUpdateCounter();
            own.GotoRowNumber(number);
            own.DeleteRow(*FResultRowValues, number, FResultRow->ReadVersion(), counter);
          }
        });
      } catch (...) {
        FreeResultRows();
        throw;
      }
      FreeResultRows();
      break;
    }
    case toINTERSECT:
    case toINTERSECTALL: {
      Other.CreateResultRows();
      Other.UseIndex(DistinctIndexName, true);
      try {
        visit(own, [&](TKDBRowsetRowValues& Values, int32_t Number) {
          Other.CopyMergeRow(Values, true);
          // Each right row matches one left row at most (ALL keeps a row min(m, n) times).
          if (Other.IsUniqueResultRow(true)) {
            int32_t counter = 0;
            std::unique_ptr<TKDBRowsetRow> row;
            std::unique_ptr<TKDBRowsetRowValues> values = own.CreateRowValues(row);
            own.ReadRowByNumber(Number, *row);
            values->WriteRow(row.get());
            counter = row->ReadUpdateCounter();
            own.GotoRowNumber(Number);
            own.DeleteRow(*values, Number, row->ReadVersion(), counter);
          } else if (Operator == toINTERSECTALL) {
            // The member's result loses its matched rows: it is built again at its next use.
            Other.FResultCreated = false;
            int32_t number = Other.FResultRow->ReadNumber();
            int32_t counter = Other.FResultRow->ReadUpdateCounter();
            theirs.GotoRowNumber(number);
            theirs.DeleteRow(*Other.FResultRowValues, number, Other.FResultRow->ReadVersion(), counter);
          }
        });
      } catch (...) {
        Other.FreeResultRows();
        throw;
      }
      Other.FreeResultRows();
      break;
    }
    case toUNION:
    case toUNIONALL: {
      CreateResultRows();
      if (Operator == toUNION) UseIndex(DistinctIndexName, true);
      try {
        visit(theirs, [&](TKDBRowsetRowValues& Values, int32_t) {
          CopyMergeRow(Values, false);
          if (Operator == toUNIONALL || IsUniqueResultRow(false)) InsertResultRow();
        });
      } catch (...) {
        FreeResultRows();
        throw;
      }
      FreeResultRows();
      break;
    }
    default:
      break;
  }
  UseIndex(OrderByIndexName, false);
}

// ---- Scalar sub-queries ------------------------------------------------------------------------------

void TKDBQueryManager::CheckScalarResult(TKDBLocalCursor& Cursor) {
  TKDBExprToken* query = ReadTokens();
  if (query->ReadTokenOperator() != toCORRELATED && query->ReadTokenOperator() != toUNCORRELATED) return;
  TKDBExprToken* upper = query->ReadUpperToken();
  if (upper == nullptr || upper->ReadTokenType() == ttQUERY) return;
  TKDBTokenOperator op = upper->ReadTokenOperator();
  if (op == toDERIVED || op == toEXISTS || op == toIN || op == toNOTIN) return;
  if (Cursor.ReadRowCount() >= 2) RaiseScalarQueryError();
}

void TKDBQueryManager::RaiseScalarQueryError() {
  throw EKDBException(1011, FormatText(u"An error occurred with the %s %s (%s)",
                                       {KString(u"query"), BuildSQL(ReadTokens(), true, false),
                                        KString(u"A scalar query can only return a single value")}));
}

}  // namespace kdb

// The kept choices of a query's plan and the structure stamps that say when they went stale.
// A choice is kept only where the optimiser would make it again for any parameter value: the
// rows a condition selects never depend on the kept choice, only the way they are found.
#include "engine/exec/kdbexec_plan.h"

#include <algorithm>

#include "engine/base/kdbstring_collation.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/sql/kdbexpr_token.h"
#include "engine/sql/kdbexpr_tree.h"
#include "engine/sql/kdbexpr_walkstack.h"
#include "engine/storage/kdbstorage_indexkey.h"
#include "engine/storage/kdbstorage_tablemgr.h"
#include "engine/storage/kdbstorage_vtablemgr.h"

namespace kdb {

// ---- Condition choices ---------------------------------------------------------------------------

bool TKDBConditionChoices::ValueIndependent(const TKDBExprToken* Root, double NoIndexThreshhold) {
  // An estimate counts keys of the index, never more than the table's rows: only a threshold
  // below 1 can turn it into a row scan.
  if (Root == nullptr || NoIndexThreshhold < 1.0) return false;
  // A comparison such as a = :p or :p = a passes, because one side is a bare column and the other
  // reads no column. With a = b + 1 both sides read columns, so the choice is not kept.
  const TKDBTokenOperator op = Root->ReadTokenOperator();
  switch (Root->ReadTokenType()) {
    case ttBINARY:
      // The column on either side: a comparison the normalisation reads turned round keeps
      // its column on the right in the tree.
      return IsComparisonOperator(op) &&
             ((IsColumnRefExpr(Root->ReadLeftToken()) && !TokenContainsColumnRef(Root->ReadRightToken())) ||
              (IsColumnRefExpr(Root->ReadRightToken()) && !TokenContainsColumnRef(Root->ReadLeftToken())));
    // These forms keep their operands in the argument list, with the tested column as argument 0,
    // so an empty list has to be ruled out before that argument is read.
    case ttEXTBINARY:
      return (op == toBETWEEN || op == toNOTBETWEEN || op == toISNULL || op == toISNOTNULL) &&
             Root->ReadNumArguments() > 0 && IsColumnRefExpr(Root->ReadArgument(0));
    default:
      return false;
  }
}

// Records the tree's nodes in the order Apply will visit them again, so both must use the same
// traversal. The choices are copied, and Made may change or go away afterwards.
void TKDBConditionChoices::Capture(TKDBExprToken* Root, const TKDBOptimizeChoices& Made,
                                   int32_t FilterOptimizeType) {
  // A second capture replaces the first one's node list; without the clear the old nodes would
  // stay in front and Apply would never match the tree.
  FNodes.clear();
  FFilterOptimizeType = FilterOptimizeType;
  VisitTokensChildrenFirst(Root, [this](TKDBExprToken* Node) { FNodes.push_back(Node); });
  // A fresh const object is made instead of overwriting the old one, so whoever still holds
  // choices handed out by an earlier Apply keeps them unchanged.
  FChoices = std::make_shared<const TKDBOptimizeChoices>(Made);
}

// Returns null when nothing was captured or the tree differs from the captured one; the caller
// then has to choose again. The kept node pointers are compared by address and not dereferenced
// here.
std::shared_ptr<const TKDBOptimizeChoices> TKDBConditionChoices::Apply(TKDBExprToken* Root) const {
  if (FChoices == nullptr) return nullptr;
  // The same nodes in the same places: a tree rebuilt since (a normalisation that replaced a
  // node) is chosen for again.
  size_t place = 0;
  // The visitor has no way to stop the walk, so a mismatch is remembered here while place goes on
  // counting.
  bool same = true;
  VisitTokensChildrenFirst(Root, [&](TKDBExprToken* Node) {
    if (place >= FNodes.size() || FNodes[place] != Node) same = false;
    ++place;
  });
  // The count catches a tree that became shorter: with 3 captured nodes and 2 visited, both may
  // match and leave same true, but place ends at 2 and the choices are refused.
  if (!same || place != FNodes.size()) return nullptr;
  return FChoices;
}

// ---- Result shape --------------------------------------------------------------------------------

namespace {

bool IsCountStar(const TKDBExprToken* Expr) {
  if (Expr == nullptr || Expr->ReadTokenType() != ttFUNCREF || Expr->ReadTokenOperator() != toCOUNT)
    return false;
  // A COUNT without an argument is treated like COUNT(*); the star itself arrives as a column
  // reference named "*".
  const TKDBExprToken* argument = Expr->ReadArgument(0);
  return argument == nullptr || (argument->ReadTokenType() == ttCOLUMNREF && argument->ReadName() == u"*");
}

// Whether an aggregate under Token keeps a set of values per result row (DISTINCT or ordered):
// that set is found by the row's number, which only a stored row has.
bool AggregateKeepsValueSets(const TKDBExprToken* Token) {
  if (Token == nullptr) return false;
  if (Token->ReadTokenType() == ttFUNCREF && IsAggregateOperator(Token->ReadTokenOperator()) &&
      Token->ReadTokenID() != 0)
    return true;
  // The aggregate may sit deep inside an expression, as in 1 + COUNT(DISTINCT a), so both operands
  // and the argument list are searched until one is found.
  if (AggregateKeepsValueSets(Token->ReadLeftToken()) || AggregateKeepsValueSets(Token->ReadRightToken()))
    return true;
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
    if (AggregateKeepsValueSets(Token->ReadArgument(index))) return true;
  return false;
}

}  // namespace

// Works in two passes whose order matters: the table's indexes are read first, since sorting the
// select items into SortItems and OtherItems needs the key columns of OrderBy.
TKDBResultShape::TKDBResultShape(TKDBTableManager& Table, int32_t Charset, TKDBExprToken* Select,
                                 TKDBExprToken* GroupByClause) {
  TKDBIndexes* indexes = Table.ReadIndexes();
  Indexes = indexes;
  // A null index list gives a count of 0, which keeps the loop below from touching the pointer.
  IndexCount = indexes != nullptr ? indexes->ReadCount() : 0;
  ColumnCount = Table.ReadColumns() != nullptr ? Table.ReadColumns()->ReadCount() : 0;
  // The values serve to ask whether a key column is text. Row is declared before them so that it
  // is destroyed after them.
  std::unique_ptr<TKDBRowsetRow> row;
  std::unique_ptr<TKDBRowsetRowValues> values = Table.CreateRowValues(row);
  for (int32_t position = 0; position < IndexCount; ++position) {
    const KString& name = indexes->GetObject(position)->ReadName();
    TResultIndex* own = EqualsIgnoreCase(name, u"__GroupBy")    ? &GroupBy
                        : EqualsIgnoreCase(name, u"__Distinct") ? &Distinct
                        : EqualsIgnoreCase(name, u"__OrderBy")  ? &OrderBy
                                                                : nullptr;
    // The first of a name is the one a search by name finds.
    if (own == nullptr || own->Position != -1) continue;
    // Setting the position also marks the name as found; -1 means the table has no such index.
    own->Position = position;
    TKDBIndex* index = indexes->GetIndex(position);
    TKDBIndexKeyValues key(Charset, index);
    TKDBIndexColumns* columns = index->ReadIndexColumns();
    for (int32_t column = 0; column < columns->ReadCount(); ++column) {
      TKeyColumn keyColumn;
      // The key column's position is that of its source column in the result table, the same
      // numbering that index + 1 gives the select items further down.
      keyColumn.Position = columns->GetIndexColumn(column)->ReadSourceColumn()->ReadPosition();
      keyColumn.Collation = key.GetColumnCollation(column);
      keyColumn.Descending = key.GetColumnDescending(column);
      keyColumn.Text = values->GetValue(keyColumn.Position)->IsTextType();
      own->Key.push_back(keyColumn);
    }
  }
  RowBytes = Table.CreateNewRow()->ReadBufferStream().ReadSize();
  BlobColumns = Table.HasBlobColumns();

  // The validator made each GROUP BY expression a reference to its select item.
  for (int32_t index = 0; GroupByClause != nullptr && index < GroupByClause->ReadNumArguments(); ++index) {
    TKDBExprToken* item = GroupByClause->ReadArgument(index);
    TKDBExprToken* reference = item != nullptr ? item->ReadArgument(SelectColumnExprSlot) : nullptr;
    TKDBExprToken* selectItem = reference != nullptr ? reference->ReadSourceToken() : nullptr;
    if (selectItem == nullptr) continue;
    // Select items count from 0 and their result columns from 1, so grouping by the second item
    // (position 1) stores 2. Position and expression are pushed together, which keeps the two
    // lists parallel when an entry is skipped.
    GroupPositions.push_back(selectItem->ReadPosition() + 1);
    GroupExprs.push_back(selectItem->ReadArgument(SelectColumnExprSlot));
  }
  const int32_t items = Select != nullptr ? Select->ReadNumArguments() : 0;
  // Starts out true and is cleared by the first item that is neither a sort key nor a plain column
  // reference. SortItems and OtherItems then hold just the items before that one, so they are
  // complete only while this stays true.
  SplitsItems = Select != nullptr;
  for (int32_t index = 0; index < items; ++index) {
    TKDBExprToken* item = Select->ReadArgument(index);
    if (item == nullptr) continue;
    TKDBExprToken* expr = item->ReadArgument(SelectColumnExprSlot);
    KeepsValueSets = KeepsValueSets || AggregateKeepsValueSets(item);
    // Looks at the first select item alone; a COUNT(*) in a later place does not set it.
    if (index == 0) CountStar = IsCountStar(expr);
    // Splits the items in two: those computed from source rows go to RowColumns here, and those
    // that read other select items go to FinishedItems in the last loop.
    const bool readsItems = TokenContainsSelectColumnRef(expr);
    if (!readsItems) {
      // An aggregate accumulates into the result row itself (its value refers there).
      const bool aggregate =
          expr->ReadTokenType() == ttFUNCREF && IsAggregateOperator(expr->ReadTokenOperator());
      const bool groupColumn =
          expr->ReadTokenType() == ttCOLUMNREF &&
          std::find(GroupPositions.begin(), GroupPositions.end(), index + 1) != GroupPositions.end();
      RowColumns.push_back({index + 1, expr, aggregate, TokenContainsColumnRef(expr), groupColumn});
    }
    // Once the split has failed the rest of the body is skipped, but the loop must run on because
    // RowColumns still needs the remaining items.
    if (!SplitsItems) continue;
    const bool sorted =
        std::any_of(OrderBy.Key.begin(), OrderBy.Key.end(),
                    [index](const TKeyColumn& Column) { return Column.Position == index + 1; });
    if (sorted)
      SortItems.push_back(index);
    else if (expr != nullptr && expr->ReadTokenType() == ttCOLUMNREF && !readsItems)
      OtherItems.push_back(index);
    else
      SplitsItems = false;
  }
  // Runs from the last item to the first, so if items 0 and 2 read other select items the list is
  // 2, 0.
  for (int32_t index = items - 1; index >= 0; --index) {
    TKDBExprToken* item = Select->ReadArgument(index);
    if (item != nullptr && TokenContainsSelectColumnRef(item->ReadArgument(SelectColumnExprSlot)))
      FinishedItems.push_back(index);
  }
}

// Compares the index list by address and the two counts, with a null list counted as 0 just as the
// constructor does. The keys themselves are not compared.
bool TKDBResultShape::Describes(TKDBTableManager& Table) const {
  TKDBIndexes* indexes = Table.ReadIndexes();
  TKDBColumns* columns = Table.ReadColumns();
  return indexes == Indexes && (indexes != nullptr ? indexes->ReadCount() : 0) == IndexCount &&
         (columns != nullptr ? columns->ReadCount() : 0) == ColumnCount;
}

// A known name yields a pointer even when the table lacks that index, so the caller must check
// Position for -1. Null means the name is none of the three. The pointer is into this shape and
// lives no longer than it.
const TKDBResultShape::TResultIndex* TKDBResultShape::IndexNamed(KStringView Name) const {
  if (EqualsIgnoreCase(Name, u"__GroupBy")) return &GroupBy;
  if (EqualsIgnoreCase(Name, u"__Distinct")) return &Distinct;
  if (EqualsIgnoreCase(Name, u"__OrderBy")) return &OrderBy;
  return nullptr;
}

// ---- Query plan ----------------------------------------------------------------------------------

TKDBQueryPlan::TKDBQueryPlan(const std::vector<TKDBSchemaObjectManager*>& Tables) {
  for (TKDBSchemaObjectManager* manager : Tables)
    if (auto* table = dynamic_cast<TKDBVirtualTableManager*>(manager))
      FTables.push_back(StampOf(table, dynamic_cast<TKDBTableManager*>(table)));
}

// Used both to take the first stamp and to take the one it is compared with, so a field added here
// must also be compared in ReadCurrent. Without a stored base table the checksum stays 0, and the
// index list and counts alone show a change.
TKDBQueryPlan::TTableStamp TKDBQueryPlan::StampOf(TKDBVirtualTableManager* Table, TKDBTableManager* Stored) {
  TTableStamp stamp{Table, Stored, Table->ReadIndexes(), 0, 0, 0};
  stamp.IndexCount = stamp.Indexes != nullptr ? stamp.Indexes->ReadCount() : 0;
  TKDBColumns* columns = Table->ReadColumns();
  stamp.ColumnCount = columns != nullptr ? columns->ReadCount() : 0;
  if (Stored != nullptr && Stored->ReadBaseTable() != nullptr)
    stamp.CheckSum = Stored->ReadBaseTable()->ReadCheckSum();
  return stamp;
}

// Stamps each watched table afresh through the kept pointers, so those managers must still exist
// when this is called. A plan that watches no table is current.
bool TKDBQueryPlan::ReadCurrent() const {
  return std::all_of(FTables.begin(), FTables.end(), [](const TTableStamp& Kept) {
    const TTableStamp now = StampOf(Kept.Table, Kept.Stored);
    return now.Indexes == Kept.Indexes && now.IndexCount == Kept.IndexCount &&
           now.ColumnCount == Kept.ColumnCount && now.CheckSum == Kept.CheckSum;
  });
}

bool TKDBQueryPlan::Watches(const TKDBVirtualTableManager* Table) const {
  return std::any_of(FTables.begin(), FTables.end(),
                     [Table](const TTableStamp& Kept) { return Kept.Table == Table; });
}

// Finds or creates the slot for one condition under one set of optimiser settings. Null tells the
// caller to choose at each run; a new slot is empty, so its Apply answers null until Capture has
// filled it.
TKDBConditionChoices* TKDBQueryPlan::Choices(TKDBExprToken* Root, TKDBVirtualTableManager* Table,
                                             bool CostOptimization, double NoIndexThreshhold) {
  if (!TKDBConditionChoices::ValueIndependent(Root, NoIndexThreshhold)) return nullptr;
  // Only a table whose structure the plan watches may keep choices over its indexes.
  if (!Watches(Table)) return nullptr;
  // The settings belong to the key: the same condition asked for with thresholds 1.0 and 2.0 gets
  // two separate entries.
  for (TConditionEntry& entry : FConditions)
    if (entry.Root == Root && entry.Table == Table && entry.CostOptimization == CostOptimization &&
        entry.NoIndexThreshhold == NoIndexThreshhold)
      return entry.Choices.get();
  FConditions.push_back(
      {Root, Table, CostOptimization, NoIndexThreshhold, std::make_unique<TKDBConditionChoices>()});
  // The choices live in their own allocation, so this pointer stays good when FConditions grows.
  // The plan keeps ownership.
  return FConditions.back().Choices.get();
}

const TKDBQueryPlan::TColumnOrigin* TKDBQueryPlan::ReadColumnOrigin(const TKDBVirtualTableManager* Table,
                                                                    int32_t Position) const {
  auto found = FColumnOrigins.find({Table, Position});
  return found != FColumnOrigins.end() ? &found->second : nullptr;
}

// A later origin for the same table and position replaces the earlier one. For a table the plan
// does not watch nothing is kept, since no stamp would reveal that the origin went stale.
void TKDBQueryPlan::KeepColumnOrigin(const TKDBVirtualTableManager* Table, int32_t Position,
                                     TColumnOrigin Origin) {
  if (Watches(Table)) FColumnOrigins[{Table, Position}] = std::move(Origin);
}

namespace {
// Trials beyond this many run at every execution.
constexpr size_t MaxKeptJoinTrials = 64;
}  // namespace

const TKDBQueryPlan::TKeptJoinOrder* TKDBQueryPlan::ReadJoinOrder(const std::vector<uintptr_t>& Key) const {
  for (const TKeptJoinOrder& order : FJoinOrders)
    if (order.Key == Key) return &order;
  return nullptr;
}

// Order is moved from only when it is kept; if the list is full or already has the key, the
// caller's object is left as it was.
void TKDBQueryPlan::KeepJoinOrder(TKeptJoinOrder& Order) {
  if (FJoinOrders.size() >= MaxKeptJoinTrials || ReadJoinOrder(Order.Key) != nullptr) return;
  FJoinOrders.push_back(std::move(Order));
}

// Has three answers: true or false is the kept verdict on the candidate, while an empty optional
// means this trial was not kept and must be run.
std::optional<bool> TKDBQueryPlan::ReadJoinTrial(const std::vector<uintptr_t>& Arrangement,
                                                 const TKDBExprToken* Candidate) const {
  for (const TJoinTrial& trial : FJoinTrials)
    if (trial.Candidate == Candidate && trial.Arrangement == Arrangement) return trial.Kept;
  return std::nullopt;
}

void TKDBQueryPlan::KeepJoinTrial(std::vector<uintptr_t> Arrangement, const TKDBExprToken* Candidate,
                                  bool Kept) {
  if (FJoinTrials.size() >= MaxKeptJoinTrials || ReadJoinTrial(Arrangement, Candidate).has_value()) return;
  FJoinTrials.push_back({std::move(Arrangement), Candidate, Kept});
}

const TKDBQueryPlan::TRowPlacement* TKDBQueryPlan::ReadRowPlacement(const std::vector<uintptr_t>& Key) const {
  for (const TRowPlacement& placement : FRowPlacements)
    if (placement.Key == Key) return &placement;
  return nullptr;
}

// The lookup comes before the limit, so a full list still answers keys it holds. Null is returned
// for a new key when 64 are kept, and Placement is then untouched and still the caller's to use;
// it is emptied only when it is added.
const TKDBQueryPlan::TRowPlacement* TKDBQueryPlan::KeepRowPlacement(TRowPlacement& Placement) {
  if (const TRowPlacement* kept = ReadRowPlacement(Placement.Key)) return kept;
  if (FRowPlacements.size() >= MaxKeptJoinTrials) return nullptr;
  FRowPlacements.push_back(std::move(Placement));
  return &FRowPlacements.back();
}

// Matches the condition by its node's address, so an equal condition elsewhere in the tree does
// not count.
bool TKDBQueryPlan::TExecutionChoices::ReadRowChecked(const TKDBExprToken* Condition) const {
  return std::find(RowChecked.begin(), RowChecked.end(), Condition) != RowChecked.end();
}

// A shape that no longer describes Table is answered with null but stays stored. The shared
// pointer lets the caller hold the shape even if the plan replaces it.
std::shared_ptr<const TKDBResultShape> TKDBQueryPlan::ReadResultShape(TKDBTableManager& Table) const {
  return FResultShape != nullptr && FResultShape->Describes(Table) ? FResultShape : nullptr;
}

}  // namespace kdb

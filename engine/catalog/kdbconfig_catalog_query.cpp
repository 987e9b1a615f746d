// Query shaping: what a validated query's tree says about its result (table or parameters,
// grouped, ordered, merged, distinct, one row, ranged), whether it can be answered directly over
// its source table or by one index look-up, and the columns and indexes of its result table.
#include "engine/base/kdbenv.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

namespace {

// Both limits are passed to BuildResultIndex as a cap on list entries. Entries past the cap are
// dropped without an error, so entry 257 of an ORDER BY list does not take part in the sort key.
constexpr int32_t MaximumGroupOrderKeys = 256;
constexpr int32_t MaximumDistinctKeys = 128;

// The operator is stored on the query to its right: in A UNION B it is read from B. A null query
// gives toNONE, so callers can pass an empty next-query slot straight in.
TKDBTokenOperator SetOperator(const TKDBExprToken* Query) {
  const TKDBExprToken* node = Query != nullptr ? Query->ReadArgument(QuerySetOperationSlot) : nullptr;
  return node != nullptr ? node->ReadTokenOperator() : toNONE;
}

bool IsSetOperator(TKDBTokenOperator Operator) {
  return Operator == toEXCEPT || Operator == toEXCEPTALL || Operator == toINTERSECT ||
         Operator == toINTERSECTALL || Operator == toUNION || Operator == toUNIONALL;
}

// This set differs from NeedsDistinctIndex: EXCEPT ALL and INTERSECT ALL are left out here but
// still get the "__Distinct" index there.
bool IsDistinctSetOperator(TKDBTokenOperator Operator) {
  return Operator == toEXCEPT || Operator == toINTERSECT || Operator == toUNION;
}

// Set operators whose result needs the "__Distinct" index: all but UNION ALL.
bool NeedsDistinctIndex(TKDBTokenOperator Operator) {
  return IsSetOperator(Operator) && Operator != toUNIONALL;
}

// A missing list counts as zero, which lets the loops below run over an absent clause without a
// null check.
int32_t Count(const TKDBExprToken* Token) {
  return Token != nullptr ? Token->ReadNumArguments() : 0;
}

TKDBExprToken* ItemExpr(const TKDBExprToken* Item) {
  return Item != nullptr ? Item->ReadArgument(SelectColumnExprSlot) : nullptr;
}

bool IsColumnRef(const TKDBExprToken* Token) {
  return Token != nullptr && Token->ReadTokenType() == ttCOLUMNREF;
}

// The select item a GROUP BY or ORDER BY entry refers to, or null when it names none.
TKDBExprToken* ReferencedSelectItem(TKDBExprToken* Query, TKDBExprToken* Entry) {
  // Gives null for an entry that is not a reference, such as a plain select item. Callers then
  // work with the entry itself.
  TKDBExprToken* select = Query != nullptr ? Query->ReadArgument(QuerySelectSlot) : nullptr;
  TKDBExprToken* ref = nullptr;
  // The reference can be the entry itself or the expression held inside it; the entry itself wins.
  if (Entry != nullptr && Entry->ReadTokenType() == ttSELECTCOLUMNREF) ref = Entry;
  if (TKDBExprToken* expr = ItemExpr(Entry);
      ref == nullptr && expr != nullptr && expr->ReadTokenType() == ttSELECTCOLUMNREF)
    ref = expr;
  if (ref == nullptr || select == nullptr) return nullptr;
  // A source token bound to a select item is the most direct answer, so it is tried before the
  // name and the position.
  if (TKDBExprToken* source = ref->ReadSourceToken();
      source != nullptr && source->ReadTokenType() == ttSELECTCOLUMN)
    return source;
  // An entry made for an ordered DISTINCT names the select item by its result name.
  if (const TKDBExprToken* named = ref->ReadArgument(0); IsColumnRef(named)) {
    // Names are compared without regard to case and the first match wins, so with two items of the
    // same result name the earlier one is used.
    for (int32_t index = 0; index < select->ReadNumArguments(); ++index) {
      TKDBExprToken* item = select->ReadArgument(index);
      if (item != nullptr && EqualsIgnoreCase(item->ReadCorrelationName(), named->ReadName())) return item;
    }
  }
  // Last resort: the stored position is used as a zero-based place, so position 0 means the first
  // select item.
  return select->ReadArgument(ref->ReadPosition());
}

// The select item's place in the select list; -1 when it is not there.
int32_t SelectIndex(TKDBExprToken* Query, const TKDBExprToken* Item) {
  // Items are compared by address, not by name or content, so two equal expressions in the list
  // keep separate places.
  TKDBExprToken* select = Query != nullptr ? Query->ReadArgument(QuerySelectSlot) : nullptr;
  for (int32_t index = 0; index < Count(select); ++index)
    if (select->ReadArgument(index) == Item) return index;
  return -1;
}

// The explicit COLLATE of a select, GROUP BY or ORDER BY entry.
bool ExplicitCollation(const TKDBExprToken* Entry, int32_t& Collation) {
  // Collation is written only when a COLLATE is present; otherwise the caller's value stays as it
  // was, and the return value must be checked before it is used.
  const TKDBExprToken* clause = Entry != nullptr ? Entry->ReadArgument(SelectColumnCollateSlot) : nullptr;
  if (clause == nullptr) return false;
  // The collation name may be wrapped in a clause token or stand in the slot directly. A wrapper
  // without a name falls back to the collation of the wrapper itself.
  const TKDBExprToken* name = clause->ReadTokenType() == ttCLAUSE ? clause->ReadArgument(0) : clause;
  Collation = name != nullptr ? name->ReadCollation() : clause->ReadCollation();
  return true;
}

// A missing direction clause means ascending, so ASC and no direction compare as equal.
bool Descending(const TKDBExprToken* Entry) {
  const TKDBExprToken* clause = Entry != nullptr ? Entry->ReadArgument(SelectColumnDirectionSlot) : nullptr;
  return clause != nullptr && clause->ReadTokenOperator() == toDESC;
}

// The query must not be null. A missing WHERE, or one without a condition, counts as having no
// correlated query.
bool WhereHasCorrelatedQuery(const TKDBExprToken* Query) {
  const TKDBExprToken* where = Query->ReadArgument(QueryWhereSlot);
  const TKDBExprToken* condition = where != nullptr ? where->ReadArgument(0) : nullptr;
  return condition != nullptr && TokenContainsCorrelatedQuery(condition);
}

TKDBTypeAttributes TypeOf(const TKDBExprToken* Token) {
  return {Token->ReadDataType(), Token->ReadSubType(), Token->ReadLength(), Token->ReadScale(),
          Token->ReadCollation()};
}

}  // namespace

// ---- Shape tests -----------------------------------------------------------------------------

bool TKDBCatalog::ReturnsNoTableResult(TKDBExprToken* QueryToken) {
  return QueryToken->ReadArgument(QueryFromSlot) == nullptr;
}

bool TKDBCatalog::ReturnsParamsResult(TKDBExprToken* QueryToken) {
  return QueryToken->ReadArgument(QueryIntoSlot) != nullptr;
}

bool TKDBCatalog::ReturnsGroupedResult(TKDBExprToken* QueryToken) {
  return QueryToken->ReadArgument(QueryGroupBySlot) != nullptr;
}

bool TKDBCatalog::ReturnsOrderedResult(TKDBExprToken* QueryToken) {
  return QueryToken->ReadArgument(QueryOrderBySlot) != nullptr;
}

bool TKDBCatalog::ReturnsMergedResult(TKDBExprToken* QueryToken) {
  return QueryToken->ReadArgument(QueryNextQuerySlot) != nullptr;
}

// Looks at the query's own operator, while ReturnsMergedResult asks whether another query follows.
// In A UNION B, A is merged and B is merged input.
bool TKDBCatalog::ReturnsMergedInputResult(TKDBExprToken* QueryToken) {
  return IsSetOperator(SetOperator(QueryToken));
}

// A chain runs left to right: the first query (also the first of the chain inside a parenthesised
// member) is distinct when the chain's first step is one without ALL, any other member when its
// own operator is. Steps without ALL further on remove duplicates where they stand; removing
// them any earlier would change what an EXCEPT ALL or INTERSECT ALL before them does.
bool TKDBCatalog::ReturnsDistinctResult(TKDBExprToken* QueryToken) {
  const TKDBExprToken* select = QueryToken->ReadArgument(QuerySelectSlot);
  if (select != nullptr && select->ReadTokenOperator() == toDISTINCT) return true;
  // Worked example: in A UNION ALL B UNION C, A reads the operator of B and B reads its own, both
  // UNION ALL, so neither is distinct. C reads its own UNION and is. For a query with nothing
  // after it the step is null and the answer is false.
  const TKDBExprToken* step =
      MergesSetOperationChain(QueryToken) ? QueryToken->ReadArgument(QueryNextQuerySlot) : QueryToken;
  return IsDistinctSetOperator(SetOperator(step));
}

// True for the query that starts a chain. Parentheses make a member the start of its own inner
// chain even though it carries an operator towards the outer one. A query standing alone also
// gives true.
bool TKDBCatalog::MergesSetOperationChain(TKDBExprToken* QueryToken) {
  return !ReturnsMergedInputResult(QueryToken) || QueryToken->ReadParentheses();
}

// True when the select list has at least one aggregate and no item that reads a column outside an
// aggregate item. MAX(a), 5 gives true; MAX(a), b gives false; 5 alone gives false. GROUP BY is
// not looked at here; ReturnsGroupedResult reports it.
bool TKDBCatalog::ReturnsSingleRowResult(TKDBExprToken* QueryToken) {
  const TKDBExprToken* select = QueryToken->ReadArgument(QuerySelectSlot);
  bool anyAggregate = false;
  for (int32_t index = 0; index < Count(select); ++index) {
    const TKDBExprToken* expr = ItemExpr(select->ReadArgument(index));
    if (expr == nullptr) continue;
    // The aggregate test must come first: the argument of SUM(a) is itself a column reference, and
    // testing for that first would reject the item.
    if (TokenContainsAggregate(expr))
      anyAggregate = true;
    else if (TokenContainsColumnRef(expr))
      return false;
  }
  return anyAggregate;
}

bool TKDBCatalog::ReturnsRangedResult(TKDBExprToken* QueryToken) {
  // Options fill the slots from QueryOptionsSlot to the end in no assumed order, and a slot may be
  // empty, so the whole tail is searched.
  for (int32_t index = QueryOptionsSlot; index < QueryToken->ReadNumArguments(); ++index) {
    const TKDBExprToken* option = QueryToken->ReadArgument(index);
    if (option != nullptr && option->ReadTokenOperator() == toRANGE) return true;
  }
  return false;
}

// Accepts one select item over one FROM entry: COUNT(*), or MIN or MAX of a plain column for which
// the ultimate source table has an index. An expression such as MAX(a + 1) fails the column test.
bool TKDBCatalog::ReturnsFunctionResult(TKDBExprToken* QueryToken) {
  const TKDBExprToken* select = QueryToken->ReadArgument(QuerySelectSlot);
  const TKDBExprToken* from = QueryToken->ReadArgument(QueryFromSlot);
  if (Count(select) != 1 || Count(from) != 1) return false;
  TKDBExprToken* expr = ItemExpr(select->ReadArgument(0));
  if (expr == nullptr || expr->ReadTokenType() != ttFUNCREF) return false;
  TKDBExprToken* argument = expr->ReadArgument(0);
  if (!IsColumnRef(argument) || WhereHasCorrelatedQuery(QueryToken)) return false;
  const TKDBTokenOperator function = expr->ReadTokenOperator();
  // The star is held as a column reference named "*". COUNT of a real column gives false, because
  // SQL leaves nulls out of that count and the number of rows would not answer it.
  if (function == toCOUNT) return argument->ReadName() == u"*";
  if (function != toMIN && function != toMAX) return false;
  TKDBCatalogTable* source = AsCatalogTable(GetQuerySourceTable(QueryToken, true));
  if (source == nullptr) return false;
  // Through updateable views the column is the base table's: look it up by its base name.
  TKDBExprToken lookup;
  // A temporary token carries the base name, so the query's own token keeps the name it was
  // written with.
  lookup.AssignType(*argument);
  lookup.WriteTokenType(ttCOLUMNREF);
  lookup.WriteName(argument->ReadOriginName().empty() ? argument->ReadName() : argument->ReadOriginName());
  return source->GetIndexNumberForToken(&lookup) >= 0;
}

// Compares the list with the leading keys of an index, entry by entry. With keys a, b descending,
// the list "a" matches, "a, b" fails on direction and "b" fails on the name. An empty list
// matches; a list longer than the keys does not.
bool TKDBCatalog::IndexMatchesColumnList(TKDBExprToken* QueryToken, TKDBCatalogObjects* Columns,
                                         TKDBExprToken* ListToken,
                                         const std::vector<TKDBCatalogIndexKey>& IndexKeys) {
  for (int32_t index = 0; index < Count(ListToken); ++index) {
    TKDBExprToken* entry = ListToken->ReadArgument(index);
    TKDBExprToken* expr = ItemExpr(entry);
    // An entry that points at a select item is judged by that item's expression, so ordering by a
    // result name works when the item is a plain column.
    if (TKDBExprToken* item = ReferencedSelectItem(QueryToken, entry)) expr = ItemExpr(item);
    if (!IsColumnRef(expr) || Columns == nullptr) return false;
    TKDBExprColumn* column =
        RequireRole(Columns->FindByName(expr->ReadName(), false), &TKDBConfigObject::ReadExprColumnRole,
                    u"a column of a table or view");
    // Index keys name columns of the base table, while the query may name those of a view. Going
    // through the base column bridges the two, and a column without one cannot be matched.
    TKDBExprColumn* base = column != nullptr ? column->ReadBaseExprColumn() : nullptr;
    if (base == nullptr || index >= static_cast<int32_t>(IndexKeys.size())) return false;
    const TKDBCatalogIndexKey& key = IndexKeys[static_cast<size_t>(index)];
    if (!EqualsIgnoreCase(key.ColumnName, base->ReadColumnObject()->ReadName())) return false;
    int32_t collation = 0;
    // Collation must agree as well as name and direction, or the index order would differ from the
    // order asked for. An explicit COLLATE is compared with the key; without one the key must use
    // the base column's own collation.
    const bool explicitCollation = ExplicitCollation(entry, collation);
    if (explicitCollation && key.Collation != collation) return false;
    if (key.Descending != Descending(entry)) return false;
    if (!explicitCollation && key.Collation != base->ReadCollation()) return false;
  }
  return true;
}

// On true, LiveIndex holds the index to read the rows by. On false it must be ignored: a DISTINCT
// match may have set it before a later test failed.
bool TKDBCatalog::ReturnsLiveResult(TKDBExprToken* QueryToken, int32_t& LiveIndex) {
  LiveIndex = -1;
  TKDBConfigObject* ultimate = GetQuerySourceTable(QueryToken, true);
  if (ultimate == nullptr) return false;
  TKDBCatalogTable* source = AsCatalogTable(ultimate);
  // Column names are looked up in the direct source, which may be a view, while indexes are read
  // from the ultimate table behind it.
  TKDBCatalogTable* direct = AsCatalogTable(GetQuerySourceTable(QueryToken, false));
  if (SetOperator(QueryToken) != toNONE || Count(QueryToken->ReadArgument(QueryFromSlot)) != 1 ||
      ReturnsGroupedResult(QueryToken) || ReturnsMergedResult(QueryToken))
    return false;
  TKDBExprToken* select = QueryToken->ReadArgument(QuerySelectSlot);
  const TKDBTokenOperator subQuery = QueryToken->ReadTokenOperator();
  const TKDBExprToken* upper = QueryToken->ReadUpperToken();
  // A subquery under IN or NOT IN must have a plain column as its first item: x IN (SELECT y FROM
  // t) can pass, x IN (SELECT y + 1 FROM t) cannot.
  if ((subQuery == toCORRELATED || subQuery == toUNCORRELATED) && upper != nullptr &&
      (upper->ReadTokenOperator() == toIN || upper->ReadTokenOperator() == toNOTIN) &&
      !IsColumnRef(ItemExpr(select != nullptr ? select->ReadArgument(0) : nullptr)))
    return false;
  TKDBCatalogObjects* columns = direct->ReadColumnList();
  // Source rows can stand in for a DISTINCT result only if they cannot repeat. That holds when the
  // select list is exactly the primary key, in key order.
  if (select != nullptr && select->ReadTokenOperator() == toDISTINCT) {
    for (int32_t index = 0; index < source->ReadIndexCount() && LiveIndex < 0; ++index) {
      if (source->ReadIndexType(index) != IndexTypePrimaryKey) continue;
      std::vector<TKDBCatalogIndexKey> keys = source->ReadIndexKeys(index);
      // The size test is needed because IndexMatchesColumnList accepts a leading part. For a
      // primary key on a, b, column a alone would match but can hold duplicates.
      if (static_cast<int32_t>(keys.size()) == Count(select) &&
          IndexMatchesColumnList(QueryToken, columns, select, keys))
        LiveIndex = index;
    }
    if (LiveIndex < 0) return false;
  }
  for (int32_t index = 0; index < Count(select); ++index) {
    const TKDBExprToken* expr = ItemExpr(select->ReadArgument(index));
    if (expr != nullptr && (TokenContainsAggregate(expr) || TokenReferencesJoinedSource(expr))) return false;
  }
  if (WhereHasCorrelatedQuery(QueryToken)) return false;
  if (TKDBExprToken* orderBy = QueryToken->ReadArgument(QueryOrderBySlot)) {
    // The rows must come in the requested order: only an index serving the ORDER BY list will do.
    LiveIndex = -1;
    // The first fitting index wins, and text indexes are skipped. Replacing the index found for
    // DISTINCT is harmless, since uniqueness comes from the selected key columns and not from the
    // index used to read them.
    for (int32_t index = 0; index < source->ReadIndexCount() && LiveIndex < 0; ++index)
      if (source->ReadIndexType(index) != IndexTypeText &&
          IndexMatchesColumnList(QueryToken, columns, orderBy, source->ReadIndexKeys(index)))
        LiveIndex = index;
    return LiveIndex >= 0;
  }
  // Reached with no index chosen by DISTINCT and no ORDER BY. The primary key index is preferred,
  // and 0 stands when the table has none.
  if (LiveIndex < 0) {
    LiveIndex = 0;
    for (int32_t index = 0; index < source->ReadIndexCount(); ++index)
      if (source->ReadIndexType(index) == IndexTypePrimaryKey) {
        LiveIndex = index;
        break;
      }
  }
  return true;
}

// ---- Result tables ---------------------------------------------------------------------------

std::vector<TKDBResultKey> TKDBCatalog::BuildResultIndex(TKDBExprToken* TokensToUse, int32_t MaxColumns) {
  // Turns a select, GROUP BY or ORDER BY list into keys that name result columns by position,
  // counted from 1.
  std::vector<TKDBResultKey> keys;
  // References in a GROUP BY or ORDER BY list point into the select list, so the query that owns
  // the list has to be found first.
  TKDBExprToken* query = FindEnclosingQuery(TokensToUse);
  // The cap applies before hidden entries are skipped, so hidden ones use up part of it.
  const int32_t count = std::min(Count(TokensToUse), MaxColumns);
  for (int32_t index = 0; index < count; ++index) {
    TKDBExprToken* entry = TokensToUse->ReadArgument(index);
    if (entry == nullptr || entry->ReadHidden()) continue;
    TKDBResultKey key;
    // A reference to the second select item has index 1 and becomes position 2. An entry without a
    // reference takes its own place in the list. For a select list a, b, c with b hidden, the keys
    // are 1 and 3.
    if (TKDBExprToken* item = ReferencedSelectItem(query, entry))
      key.Position = SelectIndex(query, item) + 1;
    else
      key.Position = index + 1;
    key.HasCollation = ExplicitCollation(entry, key.Collation);
    key.Descending = Descending(entry);
    keys.push_back(key);
  }
  return keys;
}

// Gives an order to a query without ORDER BY: the selected columns that belong to the source's
// primary key, or to its first index when it has no primary key.
std::vector<TKDBResultKey> TKDBCatalog::BuildDefaultResultIndex(TKDBExprToken* QueryToken) {
  std::vector<TKDBResultKey> keys;
  TKDBCatalogTable* source = AsCatalogTable(GetQuerySourceTable(QueryToken, true));
  if (source != nullptr && source->ReadIndexCount() > 0) {
    int32_t primary = 0;
    for (int32_t index = 0; index < source->ReadIndexCount(); ++index)
      if (source->ReadIndexType(index) == IndexTypePrimaryKey) {
        primary = index;
        break;
      }
    const std::vector<TKDBCatalogIndexKey> indexKeys = source->ReadIndexKeys(primary);
    TKDBCatalogTable* direct = AsCatalogTable(GetQuerySourceTable(QueryToken, false));
    TKDBExprToken* select = QueryToken->ReadArgument(QuerySelectSlot);
    TKDBExprToken* firstSource = QueryToken->ReadArgument(QueryFromSlot)->ReadArgument(0);
    // Keys follow the select list, not the index. With a primary key on Id, Line, the query SELECT
    // Line, Id sorts by Line first. A key column that is not selected is simply missing from the
    // result.
    for (int32_t index = 0; index < Count(select); ++index) {
      TKDBExprToken* item = select->ReadArgument(index);
      TKDBExprToken* expr = ItemExpr(item);
      // Columns of other joined sources are passed over, because one of them could share its name
      // with a key column of the first source.
      if (item == nullptr || item->ReadHidden() || !IsColumnRef(expr) ||
          expr->ReadSourceToken() != firstSource)
        continue;
      // The name the ultimate source knows the column by.
      KString name = expr->ReadName();
      if (TKDBExprColumn* column =
              RequireRole(direct->ReadColumnList()->FindByName(name, false),
                          &TKDBConfigObject::ReadExprColumnRole, u"a column of a table or view"))
        if (TKDBExprColumn* base = column->ReadBaseExprColumn()) name = base->ReadColumnObject()->ReadName();
      for (const TKDBCatalogIndexKey& indexKey : indexKeys)
        if (EqualsIgnoreCase(indexKey.ColumnName, name)) {
          // The direction comes from the source index, and no explicit collation is set.
          keys.push_back({index + 1, false, 0, indexKey.Descending});
          break;
        }
    }
  }
  // Without key columns the row id keeps the order in which rows were added.
  if (keys.empty()) keys.push_back({});
  return keys;
}

void TKDBCatalog::AddResultIndexes(TKDBExprToken* QueryToken, TKDBResultTable& TableToUse) {
  TKDBExprToken* select = QueryToken->ReadArgument(QuerySelectSlot);
  TKDBExprToken* orderBy = QueryToken->ReadArgument(QueryOrderBySlot);
  // The first query of a chain has no operator of its own, so the next query's operator is checked
  // too. Both sides of A INTERSECT ALL B therefore get the index.
  const bool setDistinct = NeedsDistinctIndex(SetOperator(QueryToken)) ||
                           NeedsDistinctIndex(SetOperator(QueryToken->ReadArgument(QueryNextQuerySlot)));
  auto addDistinct = [&] {
    std::vector<TKDBResultKey> keys = BuildResultIndex(select, MaximumDistinctKeys);
    // When hidden entries leave no keys, the index is not added.
    if (!keys.empty()) TableToUse.AddResultIndex(u"__Distinct", keys);
  };
  // A grouped result gets "__OrderBy" only for a real ORDER BY. An ungrouped one always gets it,
  // with default keys if need be.
  if (TKDBExprToken* groupBy = QueryToken->ReadArgument(QueryGroupBySlot)) {
    TableToUse.AddResultIndex(u"__GroupBy", BuildResultIndex(groupBy, MaximumGroupOrderKeys));
    if (orderBy != nullptr)
      TableToUse.AddResultIndex(u"__OrderBy", BuildResultIndex(orderBy, MaximumGroupOrderKeys));
    if (setDistinct) addDistinct();
    return;
  }
  if ((select != nullptr && select->ReadTokenOperator() == toDISTINCT) || setDistinct) addDistinct();
  TableToUse.AddResultIndex(u"__OrderBy", orderBy != nullptr
                                              ? BuildResultIndex(orderBy, MaximumGroupOrderKeys)
                                              : BuildDefaultResultIndex(QueryToken));
}

void TKDBCatalog::BuildResultTable(TKDBExprToken* QueryToken, TKDBResultTable& TableToUse,
                                   bool IncludePrimaryKey, bool IncludeColumnOrigins) {
  TableToUse.CreateSystemColumns();
  TKDBExprToken* select = QueryToken->ReadArgument(QuerySelectSlot);
  TKDBExprToken* from = QueryToken->ReadArgument(QueryFromSlot);
  TKDBExprToken* firstSource = from != nullptr ? from->ReadArgument(0) : nullptr;
  // Hidden items are added as columns too, flagged as hidden. Skipping them would shift the
  // columns after them and break the positions that BuildResultIndex takes from the select list.
  for (int32_t index = 0; index < Count(select); ++index) {
    TKDBExprToken* item = select->ReadArgument(index);
    if (item == nullptr) continue;
    TKDBExprToken* expr = ItemExpr(item);
    TKDBResultColumn column;
    column.Name = item->ReadCorrelationName().empty() ? item->ReadName() : item->ReadCorrelationName();
    // The type is that of the select item, not of the expression inside it.
    column.Type = TypeOf(item);
    column.Hidden = item->ReadHidden();
    if (IsColumnRef(expr)) {
      column.Description = expr->ReadCorrelationDescription();
      if (IncludeColumnOrigins) {
        // A reference bound to no source is taken as a column of the first FROM entry.
        const TKDBExprToken* source =
            expr->ReadSourceToken() != nullptr ? expr->ReadSourceToken() : firstSource;
        if (source != nullptr)
          column.Origin = BuildQualifiedName(source->ReadDatabaseName(), source->ReadSourceName(),
                                             source->ReadName(), expr->ReadName(), u"Default");
      }
    }
    TableToUse.AddResultColumn(column);
  }
  // The index keys refer to columns by position, so the columns are added first and the table is
  // validated last.
  AddResultIndexes(QueryToken, TableToUse);
  if (IncludePrimaryKey && TableToUse.ReadIsBaseTable()) TableToUse.CheckForPrimaryKeyConstraint();
  TableToUse.ValidateTable();
}

// Describes a result read straight from its source. Plain columns take type, description and
// origin from the source column, and unlike BuildResultTable no result indexes are added.
void TKDBCatalog::BuildLiveResultTable(TKDBExprToken* QueryToken, TKDBResultTable& TableToUse) {
  TableToUse.CreateSystemColumns();
  TKDBConfigObject* directObject = GetQuerySourceTable(QueryToken, false);
  TKDBCatalogTable* direct = AsCatalogTable(directObject);
  KString tableName = directObject != nullptr ? directObject->ReadName() : KString();
  // A source outside the Default schema is named with its schema.
  TKDBConfigObject* list = directObject != nullptr ? directObject->ReadParent() : nullptr;
  // The parent of a table or view is the list that holds it, and the parent of that list is the
  // schema, hence two steps up.
  TKDBConfigObject* schema = list != nullptr ? list->ReadParent() : nullptr;
  if (schema != nullptr && schema != FDefaultSchema && dynamic_cast<TKDBSchema*>(schema) != nullptr)
    tableName = schema->ReadName() + u"." + tableName;
  TKDBExprToken* select = QueryToken->ReadArgument(QuerySelectSlot);
  for (int32_t index = 0; index < Count(select); ++index) {
    TKDBExprToken* item = select->ReadArgument(index);
    if (item == nullptr) continue;
    TKDBExprToken* expr = ItemExpr(item);
    TKDBResultColumn column;
    column.Name = item->ReadCorrelationName();
    // A computed item has no source column, so it gets the item's own type and no origin or
    // description.
    if (!IsColumnRef(expr) || direct == nullptr) {
      column.Type = TypeOf(item);
      TableToUse.AddResultColumn(column);
      continue;
    }
    // The object is used on the next line without a null check, so this look-up has to find the
    // column.
    TKDBConfigObject* sourceObject = direct->ReadColumnList()->FindByName(expr->ReadName(), true);
    if (sourceObject->ReadHidden()) continue;
    TKDBExprColumn* sourceColumn =
        RequireRole(sourceObject, &TKDBConfigObject::ReadExprColumnRole, u"a column of a table or view");
    column.Description = sourceObject->ReadDescription();
    column.Type = TKDBTypeAttributes{sourceColumn->ReadDataType(), sourceColumn->ReadSubType(),
                                     sourceColumn->ReadLength(), sourceColumn->ReadScale(),
                                     sourceColumn->ReadCollation()};
    // A column Id of table Orders gives "Orders.Id", or "Sales.Orders.Id" when the table is in a
    // schema named Sales.
    column.Origin = tableName + u"." + sourceObject->ReadName();
    TableToUse.AddResultColumn(column);
  }
  TableToUse.ValidateTable();
}

// Builds a table with a fixed layout that depends on no query: the columns are listed here and
// indexes are put on the first three.
void TKDBCatalog::BuildUpdatesTable(TKDBResultTable& TableToUse) {
  TableToUse.CreateSystemColumns();
  TableToUse.CreateSystemConstraint(false);
  // The scale is always 0, and IgnoreCase chooses between CollationIgnoreCase and collation 0.
  auto add = [&](KStringView Name, int32_t DataType, int32_t SubType, int32_t Length, bool IgnoreCase) {
    TKDBResultColumn column;
    column.Name = KString(Name);
    column.Type = {DataType, SubType, Length, 0, IgnoreCase ? CollationIgnoreCase : 0};
    TableToUse.AddResultColumn(column);
  };
  add(u"TableName", 1, 0, MaximumObjectNameLength, true);
  add(u"UpdateType", 1, 0, 15, true);
  add(u"UpdateTimeStamp", 12, 0, 0, false);
  add(u"Manifest", 3, 150, 0, true);
  add(u"KeyData", 3, 150, 0, true);
  add(u"RowData", 3, 150, 0, true);
  // The numbers 1 to 3 match the order in which these columns are added above, so reordering the
  // columns means checking these calls too.
  TableToUse.AddColumnIndex(u"TableName", 1);
  TableToUse.AddColumnIndex(u"UpdateType", 2);
  TableToUse.AddColumnIndex(u"UpdateTimeStamp", 3);
}

}  // namespace kdb

// The query manager's state: the execution policy, the one-time classification, the result
// table (a temporary table of the statement's database with its "__GroupBy", "__Distinct" and
// "__OrderBy" indexes), the reuse decision over the sources' update counters, result cursors,
// RANGE, INTO, and the value classes of nested queries.
#include "engine/exec/kdbexec_query.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_view.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_session.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

namespace {

// A result is read back in its order, which is random access to its rows: a cache that holds
// the whole of a common result keeps that off the disk. Buffers are made as the build fills
// them, so a small result costs no more than it holds.
constexpr int32_t ResultRowBufferSize = 33554432;
constexpr int32_t ResultIndexBufferSize = 8388608;
constexpr int32_t ResultBlobBufferSize = 2097152;

// Whether Database's temporary list still holds Table under InternalName, found without
// reading through the pointer (the database's close may have freed it, and a later table may
// sit at the same address).
bool HeldByDatabase(TKDBLocalDatabaseManager* Database, const TKDBBaseTable* Table,
                    const KString& InternalName) {
  TKDBSchemaList* temporary = Database->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables();
  for (const TKDBConfigObject* item : temporary->Items())
    if (item == Table) return static_cast<const TKDBBaseTable*>(item)->ReadInternalName() == InternalName;
  return false;
}

// The input-parameter references anywhere below Root, nested queries included.
std::vector<TKDBExprToken*> InputParamReferences(TKDBExprToken* Root) {
  std::vector<TKDBExprToken*> found;
  std::vector<TKDBExprToken*> pending;
  if (Root != nullptr) pending.push_back(Root);
  while (!pending.empty()) {
    TKDBExprToken* node = pending.back();
    pending.pop_back();
    if (node->ReadTokenType() == ttDYNPARAMREF) {
      TKDBExprToken* declaration = node->ReadSourceToken();
      if (declaration != nullptr &&
          (declaration->ReadTokenOperator() == toINPUT || declaration->ReadTokenOperator() == toINPUTOUTPUT))
        found.push_back(node);
    }
    if (TKDBExprToken* left = node->ReadLeftToken()) pending.push_back(left);
    if (TKDBExprToken* right = node->ReadRightToken()) pending.push_back(right);
    for (int32_t index = 0; index < node->ReadNumArguments(); ++index)
      if (TKDBExprToken* argument = node->ReadArgument(index)) pending.push_back(argument);
  }
  return found;
}

bool SameParamValue(TKDBContainedValue& Kept, TKDBValue* Current) {
  if (Current == nullptr || Current->ReadNull() || Kept.ReadNull())
    return (Current == nullptr || Current->ReadNull()) && Kept.ReadNull();
  // A value bound with another type is taken as changed rather than converted to compare.
  if (Kept.ReadDataType() != Current->ReadDataType() || Kept.ReadSubType() != Current->ReadSubType())
    return false;
  return Kept.Compare(*Current, 0, false, Current->ReadCollation()) == 0;
}

}  // namespace

// ---- TKDBQueryResultTableManager --------------------------------------------------------------

TKDBQueryResultTableManager::TKDBQueryResultTableManager(TKDBSchemaObjectOwner* OwnerDatabase, TKDBBaseTable* Table)
    : TKDBTableManager(OwnerDatabase, Table) {}

TKDBQueryResultTableManager::~TKDBQueryResultTableManager() = default;

TKDBFileManager& TKDBQueryResultTableManager::ReadFileManager() {
  if (FResultFiles != nullptr) return *FResultFiles;
  TKDBFileManager& database = TKDBTableManager::ReadFileManager();
  // A database in memory keeps its temporary tables there already.
  if (database.ReadVirtualOnly()) return database;
  int64_t budget = TKDBSessionManager::DefaultQueryMemoryBudget;
  if (auto* owner = dynamic_cast<TKDBLocalDatabaseManager*>(ReadDatabaseManager()))
    if (TKDBLocalSessionManager* session = owner->ReadSessionManager()) budget = session->ReadQueryMemoryBudget();
  auto files = std::make_unique<TKDBSpillFileManager>(&database, budget);
  files->Initialize();
  FResultFiles = std::move(files);
  return *FResultFiles;
}

void TKDBQueryResultTableManager::WriteQueryManager(TKDBQueryManager* Value) {
  FQueryManager = Value;
  FRefreshOnEveryCheck = Value != nullptr && Value->ReadRefreshOnEveryCheck();
  // The counter now follows the query's sources.
  TKDBTableFileManager::MarkCountersMoved();
}

int32_t TKDBQueryResultTableManager::ReadUpdateCounter() {
  if (FQueryManager == nullptr || FQueryManager->ReadCreatingResult()) return TKDBTableManager::ReadUpdateCounter();
  return FQueryManager->GetSourceUpdateCounter();
}

bool TKDBQueryResultTableManager::CheckForChanges(bool ManualRefresh) {
  if (FQueryManager == nullptr || FQueryManager->ReadCreatingResult() ||
      !(ManualRefresh || FQueryManager->ReadRefreshOnEveryCheck()))
    return false;
  TKDBLocalCursor* none = nullptr;
  bool foundChanges = false;
  FQueryManager->Execute(false, KString(), false, false, none, foundChanges, false);
  return foundChanges;
}

// ---- Creation and policy --------------------------------------------------------------------------

TKDBQueryManager::TKDBQueryManager(TKDBLocalExprEvaluator* EvaluatorToUse, TKDBExprToken* TokensToUse)
    : TKDBExecutionManager(EvaluatorToUse, TokensToUse) {
  TKDBExprToken* query = TokensToUse;
  TKDBExprToken* marker = query->ReadArgument(QuerySetOperationSlot);
  TKDBExprToken* upper = query->ReadUpperToken();
  if (TokenReferencesInputParams(query)) {
    if (upper != nullptr && upper->ReadTokenType() == ttTABLEREF) {
      // A derived table's result outlives the statement's runs: it is built again when a
      // parameter it reads changed (ParamValuesChanged) or a source changed, not at every run.
    } else if (marker != nullptr && marker->ReadTokenOperator() != toNONE)
      FAlwaysExecuteOnce = true;
    else if (query->ReadTokenOperator() == toCORRELATED)
      FAlwaysExecute = true;
    else if (query->ReadTokenOperator() == toUNCORRELATED)
      FAlwaysExecuteOnce = true;
    else
      FAlwaysExecuteCursor = true;
  } else if (query->ReadArgument(QueryFromSlot) == nullptr || query->ReadTokenOperator() == toCORRELATED) {
    FAlwaysExecute = true;
  } else if (marker != nullptr && marker->ReadTokenOperator() != toNONE) {
    // A member that reads an outer query's row makes the chain's first query correlated: the
    // member's own result then depends on that row as much.
    TKDBExprToken* lead = FindLeadQuery(query);
    FAlwaysExecute = lead != nullptr && lead->ReadTokenOperator() == toCORRELATED;
  }
  FJoinOrder.Take(query);
}

TKDBQueryManager::~TKDBQueryManager() {
  // No Reset here: the tree's values (the source cursors that own the filters) may already be
  // gone when a nested query's value is freed; owners Reset before they free the tree.
  FResetDone = true;
  ReleaseParkedFilters();
  try {
    FreeResultCursorReferences();
  } catch (...) {
  }
  try {
    FreeResultTable();
  } catch (...) {
    // A destructor never throws; the database's close removes what is left.
  }
}

TKDBExprToken* TKDBQueryManager::Argument(int32_t Slot) const {
  return ReadTokens() != nullptr ? ReadTokens()->ReadArgument(Slot) : nullptr;
}

void TKDBQueryManager::HandJoins() {
  for (int32_t index = 0; index < SourceCount(); ++index)
    if (TKDBCursorValue* value = GetSourceCursorValue(index)) value->WriteJoins(FJoinOrder.JoinsOf(index));
}

TKDBCursorValue* TKDBQueryManager::GetSourceCursorValue(int32_t Index) const {
  TKDBExprToken* source = Source(Index);
  return source != nullptr ? dynamic_cast<TKDBCursorValue*>(source->ReadValue()) : nullptr;
}

TKDBLocalDatabaseManager* TKDBQueryManager::StatementDatabase() const {
  auto* database = dynamic_cast<TKDBLocalDatabaseManager*>(ReadContext().FDatabaseManager);
  if (database == nullptr) RaiseStatementNotSupported(ReadTokens());
  return database;
}

void TKDBQueryManager::Prepare() {
  TKDBLocalExprEvaluator& evaluator = *ReadEvaluator();
  TKDBContextScope scope(evaluator, ReadContext());
  // A prepared manager's order may be one its runs arranged.
  if (!FPrepared) FJoinOrder.Take(ReadTokens());
  evaluator.Initialize(Argument(QuerySelectSlot));
  if (TKDBExprToken* from = Argument(QueryFromSlot)) {
    evaluator.Initialize(from);
    for (int32_t index = 0; index < from->ReadNumArguments(); ++index)
      if (TKDBExprToken* source = from->ReadArgument(index)) evaluator.Evaluate(source);
  }
  evaluator.Initialize(Argument(QueryWhereSlot));
  evaluator.Initialize(Argument(QueryGroupBySlot));
  evaluator.Initialize(Argument(QueryHavingSlot));
  evaluator.Initialize(Argument(QueryOrderBySlot));
  for (int32_t slot = QueryOptionsSlot; slot < ReadTokens()->ReadNumArguments(); ++slot)
    evaluator.Initialize(Argument(slot));
  if (TKDBExprToken* merged = Argument(QueryNextQuerySlot)) evaluator.PrepareToken(merged);
  FOnReferencedTableManager = [this](TKDBQueryManager* Sender, TKDBSchemaObjectManager* TableManager) {
    AddReferencedTableManager(Sender, TableManager);
  };
  CollectReferencedTableManagers();
  FParamReferences = InputParamReferences(ReadTokens());
  FParamValues.clear();
  FParamValues.resize(FParamReferences.size());
  FPrepared = true;
}

bool TKDBQueryManager::ParamValuesChanged() {
  for (size_t index = 0; index < FParamReferences.size(); ++index) {
    TKDBContainedValue* kept = FParamValues[index].get();
    if (kept == nullptr || !SameParamValue(*kept, FParamReferences[index]->ReadSourceToken()->ReadValue()))
      return true;
  }
  return false;
}

void TKDBQueryManager::KeepParamValues() {
  for (size_t index = 0; index < FParamReferences.size(); ++index) {
    TKDBValue* current = FParamReferences[index]->ReadSourceToken()->ReadValue();
    TKDBContainedValue* held = FParamValues[index].get();
    // A prepared statement runs with a new value of the same type each time: the kept value
    // of that very type takes it in place.
    if (held != nullptr && !held->ReadNull() && current != nullptr && !current->ReadNull() &&
        held->ReadDataType() == current->ReadDataType() && held->ReadSubType() == current->ReadSubType() &&
        held->ReadLength() == current->ReadLength() && held->ReadScale() == current->ReadScale() &&
        held->ReadCollation() == current->ReadCollation()) {
      try {
        held->Assign(*current);
      } catch (...) {
        // Half written: the next build is taken as changed.
        FParamValues[index].reset();
        throw;
      }
      continue;
    }
    auto kept = std::make_unique<TKDBContainedValue>(ReadEvaluator()->ReadCharacterSet());
    kept->WriteRaiseTruncationErrors(false);
    if (current == nullptr || current->ReadNull()) {
      kept->WriteNull(true);
    } else {
      kept->WriteDataType(current->ReadDataType());
      kept->WriteSubType(current->ReadSubType());
      kept->WriteLength(current->ReadLength());
      kept->WriteScale(current->ReadScale());
      kept->WriteCollation(current->ReadCollation());
      kept->Assign(*current);
    }
    FParamValues[index] = std::move(kept);
  }
}

bool TKDBQueryManager::HasParams() {
  TKDBExprToken* params = Argument(QueryParamsSlot);
  return params != nullptr && params->ReadNumArguments() > 0;
}

void TKDBQueryManager::InitializeParams() {
  TKDBExprToken* params = Argument(QueryParamsSlot);
  for (int32_t index = 0; params != nullptr && index < params->ReadNumArguments(); ++index)
    if (TKDBExprToken* param = params->ReadArgument(index)) ReadEvaluator()->Evaluate(param);
}

void TKDBQueryManager::Reset() {
  // Once only: the owner frees the tree's values right after it.
  if (FResetDone) return;
  FResetDone = true;
  ReleaseParkedFilters();
  FRowConditions.clear();
  FWhereChecks.clear();
  if (FLiveResult) {
    ClearLiveFilter();
    return;
  }
  std::exception_ptr failure;
  try {
    DropJoinFilters();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    DropSourceFilters();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- Referenced table managers ------------------------------------------------------------------

void TKDBQueryManager::AddReferencedTableManager(TKDBQueryManager* Sender, TKDBSchemaObjectManager* TableManager) {
  bool known = false;
  for (TKDBSchemaObjectManager* held : FReferencedTableManagers) known = known || held == TableManager;
  if (!known) {
    FReferencedTableManagers.push_back(TableManager);
    if (auto* table = dynamic_cast<TKDBVirtualTableManager*>(TableManager)) {
      FReferencedTables.push_back(table);
      FSourceSumStamp = 0;
    }
  }
  // Nested queries' tables reach every enclosing query.
  if (Sender != this && FOnReferencedTableManager) FOnReferencedTableManager(this, TableManager);
}

void TKDBQueryManager::CollectTokenTableManagers(TKDBExprToken* Token) {
  if (Token == nullptr) return;
  if (Token->ReadTokenType() == ttQUERY) {
    TKDBExprToken* upper = Token->ReadUpperToken();
    if (upper != nullptr && upper->ReadTokenType() == ttTABLEREF) return;
    if (auto* value = dynamic_cast<TKDBQueryManagerValue*>(Token->ReadValue())) {
      TKDBQueryManager& nested = value->ReadQueryManager();
      nested.FOnReferencedTableManager = [this](TKDBQueryManager* Sender, TKDBSchemaObjectManager* TableManager) {
        (void)Sender;
        AddReferencedTableManager(nullptr, TableManager);
      };
      nested.CollectReferencedTableManagers();
    }
    return;
  }
  if (Token->ReadTokenType() == ttTABLEREF) {
    if (auto* value = dynamic_cast<TKDBCursorValue*>(Token->ReadValue())) {
      if (TKDBLocalCursor* cursor = value->ReadCursor()) {
        AddReferencedTableManager(this, cursor->ReadTableManager());
        // A nested query's tables reach the enclosing queries too (the handler is theirs then).
        if (FOnReferencedTableManager) FOnReferencedTableManager(this, cursor->ReadTableManager());
      }
    }
    TKDBExprToken* conditions = Token->ReadArgument(SourceConditionsSlot);
    for (int32_t index = 0; conditions != nullptr && index < conditions->ReadNumArguments(); ++index)
      CollectTokenTableManagers(conditions->ReadArgument(index));
    TKDBExprToken* joins = Token->ReadArgument(SourceJoinsSlot);
    for (int32_t index = 0; joins != nullptr && index < joins->ReadNumArguments(); ++index)
      CollectTokenTableManagers(joins->ReadArgument(index));
    return;
  }
  CollectTokenTableManagers(Token->ReadLeftToken());
  CollectTokenTableManagers(Token->ReadRightToken());
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
    CollectTokenTableManagers(Token->ReadArgument(index));
}

void TKDBQueryManager::CollectReferencedTableManagers() {
  TKDBExprToken* select = Argument(QuerySelectSlot);
  for (int32_t index = 0; select != nullptr && index < select->ReadNumArguments(); ++index)
    if (TKDBExprToken* item = select->ReadArgument(index)) CollectTokenTableManagers(item->ReadArgument(0));
  for (int32_t index = 0; index < SourceCount(); ++index) CollectTokenTableManagers(Source(index));
  CollectTokenTableManagers(Argument(QueryWhereSlot));
  CollectTokenTableManagers(Argument(QueryGroupBySlot));
  CollectTokenTableManagers(Argument(QueryHavingSlot));
  CollectTokenTableManagers(Argument(QueryOrderBySlot));
  CollectTokenTableManagers(Argument(QueryNextQuerySlot));
  SaveUpdateCounter();
}

TKDBQueryPlan& TKDBQueryManager::CurrentPlan() {
  if (FPlan == nullptr || !FPlan->ReadCurrent()) {
    // Filters made over the old structure are not used again.
    ReleaseParkedFilters();
    auto plan = std::make_unique<TKDBQueryPlan>(FReferencedTableManagers);
    if (FPlan != nullptr) plan->ReadExecutionChoices() = std::move(FPlan->ReadExecutionChoices());
    FPlan = std::move(plan);
  }
  return *FPlan;
}

const std::vector<TKDBExprToken*>& TKDBQueryManager::RowCheckedConditions() const {
  static const std::vector<TKDBExprToken*> none;
  return FPlan != nullptr ? FPlan->ReadExecutionChoices().RowChecked : none;
}

const std::vector<TKDBExprToken*>* TKDBQueryManager::RowCheckedConditions(const TKDBExprToken* Query) const {
  return Query == ReadTokens() ? &RowCheckedConditions() : NestedRowCheckedConditions(Query);
}

const std::vector<TKDBExprToken*>* TKDBQueryManager::NestedRowCheckedConditions(const TKDBExprToken* Query) {
  const auto* nested = dynamic_cast<const TKDBQueryManagerValue*>(Query->ReadValue());
  return nested != nullptr ? &nested->ReadQueryManager().RowCheckedConditions() : nullptr;
}

bool TKDBQueryManager::RowChecked(const TKDBExprToken* Condition) const {
  return FPlan != nullptr && FPlan->ReadExecutionChoices().ReadRowChecked(Condition);
}

int32_t TKDBQueryManager::GetSourceUpdateCounter() {
  // Read before the counters: one that moves while they are summed moves the stamp past it.
  const uint64_t stamp = TKDBTableFileManager::ReadCountersStamp();
  if (stamp == FSourceSumStamp) return FSourceSum;
  uint32_t sum = 0;
  for (TKDBVirtualTableManager* table : FReferencedTables) sum += static_cast<uint32_t>(table->ReadUpdateCounter());
  FSourceSum = static_cast<int32_t>(sum);
  FSourceSumStamp = stamp;
  return FSourceSum;
}

void TKDBQueryManager::SaveUpdateCounter() {
  FUpdateCounter = GetSourceUpdateCounter();
}

bool TKDBQueryManager::CheckSourceChanges() {
  bool changed = false;
  uint32_t sum = 0;
  for (TKDBVirtualTableManager* table : FReferencedTables) {
    try {
      if (!changed) changed = table->CheckForChangesQuickly(true);
    } catch (...) {
      table->UnlockObject(ltRead);
      throw;
    }
    table->UnlockObject(ltRead);
    sum += static_cast<uint32_t>(table->ReadUpdateCounter());
  }
  if (changed) return true;
  if (static_cast<int32_t>(sum) != FUpdateCounter) {
    FUpdateCounter = static_cast<int32_t>(sum);
    return true;
  }
  return false;
}

// ---- Classification and the result ----------------------------------------------------------------

void TKDBQueryManager::EvaluateRange() {
  for (int32_t slot = QueryOptionsSlot; slot < ReadTokens()->ReadNumArguments(); ++slot) {
    TKDBExprToken* option = Argument(slot);
    if (option == nullptr || option->ReadTokenOperator() != toRANGE) continue;
    TKDBContextScope scope(*ReadEvaluator(), ReadContext());
    TKDBValue& start = ReadEvaluator()->EvaluateOperand(option->ReadArgument(RangeStartSlot));
    FStartRange = std::max<int32_t>(1, start.ReadAsInteger());
    if (TKDBExprToken* end = option->ReadArgument(RangeEndSlot))
      FEndRange = ReadEvaluator()->EvaluateOperand(end).ReadAsInteger();
    else
      FEndRange = -1;
    return;
  }
}

bool TKDBQueryManager::IsDistinctSetOperation(TKDBExprToken* Member) {
  TKDBExprToken* marker = Member->ReadArgument(QuerySetOperationSlot);
  TKDBTokenOperator op = marker != nullptr ? marker->ReadTokenOperator() : toNONE;
  return op == toEXCEPT || op == toINTERSECT || op == toUNION;
}

void TKDBQueryManager::ClassifyResult() {
  TKDBExprToken* query = ReadTokens();
  TKDBCatalog* catalog = ReadCatalog();
  auto* database = dynamic_cast<TKDBLocalDatabaseManager*>(ReadContext().FDatabaseManager);
  FOptimized = database == nullptr || database->ReadSessionManager()->ReadQueryOptimizer();
  if (FWantLiveResult && (FOptimized || ReadLiveShapeFixed()) && FNamedResultTable == nullptr &&
      catalog != nullptr) {
    int32_t liveIndex = 0;
    // A view that is not updateable has only copies to give.
    TKDBCatalogTable* direct = TKDBCatalog::AsCatalogTable(catalog->GetQuerySourceTable(query, false));
    FLiveResult = catalog->ReturnsLiveResult(query, liveIndex) &&
                  !(direct != nullptr && direct->ReadIsView() && !direct->ReadUpdateable());
    FLiveIndex = liveIndex;
    FLiveOrderedResult = TKDBCatalog::ReturnsOrderedResult(query);
  } else {
    FLiveResult = false;
  }
  FParamsResult = TKDBCatalog::ReturnsParamsResult(query);
  if (FLiveResult) {
    FSingleRowResult = false;
  } else {
    FNoTableResult = TKDBCatalog::ReturnsNoTableResult(query);
    // A grouped query makes one row per group, and no group where no row qualifies, even when
    // its select items read no column (a constant group key).
    FSingleRowResult =
        !TKDBCatalog::ReturnsGroupedResult(query) && TKDBCatalog::ReturnsSingleRowResult(query);
    if (FNoTableResult) {
      FFunctionResult = FDistinctResult = FGroupedResult = FOrderedResult = false;
    } else if (FSingleRowResult) {
      // A HAVING clause is tested on the row of aggregates, which the row walk builds.
      FFunctionResult = FOptimized && catalog != nullptr && query->ReadArgument(QueryHavingSlot) == nullptr &&
                        catalog->ReturnsFunctionResult(query);
      FDistinctResult = FGroupedResult = FOrderedResult = false;
    } else {
      FFunctionResult = false;
      FDistinctResult = TKDBCatalog::ReturnsDistinctResult(query);
      FGroupedResult = TKDBCatalog::ReturnsGroupedResult(query);
      FOrderedResult = TKDBCatalog::ReturnsOrderedResult(query);
    }
    // A member is built as a query of its own: the chain's first query merges the members in
    // order, and a parenthesised member merges the chain inside its parentheses.
    FMergedResult = TKDBCatalog::ReturnsMergedResult(query) && TKDBCatalog::MergesSetOperationChain(query);
    FMergedInputResult = TKDBCatalog::ReturnsMergedInputResult(query);
  }
  FRangedResult = TKDBCatalog::ReturnsRangedResult(query);
  if (FRangedResult) EvaluateRange();
  FClassified = true;
}

void TKDBQueryManager::PrepareLiveTable() {
  TKDBExprToken* source = Source(0);
  if (FResultDatabaseManager == nullptr) {
    TKDBLocalDatabaseManager* statement = StatementDatabase();
    if (!source->ReadDatabaseName().empty()) {
      FResultDatabaseManager = static_cast<TKDBLocalDatabaseManager*>(
          statement->ReadSessionManager()->OpenDatabase(source->ReadDatabaseName(), ltShared));
    } else {
      statement->Open(ltShared);
      FResultDatabaseManager = statement;
    }
  }
  try {
    TKDBSchemaObjectManager* manager =
        FResultDatabaseManager->OpenTableManager(source->ReadSourceName(), source->ReadName(), false);
    // An updateable view hands out its own live cursors (over the table at the end of its chain).
    FResultViewManager = dynamic_cast<TKDBViewManager*>(manager);
    if (FResultViewManager == nullptr) FResultTableManager = dynamic_cast<TKDBVirtualTableManager*>(manager);
    if (!ResultPrepared()) {
      manager->Close(false, true, true);
      RaiseStatementNotSupported(source);
    }
  } catch (...) {
    TKDBLocalDatabaseManager* database = FResultDatabaseManager;
    FResultDatabaseManager = nullptr;
    try {
      database->Close(false);
    } catch (...) {
    }
    throw;
  }
}

TKDBBaseTable* TKDBQueryManager::BeginResultTable() {
  TKDBLocalDatabaseManager* database = FResultDatabaseManager;
  // The database names it uniquely (computer, process, thread, tick, database and a counter):
  // two processes or sessions running the same query never share a file.
  TKDBBaseTable* table = database->BeginCreateTemporaryTable(KString(), false);
  try {
    table->WriteMaxRowBufferSize(ResultRowBufferSize);
    table->WriteMaxIndexBufferSize(ResultIndexBufferSize);
    table->WriteMaxBlobBufferSize(ResultBlobBufferSize);
    table->WriteResultSet(true);
    table->WriteEncrypted(FEncryptedResult);
    {
      TKDBContextScope scope(*ReadEvaluator(), ReadContext());
      database->ReadCatalog()->BuildResultTable(ReadTokens(), *table, false, true);
    }
    // Every result of a set-operation chain, and every distinct one, is searched by value.
    if ((FDistinctResult || TKDBCatalog::ReturnsMergedResult(ReadTokens()) || FMergedInputResult) &&
        table->ReadIndexes()->FindByName(DistinctIndexName, false) == nullptr) {
      std::vector<TKDBResultKey> keys = TKDBCatalog::BuildResultIndex(Argument(QuerySelectSlot), 128);
      if (!keys.empty()) table->AddResultIndex(DistinctIndexName, keys);
    }
    CreateResultIndexes(table);
    database->EndCreateTemporaryTable(table);
  } catch (...) {
    database->CancelCreateTemporaryTable(table);
    throw;
  }
  return table;
}

void TKDBQueryManager::CreateResultIndexes(TKDBBaseTable* ResultTable) {
  (void)ResultTable;
}

void TKDBQueryManager::PrepareResultTable() {
  if (FResultDatabaseManager == nullptr) {
    TKDBLocalDatabaseManager* statement = StatementDatabase();
    statement->Open(ltShared);
    FResultDatabaseManager = statement;
  }
  try {
    TKDBBaseTable* table = FNamedResultTable;
    if (table == nullptr) {
      for (int32_t index = 0; index < SourceCount(); ++index)
        if (TKDBCursorValue* value = GetSourceCursorValue(index))
          if (value->ReadCursor() != nullptr && value->ReadCursor()->ReadTableManager()->ReadEncrypted())
            FEncryptedResult = true;
      table = BeginResultTable();
      FResultTable = table;
      FResultTableName = table->ReadInternalName();
    }
    TKDBSchemaObjectManager* manager = FResultDatabaseManager->OpenTableManager(
        table->ReadParent() != nullptr && FNamedResultTable != nullptr ? KString() : KString(), table->ReadName(),
        true);
    FResultTableManager = static_cast<TKDBVirtualTableManager*>(manager);
    if (FNamedResultTable == nullptr)
      if (auto* result = dynamic_cast<TKDBQueryResultTableManager*>(manager)) result->WriteQueryManager(this);
  } catch (...) {
    // A half-made result table goes at once.
    try {
      FreeResultTable();
    } catch (...) {
    }
    throw;
  }
}

bool TKDBQueryManager::PrepareResult(bool OpenResult) {
  FContinuingResult = false;
  // The values kept are the ones the build that follows uses.
  const bool paramsChanged = ParamValuesChanged();
  if (paramsChanged) KeepParamValues();
  if (!ResultPrepared()) {
    if (!FClassified) ClassifyResult();
    if (FLiveResult)
      PrepareLiveTable();
    else
      PrepareResultTable();
    if (OpenResult && !FLiveResult) FResultTableManager->Open(true);
    return true;
  }
  if (FRangedResult) EvaluateRange();
  FExecutionPlanCopied = true;
  TKDBSchemaObjectManager* result = FResultViewManager != nullptr
                                        ? static_cast<TKDBSchemaObjectManager*>(FResultViewManager)
                                        : FResultTableManager;
  if (OpenResult) result->Open(true);
  struct TOpenedUse {
    TKDBSchemaObjectManager* Manager;
    bool Held;
    ~TOpenedUse() {
      if (Held) {
        try {
          Manager->Close(false, true, true);
        } catch (...) {
        }
      }
    }
  } opened{result, OpenResult};
  if (FAlwaysExecute || (FAlwaysExecuteOnce && FExecutionCount == 0) || (OpenResult && FAlwaysExecuteCursor) ||
      paramsChanged) {
    if (FLiveResult) {
      CheckSourceChanges();
    } else {
      FResultTableManager->Empty(true);
      FResultCreated = false;
    }
    return true;
  }
  if (FLiveResult) return CheckSourceChanges();
  // A member's result that is not whole (its build failed, or a merge took rows from it) is
  // built again although no cursor is asked for.
  if (((OpenResult || FMergedInputResult) && !FResultCreated) || (FResultCreated && CheckSourceChanges())) {
    FResultTableManager->Empty(true);
    FResultCreated = false;
    return true;
  }
  // An ordered result cut to an earlier RANGE end holds too few rows for a later end.
  if (FResultCreated && FTrimmedRows >= 0 && (FEndRange == -1 || FEndRange > FTrimmedRows)) {
    FResultTableManager->Empty(true);
    FResultCreated = false;
    return true;
  }
  if (FGroupedResult || FOrderedResult || FDistinctResult || FMergedResult || FSingleRowResult || FNoTableResult ||
      !FResultCreated)
    return false;
  if (FEndRange > FLastMaxRows || (FEndRange == -1 && FLastMaxRows != -1)) {
    FContinuingResult = true;
    FExecutionPlanCopied = false;
    return true;
  }
  return false;
}

// ---- Result cursors ----------------------------------------------------------------------------------

void TKDBQueryManager::AddResultCursorReference(TKDBLocalCursor* Cursor) {
  FResultCursorReferences.push_back(Cursor);
}

void TKDBQueryManager::ParkLiveFilters(TKDBLocalCursor& Cursor) noexcept {
  try {
    if (FResetDone || FFreeingResultCursorReferences || FResultViewManager != nullptr ||
        FResultTableManager == nullptr || Cursor.ReadTableManager() != FResultTableManager)
      return;
    if (FParkedFilters.QueryFilter || FParkedFilters.ExprRangeFilter || FParkedNavigators.Rowset) return;
    if (!FLiveResult) {
      // A result table's cursor has no filter of the query's: only its navigators and bare
      // layer are kept. The table is emptied and filled again before the next cursor reads it;
      // the navigators' copies of its pages are checked against the cache's generation, which
      // the emptying moves, and the taking cursor binds them with no position.
      FParkedNavigators = Cursor.ParkNavigators();
      return;
    }
    if (FPlan == nullptr || !FPlan->ReadCurrent()) return;
    TKDBExprToken* source = Source(0);
    TKDBExprToken* list = source != nullptr ? source->ReadArgument(SourceConditionsSlot) : nullptr;
    TKDBExprToken* condition = list != nullptr && list->ReadNumArguments() > 0 ? list->ReadArgument(0) : nullptr;
    FParkedFilters = Cursor.ParkFilters(condition);
    FParkedNavigators = Cursor.ParkNavigators();
    // A parked layer takes its expression range back: the next cursor gets both at its making.
    if (FParkedNavigators.Layer && FParkedFilters.ExprRangeFilter)
      FParkedNavigators.Layer->ExprRangeFilter = std::move(FParkedFilters.ExprRangeFilter);
    FParkedTable = FResultTableManager;
    // The condition forgets a filter that left its cursor.
    if (condition != nullptr && FParkedFilters.QueryFilter &&
        condition->ReadFilterObject() == FParkedFilters.QueryFilter.get())
      condition->WriteFilterObject(nullptr);
  } catch (...) {
    // Nothing kept: the next cursor makes its filters afresh.
    ReleaseParkedFilters();
  }
}

TKDBParkedDefinition* TKDBQueryManager::DefinitionSlot(TKDBLocalCursor& Cursor) noexcept {
  if (FResetDone || FFreeingResultCursorReferences || FResultViewManager != nullptr ||
      FResultTableManager == nullptr || Cursor.ReadTableManager() != FResultTableManager ||
      FParkedDefinition.Table != nullptr)
    return nullptr;
  // A live result's lists hold what the plan keeps of its table (column origins): kept while
  // that stands.
  if (FLiveResult && (FPlan == nullptr || !FPlan->ReadCurrent())) return nullptr;
  return &FParkedDefinition;
}

void TKDBQueryManager::ReleaseParkedFilters() noexcept {
  TKDBParkedFilters parked = std::move(FParkedFilters);
  FParkedFilters = TKDBParkedFilters{};
  TKDBParkedNavigators navigators = std::move(FParkedNavigators);
  FParkedNavigators = TKDBParkedNavigators{};
  FParkedTable = nullptr;
  TKDBParkedDefinition definition = std::move(FParkedDefinition);
  FParkedDefinition = TKDBParkedDefinition{};
}

void TKDBQueryManager::RemoveResultCursorReference(TKDBLocalCursor* Cursor) {
  for (size_t index = 0; index < FResultCursorReferences.size(); ++index) {
    if (FResultCursorReferences[index] == Cursor) {
      FResultCursorReferences.erase(FResultCursorReferences.begin() + static_cast<std::ptrdiff_t>(index));
      return;
    }
  }
}

void TKDBQueryManager::FreeResultCursorReferences() {
  if (FFreeingResultCursorReferences) return;
  FFreeingResultCursorReferences = true;
  std::vector<TKDBLocalCursor*> cursors;
  cursors.swap(FResultCursorReferences);
  try {
    for (auto it = cursors.rbegin(); it != cursors.rend(); ++it)
      if (CursorStillRegistered(FResultDatabaseManager, *it)) delete *it;
  } catch (...) {
    FFreeingResultCursorReferences = false;
    throw;
  }
  FFreeingResultCursorReferences = false;
}

TKDBLocalCursor* TKDBQueryManager::CreateLiveViewCursor(const KString& CursorName, bool ReadOnly) {
  // The view's cursor ends one use of its manager when it goes: it takes one of ours.
  FResultViewManager->Open(true);
  std::unique_ptr<TKDBLocalCursor> cursor;
  try {
    TKDBTokenOperator nesting = ReadTokens()->ReadTokenOperator();
    cursor = FResultViewManager->CreateCursor(
        CursorName, ReadOnly || FResultViewManager->ReadSchemaObject()->ReadReadOnly(),
        nesting != toCORRELATED && nesting != toUNCORRELATED);
  } catch (...) {
    FResultViewManager->Close(false, true, true);
    throw;
  }
  return cursor.release();
}

TKDBLocalCursor* TKDBQueryManager::CreateResultCursor(const KString& CursorName, bool ReadOnly,
                                                      bool Indexed) {
  if (!ResultPrepared()) return nullptr;
  if (FResultViewManager != nullptr) {
    std::unique_ptr<TKDBLocalCursor> cursor(CreateLiveViewCursor(CursorName, ReadOnly));
    if (cursor->ReadActiveIndex() == -1 || FLiveOrderedResult) cursor->WriteActiveIndex(FLiveIndex);
    // A view defined WITH CHECK stays constrained whatever this query asks.
    cursor->WriteConstrained(cursor->ReadConstrained() || FWantConstrained);
    cursor->SetQueryManager(this);
    MapLiveResultColumns(*cursor);
    return cursor.release();
  }
  // The cursor ends one use of the table manager when it goes: it takes one of its own.
  FResultTableManager->Open(true);
  std::unique_ptr<TKDBLocalCursor> cursor;
  try {
    if (FLiveResult) {
      bool readOnly = ReadOnly || FResultTableManager->ReadSchemaObject()->ReadReadOnly();
      // The last cursor's navigators serve this one while its table stands as it was.
      const bool planCurrent = FPlan != nullptr && FPlan->ReadCurrent();
      TKDBParkedNavigators* navigators =
          FParkedTable == FResultTableManager && planCurrent ? &FParkedNavigators : nullptr;
      // The last cursor's lists, with the columns it showed, while the plan they follow stands.
      TKDBParkedDefinition* definition =
          FParkedDefinition.Table == FResultTableManager && planCurrent ? &FParkedDefinition : nullptr;
      // Columns mapped below (MapLiveResultColumns), as for a kept result.
      if (Indexed || FRangedResult)
        cursor = std::make_unique<TKDBIndexedLocalCursor>(FResultTableManager, CursorName, readOnly, false,
                                                          navigators, false, definition);
      else
        cursor = std::make_unique<TKDBLocalCursor>(FResultTableManager, CursorName, readOnly, false,
                                                   navigators, false, definition);
      FParkedNavigators = TKDBParkedNavigators{};
      FParkedDefinition = TKDBParkedDefinition{};
    } else {
      // The result table stands as the last cursor's lists describe it until it is freed. The
      // navigators parked go with the table (ReleaseParkedFilters); the cursor takes them only
      // when they were made over its managers.
      TKDBParkedDefinition* definition =
          FParkedDefinition.Table == FResultTableManager ? &FParkedDefinition : nullptr;
      if (Indexed || FRangedResult)
        cursor = std::make_unique<TKDBIndexedLocalCursor>(FResultTableManager, CursorName, true, false,
                                                          &FParkedNavigators, false, definition);
      else
        cursor = std::make_unique<TKDBLocalCursor>(FResultTableManager, CursorName, true, false,
                                                   &FParkedNavigators, false, definition);
      FParkedDefinition = TKDBParkedDefinition{};
    }
  } catch (...) {
    FResultTableManager->Close(false, true, true);
    throw;
  }
  try {
    cursor->SetQueryManager(this);
    if (FLiveResult) {
      if (cursor->ReadActiveIndex() == -1 || FLiveOrderedResult) cursor->WriteActiveIndex(FLiveIndex);
      cursor->WriteConstrained(FWantConstrained);
      // The last cursor's expression range (with its row reader) serves this one.
      if (FParkedFilters.ExprRangeFilter && FParkedTable == FResultTableManager && FPlan != nullptr &&
          FPlan->ReadCurrent())
        cursor->AdoptExprRangeFilter(std::move(FParkedFilters.ExprRangeFilter));
      FParkedFilters.ExprRangeFilter.reset();
      if (!cursor->ReadDefinitionAdopted()) MapLiveResultColumns(*cursor);
    } else {
      if (Indexed || FRangedResult) cursor->WriteActiveIndex(FResultIndex);
      if (!cursor->ReadDefinitionAdopted()) cursor->MapDefaultTableColumns();
    }
  } catch (...) {
    cursor.reset();
    throw;
  }
  return cursor.release();
}

void TKDBQueryManager::MapLiveResultColumns(TKDBLocalCursor& Cursor) {
  TKDBCursorColumns& columns = Cursor.ReadCursorColumns();
  columns.Clear();
  TKDBCursorTableColumns& tableColumns = Cursor.ReadColumns();
  // Expression columns take ids below every id the cursor already has (a view read through
  // may have added its own).
  int32_t nextID = -1;
  for (int32_t index = 0; index < tableColumns.ReadCount(); ++index)
    nextID = std::min(nextID, tableColumns.GetTableColumn(index)->ReadID() - 1);
  TKDBExprToken* select = Argument(QuerySelectSlot);
  TKDBQueryPlan* plan = nullptr;  // taken at the first stored column: one check of the structure
  for (int32_t index = 0; select != nullptr && index < select->ReadNumArguments(); ++index) {
    TKDBExprToken* item = select->ReadArgument(index);
    if (item == nullptr || item->ReadHidden()) continue;
    TKDBExprToken* expr = item->ReadArgument(SelectColumnExprSlot);
    if (expr == nullptr) RaiseStatementNotSupported(item);
    TKDBCursorTableColumn* source = nullptr;
    KString description;
    if (expr->ReadTokenType() == ttCOLUMNREF) {
      source = tableColumns.GetTableColumn(expr->ReadPosition());
      description = source->ReadDescription();
      if (source->ReadID() > 0) {
        if (plan == nullptr) plan = &CurrentPlan();
        SetLiveColumnOrigin(Cursor, *source, *plan);
      }
    } else {
      // Appended after the stored columns, in select-list order: the positions the catalog
      // gives a view's expression columns.
      source = &tableColumns.AddColumn(u"__Column" + IntToKStr(nextID), item->ReadDataType(),
                                       item->ReadSubType(), item->ReadLength(), item->ReadScale());
      source->WriteID(nextID);
      if (item->ReadCollation() != 0) source->WriteCollation(item->ReadCollation());
      source->WriteReadOnly(true);
      // What cannot be worked out from the row alone (routines, other sources, sub-queries, no
      // column at all) is evaluated once per row read; the rest when its value is asked for.
      const bool generated = TokenContainsUDF(expr) || TokenReferencesJoinedSource(expr) ||
                             TokenContainsQuery(expr) || !TokenContainsColumnRef(expr);
      if (generated) {
        source->WriteGenerated(true);
      } else {
        // The item keeps the text of what the column computes, in the cursor's column names.
        RenameComputedColumnRefs(expr, tableColumns);
        item->WriteTokenConstant(BuildSQL(expr, false, false));
        source->WriteComputed(true, expr);
      }
      Cursor.AddExpressionColumn(source->ReadPosition(), expr, generated, this);
      --nextID;
    }
    std::unique_ptr<TKDBCursorColumn> column = columns.CreateObject();
    column->WriteSourceColumn(source);
    column->WriteName(item->ReadCorrelationName().empty() ? source->ReadName() : item->ReadCorrelationName());
    column->WriteDescription(description);
    columns.Add(column.release());
  }
}

void TKDBQueryManager::SetLiveColumnOrigin(TKDBLocalCursor& Cursor, TKDBCursorTableColumn& Column,
                                           TKDBQueryPlan& Plan) {
  // The origin depends on the table's definition alone: the plan keeps it while that stands.
  if (const TKDBQueryPlan::TColumnOrigin* kept =
          Plan.ReadColumnOrigin(Cursor.ReadTableManager(), Column.ReadPosition())) {
    Column.WriteOrigin(kept->Origin);
    Column.WriteOriginConstraintInfo(kept->Key, kept->Unique);
    return;
  }
  TKDBPrivilegedSchemaObject* table = Cursor.ReadTableManager()->ReadSchemaObject();
  TKDBCatalog* catalog = table != nullptr ? table->ReadCatalog() : nullptr;
  if (catalog == nullptr) return;
  auto* statement = dynamic_cast<TKDBLocalDatabaseManager*>(ReadContext().FDatabaseManager);
  const KString database =
      statement != nullptr && catalog != statement->ReadCatalog() ? catalog->ReadName() : KString();
  const KString schema = table->ReadSchema() != nullptr ? table->ReadSchema()->ReadName() : KString();
  Column.WriteOrigin(BuildQualifiedName(database, schema, table->ReadName(), Column.ReadName(),
                                        catalog->ReadDefaultSchema()->ReadName()));
  bool key = false;
  bool unique = false;
  try {
    TKDBColumn::GetOriginConstraintInfo(Column.ReadOrigin(), table, key, unique);
  } catch (const EKDBException&) {
    // A view whose origins no longer lead to a stored column leaves the flags clear; the
    // result itself reads as before.
  }
  Column.WriteOriginConstraintInfo(key, unique);
  Plan.KeepColumnOrigin(Cursor.ReadTableManager(), Column.ReadPosition(), {Column.ReadOrigin(), key, unique});
}

void TKDBQueryManager::RenameComputedColumnRefs(TKDBExprToken* Token, TKDBCursorTableColumns& Columns) {
  if (Token == nullptr) return;
  switch (Token->ReadTokenType()) {
    case ttCOLUMNREF:
      if (Token->ReadPosition() >= 0 && Token->ReadPosition() < Columns.ReadCount())
        Token->WriteName(Columns.GetTableColumn(Token->ReadPosition())->ReadName());
      return;
    case ttBINARY:
    case ttUNARY:
    case ttEXTBINARY:
    case ttFUNCTION:
    case ttROWVALUE:
      RenameComputedColumnRefs(Token->ReadLeftToken(), Columns);
      RenameComputedColumnRefs(Token->ReadRightToken(), Columns);
      for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
        RenameComputedColumnRefs(Token->ReadArgument(index), Columns);
      return;
    default:
      return;
  }
}

void TKDBQueryManager::SetCursorRange(TKDBLocalCursor& Cursor) {
  Cursor.SetSequenceRange(FStartRange, FEndRange == -1 ? 2147483647 : FEndRange);
}

void TKDBQueryManager::AssignParamsResult(TKDBLocalCursor& Cursor) {
  std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
  Cursor.GetCurrentRow(*row, false);
  TKDBExprToken* into = Argument(QueryIntoSlot);
  TKDBContextScope scope(*ReadEvaluator(), ReadContext());
  TKDBCursorColumns& columns = Cursor.ReadCursorColumns();
  for (int32_t index = 0; into != nullptr && index < into->ReadNumArguments() && index < columns.ReadCount();
       ++index) {
    TKDBExprToken* target = into->ReadArgument(index);
    if (target == nullptr) continue;
    ReadEvaluator()->EvaluateToken(target);
    int32_t position = columns.GetCursorColumn(index)->ReadSourceColumn()->ReadPosition();
    target->ReadValue()->Assign(*row->ReadValues().GetValue(position));
  }
}

// ---- Releasing ---------------------------------------------------------------------------------------

void TKDBQueryManager::CloseResultTable() {
  ReleaseParkedFilters();
  if (FResultTableManager != nullptr) FResultTableManager->Close(false, true, true);
}

void TKDBQueryManager::FreeResultTable() {
  ReleaseParkedFilters();
  TKDBVirtualTableManager* manager = FResultTableManager;
  FResultTableManager = nullptr;
  TKDBBaseTable* table = FResultTable;
  FResultTable = nullptr;
  FResultCreated = false;
  FShape.reset();
  TKDBLocalDatabaseManager* database = FResultDatabaseManager;
  std::exception_ptr failure;
  if (!FLiveResult && database != nullptr && table != nullptr) {
    // A database closed under a manager that outlived its statement has dropped the table and
    // its manager already: neither is touched then.
    if (HeldByDatabase(database, table, FResultTableName)) {
      // The table goes with its files: what its caches hold need not reach them first.
      if (auto* stored = dynamic_cast<TKDBTableManager*>(manager);
          stored != nullptr && stored->ReadOpened()) {
        try {
          stored->ReloadFileHeaders();
        } catch (...) {
          // The close below then writes them as it would have anyway.
        }
      }
      try {
        if (manager != nullptr) manager->Close(true, true, true);
      } catch (...) {
        failure = std::current_exception();
      }
      try {
        database->ReadTableManagers().Remove(table);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
      // The table leaves the catalog also when its manager could not be removed.
      database->RemoveTemporaryTable(table);
    }
  } else if (manager != nullptr) {
    // A live source or a named result table: only this manager's use and lock go.
    try {
      manager->Close(false, true, true);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (TKDBViewManager* view = FResultViewManager) {
    FResultViewManager = nullptr;
    try {
      view->Close(false, true, true);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  FResultDatabaseManager = nullptr;
  if (database != nullptr) {
    try {
      database->Close(false);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// ---- TKDBQueryManagerValue and TKDBQueryValue --------------------------------------------------------

TKDBQueryManagerValue::TKDBQueryManagerValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                                             TKDBExprToken* TokensToUse)
    : TKDBReferenceValue(CharacterSetToUse),
      FEvaluator(EvaluatorToUse),
      FTokens(TokensToUse),
      FQueryManager(std::make_unique<TKDBQueryManager>(EvaluatorToUse, TokensToUse)) {
  WriteDataType(TokensToUse->ReadDataType());
  WriteSubType(TokensToUse->ReadSubType());
  WriteScale(TokensToUse->ReadScale());
  WriteCollation(TokensToUse->ReadCollation());
  FQueryManager->WriteWantLiveResult(true);
}

TKDBQueryManagerValue::~TKDBQueryManagerValue() = default;

void TKDBQueryManagerValue::PrepareTokenValue(TKDBExprToken* Token) {
  (void)Token;
  Prepare();
}

void TKDBQueryManagerValue::Prepare() {
  if (FPrepared) return;
  FQueryManager->Prepare();
  FPrepared = true;
}

bool TKDBQueryManagerValue::Execute() {
  Prepare();
  TKDBLocalCursor* none = nullptr;
  bool foundChanges = false;
  return FQueryManager->Execute(false, KString(), false, false, none, foundChanges, false);
}

TKDBQueryValue::~TKDBQueryValue() {
  ReleaseResultCursor();
}

void TKDBQueryValue::ReleaseResultCursor() noexcept {
  FSubQueryValues.reset();
  FSubQueryColumns.reset();
  FResultCursorRow.reset();
  // The cursor is the query manager's to free (it remembers every cursor it made).
  FResultCursor = nullptr;
}

TKDBValue* TKDBQueryValue::GetReferencedValue() {
  if (FResultCursor == nullptr || FResultCursorRow == nullptr) return nullptr;
  TKDBCursorColumns& columns = FResultCursor->ReadCursorColumns();
  if (columns.ReadCount() == 0) return nullptr;
  return FResultCursorRow->ReadValues().GetValue(columns.GetCursorColumn(0)->ReadSourceColumn()->ReadPosition());
}

bool TKDBQueryValue::Execute() {
  Prepare();
  bool foundChanges = false;
  bool result = false;
  try {
    if (FResultCursor == nullptr) {
      TKDBLocalCursor* cursor = nullptr;
      result = FQueryManager->Execute(true, FTokens->ReadName(), true, false, cursor, foundChanges, false);
      ReleaseResultCursor();
      FResultCursor = cursor;
      if (FResultCursor != nullptr) FResultCursorRow = FResultCursor->CreateRow(true);
    } else {
      TKDBLocalCursor* cursor = FResultCursor;
      result = FQueryManager->Execute(false, KString(), false, false, cursor, foundChanges, false);
    }
  } catch (...) {
    ReleaseResultCursor();
    throw;
  }
  if (FResultCursor != nullptr) FResultCursor->GetCurrentRow(*FResultCursorRow, false);
  return result;
}

void TKDBQueryValue::CreateSubQueryColumns() {
  if (FSubQueryColumns != nullptr) return;
  auto columns = std::make_unique<TKDBMappedCursorColumns>(*FResultCursor);
  TKDBExprToken* select = FTokens->ReadArgument(QuerySelectSlot);
  TKDBCursorColumns& cursorColumns = FResultCursor->ReadCursorColumns();
  int32_t visible = 0;
  for (int32_t index = 0; select != nullptr && index < select->ReadNumArguments(); ++index) {
    TKDBExprToken* item = select->ReadArgument(index);
    if (item == nullptr || item->ReadHidden()) continue;
    if (visible < cursorColumns.ReadCount()) columns->Add(cursorColumns.GetCursorColumn(visible));
    ++visible;
  }
  auto values = std::make_unique<TKDBContainedCursorColumnValues>(*columns);
  FSubQueryColumns = std::move(columns);
  FSubQueryValues = std::move(values);
}

bool TKDBQueryValue::Contains(TKDBExprToken* Left, int32_t PartialLength) {
  if (FResultCursor == nullptr) return false;
  CreateSubQueryColumns();
  if (FSubQueryValues->ReadCount() == 0) return false;
  if (Left->ReadTokenType() == ttROWVALUE) {
    for (int32_t index = 0; index < Left->ReadNumArguments() && index < FSubQueryValues->ReadCount(); ++index)
      FSubQueryValues->ReadItems(index)->Assign(*Left->ReadArgument(index)->ReadValue());
  } else {
    FSubQueryValues->ReadItems(0)->Assign(*Left->ReadValue());
  }
  return FResultCursor->Locate(*FSubQueryColumns, *FSubQueryValues, PartialLength, Left->ReadIgnoreCase());
}

}  // namespace kdb

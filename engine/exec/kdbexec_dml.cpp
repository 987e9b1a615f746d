// The INSERT, UPDATE and DELETE executors: the execution frame and plan sections they share,
// INSERT from VALUES rows (output parameters receive the inserted values) or from a query by
// column position, UPDATE and DELETE over query filters on the static target cursor, and the
// statement executor the statement manager runs them through.
#include "engine/exec/kdbexec_dml.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <typeinfo>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbparam.h"
#include "engine/base/kdbstring.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_cursorvalue.h"
#include "engine/exec/kdbexec_exprfilter.h"
#include "engine/exec/kdbexec_filter.h"
#include "engine/exec/kdbexec_progress.h"
#include "engine/exec/kdbexec_query.h"
#include "engine/exec/kdbexec_values.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_session.h"
#include "engine/local/kdblocal_statement.h"
#include "engine/sql/kdbexpr_builder.h"

namespace kdb {

namespace {

int32_t ArgumentCount(const TKDBExprToken* Token) {
  return Token != nullptr ? Token->ReadNumArguments() : 0;
}

// Trunc(Done / Total x 100), 0 for an empty total.
int32_t PercentOf(int32_t Done, int32_t Total) {
  return Total > 0 ? static_cast<int32_t>(static_cast<int64_t>(Done) * 100 / Total) : 0;
}

// dynamic_cast<T*>(Value), the type a statement nearly always meets (Usual, T or one of its
// descendants) answered by one compare of type ids: a statement's columns and parameters
// are cast at every row it writes, and the full cast walks the class tree each time.
template <typename T, typename Usual = T>
T* CastValue(TKDBValue* Value) {
  if (Value == nullptr) return nullptr;
  if (typeid(*Value) == typeid(Usual)) return static_cast<Usual*>(Value);
  return dynamic_cast<T*>(Value);
}

// The row value a target column token writes; null when its value is no column of a row.
TKDBRowValue* TargetRowValue(TKDBExprToken& Column) {
  auto* reference = CastValue<TKDBColumnReferenceValue>(Column.ReadValue());
  return reference != nullptr ? CastValue<TKDBRowValue, TKDBStaticRowValue>(reference->GetReferencedValue())
                              : nullptr;
}

bool FilledByTable(TKDBExprToken& Column) {
  TKDBRowValue* target = TargetRowValue(Column);
  return target != nullptr && target->ReadColumn().ReadReadOnly();
}

// Writes Source into the target column Column stands for, whose FilledByTable the caller knows.
// A column the table fills itself (generated, computed, identity always) takes no value of the
// statement: NULL leaves it to the table, anything else is refused with 1011. Updating marks a
// NULL written over a NULL as written: the value stays as it was and unmarked otherwise, and the
// row would then count as not updated, where the same value given to any other column counts.
void AssignColumn(TKDBExprToken& Column, bool FilledByTable, TKDBValue& Source, bool Updating) {
  if (FilledByTable) {
    if (Source.ReadNull()) return;
    TargetRowValue(Column)->CheckReadOnly();
  }
  Column.ReadValue()->Assign(Source);
  if (Updating && Source.ReadNull())
    if (TKDBRowValue* target = TargetRowValue(Column)) target->WriteModified(true);
}

void AssignTargetColumn(TKDBExprToken& Column, TKDBValue& Source, bool Updating) {
  AssignColumn(Column, FilledByTable(Column), Source, Updating);
}

// A pair of values one column copy writes row after row: the target column's reference and
// the two stored values its Assign copies byte for byte, with how the reference reached the
// target's and the copy's plan (the table's columns stand as they are for the statement). All
// borrowed; null when Assign would not copy them so.
struct TSlotCopy {
  TKDBColumnReferenceValue* Reference = nullptr;
  TKDBStaticRowValue* From = nullptr;
  TKDBStaticRowValue* To = nullptr;
  TKDBColumnReferenceValue::TResolution Reached;
  TKDBStaticRowValue::TSlotCopyPlan Plan;
};

// The slot copy of Source into the column Column stands for, when the reference's Assign copies
// the pair as stored (TKDBStaticRowValue::CopiesSlotOf, which the columns and the reference fix
// for the statement); empty otherwise. A caller copying the pair row after row then copies the
// slot itself, without the reference's lookups and checks at every row.
TSlotCopy FindSlotCopy(TKDBExprToken& Column, TKDBValue& Source) {
  TKDBValue* value = Column.ReadValue();
  if (value == nullptr || typeid(*value) != typeid(TKDBColumnReferenceValue)) return {};
  auto* reference = static_cast<TKDBColumnReferenceValue*>(value);
  const TKDBColumnReferenceValue::TResolution reached = reference->Resolve();
  TKDBValue* target = reached.Value;
  // Exactly the static values hold their data in their slots, and are their own data holders.
  if (target == nullptr || target == &Source || typeid(*target) != typeid(TKDBStaticRowValue) ||
      typeid(Source) != typeid(TKDBStaticRowValue))
    return {};
  auto& to = static_cast<TKDBStaticRowValue&>(*target);
  auto& from = static_cast<TKDBStaticRowValue&>(Source);
  if (!to.CopiesSlotOf(*reference, from, from)) return {};
  return {reference, &from, &to, reached, to.PlanSlotCopy(from)};
}

// Copies the pair Copy holds when Column and Source still reach its values; False, with nothing
// written, when they do not (or the reference cannot tell by its compares) or the copy leaves
// the value to the converting path (a Null source). Without Mark a copy by stored bytes leaves
// the target's marks as they were.
bool CopySlot(const TSlotCopy& Copy, TKDBExprToken& Column, TKDBValue& Source, bool Mark) {
  if (Copy.To == nullptr || Column.ReadValue() != Copy.Reference || &Source != Copy.From ||
      !Copy.Reference->Reaches(Copy.Reached))
    return false;
  if (Mark) return Copy.To->CopyPlannedSlot(*Copy.Reference, *Copy.From, Copy.Plan);
  // The stored-bytes copy fails only with nothing written, as the marked one would.
  return Copy.To->CopyStoredSlot(*Copy.From, Copy.Plan, false) ||
         Copy.To->CopySlotFrom(*Copy.Reference, *Copy.From);
}

// An owned copy of Source with its type; a null value when there is no source.
std::unique_ptr<TKDBContainedValue> CopyOfValue(TKDBValue* Source, int32_t CharacterSet) {
  auto copy = std::make_unique<TKDBContainedValue>(CharacterSet);
  if (Source == nullptr) {
    copy->WriteNull(true);
    return copy;
  }
  copy->WriteDataType(Source->ReadDataType());
  copy->WriteSubType(Source->ReadSubType());
  copy->WriteLength(Source->ReadLength());
  copy->WriteScale(Source->ReadScale());
  copy->WriteCollation(Source->ReadCollation());
  copy->Assign(*Source);
  return copy;
}

bool ConditionHolds(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Condition) {
  Evaluator.Evaluate(Condition);
  TKDBValue* value = Condition->ReadValue();
  return value != nullptr && !value->ReadNull() && value->ReadAsBoolean();
}

// The filter a condition carries; null without one.
TKDBLocalFilter* ConditionFilter(TKDBExprToken* Condition) {
  return Condition != nullptr ? dynamic_cast<TKDBLocalFilter*>(Condition->ReadFilterObject()) : nullptr;
}

// Runs Loop inside Target's batch frame with StaticCursor static. The frame ends normally when
// Loop returns (an abort included: what was written stays) and is abandoned when Loop raises;
// the static mode is undone on both ways out. Answers Loop's answer.
bool RunInBatch(TKDBLocalCursor& Target, TKDBLocalCursor& StaticCursor, const std::function<bool()>& Loop) {
  bool result = true;
  Target.BeginUpdate();
  try {
    StaticCursor.SetStatic(true);
    try {
      result = Loop();
    } catch (...) {
      StaticCursor.SetStatic(false);
      throw;
    }
    StaticCursor.SetStatic(false);
    Target.EndUpdate();
  } catch (...) {
    Target.AbortUpdate();
    throw;
  }
  return result;
}

}  // namespace

// ---- Shared frame ----------------------------------------------------------------------------------

TKDBDataChangeManager::TKDBDataChangeManager(TKDBLocalExprEvaluator* EvaluatorToUse,
                                             TKDBExprToken* TokensToUse)
    : TKDBExecutionManager(EvaluatorToUse, TokensToUse) {}

TKDBExprToken* TKDBDataChangeManager::BodyArgument(int32_t Slot) const {
  TKDBExprToken* body = ReadTokens() != nullptr ? ReadTokens()->ReadArgument(StatementBodySlot) : nullptr;
  return body != nullptr && Slot < body->ReadNumArguments() ? body->ReadArgument(Slot) : nullptr;
}

TKDBExprToken* TKDBDataChangeManager::Target() const {
  TKDBExprToken* from = BodyArgument(QueryFromSlot);
  TKDBExprToken* target = ArgumentCount(from) > 0 ? from->ReadArgument(0) : nullptr;
  if (target == nullptr) RaiseStatementNotSupported(ReadTokens());
  return target;
}

TKDBCursorValue* TKDBDataChangeManager::GetTargetCursorValue() const {
  TKDBExprToken* from = BodyArgument(QueryFromSlot);
  TKDBExprToken* target = ArgumentCount(from) > 0 ? from->ReadArgument(0) : nullptr;
  return target != nullptr ? dynamic_cast<TKDBCursorValue*>(target->ReadValue()) : nullptr;
}

TKDBLocalCursor& TKDBDataChangeManager::TargetCursor() const {
  TKDBCursorValue* value = GetTargetCursorValue();
  if (value == nullptr || value->ReadCursor() == nullptr) {
    TKDBExprToken* target = Target();
    TKDBCursorValue::ClosedCursorError(target->ReadName(), target->ReadLine(), target->ReadCol());
  }
  return *value->ReadCursor();
}

TKDBLocalSessionManager& TKDBDataChangeManager::Session() const {
  auto* database = dynamic_cast<TKDBLocalDatabaseManager*>(ReadContext().FDatabaseManager);
  if (database == nullptr || database->ReadSessionManager() == nullptr)
    RaiseStatementNotSupported(ReadTokens());
  return *database->ReadSessionManager();
}

bool TKDBDataChangeManager::HasParams() {
  return ArgumentCount(BodyArgument(QueryParamsSlot)) > 0;
}

void TKDBDataChangeManager::InitializeParams() {
  TKDBExprToken* params = BodyArgument(QueryParamsSlot);
  for (int32_t index = 0; index < ArgumentCount(params); ++index)
    if (TKDBExprToken* param = params->ReadArgument(index)) ReadEvaluator()->Evaluate(param);
}

void TKDBDataChangeManager::OpenTargets() {
  TKDBExprToken* from = BodyArgument(QueryFromSlot);
  ReadEvaluator()->Initialize(from);
  for (int32_t index = 0; index < ArgumentCount(from); ++index)
    if (TKDBExprToken* item = from->ReadArgument(index)) ReadEvaluator()->Evaluate(item);
}

KString TKDBDataChangeManager::BuildSQL(TKDBExprToken* Token, bool Statement, bool LineBreaks) {
  TKDBExprBuilder builder;
  builder.WriteIndentationLevel(-1);
  builder.WriteIncludeLineBreaks(LineBreaks);
  builder.WriteIncludePlan(false);
  // A sub-query's text shows what its last execution left to its generated rows after its WHERE.
  builder.WriteConditionsAfterWhere(&TKDBQueryManager::NestedRowCheckedConditions);
  if (Statement)
    builder.BuildStatement(Token);
  else
    builder.BuildExpr(Token);
  return builder.ReadExpressionLiteral();
}

void TKDBDataChangeManager::AddPlanHeader() {
  AddExecutionPlanRule(u'=', PlanLineWidth);
  KString title = u"SQL " + KString(KindTitle()) + u" (Executed by Kelvra %s Build %s)";
  AddExecutionPlanLine(FormatText(title, {KString(u"2.38"), KString(u"2")}), true);
  AddExecutionPlanBlank();
  AddExecutionPlanLine(
      u"Note: The SQL  shown here is generated by Kelvra and may not be exactly the same as the SQL that was "
      u"originally entered.  However, none of the differences alter the execution results in any way.",
      true);
  AddExecutionPlanBlank();
  AddExecutionPlanRule(u'=', PlanLineWidth);
  AddExecutionPlanBlank();
  AddExecutionPlanLine(BuildSQL(ReadTokens(), true, true), true);
  AddExecutionPlanBlank();
  AddExecutionPlanLine(u"Target Table", true);
  AddExecutionPlanRule(u'-', 12);
  AddExecutionPlanBlank();
}

void TKDBDataChangeManager::AddPlanTarget() {
  TKDBExprToken* target = Target();
  AddExecutionPlanLine(target->ReadName() + u": " + IntegerToStr(TargetCursor().ReadRowCount()) + u" rows",
                       true);
  AddExecutionPlanBlank();
}

void TKDBDataChangeManager::AddPlanClosing(bool Continue) {
  AddExecutionPlanClosing(!Continue, KindVerb());
}

void TKDBDataChangeManager::CountWrittenRow(int32_t& Count, int32_t BatchSize, TKDBLocalCursor& Cursor) {
  ++Count;
  if (BatchSize <= 0 || Count % BatchSize == 0) {
    Cursor.FlushUpdate();
    WriteAffectedRowCount(Count);
  }
}

bool TKDBDataChangeManager::Execute() {
  TKDBExecutionManager::Execute();
  ClearExecutionPlan();
  TKDBLocalSessionManager& session = Session();
  session.StartProgress();
  StartExecution();
  bool Continue = true;
  try {
    if (FWantExecutionPlan) AddPlanHeader();
    ReadEvaluator()->EvaluateToken(Target());
    if (FWantExecutionPlan) AddPlanTarget();
    Continue = ExecuteBody();
  } catch (...) {
    FinishExecution();
    session.EndProgress();
    throw;
  }
  FinishExecution();
  session.EndProgress();
  if (FWantExecutionPlan) AddPlanClosing(Continue);
  return Continue;
}

// ---- INSERT ------------------------------------------------------------------------------------------

TKDBInsertManager::TKDBInsertManager(TKDBLocalExprEvaluator* EvaluatorToUse, TKDBExprToken* TokensToUse)
    : TKDBDataChangeManager(EvaluatorToUse, TokensToUse) {
  if (TKDBExprToken* query = BodyArgument(QuerySourceQuerySlot)) {
    FQueryManager = std::make_unique<TKDBQueryManager>(EvaluatorToUse, query);
    FQueryManager->WriteWantLiveResult(true);
  }
}

TKDBInsertManager::~TKDBInsertManager() {
  try {
    Reset();
  } catch (...) {
    // A destructor never throws; the query's filters go with its source cursors.
  }
}

void TKDBInsertManager::Prepare() {
  TKDBLocalExprEvaluator& evaluator = *ReadEvaluator();
  TKDBContextScope scope(evaluator, ReadContext());
  evaluator.Initialize(BodyArgument(QuerySelectSlot));
  evaluator.Initialize(BodyArgument(QueryValuesSlot));
  OpenTargets();
  // Each row is written from a freshly initialized active row: where the cursor stands is
  // never read.
  if (TKDBCursorValue* target = GetTargetCursorValue()) target->WritePositionOnOpen(false);
  if (FQueryManager != nullptr) FQueryManager->Prepare();
}

void TKDBInsertManager::Reset() {
  if (FQueryManager != nullptr) FQueryManager->Reset();
}

void TKDBInsertManager::EvaluateColumns() {
  TKDBExprToken* columns = BodyArgument(QuerySelectSlot);
  for (int32_t index = 0; index < ArgumentCount(columns); ++index)
    ReadEvaluator()->EvaluateToken(columns->ReadArgument(index));
}

bool TKDBInsertManager::ExecuteBody() {
  EvaluateColumns();
  return FQueryManager != nullptr ? InsertQueryRows() : InsertValues();
}

bool TKDBInsertManager::InsertValues() {
  TKDBLocalExprEvaluator& evaluator = *ReadEvaluator();
  // The cursor first: it refuses a target that is not open, so the value below exists.
  TKDBLocalCursor& cursor = TargetCursor();
  TKDBCursorValue& target = *GetTargetCursorValue();
  TKDBExprToken* columns = BodyArgument(QuerySelectSlot);
  TKDBExprToken* rows = BodyArgument(QueryValuesSlot);
  for (int32_t rowIndex = 0; rowIndex < ArgumentCount(rows); ++rowIndex) {
    TKDBExprToken* row = rows->ReadArgument(rowIndex);
    if (row == nullptr) continue;
    target.ReadActiveRow()->Initialize();
    // The validator matched each row's width to the column list.
    const int32_t width = std::min(ArgumentCount(row), ArgumentCount(columns));
    for (int32_t column = 0; column < width; ++column) {
      TKDBExprToken* element = row->ReadArgument(column);
      evaluator.EvaluateToken(element);
      AssignTargetColumn(*columns->ReadArgument(column), *element->ReadValue(), false);
    }
    if (cursor.Insert(*target.ReadActiveRow())) WriteAffectedRowCount(ReadAffectedRowCount() + 1);
    // Output parameters receive what the column holds after the insert (defaults, triggers).
    for (int32_t column = 0; column < width; ++column) {
      TKDBExprToken* element = row->ReadArgument(column);
      if (element->ReadTokenType() != ttDYNPARAMREF) continue;
      auto* param = CastValue<TKDBDynamicParamReferenceValue>(element->ReadValue());
      if (param == nullptr) continue;
      // The reference's ReadParamType, its parameter cast the quick way: a parameter of no
      // known direction receives nothing.
      auto* bound = CastValue<TKDBParamValue, TKDBDynamicParamValue>(param->GetReferencedValue());
      if (bound == nullptr) continue;
      const int32_t direction = bound->ReadParamType();
      if (direction == ParamTypeOutput || direction == ParamTypeInputOutput)
        param->Assign(*columns->ReadArgument(column)->ReadValue());
    }
  }
  return true;
}

bool TKDBInsertManager::InsertQueryRows() {
  TKDBLocalSessionManager& session = Session();
  TKDBLocalCursor* source = nullptr;
  bool foundChanges = false;
  bool Continue = FQueryManager->Execute(true, u"Query", true, true, source, foundChanges, false);
  if (!Continue || source == nullptr) return Continue;
  // The source cursor is the query manager's until handed back here; it goes on every way out.
  struct SourceRelease {
    TKDBQueryManager& Manager;
    TKDBLocalCursor* Cursor;
    ~SourceRelease() {
      Manager.RemoveResultCursorReference(Cursor);
      delete Cursor;
    }
  } release{*FQueryManager, source};
  std::unique_ptr<TKDBCursorRow> sourceRow = source->CreateRow(true);
  // The cursor first: it refuses a target that is not open, so the value below exists.
  TKDBLocalCursor& cursor = TargetCursor();
  TKDBCursorValue& target = *GetTargetCursorValue();
  TKDBExprToken* columns = BodyArgument(QuerySelectSlot);
  TKDBCursorColumns& sourceColumns = source->ReadCursorColumns();
  const int32_t width = std::min(ArgumentCount(columns), sourceColumns.ReadCount());
  // What each column pair needs is fixed for the statement (the table's columns and the
  // query's layout do not change while it runs), so it is looked up once, at the first row
  // written, where the lookup always happened: a source without rows still reaches no column.
  struct TColumnPair {
    TKDBExprToken* Column;   // borrowed: the target column's token
    int32_t SourcePosition;  // in the source row's values
    bool FilledByTable;
    TSlotCopy Copy;  // of a column the statement fills
  };
  std::vector<TColumnPair> pairs;
  int32_t count = 0;
  const int32_t batchSize = cursor.ReadTableManager()->ReadBatchSize();
  // A source over the target itself: the rows it writes are left out of the walk as any row
  // added since the walk began is (InStaticSet).
  const bool ownRows = source->ReadTableManager() == cursor.ReadTableManager();
  // Between the copy and the insert's unmarking of the row, only a published table's log reads
  // which columns were set, by their marks: defaults go by NULL, checks and keys by the values,
  // computed and generated columns are worked out from the values after the copies, triggers
  // look at marks on updates alone, and a large object (saved by its mark) is never copied by
  // slot. Elsewhere a copy leaves them unmade, and the unmarking after the insert and the next
  // row's clear pass over clean values. Null: a target that is no table keeps them.
  auto* table = dynamic_cast<TKDBTableManager*>(cursor.ReadTableManager());
  // The source's rows are read where the cursor holds them rather than copied into sourceRow
  // first, when every column the statement reads reads the same there (decided with the pairs).
  // Over its own target the source keeps the copy.
  TKDBRowValues* storedValues = nullptr;
  bool readStored = false;
  // The copy takes the stored row's slots as far as the copy's buffer reaches (the stored one
  // may be padded beyond them): a slot of the copy then lies where the stored row has it.
  auto copiesWhole = [&] {
    TKDBMemoryStream* stored = storedValues->ReadBufferStream();
    TKDBMemoryStream* copied = sourceRow->ReadValues().ReadBufferStream();
    return stored != nullptr && copied != nullptr && copied->ReadSize() <= stored->ReadSize();
  };
  auto readsStored = [&](const TColumnPair& Pair) {
    if (Pair.SourcePosition < 0 || Pair.SourcePosition >= storedValues->ReadCount() ||
        Pair.SourcePosition >= sourceRow->ReadValues().ReadCount())
      return false;
    TKDBValue* stored = storedValues->GetValue(Pair.SourcePosition);
    TKDBValue* copied = sourceRow->ReadValues().GetValue(Pair.SourcePosition);
    return stored != nullptr && copied != nullptr && typeid(*stored) == typeid(TKDBStaticRowValue) &&
           typeid(*copied) == typeid(TKDBStaticRowValue) &&
           static_cast<TKDBStaticRowValue*>(copied)->ReadsAsCopyOf(*static_cast<TKDBStaticRowValue*>(stored));
  };
  // A row whose every slot the pairs copy as stored, between two rows laid out alike, is copied
  // whole: the stored row's slots in one block over the active row, then each slot made what
  // the clear and the slot's own copy would have left (the row id's cleared, for the insert to
  // stamp). Planned with the pairs; Row and the slots' values borrowed from the target's cursor
  // value, whose stamp says they stand.
  struct TRowCopy {
    TKDBCursorRow* Row = nullptr;  // null: rows are copied value by value
    uint64_t Stamp = 0;
    int64_t Size = 0;                     // of the active row's buffer, every byte of it a slot's
    TKDBStaticRowValue* RowID = nullptr;  // column 0's value
    std::vector<std::pair<TKDBStaticRowValue*, TKDBStaticRowValue::TSlotCopyPlan>> Slots;
  } rowCopy;
  auto planRowCopy = [&] {
    TKDBCursorRow* row = target.ReadActiveRow();
    if (row == nullptr || table == nullptr || !table->TakesStoredRowCopies()) return;
    TKDBRowValues& into = row->ReadValues();
    TKDBMemoryStream* intoBytes = into.ReadBufferStream();
    TKDBMemoryStream* fromBytes = storedValues->ReadBufferStream();
    const int32_t count = into.ReadCount();
    if (intoBytes == nullptr || fromBytes == nullptr || fromBytes->ReadSize() < intoBytes->ReadSize() ||
        count > storedValues->ReadCount())
      return;
    // Each column but the row id (which the insert stamps) is given by exactly one pair, from
    // the stored column of its own position, by a slot copy.
    std::vector<const TColumnPair*> given(static_cast<size_t>(count), nullptr);
    for (const TColumnPair& pair : pairs) {
      const int32_t position = pair.SourcePosition;
      if (pair.FilledByTable || pair.Copy.To == nullptr || pair.Copy.Plan.NumberBytes < 0 || position <= 0 ||
          position >= count || pair.Copy.To != into.GetValue(position) ||
          pair.Copy.From != storedValues->GetValue(position) ||
          given[static_cast<size_t>(position)] != nullptr)
        return;
      given[static_cast<size_t>(position)] = &pair;
    }
    int64_t slotBytes = 0;
    std::vector<std::pair<TKDBStaticRowValue*, TKDBStaticRowValue::TSlotCopyPlan>> slots;
    for (int32_t position = 0; position < count; ++position) {
      TKDBValue* to = into.GetValue(position);
      TKDBValue* from = storedValues->GetValue(position);
      if (to == nullptr || from == nullptr || typeid(*to) != typeid(TKDBStaticRowValue) ||
          typeid(*from) != typeid(TKDBStaticRowValue))
        return;
      auto& toSlot = static_cast<TKDBStaticRowValue&>(*to);
      auto& fromSlot = static_cast<TKDBStaticRowValue&>(*from);
      if (!toSlot.SharesSlotWith(fromSlot)) return;
      slotBytes += toSlot.ReadSlotSize();
      if (position == 0) continue;
      if (given[static_cast<size_t>(position)] == nullptr) return;
      slots.emplace_back(&toSlot, given[static_cast<size_t>(position)]->Copy.Plan);
    }
    // The slots fill the active row's buffer: no byte of it is left out of the block copy.
    if (count == 0 || RowHeaderSize + slotBytes != intoBytes->ReadSize()) return;
    rowCopy = {row, target.ReadRowStamp(), intoBytes->ReadSize(),
               static_cast<TKDBStaticRowValue*>(into.GetValue(0)), std::move(slots)};
  };
  // The row copied whole from the stored row From; false where it cannot be (the target's row
  // replaced, a stored row shorter than the plan's, a slot its own copy refuses): the caller
  // then fills the row afresh.
  auto copyRow = [&](TKDBRowValues& From) {
    TKDBMemoryStream* fromBytes = From.ReadBufferStream();
    if (&From != storedValues || target.ReadActiveRow() != rowCopy.Row ||
        target.ReadRowStamp() != rowCopy.Stamp || fromBytes == nullptr ||
        fromBytes->ReadSize() < rowCopy.Size)
      return false;
    TKDBRowValues& into = rowCopy.Row->ReadValues();
    TKDBMemoryStream* intoBytes = into.ReadBufferStream();
    if (intoBytes == nullptr || intoBytes->ReadSize() != rowCopy.Size) return false;
    // What Clear and then the slot copies leave: the values reset, the header zeroed, and every
    // slot (the whole rest of the buffer) as its copy writes it.
    into.Reset();
    uint8_t* bytes = intoBytes->ReadMemory();
    std::memset(bytes, 0, RowHeaderSize);
    std::memcpy(bytes + RowHeaderSize, fromBytes->ReadMemory() + RowHeaderSize,
                static_cast<size_t>(rowCopy.Size - RowHeaderSize));
    if (!rowCopy.RowID->ClearSlotIn(bytes, rowCopy.Size)) return false;
    for (auto& [slot, plan] : rowCopy.Slots)
      if (!slot->TidyCopiedSlot(bytes, rowCopy.Size, plan)) return false;
    return true;
  };
  auto resolvePairs = [&] {
    pairs.reserve(static_cast<size_t>(width));
    for (int32_t column = 0; column < width; ++column) {
      TKDBExprToken* token = columns->ReadArgument(column);
      pairs.push_back({token, sourceColumns.GetCursorColumn(column)->ReadSourceColumn()->ReadPosition(),
                       FilledByTable(*token), {}});
    }
    readStored = !ownRows && storedValues != nullptr && copiesWhole() &&
                 std::all_of(pairs.begin(), pairs.end(), readsStored);
    TKDBRowValues& values = readStored ? *storedValues : sourceRow->ReadValues();
    for (TColumnPair& pair : pairs)
      if (!pair.FilledByTable) pair.Copy = FindSlotCopy(*pair.Column, *values.GetValue(pair.SourcePosition));
    if (readStored) planRowCopy();
  };
  Continue = RunInBatch(cursor, *source, [&] {
    // A row that fails ends the statement, and the batch's abort takes back what it had written:
    // the rows need no statements of their own.
    struct TInsertSetChange {
      TKDBVirtualTableManager& Table;
      explicit TInsertSetChange(TKDBVirtualTableManager& T) : Table(T) { Table.BeginSetChange(); }
      ~TInsertSetChange() { Table.EndSetChange(); }
    } setChange{*cursor.ReadTableManager()};
    // The plain indexes' keys wait for each flush, where they go in in key order; the source
    // must not read the target meanwhile.
    if (table != nullptr && !ownRows) table->BeginBatchKeys(session.ReadQueryMemoryBudget());
    // Nothing looks at the target's position between the rows: it moves onto the last one at
    // the end.
    TKDBLocalCursor::TSetInserts inserts(cursor);
    TKDBClockStride progressClock(session.ReadProgressInterval());
    while (Continue && !source->ReadEoF()) {
      const bool resolved = !pairs.empty();
      uint8_t status = 0;
      int32_t version = 0;
      TKDBRowValues* values = !resolved || readStored ? source->PeekCurrentStoredRow(status, version) : nullptr;
      if (!resolved) storedValues = values;
      if (values == nullptr || !resolved) {
        // Until the pairs decide, and for a row the cursor cannot show in place: the copy.
        source->GetCurrentRow(*sourceRow, false);
        status = sourceRow->ReadStatus();
        version = sourceRow->ReadVersion();
        values = &sourceRow->ReadValues();
      }
      // The walk goes by the source's order over the slots it set out with: a slot may have been
      // emptied since, or taken by a row added since, in this statement or by another process.
      if (status != 1 && source->InStaticSet(version)) {
        if (!resolved && width > 0) {
          resolvePairs();
          if (readStored) values = storedValues;
        }
        // Asked at each row: the table may be published, or given a trigger, between two batches.
        const bool mark = table == nullptr || table->IsPublished();
        const bool copied = rowCopy.Row != nullptr && !mark && !table->HasTriggers() && copyRow(*values);
        if (!copied) {
          target.ReadActiveRow()->Initialize();
          for (const TColumnPair& pair : pairs) {
            TKDBValue& value = *values->GetValue(pair.SourcePosition);
            if (pair.FilledByTable) {
              AssignTargetColumn(*pair.Column, value, false);
              continue;
            }
            // What the reference's Assign would copy; the rest takes its way.
            if (!CopySlot(pair.Copy, *pair.Column, value, mark)) pair.Column->ReadValue()->Assign(value);
          }
        }
        if (cursor.Insert(*target.ReadActiveRow())) CountWrittenRow(count, batchSize, cursor);
      }
      source->Next();
      if (progressClock.Due()) Continue = session.CheckProgressInterval(PercentOf(count, source->ReadRowCount()));
    }
    if (table != nullptr) table->PutBatchKeys(false);
    inserts.Finish();
    return Continue;
  });
  WriteAffectedRowCount(count);
  return Continue;
}

// ---- UPDATE and DELETE ---------------------------------------------------------------------------

bool TKDBFilteredChangeManager::VisitConditions(const TConditionVisit& Visit) {
  TKDBExprToken* from = BodyArgument(QueryFromSlot);
  for (int32_t index = 0; index < ArgumentCount(from); ++index) {
    TKDBExprToken* item = from->ReadArgument(index);
    TKDBExprToken* conditions = item != nullptr ? item->ReadArgument(SourceConditionsSlot) : nullptr;
    auto* value = item != nullptr ? dynamic_cast<TKDBCursorValue*>(item->ReadValue()) : nullptr;
    TKDBLocalCursor* cursor = value != nullptr ? value->ReadCursor() : nullptr;
    if (cursor == nullptr) continue;
    for (int32_t position = 0; position < ArgumentCount(conditions); ++position)
      if (conditions->ReadArgument(position) != nullptr && !Visit(*item, *cursor, *conditions, position))
        return false;
  }
  return true;
}

void TKDBFilteredChangeManager::DropSourceFilters() {
  VisitConditions([](TKDBExprToken&, TKDBLocalCursor& Cursor, TKDBExprToken& Conditions, int32_t Position) {
    TKDBExprToken* condition = Conditions.ReadArgument(Position);
    if (TKDBLocalFilter* filter = ConditionFilter(condition)) {
      condition->WriteFilterObject(nullptr);
      Cursor.DropQueryFilter(filter->ReadHandle());
    }
    return true;
  });
}

void TKDBFilteredChangeManager::CreateSourceFilters() {
  VisitConditions(
      [this](TKDBExprToken& Item, TKDBLocalCursor& Cursor, TKDBExprToken& Conditions, int32_t Position) {
        TKDBExprToken* condition = Conditions.ReadArgument(Position);
        if (condition->ReadFilterObject() == nullptr) {
          TKDBQueryFilter* filter =
              Cursor.CreateQueryFilter(ReadContext(), condition, false, true, true, 2.0, 0, &Item, true);
          // The filter may have put a normalised root in the condition's place.
          condition = Conditions.ReadArgument(Position);
          condition->WriteFilterObject(filter);
        }
        if (!FWantExecutionPlan) return true;
        KString table = Item.ReadName();
        if (!Item.ReadCorrelationName().empty()) table += u" (" + Item.ReadCorrelationName() + u")";
        AddExecutionPlanLine(
            FormatText(u"The following filter condition was applied to the %s table:", {table}), true);
        AddExecutionPlanBlank();
        TKDBExprBuilder builder;
        builder.WriteIndentationLevel(-1);
        builder.WriteIncludeLineBreaks(true);
        builder.WriteIncludePlan(true);
        if (auto* filter = dynamic_cast<TKDBExprFilter*>(condition->ReadFilterObject()))
          builder.WriteChoices(&filter->ReadExpr().ReadChoices());
        builder.BuildExpr(condition);
        AddExecutionPlanLine(builder.ReadExpressionLiteral(), true);
        AddExecutionPlanBlank();
        return true;
      });
}

bool TKDBFilteredChangeManager::ActivateSourceFilters(int32_t MinOptimizeType, int32_t MaxOptimizeType,
                                                      bool WantProgress) {
  return VisitConditions(
      [&](TKDBExprToken&, TKDBLocalCursor& Cursor, TKDBExprToken& Conditions, int32_t Position) {
        TKDBExprToken* condition = Conditions.ReadArgument(Position);
        TKDBLocalFilter* filter = ConditionFilter(condition);
        if (filter == nullptr) return true;
        // A filter's optimize type is its condition's.
        const int32_t type = filter->ReadOptimizeType();
        if (type < MinOptimizeType || type > MaxOptimizeType) return true;
        return Cursor.ActivateQueryFilter(filter->ReadHandle(), WantProgress);
      });
}

void TKDBFilteredChangeManager::AddResultFilterPlan() {
  if (!FWantExecutionPlan) return;
  TKDBExprToken* where = BodyArgument(QueryWhereSlot);
  for (int32_t position = 0; position < ArgumentCount(where); ++position) {
    TKDBExprToken* condition = where->ReadArgument(position);
    if (condition == nullptr) continue;
    AddExecutionPlanLine(
        u"The following filter condition was applied to the result set rows as they were generated:", true);
    AddExecutionPlanBlank();
    AddExecutionPlanLine(BuildSQL(condition, false, false), true);
    AddExecutionPlanBlank();
  }
}

bool TKDBFilteredChangeManager::Filter() {
  if (BodyArgument(QueryWhereSlot) == nullptr &&
      ArgumentCount(Target()->ReadArgument(SourceConditionsSlot)) == 0)
    return true;
  if (FWantExecutionPlan) {
    AddExecutionPlanLine(u"Filtering", true);
    AddExecutionPlanRule(u'-', 9);
    AddExecutionPlanBlank();
  }
  DropSourceFilters();
  CreateSourceFilters();
  AddResultFilterPlan();
  return ActivateSourceFilters(OptimizeRowScan, OptimizeIndexScan, true);
}

bool TKDBFilteredChangeManager::RowPasses() {
  TKDBLocalExprEvaluator& evaluator = *ReadEvaluator();
  // A condition left on the target without a filter is tested here like the WHERE list.
  TKDBExprToken* conditions = Target()->ReadArgument(SourceConditionsSlot);
  for (int32_t position = 0; position < ArgumentCount(conditions); ++position) {
    TKDBExprToken* condition = conditions->ReadArgument(position);
    if (condition != nullptr && condition->ReadFilterObject() == nullptr &&
        !ConditionHolds(evaluator, condition))
      return false;
  }
  TKDBExprToken* where = BodyArgument(QueryWhereSlot);
  for (int32_t position = 0; position < ArgumentCount(where); ++position) {
    TKDBExprToken* condition = where->ReadArgument(position);
    if (condition != nullptr && !ConditionHolds(evaluator, condition)) return false;
  }
  return true;
}

bool TKDBFilteredChangeManager::TestsRows() {
  TKDBExprToken* conditions = Target()->ReadArgument(SourceConditionsSlot);
  for (int32_t position = 0; position < ArgumentCount(conditions); ++position) {
    TKDBExprToken* condition = conditions->ReadArgument(position);
    if (condition != nullptr && condition->ReadFilterObject() == nullptr) return true;
  }
  TKDBExprToken* where = BodyArgument(QueryWhereSlot);
  for (int32_t position = 0; position < ArgumentCount(where); ++position)
    if (where->ReadArgument(position) != nullptr) return true;
  return false;
}

bool TKDBFilteredChangeManager::ExecuteBody() {
  if (!Filter()) {
    WriteAffectedRowCount(0);
    return false;
  }
  return ChangeRows();
}

std::vector<int32_t> TKDBFilteredChangeManager::RowsToChange(TKDBLocalCursor& Cursor) {
  // Taken whole before the first write: nothing a write does to the cursor's bitmaps changes
  // which rows the statement visits.
  std::vector<int32_t> numbers;
  numbers.reserve(static_cast<size_t>(std::max(0, Cursor.ReadRowCount())));
  Cursor.ReadFilterBitmap().AppendBitsSet(numbers);
  return numbers;
}

bool TKDBFilteredChangeManager::ChangeRows() {
  TKDBLocalSessionManager& session = Session();
  // The cursor first: it refuses a target that is not open, so the value below exists.
  TKDBLocalCursor& cursor = TargetCursor();
  TKDBCursorValue& target = *GetTargetCursorValue();
  const int32_t batchSize = cursor.ReadTableManager()->ReadBatchSize();
  FPessimistic = session.ReadRowLockProtocol() == rpPessimistic;
  int32_t count = 0;
  const bool Continue = RunInBatch(cursor, cursor, [&] {
    // The static cursor's bitmap holds the rows the filters chose (every row slot without a
    // filter); each is read by its number and tested once. The set is fixed before the first
    // write, so a row whose key the change moves along the index the filters walked is not
    // met again, and none is missed.
    const std::vector<int32_t> numbers = RowsToChange(cursor);
    TKDBCursorRow& row = *target.ReadActiveRow();
    // Whether any condition is left to test row by row: fixed with the filters, before the
    // first row.
    const bool testsRows = TestsRows();
    TKDBLocalCursor::TWalkedWrites walked(cursor, !testsRows, LocksTakeWalkedRows(),
                                          LocksTakeWalkedRows() && FPessimistic);
    // The session's progress is asked once per stride of rows: its clock would cost a quick row
    // as much as the row's own change.
    TKDBClockStride progressClock(session.ReadProgressInterval());
    size_t at = 0;
    // Reads the next live row of the set into the active row; False past the last one. Where
    // the set goes on with the next row number the rows after it are read with it; rows
    // scattered over the table are read one by one.
    auto nextLiveRow = [&] {
      for (; at < numbers.size(); ++at)
        if (cursor.ReadRowAt(
                numbers[at], row,
                at + 1 < numbers.size() && numbers[at + 1] == numbers[at] + 1 ? NavigateForward : 0,
                true) &&
            row.ReadStatus() == 0) {
          ++at;
          return true;
        }
      cursor.InitializeRow(row);
      return false;
    };
    bool going = true;
    if (!nextLiveRow()) return going;
    const int32_t rows = cursor.ReadRowCount();
    // Every row of the set is locked as it is changed: many of them take the table's rows at once.
    TKDBVirtualTableManager& table = *cursor.ReadTableManager();
    table.PrepareRowLocks(rows);
    // A row that fails ends the loop, and the batch's abort takes back what it had written.
    table.BeginSetChange();
    struct TSetChangeEnd {
      TKDBVirtualTableManager& Table;
      ~TSetChangeEnd() { Table.EndSetChange(); }
    } setChangeEnd{table};
    // The session's progress is asked between two rows, before the next one is read: a row the
    // handler changes there is read with its change. Asked between a row's read and its change,
    // the change would write the handler's row back with the values read before it. With nothing
    // run between a row's read and its lock, each read may lock its row.
    walked.LockReads();
    for (;;) {
      if ((!testsRows || RowPasses()) && ChangeRow(target, cursor)) CountWrittenRow(count, batchSize, cursor);
      if (at < numbers.size() && progressClock.Due()) {
        going = session.CheckProgressInterval(PercentOf(count, rows));
        if (!going) break;
      }
      if (!nextLiveRow()) break;
    }
    return going;
  });
  WriteAffectedRowCount(count);
  return Continue;
}

void TKDBUpdateManager::Prepare() {
  TKDBLocalExprEvaluator& evaluator = *ReadEvaluator();
  TKDBContextScope scope(evaluator, ReadContext());
  evaluator.Initialize(BodyArgument(QuerySelectSlot));
  evaluator.Initialize(BodyArgument(QueryValuesSlot));
  evaluator.Initialize(BodyArgument(QueryWhereSlot));
  OpenTargets();
}

bool TKDBUpdateManager::ChangeRow(TKDBCursorValue& Target, TKDBLocalCursor& Cursor) {
  TKDBLocalExprEvaluator& evaluator = *ReadEvaluator();
  TKDBCursorRow& row = *Target.ReadActiveRow();
  const bool pessimistic = FPessimistic;
  if (pessimistic && !Cursor.TakeWalkLock(row.ReadNumber())) Cursor.DoLockRow(row, false);
  try {
    for (int32_t pair = 0; pair < FSetPairs; ++pair) {
      TKDBExprToken* column = FSetColumns->ReadArgument(pair);
      TKDBExprToken* value = FSetValues->ReadArgument(pair);
      if (!StepInteger(pair, *column, *value)) {
        evaluator.EvaluateToken(column);
        evaluator.EvaluateToken(value);
        LookIntegerStep(pair, *column, *value);
      }
      if (column->ReadTokenType() == ttROWVALUE)
        AssignRowPair(*column, *value);
      else if (!StoreDirect(pair, *column, *value->ReadValue()))
        AssignColumn(*column, FilledByTableAt(pair, *column), *value->ReadValue(), true);
    }
    return Cursor.Update(row);
  } catch (...) {
    if (pessimistic) {
      try {
        Cursor.DoUnlockRow(row, false);
      } catch (...) {
        // The write's own failure is what the caller hears of.
      }
    }
    throw;
  }
}

bool TKDBUpdateManager::ExecuteBody() {
  FFilledByTable.clear();
  FDirectStores.clear();
  FIntegerSteps.clear();
  FSetColumns = BodyArgument(QuerySelectSlot);
  FSetValues = BodyArgument(QueryValuesSlot);
  FSetPairs = ArgumentCount(FSetColumns);
  return TKDBFilteredChangeManager::ExecuteBody();
}

bool TKDBUpdateManager::StoreDirect(int32_t Pair, TKDBExprToken& Column, TKDBValue& Source) {
  if (FDirectStores.empty()) FDirectStores.resize(static_cast<size_t>(FSetPairs));
  TDirectStore& store = FDirectStores[static_cast<size_t>(Pair)];
  if (!store.Looked) {
    store.Looked = true;
    TKDBValue* reference = Column.ReadValue();
    if (reference != nullptr && typeid(*reference) == typeid(TKDBColumnReferenceValue) &&
        !FilledByTableAt(Pair, Column)) {
      TKDBValue* target = static_cast<TKDBColumnReferenceValue*>(reference)->GetReferencedValue();
      const int32_t type = reference->ReadDataType();
      // Decimals round by the value's scale and large objects go by its subtype: attributes the
      // reference keeps apart from the stored value's.
      if (target != nullptr && typeid(*target) == typeid(TKDBStaticRowValue) && type != DataTypeDecimal &&
          type != DataTypeLargeObject) {
        store.Reference = reference;
        store.To = static_cast<TKDBStaticRowValue*>(target);
      }
    }
  }
  // The reference's Assign tries the stored-form copy first, which takes only another stored
  // value, then copies by its own type, which equals the stored value's and the source's here,
  // reading and writing through to the stored value: the same calls on the same value as the
  // converting copy of the stored value itself. A NULL source is left to the reference (its
  // Clear, and the written mark of an update). Whether the reference still reaches the value
  // is asked at every row, before the value is read: a function of the SET list may have run
  // anything in between, and the row it lay in may have gone.
  TKDBStaticRowValue* to = store.To;
  if (to == nullptr || Column.ReadValue() != store.Reference || typeid(Source) != typeid(TKDBContainedValue) ||
      Source.ReadNull() || Source.ReadDataType() != store.Reference->ReadDataType())
    return false;
  TKDBValue* reached = static_cast<TKDBColumnReferenceValue*>(store.Reference)->GetReferencedValue();
  if (reached != to || typeid(*reached) != typeid(TKDBStaticRowValue) || to->ReadDataType() != Source.ReadDataType())
    return false;
  // A number goes straight into the slot; anything else by the converting copy.
  if (!to->StoreSlotNumber(Source)) to->TKDBValue::Assign(Source);
  return true;
}

namespace {

bool IsStepInteger(int32_t DataType) {
  return DataType == DataTypeInteger || DataType == DataTypeSmallInt;
}

}  // namespace

void TKDBUpdateManager::LookIntegerStep(int32_t Pair, TKDBExprToken& Column, TKDBExprToken& Value) {
  if (FIntegerSteps.empty()) FIntegerSteps.resize(static_cast<size_t>(FSetPairs));
  TIntegerStep& step = FIntegerSteps[static_cast<size_t>(Pair)];
  if (step.Looked) return;
  step.Looked = true;
  // A leaf operand is evaluated by nothing but its value, and the operator's handler reads two
  // integers of at most 32 bits (neither a BIGINT) and stores their 32-bit sum or difference
  // (checked) into its result: the work StepInteger does for it.
  TKDBExprToken* left = Value.ReadLeftToken();
  TKDBExprToken* right = Value.ReadRightToken();
  if (Value.ReadTokenType() != ttBINARY ||
      (Value.ReadTokenOperator() != toADD && Value.ReadTokenOperator() != toSUB) || left == nullptr ||
      right == nullptr || left->ReadTokenType() != ttCOLUMNREF || right->ReadTokenType() != ttCONST ||
      Column.ReadValue() == nullptr || Value.ReadValue() == nullptr)
    return;
  TKDBValue* target = Column.ReadValue();
  TKDBValue* reference = left->ReadValue();
  TKDBValue* constant = right->ReadValue();
  // The target a column reference too: a leaf, whose evaluation does nothing either.
  if (typeid(*target) != typeid(TKDBColumnReferenceValue) || reference == nullptr ||
      typeid(*reference) != typeid(TKDBColumnReferenceValue) || !IsStepInteger(reference->ReadDataType()) ||
      constant == nullptr || typeid(*constant) != typeid(TKDBContainedValue) ||
      !IsStepInteger(constant->ReadDataType()))
    return;
  step = {true, Value.ReadTokenOperator() == toSUB, target, reference, constant, Value.ReadValue()};
}

bool TKDBUpdateManager::StepInteger(int32_t Pair, TKDBExprToken& Column, TKDBExprToken& Value) {
  if (FIntegerSteps.empty()) return false;
  const TIntegerStep& step = FIntegerSteps[static_cast<size_t>(Pair)];
  // The tokens still hold the values looked at: nothing else was given to them since.
  if (step.Left == nullptr || Column.ReadValue() != step.Column || Value.ReadValue() != step.Result ||
      Value.ReadLeftToken()->ReadValue() != step.Left || Value.ReadRightToken()->ReadValue() != step.Constant)
    return false;
  // The operand is read where the handler reads it: the stored value the reference reaches,
  // when that holds the reference's own type (else through the reference, left to the handler).
  TKDBValue* operand = static_cast<TKDBColumnReferenceValue*>(step.Left)->GetReferencedValue();
  if (operand == nullptr || typeid(*operand) != typeid(TKDBStaticRowValue) ||
      operand->ReadDataType() != step.Left->ReadDataType())
    return false;
  int64_t number = 0, constant = 0;
  bool null = false;
  static_cast<TKDBStaticRowValue*>(operand)->ReadIntegerOrNull(number, null);
  if (null) return false;
  step.Constant->ReadIntegerOrNull(constant, null);
  if (null) return false;
  const int64_t result = step.Subtract ? number - constant : number + constant;
  if (result < INT32_MIN || result > INT32_MAX) return false;
  step.Result->WriteAsInteger(static_cast<int32_t>(result));
  return true;
}

bool TKDBUpdateManager::FilledByTableAt(int32_t Pair, TKDBExprToken& Column) {
  if (FFilledByTable.empty()) FFilledByTable.assign(static_cast<size_t>(FSetPairs), -1);
  int8_t& filled = FFilledByTable[static_cast<size_t>(Pair)];
  if (filled < 0) filled = FilledByTable(Column) ? 1 : 0;
  return filled == 1;
}

void TKDBUpdateManager::AssignRowPair(TKDBExprToken& Columns, TKDBExprToken& Values) {
  // The members are copied out first: a member that reads a column of the row (a bare column
  // reference reads it in place) must see the row as it was before this pair.
  std::vector<std::unique_ptr<TKDBContainedValue>> members;
  const int32_t count = Columns.ReadNumArguments();
  members.reserve(static_cast<size_t>(count));
  std::unique_ptr<TKDBCursorRow> firstRow;
  TKDBLocalCursor* result = nullptr;
  if (Values.ReadTokenType() == ttQUERY) {
    auto* query = dynamic_cast<TKDBQueryValue*>(Values.ReadValue());
    if (query == nullptr) RaiseStatementNotSupported(&Values);
    result = query->ReadResultCursor();
    // Nulls for a result without rows, as a sub-query that stands for one value gives.
    if (result != nullptr && result->ReadRowCount() > 0) {
      firstRow = result->CreateRow(true);
      result->GetCurrentRow(*firstRow, false);
    }
  }
  for (int32_t member = 0; member < count; ++member) {
    TKDBValue* source = nullptr;
    if (firstRow != nullptr) {
      TKDBCursorColumns& resultColumns = result->ReadCursorColumns();
      if (member < resultColumns.ReadCount())
        source = firstRow->ReadValues().GetValue(
            resultColumns.GetCursorColumn(member)->ReadSourceColumn()->ReadPosition());
    } else if (Values.ReadTokenType() == ttROWVALUE && member < Values.ReadNumArguments()) {
      source = Values.ReadArgument(member)->ReadValue();
    }
    members.push_back(CopyOfValue(source, ReadEvaluator()->ReadCharacterSet()));
  }
  for (int32_t member = 0; member < count; ++member)
    AssignTargetColumn(*Columns.ReadArgument(member), *members[static_cast<size_t>(member)], true);
}

void TKDBDeleteManager::Prepare() {
  TKDBLocalExprEvaluator& evaluator = *ReadEvaluator();
  TKDBContextScope scope(evaluator, ReadContext());
  evaluator.Initialize(BodyArgument(QueryWhereSlot));
  OpenTargets();
}

bool TKDBDeleteManager::ChangeRow(TKDBCursorValue& Target, TKDBLocalCursor& Cursor) {
  return Cursor.Delete(*Target.ReadActiveRow());
}

// ---- Statement executor ------------------------------------------------------------------------

namespace {

// Runs one prepared INSERT, UPDATE or DELETE for its statement manager. A reset drops the
// manager (and with it the filters on the target cursor) before the statement frees the tree's
// values; the next run makes and prepares a new one.
class TKDBDataChangeExecutor final : public TKDBStatementExecutor {
 public:
  TKDBDataChangeExecutor(TKDBLocalStatementManager& Statement, TKDBExprToken* Root)
      : FStatement(Statement), FRoot(Root) {}
  ~TKDBDataChangeExecutor() override {
    try {
      ReleaseManager();
    } catch (...) {
    }
  }

  bool Execute(TKDBCursor*& ResultCursor) override {
    ResultCursor = nullptr;
    if (FManager == nullptr) Create();
    FManager->WriteWantExecutionPlan(ReadWants().ExecutionPlan);
    return FManager->Execute();
  }
  void Reset() override { ReleaseManager(); }
  bool ReadLiveResult() override { return false; }
  KString ReadExecutionPlan() override {
    return FManager != nullptr ? FManager->GetExecutionPlan() : KString();
  }
  int32_t ReadAffectedRowCount() override {
    return FManager != nullptr ? FManager->ReadAffectedRowCount() : 0;
  }
  uint32_t ReadElapsedTime() override { return FManager != nullptr ? FManager->ReadElapsedTime() : 0; }

  void Create() {
    TKDBLocalExprEvaluator* evaluator = FStatement.ReadEvaluator();
    if (evaluator == nullptr) RaiseStatementNotSupported(FRoot);
    std::unique_ptr<TKDBDataChangeManager> manager;
    switch (FRoot->ReadTokenOperator()) {
      case toINSERT:
        manager = std::make_unique<TKDBInsertManager>(evaluator, FRoot);
        break;
      case toUPDATE:
        manager = std::make_unique<TKDBUpdateManager>(evaluator, FRoot);
        break;
      default:
        manager = std::make_unique<TKDBDeleteManager>(evaluator, FRoot);
        break;
    }
    manager->Prepare();
    FManager = std::move(manager);
  }

 private:
  void ReleaseManager() {
    std::unique_ptr<TKDBDataChangeManager> manager = std::move(FManager);
    if (manager == nullptr) return;
    if (auto* filtered = dynamic_cast<TKDBFilteredChangeManager*>(manager.get()))
      filtered->DropSourceFilters();
    manager->Reset();
  }

  TKDBLocalStatementManager& FStatement;
  TKDBExprToken* FRoot;  // borrowed: the statement's compiled tree
  std::unique_ptr<TKDBDataChangeManager> FManager;
};

}  // namespace

std::unique_ptr<TKDBStatementExecutor> MakeDataChangeExecutor(TKDBLocalStatementManager& Statement,
                                                              TKDBExprToken* Root) {
  if (Root == nullptr || Root->ReadTokenType() != ttDYNSTATEMENT) return nullptr;
  const TKDBTokenOperator kind = Root->ReadTokenOperator();
  if (kind != toINSERT && kind != toUPDATE && kind != toDELETE) return nullptr;
  auto executor = std::make_unique<TKDBDataChangeExecutor>(Statement, Root);
  executor->Create();
  return executor;
}

}  // namespace kdb

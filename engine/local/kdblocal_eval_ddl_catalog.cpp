// Handlers of the definition statements on the current database's catalog: tables, views,
// indexes, triggers, functions and procedures, and the table switches (triggers, defaults,
// generated columns). The database manager checks, locks and writes; a handler orders the
// steps, fills the object from the tree and logs a failure once before passing it on. Every
// successful Begin is paired with exactly one End or Cancel.
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbvalue.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_routine.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_trigger.h"
#include "engine/catalog/kdbconfig_view.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval_ddl.h"
#include "engine/local/kdblocal_session.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {
namespace ddl {

namespace {

// Argument slots of CREATE and ALTER TABLE.
constexpr int32_t TableAsSlot = 1;
// ExecuteCreateTable tests the AS slot before this one, and reads the items slot on creation only
// when both are empty.
constexpr int32_t TableFromSlot = 2;
// Holds a list token. CREATE TABLE looks in it for toADD items that wrap a column, constraint or
// table token; ALTER TABLE reads it as a list of changes, told apart by their operator. The slots
// between this one and the next constant, 4 to 16, are the options ApplyTableOptions reads by
// literal number.
constexpr int32_t TableItemsSlot = 3;
// Presence alone counts: the clause asks for no backup files, so the handler passes on "slot is
// null" as the wish to have them.
constexpr int32_t TableNoBackupFilesSlot = 17;
// Argument slots of a column token of ALTER TABLE ... ALTER COLUMN.
constexpr int32_t ColumnDefaultSlot = 2;
constexpr int32_t ColumnDescriptionSlot = 5;
constexpr int32_t ColumnMoveSlot = 6;
constexpr int32_t ColumnRestartSlot = 7;
// ... and of a constraint token of ALTER CONSTRAINT ... DESCRIPTION.
constexpr int32_t ConstraintDescriptionSlot = 6;
// Index statements.
constexpr int32_t IndexNoBackupFilesSlot = 7;

// Adds to the states the table already carries instead of replacing them, so several changes in
// one ALTER TABLE accumulate. ExecuteAlterTable sets the starting state before it walks the
// changes; a plain write after that point would lose what earlier changes recorded.
void AddAlterStates(TKDBBaseTable* Table, TKDBAlterStates States) {
  Table->WriteAlterState(Table->ReadAlterState() + States);
}

// The table options that are present, in argument order; the table's setters round and clamp.
void ApplyTableOptions(TKDBLocalExprEvaluator& Evaluator, TKDBBaseTable* Table, TKDBExprToken* Token) {
  // An absent option is skipped, not reset: on ALTER TABLE the working copy keeps the value it was
  // made with, on CREATE TABLE the new table keeps the one it began with.
  auto present = [&](int32_t Slot) { return Arg(Token, Slot) != nullptr; };
  // Call this only for a slot that present() has confirmed, because the expression is dereferenced
  // without a test. The reference answered belongs to the token, and evaluation has to come first,
  // as it is what fills that value.
  auto value = [&](int32_t Slot) -> TKDBValue& {
    TKDBExprToken* expression = Arg(Token, Slot);
    Evaluator.EvaluateToken(expression);
    return *expression->ReadValue();
  };
  // Options are evaluated and written one after the other, so a failure at slot 9 leaves slots 4
  // to 8 already written. That does no lasting harm because both callers run inside RunTwoStep,
  // whose Cancel ends the change.
  if (present(4)) Table->WriteDescription(value(4).ReadAsString());
  if (present(5)) Table->WriteUserVersion(value(5).ReadAsCurrency());
  if (present(6)) Table->WriteReadOnly(value(6).ReadAsBoolean());
  if (present(7)) Table->WriteEncrypted(value(7).ReadAsBoolean());
  if (present(8)) Table->WriteIndexPageSize(value(8).ReadAsInteger());
  if (present(9)) Table->WriteBlobBlockSize(value(9).ReadAsInteger());
  if (present(10)) Table->WritePublishBlockSize(value(10).ReadAsInteger());
  if (present(11)) Table->WritePublishCompression(value(11).ReadAsInteger());
  if (present(12)) Table->WriteMaxRowBufferSize(value(12).ReadAsInteger());
  if (present(13)) Table->WriteMaxIndexBufferSize(value(13).ReadAsInteger());
  if (present(14)) Table->WriteMaxBlobBufferSize(value(14).ReadAsInteger());
  if (present(15)) Table->WriteMaxPublishBufferSize(value(15).ReadAsInteger());
  if (present(16)) Table->WriteAttributes(value(16).ReadAsString());
}

// The column and constraint definitions of CREATE TABLE, then the table's own completion.
void ShapeDefinedTable(TKDBLocalExprEvaluator& Evaluator, TKDBBaseTable* Table, TKDBExprToken* Token) {
  // System columns go in before the statement's own items: MoveColumn counts on the hidden row id
  // holding position 0, so user columns have to follow it.
  Table->CreateSystemColumns();
  ApplyTableOptions(Evaluator, Table, Token);
  // Without an item list the loop is skipped and the table goes on to the completion steps with
  // just its system columns and options.
  if (TKDBExprToken* items = Arg(Token, TableItemsSlot)) {
    for (int32_t index = 0; index < items->ReadNumArguments(); ++index) {
      TKDBExprToken* item = items->ReadArgument(index);
      // Empty items and operators other than toADD are passed over without an error, as is an item
      // with no element inside it.
      if (item == nullptr || item->ReadTokenOperator() != toADD) continue;
      TKDBExprToken* element = Arg(item, 0);
      if (element == nullptr) continue;
      switch (element->ReadTokenType()) {
        case ttCOLUMN:
          // The last argument is false for a table being created; ApplyTableChange passes true for
          // a column or constraint added to an existing table.
          Evaluator.AddColumn(Table, element, false);
          break;
        case ttCONSTRAINT:
          Evaluator.AddConstraint(Table, element, false);
          break;
        case ttTABLE:
          // A table token among the items is a LIKE clause. Its columns are copied at this point
          // of the loop, so they stand between the items written before and after it.
          Evaluator.CopyLikeColumns(Table, element);
          break;
        default:
          break;
      }
    }
  }
  Table->Compile();
  Table->Decompile();
  Table->CheckForPrimaryKeyConstraint();
  // Last, after the primary key check, so it judges the finished table. A failure in any of these
  // steps still lies before the End call and therefore cancels the creation.
  Table->Validate();
}

// Begins the table (a session-scoped one when Temporary), lets Shape fill it and ends the
// creation; any failure in between cancels it. Answers the table, now in the catalog (borrowed).
template <typename TShape>
TKDBBaseTable* CreateShapedTable(TKDBLocalDatabaseManager& Database, const KString& Name, bool Temporary,
                                 TShape&& Shape) {
  TKDBBaseTable* created = nullptr;
  // Temporary picks the Begin, End and Cancel calls alike, so a table begun as session-scoped is
  // also ended or cancelled as one. If Begin itself raises, nothing has been started and Cancel
  // does not run.
  RunTwoStep(
      [&] { return Temporary ? Database.BeginCreateTemporaryTable(Name, true) : Database.BeginCreateTable(Name); },
      [&](TKDBBaseTable* table) {
        // Shape sees the table after Begin and before End, the span in which a failure still leads
        // to Cancel.
        Shape(table);
        if (Temporary)
          Database.EndCreateTemporaryTable(table);
        else
          Database.EndCreateTable(table);
        // Set after the End call has returned. When End or Shape fails, RunTwoStep rethrows and
        // the caller receives no pointer, so an answered table is one whose creation was
        // completed.
        created = table;
      },
      [&](TKDBBaseTable* table) {
        if (Temporary)
          Database.CancelCreateTemporaryTable(table);
        else
          Database.CancelCreateTable(table);
      });
  return created;
}

// Drops a table whose fill failed; the fill's failure is the one the caller hears.
void DropAfterFailedFill(TKDBLocalDatabaseManager& Database, const KString& Name) {
  // Runs inside the callers' catch blocks. A failure of the drop must be swallowed here, or it
  // would leave the catch block in place of the failure that the caller is about to rethrow.
  try {
    Database.DropTable(Name);
  } catch (...) {
    // The fill's failure is what the caller needs to hear.
  }
}

// CREATE TABLE ... AS: the table takes one column per select item of the prepared query, which
// then runs into it (the query manager opens its result table by name, so the table must exist
// first). All or nothing: a fill that fails or is stopped drops the table again, so the catalog
// holds the same tables as before and nothing stays locked.
void CreateTableFromQuery(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token, bool Temporary) {
  TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
  TKDBExprToken* as = Arg(Token, TableAsSlot);
  TKDBExprToken* query = Arg(as, 0);
  // Refused before anything is begun, so there is no table to cancel or drop.
  if (query == nullptr) RaiseStatementNotSupported(as);
  const KString name = NameArg(Token, 0);
  // Borrowed from the catalog once it holds the table; null until then.
  TKDBBaseTable* created = nullptr;
  // Handed to FillTable, which calls it when it is ready for the result table. It reports through
  // the captured pointer as well as its answer, so the code below can tell whether a table exists
  // even when FillTable raises.
  auto create = [&] {
    created = CreateShapedTable(database, name, Temporary, [&](TKDBBaseTable* Table) {
      database.ReadCatalog()->BuildResultTable(query, *Table, true, false);
    });
    return created;
  };
  bool completed = false;
  try {
    // The last argument passes on whether the AS clause has anything in its slot 1; the content of
    // that slot is not read here. An answer of false means the fill stopped without raising.
    completed = Evaluator.ReadExecutionServices().FillTable(Evaluator, query, create, Arg(as, 1) != nullptr);
  } catch (...) {
    // The test protects a table that was there before. If Begin refuses the name, created is still
    // null, and an unconditional drop would remove whatever table already bears that name. A
    // failure between Begin and End has been cancelled by CreateShapedTable and needs no drop
    // either.
    if (created != nullptr) DropAfterFailedFill(database, name);
    throw;
  }
  // A stopped fill raises nothing, so the drop is made here, outside the try. A failure of this
  // drop does pass on, since there is no earlier one it could hide.
  if (!completed && created != nullptr) database.DropTable(name);
}

// CREATE TABLE ... FROM UPDATES u IN STORE s and FROM PUBLISHED UPDATES [TABLES ...]: an
// updates table (one row per update record: table, operation, time stamp, manifest, key and
// row data) filled from the update file, or from the published tables' logs, which keep their
// records. All or nothing, as CREATE TABLE ... AS: a fill that fails drops the table again.
void CreateTableFromUpdates(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token, bool Temporary) {
  TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
  // In the FROM token, slot 0 is the optional list of tables, slot 1 the updates and slot 2 the
  // store. A filled slot 1 selects the update file; otherwise the published tables' logs are read.
  TKDBExprToken* from = Arg(Token, TableFromSlot);
  TKDBExprToken* updates = Arg(from, 1);
  TKDBExprToken* store = Arg(from, 2);
  // The store's name is read without a test further down, so an updates name that comes without a
  // store has to be refused here.
  if (updates != nullptr && store == nullptr) RaiseStatementNotSupported(from);
  // Stays empty when there is no table list, and is handed to the loader like that; the
  // publication check below then has nothing to test.
  TKDBStringsArray tables;
  if (TKDBExprToken* list = Arg(from, 0))
    for (int32_t index = 0; index < list->ReadNumArguments(); ++index)
      tables.push_back(list->ReadArgument(index)->ReadName());
  // A named table without a log is refused before the new table is begun.
  for (const KString& tableName : tables) {
    // The result is used without a null test: the true argument is relied on to raise for an
    // unknown name. Names are looked up in the default schema, for the update file form as well as
    // for published updates.
    auto* table = static_cast<TKDBBaseTable*>(
        database.ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(tableName, true));
    if (!table->ReadIsPublished())
      database.RaiseSaveUpdatesError(
          FormatText(u"The %s %s is not published", {table->ReadTypeName(), table->ReadName()}));
  }
  const KString name = NameArg(Token, 0);
  // Stands outside the try on purpose: if creation fails, CreateShapedTable has already cancelled
  // it, and dropping by name could hit a table that existed before. From the next line on the
  // table is in the catalog, so a failed load has to drop it.
  TKDBBaseTable* created = CreateShapedTable(database, name, Temporary, [&](TKDBBaseTable* Table) {
    database.ReadCatalog()->BuildUpdatesTable(*Table);
  });
  try {
    if (updates != nullptr)
      database.LoadUpdatesIntoTable(updates->ReadName(), store->ReadName(), tables, created);
    else
      database.LoadPublishedUpdatesIntoTable(tables, created);
  } catch (...) {
    DropAfterFailedFill(database, name);
    throw;
  }
}

// The name token's ID tells a temporary table (1) from an ordinary one. The AS form is tried
// first, then FROM, then the plain definition. The returns inside the lambda leave just the
// lambda; the handler itself answers null because the statement yields no token.
TKDBExprToken* ExecuteCreateTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // The number is the function code the failure is logged under. The wrapper encloses the whole
  // handler, so a missing database or a refused clause is reported with the same code as a failed
  // creation.
  RunLogged(Evaluator, 120, [&] {
    TKDBExprToken* name = Arg(Token, 0);
    const bool temporary = name != nullptr && name->ReadTokenID() == 1;
    if (Arg(Token, TableAsSlot) != nullptr) return CreateTableFromQuery(Evaluator, Token, temporary);
    if (Arg(Token, TableFromSlot) != nullptr) return CreateTableFromUpdates(Evaluator, Token, temporary);
    CreateShapedTable(CurrentDatabase(Evaluator), NameArg(Token, 0), temporary,
                      [&](TKDBBaseTable* Table) { ShapeDefinedTable(Evaluator, Table, Token); });
  });
  return nullptr;
}

// ALTER COLUMN c MOVE TO n: n is lowered to the column count (the hidden row-id column at 0
// counts); the column lands in front of the column that held position n.
void MoveColumn(TKDBLocalExprEvaluator& Evaluator, TKDBBaseTable* Table, TKDBColumn* Column,
                TKDBExprToken* ColumnToken) {
  // Unlike an absent description, an absent position is an error, because the change would have
  // nothing to do.
  TKDBExprToken* position = Arg(ColumnToken, ColumnMoveSlot);
  if (position == nullptr) RaiseStatementNotSupported(ColumnToken);
  Evaluator.EvaluateToken(position);
  TKDBColumns* columns = Table->ReadColumns();
  const int32_t count = columns->ReadCount();
  int32_t target = position->ReadValue()->ReadAsInteger();
  // Lowered to the count, not to count - 1, so that "behind the last column" can be reached. With
  // row id, a, b, c the count is 4: MOVE TO 9 becomes 4, and the column ends up last.
  if (target > count) target = count;
  // Position 0 is the hidden row id; nothing goes in front of it.
  if (target < 1) target = 1;
  // Found by identity, not by name. The index has to be known before extraction, since it decides
  // how the target shifts; -1 stands for a column that is not in the collection.
  int32_t current = -1;
  for (int32_t index = 0; index < count; ++index)
    if (columns->GetObject(index) == Column) current = index;
  // A column already in its place returns before the alter states are added, so the statement asks
  // for no rebuild on its account.
  if (current < 0 || target == current) return;
  // Extract hands the column over to this function, and the columns behind it move up by one. It
  // must be inserted again, which the next step does by giving ownership back.
  std::unique_ptr<TKDBConfigObject> taken = columns->Extract(current);
  // The target was counted with the column still in place. With row id, a, b, c: moving c (3) to 1
  // inserts at 1 and gives row id, c, a, b. Moving a (1) to 3 leaves row id, b, c after
  // extraction, so c now stands at 2; inserting at 3 - 1 = 2 gives row id, b, a, c, in front of c
  // as promised.
  columns->Insert(target < current ? target : target - 1, std::move(taken));
  // Added after the insertion, on top of what the options and earlier changes of the same
  // statement have recorded.
  AddAlterStates(Table, TKDBAlterStates{asRebuild, asRebuildRows, asColumnsAltered});
}

// Applies one ALTER COLUMN form to the working copy. The special forms write to the column
// directly; anything else is a redefinition and goes to the evaluator. Since the lookup uses the
// copy, a column sees the effects of changes written earlier in the same statement.
void AlterTableColumn(TKDBLocalExprEvaluator& Evaluator, TKDBBaseTable* Table, TKDBExprToken* ColumnToken) {
  auto* column = static_cast<TKDBColumn*>(Table->ReadColumns()->FindByName(ColumnToken->ReadName(), true));
  // Comes before the switch, so a system column is refused for descriptions, defaults and moves as
  // well as for redefinitions.
  column->CheckSystemObject();
  switch (ColumnToken->ReadTokenOperator()) {
    case toDROPDEFAULT:
      column->WriteDefaulted(false);
      break;
    case toMOVECOLUMN:
      MoveColumn(Evaluator, Table, column, ColumnToken);
      break;
    case toRESTARTIDENTITY: {
      TKDBExprToken* seed = Arg(ColumnToken, ColumnRestartSlot);
      if (seed == nullptr) RaiseStatementNotSupported(ColumnToken);
      Evaluator.EvaluateToken(seed);
      column->WriteSeedValue(seed->ReadValue()->ReadAsInteger());
      // The seed alone does not ask for a restart: the flag marks this column, and the state added
      // next marks the table as having such a column.
      column->WriteAlterRestartIdentity(true);
      AddAlterStates(Table, TKDBAlterStates{asIdentityColumnsAltered});
      break;
    }
    case toSETDESC:
      // An absent description leaves the column as it is and raises nothing.
      if (TKDBExprToken* description = Arg(ColumnToken, ColumnDescriptionSlot)) {
        Evaluator.EvaluateToken(description);
        column->WriteDescription(description->ReadValue()->ReadAsString());
      }
      break;
    case toSETDEFAULT: {
      TKDBExprToken* value = Arg(ColumnToken, ColumnDefaultSlot);
      if (value == nullptr) RaiseStatementNotSupported(ColumnToken);
      column->WriteDefaulted(true);
      // The default is stored as an expression, taken from the token without evaluating it,
      // whereas the seed and the description are evaluated now and stored as values.
      column->ReadDefaultExpr()->WriteExpression(value->ReadTokenConstant());
      break;
    }
    default:
      Evaluator.AlterColumn(Table, column, ColumnToken);
      break;
  }
}

// The constraint counterpart of AlterTableColumn, with the same lookup in the working copy and the
// same refusal of system objects. The description is the one form handled here; other operators
// are redefinitions.
void AlterTableConstraint(TKDBLocalExprEvaluator& Evaluator, TKDBBaseTable* Table, TKDBExprToken* Token) {
  auto* constraint =
      static_cast<TKDBConstraint*>(Table->ReadConstraints()->FindByName(Token->ReadName(), true));
  constraint->CheckSystemObject();
  if (Token->ReadTokenOperator() == toSETDESC) {
    if (TKDBExprToken* description = Arg(Token, ConstraintDescriptionSlot)) {
      Evaluator.EvaluateToken(description);
      constraint->WriteDescription(description->ReadValue()->ReadAsString());
    }
    return;
  }
  Evaluator.AlterConstraint(Table, constraint, Token);
}

// Sends one item of ALTER TABLE to the column or constraint routine. A target that is not a column
// token is taken as a constraint, and an item without a target or with another operator changes
// nothing.
void ApplyTableChange(TKDBLocalExprEvaluator& Evaluator, TKDBBaseTable* Table, TKDBExprToken* Change) {
  TKDBExprToken* target = Arg(Change, 0);
  if (target == nullptr) return;
  const bool isColumn = target->ReadTokenType() == ttCOLUMN;
  switch (Change->ReadTokenOperator()) {
    case toADD:
      if (isColumn)
        Evaluator.AddColumn(Table, target, true);
      else
        Evaluator.AddConstraint(Table, target, true);
      break;
    case toALTER:
      if (isColumn)
        AlterTableColumn(Evaluator, Table, target);
      else
        AlterTableConstraint(Evaluator, Table, target);
      break;
    case toDROP:
      if (isColumn)
        Evaluator.DropColumn(Table, target);
      else
        Evaluator.DropConstraint(Table, target);
      break;
    case toRENAME:
      if (isColumn)
        Evaluator.RenameColumn(Table, target);
      else
        Evaluator.RenameConstraint(Table, target);
      break;
    default:
      break;
  }
}

// Changes are made on a working copy while the existing table stays as the reference to compare
// with. EndAlterTable receives both. The order inside the protected part matters: options, then
// the derived state, then the item changes that add to it.
TKDBExprToken* ExecuteAlterTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 121, [&] {
    TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
    // The working copy is made inside the protected part: a failure while copying must still
    // end the alteration Begin started.
    TKDBBaseTable* copy = nullptr;
    RunTwoStep([&] { return database.BeginAlterTable(NameArg(Token, 0)); },
               [&](TKDBBaseTable* existing) {
                 // If this call raises, copy is still null and CancelAlterTable is given that null
                 // together with the existing table.
                 copy = database.CreateMaintenanceTable(existing);
                 // Clears whatever state the copy brought along, so that the states that reach
                 // EndAlterTable come from this statement.
                 copy->WriteAlterState(TKDBAlterStates{});
                 ApplyTableOptions(Evaluator, copy, Token);
                 copy->WriteAlterBackupFiles(Arg(Token, TableNoBackupFilesSlot) == nullptr);
                 // Derived once the options are in and before the item changes. It replaces the
                 // state, so moved behind the loop it would wipe out what AddAlterStates recorded,
                 // such as the rebuild a moved column needs.
                 copy->WriteAlterState(copy->GetAlterState(existing));
                 // Changes run in written order, each on the result of those before it. A
                 // statement with options alone has no list and goes straight on to the end.
                 if (TKDBExprToken* changes = Arg(Token, TableItemsSlot))
                   for (int32_t index = 0; index < changes->ReadNumArguments(); ++index)
                     if (TKDBExprToken* change = changes->ReadArgument(index))
                       ApplyTableChange(Evaluator, copy, change);
                 // Runs once after the last change, so expressions are renewed against the final
                 // columns and not against an intermediate shape.
                 copy->Decompile();
                 copy->Compile();
                 database.EndAlterTable(existing, copy);
               },
               [&](TKDBBaseTable* existing) { database.CancelAlterTable(existing, copy); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteDropTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 122, [&] { CurrentDatabase(Evaluator).DropTable(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteRenameTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // Slot 0 holds the present name and slot 1 the new one, as for views, functions and procedures;
  // indexes and triggers keep their table in between and the new name further back.
  RunLogged(Evaluator, 128,
            [&] { CurrentDatabase(Evaluator).RenameTable(NameArg(Token, 0), NameArg(Token, 1)); });
  return nullptr;
}

// ---- Indexes -------------------------------------------------------------------------------------

template <bool TextIndex>
TKDBExprToken* ExecuteCreateIndexOfKind(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // Plain and text indexes share the code, the steps and the slots; the template argument chooses
  // which build routine reads the token.
  RunLogged(Evaluator, 140, [&] {
    TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
    const bool backupFile = Arg(Token, IndexNoBackupFilesSlot) == nullptr;
    // Filled by BeginCreateIndex through its parameter and captured by reference, since building,
    // End and Cancel need the table the index belongs to.
    TKDBVirtualTable* table = nullptr;
    // The manager takes the table's name first, but the statement carries the index name in slot 0
    // and the table in slot 1, hence the swapped order.
    RunTwoStep([&] { return database.BeginCreateIndex(NameArg(Token, 1), table, NameArg(Token, 0)); },
               [&](TKDBIndex* index) {
                 if constexpr (TextIndex)
                   Evaluator.BuildTextIndex(table, index, Token);
                 else
                   Evaluator.BuildIndex(table, index, Token);
                 database.EndCreateIndex(table, index, backupFile);
               },
               [&](TKDBIndex* index) { database.CancelCreateIndex(table, index); });
  });
  return nullptr;
}

template <bool TextIndex>
TKDBExprToken* ExecuteAlterIndexOfKind(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 141, [&] {
    TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
    const bool backupFile = Arg(Token, IndexNoBackupFilesSlot) == nullptr;
    TKDBVirtualTable* table = nullptr;
    // The working copy, owned here until EndAlterIndex or CancelAlterIndex takes it.
    TKDBIndex* copy = nullptr;
    RunTwoStep(
        [&] {
          TKDBIndex* existing = database.BeginAlterIndex(NameArg(Token, 1), table, NameArg(Token, 0));
          // Cleared on the existing index before the copy is made from it, so no state from before
          // this statement is carried into the comparison.
          existing->WriteAlterState(TKDBAlterStates{});
          return existing;
        },
        [&](TKDBIndex* existing) {
          // Released from its smart pointer because the manager's End and Cancel calls take a raw
          // pointer. It is assigned to the captured variable at once, so a failure in the steps
          // below still hands the copy to Cancel.
          copy = static_cast<TKDBIndex*>(table->ReadIndexes()->GetNewObject().release());
          // The copy starts out equal to the existing index, and the build routine then applies
          // the statement to it.
          copy->Assign(existing, true);
          if constexpr (TextIndex)
            Evaluator.BuildTextIndex(table, copy, Token);
          else
            Evaluator.BuildIndex(table, copy, Token);
          // Has to follow the build, which makes the difference from the existing index, and
          // precede EndAlterIndex, which receives the copy with its state.
          copy->WriteAlterState(copy->GetAlterState(existing));
          database.EndAlterIndex(table, existing, copy, backupFile);
        },
        [&](TKDBIndex* existing) { database.CancelAlterIndex(table, existing, copy); });
  });
  return nullptr;
}

// These plain functions fix the template argument and give AddCatalogHandlers one handler per
// statement to register.
TKDBExprToken* ExecuteCreateIndex(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return ExecuteCreateIndexOfKind<false>(Evaluator, Token);
}

TKDBExprToken* ExecuteCreateTextIndex(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return ExecuteCreateIndexOfKind<true>(Evaluator, Token);
}

TKDBExprToken* ExecuteAlterIndex(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return ExecuteAlterIndexOfKind<false>(Evaluator, Token);
}

TKDBExprToken* ExecuteAlterTextIndex(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return ExecuteAlterIndexOfKind<true>(Evaluator, Token);
}

TKDBExprToken* ExecuteDropIndex(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 142, [&] {
    // Works by names alone and builds nothing, so one handler is enough for both sorts of index.
    CurrentDatabase(Evaluator).DropIndex(NameArg(Token, 1), NameArg(Token, 0),
                                         Arg(Token, IndexNoBackupFilesSlot) == nullptr);
  });
  return nullptr;
}

TKDBExprToken* ExecuteRenameIndex(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 143, [&] {
    // Table, present name, new name: the new name is in slot 2 because slot 1 holds the table.
    CurrentDatabase(Evaluator).RenameIndex(NameArg(Token, 1), NameArg(Token, 0), NameArg(Token, 2));
  });
  return nullptr;
}

// ---- Views, triggers and routines ----------------------------------------------------------------

TKDBExprToken* ExecuteCreateView(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 130, [&] {
    TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
    RunDefinition(database, NameArg(Token, 0), &TKDBLocalDatabaseManager::BeginCreateView,
                  &TKDBLocalDatabaseManager::EndCreateView, &TKDBLocalDatabaseManager::CancelCreateView,
                  [&](TKDBView* View) {
                    // The nesting check reads the finished definition, so the view is built first;
                    // a failure in either step cancels the creation.
                    Evaluator.BuildView(View, Token);
                    // No view reads a new one yet.
                    View->CheckNesting(false);
                  });
  });
  return nullptr;
}

TKDBExprToken* ExecuteAlterView(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 131, [&] {
    TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
    // Unlike the table and index handlers, this one makes no working copy: the view answered by
    // Begin is edited directly, and End or Cancel closes the change.
    RunDefinition(database, NameArg(Token, 0), &TKDBLocalDatabaseManager::BeginAlterView,
                  &TKDBLocalDatabaseManager::EndAlterView, &TKDBLocalDatabaseManager::CancelAlterView,
                  [&](TKDBView* View) {
                    // A copy of the text, taken before BuildView rewrites the definition. If a
                    // statement leaves the query as it was, both texts are equal and the nesting
                    // check is skipped.
                    const KString before = View->ReadDefinition();
                    Evaluator.BuildView(View, Token);
                    // A new query may put the view, and the views that read it, deeper.
                    if (View->ReadDefinition() != before) View->CheckNesting(true);
                  });
  });
  return nullptr;
}

TKDBExprToken* ExecuteDropView(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 132, [&] { CurrentDatabase(Evaluator).DropView(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteRenameView(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 134,
            [&] { CurrentDatabase(Evaluator).RenameView(NameArg(Token, 0), NameArg(Token, 1)); });
  return nullptr;
}

TKDBExprToken* ExecuteCreateTrigger(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 150, [&] {
    TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
    // Set by BeginCreateTrigger, as the table is for an index, and needed again by the build, End
    // and Cancel.
    TKDBBaseTable* table = nullptr;
    // For triggers the table's name is in slot 2, not in slot 1 as for indexes. The manager again
    // takes the table before the object's own name.
    RunTwoStep([&] { return database.BeginCreateTrigger(NameArg(Token, 2), table, NameArg(Token, 0)); },
               [&](TKDBTrigger* trigger) {
                 Evaluator.BuildTrigger(table, trigger, Token);
                 database.EndCreateTrigger(table, trigger);
               },
               [&](TKDBTrigger* trigger) { database.CancelCreateTrigger(table, trigger); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteAlterTrigger(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 151, [&] {
    TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
    TKDBBaseTable* table = nullptr;
    RunTwoStep([&] { return database.BeginAlterTrigger(NameArg(Token, 2), table, NameArg(Token, 0)); },
               [&](TKDBTrigger* trigger) {
                 // The same build routine serves CREATE and ALTER; here it works on the trigger
                 // that BeginAlterTrigger answered, with no copy made in this handler.
                 Evaluator.BuildTrigger(table, trigger, Token);
                 database.EndAlterTrigger(table, trigger);
               },
               [&](TKDBTrigger* trigger) { database.CancelAlterTrigger(table, trigger); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteDropTrigger(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 152,
            [&] { CurrentDatabase(Evaluator).DropTrigger(NameArg(Token, 2), NameArg(Token, 0)); });
  return nullptr;
}

// RENAME TRIGGER x ON table TO y: the parser leaves the new name behind the table, in slot 3.
TKDBExprToken* ExecuteRenameTrigger(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 154, [&] {
    CurrentDatabase(Evaluator).RenameTrigger(NameArg(Token, 2), NameArg(Token, 0), NameArg(Token, 3));
  });
  return nullptr;
}

TKDBExprToken* ExecuteCreateFunction(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 160, [&] {
    TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
    // RunDefinition fits because Begin needs no more than the name: a function belongs to no
    // table, so there is no table pointer to carry between the steps.
    RunDefinition(database, NameArg(Token, 0), &TKDBLocalDatabaseManager::BeginCreateFunction,
                  &TKDBLocalDatabaseManager::EndCreateFunction,
                  &TKDBLocalDatabaseManager::CancelCreateFunction,
                  [&](TKDBFunction* Function) { Evaluator.BuildFunction(Function, Token); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteAlterFunction(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 161, [&] {
    TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
    // Differs from creation in the manager calls and the logged code; the token is read by the
    // same BuildFunction.
    RunDefinition(database, NameArg(Token, 0), &TKDBLocalDatabaseManager::BeginAlterFunction,
                  &TKDBLocalDatabaseManager::EndAlterFunction, &TKDBLocalDatabaseManager::CancelAlterFunction,
                  [&](TKDBFunction* Function) { Evaluator.BuildFunction(Function, Token); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteDropFunction(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 162, [&] { CurrentDatabase(Evaluator).DropFunction(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteRenameFunction(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 163,
            [&] { CurrentDatabase(Evaluator).RenameFunction(NameArg(Token, 0), NameArg(Token, 1)); });
  return nullptr;
}

TKDBExprToken* ExecuteCreateProcedure(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 170, [&] {
    TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
    // Follows the function handler step for step, with the procedure calls of the manager and
    // BuildProcedure as the fill.
    RunDefinition(database, NameArg(Token, 0), &TKDBLocalDatabaseManager::BeginCreateProcedure,
                  &TKDBLocalDatabaseManager::EndCreateProcedure,
                  &TKDBLocalDatabaseManager::CancelCreateProcedure,
                  [&](TKDBProcedure* Procedure) { Evaluator.BuildProcedure(Procedure, Token); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteAlterProcedure(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 171, [&] {
    TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
    // As for functions, the object from Begin is filled again from the whole token, and a failure
    // in the build leads to CancelAlterProcedure.
    RunDefinition(database, NameArg(Token, 0), &TKDBLocalDatabaseManager::BeginAlterProcedure,
                  &TKDBLocalDatabaseManager::EndAlterProcedure,
                  &TKDBLocalDatabaseManager::CancelAlterProcedure,
                  [&](TKDBProcedure* Procedure) { Evaluator.BuildProcedure(Procedure, Token); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteDropProcedure(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 172, [&] { CurrentDatabase(Evaluator).DropProcedure(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteRenameProcedure(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 173,
            [&] { CurrentDatabase(Evaluator).RenameProcedure(NameArg(Token, 0), NameArg(Token, 1)); });
  return nullptr;
}

// ---- Switches of tables --------------------------------------------------------------------------

// ENABLE / DISABLE TRIGGER t ON table, or TRIGGERS ON table (no name).
template <bool Enable>
TKDBExprToken* ExecuteTriggerSwitch(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // The template argument selects both the logged code and the manager call, so one body serves
  // both directions.
  RunLogged(Evaluator, Enable ? 155 : 156, [&] {
    TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
    const KString table = NameArg(Token, 2);
    // The missing name token, not an empty name, marks the form for the table's triggers as a
    // whole. Testing the slot itself matters, because NameArg answers an empty name for an absent
    // argument.
    if (Arg(Token, 0) == nullptr) {
      if constexpr (Enable)
        database.EnableTriggers(table);
      else
        database.DisableTriggers(table);
    } else if constexpr (Enable) {
      database.EnableTrigger(table, NameArg(Token, 0));
    } else {
      database.DisableTrigger(table, NameArg(Token, 0));
    }
  });
  return nullptr;
}

TKDBExprToken* ExecuteEnableTriggers(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return ExecuteTriggerSwitch<true>(Evaluator, Token);
}

TKDBExprToken* ExecuteDisableTriggers(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return ExecuteTriggerSwitch<false>(Evaluator, Token);
}

TKDBExprToken* ExecuteEnableDefaults(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // A single manager call with the table's name from slot 0. There is no Begin and thus nothing to
  // cancel; the wrapper still logs a failure before passing it on. The three handlers below have
  // the same shape.
  RunLogged(Evaluator, 270, [&] { CurrentDatabase(Evaluator).EnableDefaults(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteDisableDefaults(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 271, [&] { CurrentDatabase(Evaluator).DisableDefaults(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteEnableGenerated(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 272, [&] { CurrentDatabase(Evaluator).EnableGenerated(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteDisableGenerated(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 273, [&] { CurrentDatabase(Evaluator).DisableGenerated(NameArg(Token, 0)); });
  return nullptr;
}

}  // namespace

// Enters the handlers under verb and object kind. AddKind covers CREATE, ALTER, DROP and RENAME
// together; other combinations are set one by one. A new statement needs its entry here as well as
// its handler.
void AddCatalogHandlers(TKDBEvaluatorTables& Tables) {
  AddKind(Tables, ObjectKindTable, &ExecuteCreateTable, &ExecuteAlterTable, &ExecuteDropTable,
          &ExecuteRenameTable);
  AddKind(Tables, ObjectKindView, &ExecuteCreateView, &ExecuteAlterView, &ExecuteDropView,
          &ExecuteRenameView);
  // DROP and RENAME INDEX serve text indexes too.
  AddKind(Tables, ObjectKindIndex, &ExecuteCreateIndex, &ExecuteAlterIndex, &ExecuteDropIndex,
          &ExecuteRenameIndex);
  // Text indexes need entries of their own where an index is built, since the build routine
  // differs.
  Tables.SetDDLHandler(dvCreate, ObjectKindTextIndex, &ExecuteCreateTextIndex);
  Tables.SetDDLHandler(dvAlter, ObjectKindTextIndex, &ExecuteAlterTextIndex);
  AddKind(Tables, ObjectKindTrigger, &ExecuteCreateTrigger, &ExecuteAlterTrigger, &ExecuteDropTrigger,
          &ExecuteRenameTrigger);
  AddKind(Tables, ObjectKindFunction, &ExecuteCreateFunction, &ExecuteAlterFunction, &ExecuteDropFunction,
          &ExecuteRenameFunction);
  AddKind(Tables, ObjectKindProcedure, &ExecuteCreateProcedure, &ExecuteAlterProcedure, &ExecuteDropProcedure,
          &ExecuteRenameProcedure);
  // ENABLE and DISABLE are not among the verbs AddKind sets. Triggers have these entries besides
  // their definition handlers, while defaults and generated columns get nothing but the two
  // switches here.
  Tables.SetDDLHandler(dvEnable, ObjectKindTrigger, &ExecuteEnableTriggers);
  Tables.SetDDLHandler(dvDisable, ObjectKindTrigger, &ExecuteDisableTriggers);
  Tables.SetDDLHandler(dvEnable, ObjectKindDefaults, &ExecuteEnableDefaults);
  Tables.SetDDLHandler(dvDisable, ObjectKindDefaults, &ExecuteDisableDefaults);
  Tables.SetDDLHandler(dvEnable, ObjectKindGenerated, &ExecuteEnableGenerated);
  Tables.SetDDLHandler(dvDisable, ObjectKindGenerated, &ExecuteDisableGenerated);
}

}  // namespace ddl
}  // namespace kdb

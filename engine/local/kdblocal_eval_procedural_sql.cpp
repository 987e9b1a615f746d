// The procedural statements that reach outside the routine: cursors (OPEN, FETCH, INSERT,
// UPDATE, DELETE, REFRESH, CLOSE), dynamic SQL (PREPARE, UNPREPARE, EXECUTE, EXECUTE
// IMMEDIATE), transactions, USE, the session's cache sizes, messages and log events, and the
// cursor and statement functions. EXECUTE IMMEDIATE always hands its statement manager back,
// and reports a failure of the statement it ran at the position of its text.
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_statement.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

namespace {

// LogEvent and LogException both get this number, so an event and a failure to write it are logged
// alike.
constexpr int32_t FunctionLogEvent = 500;
// Position of the statement token among the arguments of a cursor's declaration; CursorOf reads it
// from there.
constexpr int32_t CursorStatementArgument = 1;
// Compared with the token ID of the cache statement to pick which of the session's two caches gets
// the new size.
constexpr int32_t CacheStatements = 2;
constexpr int32_t CacheProcedures = 8;
// FETCH directions.
constexpr int32_t FetchNext = 1;
constexpr int32_t FetchPrior = 2;
constexpr int32_t FetchFirst = 3;
constexpr int32_t FetchLast = 4;
// The absolute and relative directions carry their number as argument 0 of the direction token;
// the other four take none.
constexpr int32_t FetchAbsolute = 5;
constexpr int32_t FetchRelative = 6;

// Evaluates the token and returns its own value object, not a copy, so evaluating the same token
// again can change what the caller holds. A token that has no value object is refused; an SQL NULL
// is a value and passes.
TKDBValue& ValueOf(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  Evaluator.EvaluateToken(Token);
  if (Token->ReadValue() == nullptr) RaiseStatementNotSupported(Token);
  return *Token->ReadValue();
}

// An SQL NULL becomes an empty string here, so callers such as PREPARE and the message statements
// can't tell NULL from empty text.
KString TextOf(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& value = ValueOf(Evaluator, Token);
  return value.ReadNull() ? KString() : value.ReadAsString();
}

// A cursor reference's declaration, its statement token and that token's statement value.
struct TCursorOf {
  // All three pointers are set in a record that CursorOf returns. They point into the routine's
  // token tree and are not owned.
  TKDBExprToken* Cursor = nullptr;
  TKDBExprToken* Statement = nullptr;
  TKDBStatementValue* Value = nullptr;
  const KString& Name() const { return Cursor->ReadName(); }
  // Errors raised through this record point at the cursor's statement token, not at the FETCH or
  // INSERT that failed.
  int32_t Line() const { return Statement->ReadLine(); }
  int32_t Column() const { return Statement->ReadCol(); }
  void CheckOpen() const { Value->CheckCursorOpen(Name(), Line(), Column()); }
  // Result and Row dereference what the statement value holds without a test, so callers check
  // that the cursor is open first.
  TKDBCursor& Result() const { return *Value->ReadResultCursor(); }
  TKDBCursorRow& Row() const { return *Value->ReadResultCursorRow(); }
};

// Follows the reference to its declaration, then to the declaration's statement argument, then to
// that token's value. A break at any step leaves Value null, so the single test at the end refuses
// them all.
TCursorOf CursorOf(TKDBExprToken* Reference) {
  TCursorOf found;
  found.Cursor = Reference != nullptr ? Reference->ReadSourceToken() : nullptr;
  found.Statement = found.Cursor != nullptr ? found.Cursor->ReadArgument(CursorStatementArgument) : nullptr;
  found.Value =
      found.Statement != nullptr ? dynamic_cast<TKDBStatementValue*>(found.Statement->ReadValue()) : nullptr;
  if (found.Value == nullptr) RaiseStatementNotSupported(Reference);
  return found;
}

// The shorter counterpart of CursorOf: a statement variable holds its statement value on the
// declaration token itself, with no argument in between.
TKDBStatementValue& StatementOf(TKDBExprToken* Reference) {
  TKDBExprToken* statement = Reference != nullptr ? Reference->ReadSourceToken() : nullptr;
  auto* value = statement != nullptr ? dynamic_cast<TKDBStatementValue*>(statement->ReadValue()) : nullptr;
  if (value == nullptr) RaiseStatementNotSupported(Reference);
  return *value;
}

// The row value that item Index of a FETCH or INSERT list reads or fills: the column the item
// names, else the cursor column at the item's position.
TKDBValue& ItemColumnValue(TKDBLocalExprEvaluator& Evaluator, const TCursorOf& Cursor, TKDBExprToken* Item,
                           int32_t Index, const KString& What) {
  // Columns are looked up in the open result rather than in the declaration, so the cursor must be
  // open before this is called.
  TKDBCursorColumns& columns = Cursor.Result().ReadCursorColumns();
  TKDBCursorColumn* column = nullptr;
  // The column name is itself evaluated as an expression, and a named item ignores its position in
  // the list.
  if (TKDBExprToken* name = Item->ReadLeftToken())
    column = columns.FindByName(TextOf(Evaluator, name), true);
  else if (Index < columns.ReadCount())
    column = columns.GetCursorColumn(Index);
  // With three cursor columns, the unnamed items 0 to 2 find a column, while item 3 finds none and
  // raises the mismatch. What names the statement in that error.
  if (column == nullptr)
    Cursor.Value->RaiseColumnCountMismatch(Cursor.Name(), What, Cursor.Line(), Cursor.Column());
  // The row is indexed by the source column's position, which need not equal the item's index:
  // item 0 over a source column at position 2 uses row value 2.
  TKDBRowValue* value = Cursor.Row().ReadValues().GetValue(column->ReadSourceColumn()->ReadPosition());
  if (value == nullptr) RaiseStatementNotSupported(Item);
  return *value;
}

// ---- Cursors --------------------------------------------------------------------------------

TKDBExprToken* ExecuteOpen(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBExprToken* reference = Token->ReadArgument(0);
  TCursorOf cursor = CursorOf(reference);
  TKDBExprToken* usingClause = Token->ReadArgument(1);
  // Execute receives the clause itself, so its arguments must have been evaluated by then.
  Evaluator.EvaluateArguments(usingClause);
  cursor.Value->Execute(usingClause, reference->ReadLine(), reference->ReadCol());
  return nullptr;
}

// Moves the cursor, reads the row it lands on into the statement value's row, then copies columns
// to the targets. The move comes first, so a failure while filling targets does not undo it.
TKDBExprToken* ExecuteFetch(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TCursorOf cursor = CursorOf(Token->ReadArgument(1));
  cursor.CheckOpen();
  TKDBCursor& result = cursor.Result();
  TKDBExprToken* direction = Token->ReadArgument(0);
  // Without a direction token the switch sees 0, which matches no case: the cursor stays where it
  // is and its current row is read.
  switch (direction != nullptr ? direction->ReadTokenID() : 0) {
    case FetchNext:
      result.Next();
      break;
    case FetchPrior:
      result.Prior();
      break;
    case FetchFirst:
      result.First();
      break;
    case FetchLast:
      result.Last();
      break;
    case FetchAbsolute:
      result.SetToSequenceNumber(ValueOf(Evaluator, direction->ReadArgument(0)).ReadAsInteger());
      break;
    case FetchRelative: {
      // Goes one row at a time and stops early at either end. A count of -2 calls Prior twice
      // unless BoF comes first, and a count of 0 runs neither loop, so the current row is read
      // again.
      int32_t count = ValueOf(Evaluator, direction->ReadArgument(0)).ReadAsInteger();
      for (; count > 0 && !result.ReadEoF(); --count) result.Next();
      for (; count < 0 && !result.ReadBoF(); ++count) result.Prior();
      break;
    }
    default:
      break;
  }
  // Passing false reads the row without the lock that UPDATE asks for with true. This happens even
  // when there are no targets, so the row follows the cursor's position.
  result.GetCurrentRow(cursor.Row(), false);
  TKDBExprToken* items = Token->ReadArgument(2);
  if (items == nullptr) return nullptr;
  for (int32_t index = 0; index < items->ReadNumArguments(); ++index) {
    TKDBExprToken* item = items->ReadArgument(index);
    TKDBExprToken* target = item != nullptr ? item->ReadRightToken() : nullptr;
    if (target == nullptr)
      cursor.Value->RaiseColumnCountMismatch(cursor.Name(), u"FETCH", cursor.Line(), cursor.Column());
    // The target is evaluated before its value object is read, because the column's value is
    // assigned into that object.
    Evaluator.EvaluateToken(target);
    TKDBValue& source = ItemColumnValue(Evaluator, cursor, item, index, u"FETCH");
    if (target->ReadValue() == nullptr) RaiseStatementNotSupported(target);
    // Targets are filled one by one. With two columns and three unnamed targets, the first two are
    // already assigned when the third raises the mismatch.
    target->ReadValue()->Assign(source);
  }
  return nullptr;
}

TKDBExprToken* ExecuteInsertCursorRow(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TCursorOf cursor = CursorOf(Token->ReadArgument(0));
  cursor.CheckOpen();
  // Prepares the row before the list is applied, so columns the list leaves out keep what
  // InitializeRow gave them. Without a list the row is inserted just as initialized.
  cursor.Result().InitializeRow(cursor.Row());
  TKDBExprToken* items = Token->ReadArgument(1);
  for (int32_t index = 0; items != nullptr && index < items->ReadNumArguments(); ++index) {
    TKDBExprToken* item = items->ReadArgument(index);
    TKDBExprToken* value = item != nullptr ? item->ReadRightToken() : nullptr;
    if (value == nullptr)
      cursor.Value->RaiseColumnCountMismatch(cursor.Name(), u"INSERT", cursor.Line(), cursor.Column());
    // The new value is evaluated before its column is looked up, so a failing expression leaves
    // that column untouched.
    TKDBValue& evaluated = ValueOf(Evaluator, value);
    ItemColumnValue(Evaluator, cursor, item, index, u"INSERT").Assign(evaluated);
  }
  // The cursor sees the row only after the whole list has been assigned; a failure in any item
  // inserts nothing.
  cursor.Result().Insert(cursor.Row());
  return nullptr;
}

// Locks and reads the current row, overwrites the listed columns in it and writes it back. Columns
// not listed keep the values just read.
TKDBExprToken* ExecuteUpdateCursorRow(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TCursorOf cursor = CursorOf(Token->ReadArgument(0));
  cursor.CheckOpen();
  cursor.Value->CheckActiveRow(cursor.Name(), cursor.Line(), cursor.Column());
  // Stands outside the try block, so Cancel runs only after this call has succeeded and there is a
  // lock to give back.
  cursor.Result().GetCurrentRow(cursor.Row(), true);
  try {
    TKDBExprToken* items = Token->ReadArgument(1);
    for (int32_t index = 0; items != nullptr && index < items->ReadNumArguments(); ++index) {
      TKDBExprToken* item = items->ReadArgument(index);
      // Each item needs both a column name and a value here, whereas FETCH and INSERT also accept
      // items matched by position.
      if (item == nullptr || item->ReadLeftToken() == nullptr || item->ReadRightToken() == nullptr)
        RaiseStatementNotSupported(Token);
      TKDBValue& evaluated = ValueOf(Evaluator, item->ReadRightToken());
      ItemColumnValue(Evaluator, cursor, item, index, u"UPDATE").Assign(evaluated);
    }
    cursor.Result().Update(cursor.Row());
  } catch (...) {
    // The row was locked for this update: give it back before the failure passes on.
    try {
      // A failure of Cancel is swallowed so that it can't replace the failure that led here.
      cursor.Result().Cancel(cursor.Row());
    } catch (...) {
    }
    // The inner handler has ended by now, so this rethrows the original failure of the update.
    throw;
  }
  return nullptr;
}

TKDBExprToken* ExecuteDeleteCursorRow(TKDBLocalExprEvaluator&, TKDBExprToken* Token) {
  TCursorOf cursor = CursorOf(Token->ReadArgument(0));
  cursor.CheckOpen();
  cursor.Value->CheckActiveRow(cursor.Name(), cursor.Line(), cursor.Column());
  cursor.Result().Delete(cursor.Row());
  // Reads the row the cursor stands on after the delete, so that the statement value's row does
  // not go on holding the deleted one.
  cursor.Result().GetCurrentRow(cursor.Row(), false);
  return nullptr;
}

TKDBExprToken* ExecuteRefreshCursor(TKDBLocalExprEvaluator&, TKDBExprToken* Token) {
  TCursorOf cursor = CursorOf(Token->ReadArgument(0));
  cursor.CheckOpen();
  cursor.Result().Refresh();
  return nullptr;
}

TKDBExprToken* ExecuteCloseCursor(TKDBLocalExprEvaluator&, TKDBExprToken* Token) {
  // There is no check that the cursor is open, so a CLOSE of a cursor without a result goes
  // straight to ReleaseResult instead of raising the closed cursor error.
  CursorOf(Token->ReadArgument(0)).Value->ReleaseResult(true);
  return nullptr;
}

// ---- Dynamic SQL ----------------------------------------------------------------------------

TKDBExprToken* ExecutePrepare(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBStatementValue& statement = StatementOf(Token->ReadArgument(0));
  TKDBExprToken* text = Token->ReadArgument(1);
  KString sql = TextOf(Evaluator, text);
  // The root of an expression such as A || B is its operator, so the leftmost token is used to
  // place errors at the start of the text.
  TKDBExprToken* position = LeftmostToken(text);
  statement.Prepare(sql, position->ReadLine(), position->ReadCol());
  return nullptr;
}

TKDBExprToken* ExecuteUnprepare(TKDBLocalExprEvaluator&, TKDBExprToken* Token) {
  StatementOf(Token->ReadArgument(0)).UnPrepare();
  return nullptr;
}

// Works like OPEN, but the reference leads to a statement variable rather than to a cursor
// declaration.
TKDBExprToken* ExecuteExecute(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBExprToken* reference = Token->ReadArgument(0);
  TKDBStatementValue& statement = StatementOf(reference);
  TKDBExprToken* usingClause = Token->ReadArgument(1);
  Evaluator.EvaluateArguments(usingClause);
  statement.Execute(usingClause, reference->ReadLine(), reference->ReadCol());
  return nullptr;
}

[[noreturn]] void RaiseImmediateError(int32_t Code, int32_t Line, int32_t Column, const KString& Msg,
                                      const EKDBException* Inner = nullptr) {
  // Inner is set only for engine exceptions; failures of other kinds pass on just their message.
  throw NestedStatementError(Code, Line, Column, Msg, Inner);
}

// A query's result that nobody reads; deleting it unregisters it from its database and session.
void DiscardCursor(TKDBLocalDatabaseManager& Database, TKDBCursor* Cursor) {
  // Deletes the cursor only while the registry still lists this very object under its handle. A
  // handle that leads to nothing, or to another object, leaves the pointer alone.
  if (Cursor != nullptr && Database.ReadCursors().FindObject(Cursor->ReadHandle()) == Cursor) delete Cursor;
}

// Compiles the text, runs it once and frees the manager on every path. The manager exists only
// from PrepareStatement on, so failures in evaluating the text or the arguments have nothing to
// free.
TKDBExprToken* ExecuteImmediate(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBExprToken* text = Token->ReadArgument(0);
  TKDBExprToken* position = LeftmostToken(text);
  // The position is taken before anything is evaluated and serves compile errors and run-time
  // errors alike.
  const int32_t line = position->ReadLine();
  const int32_t column = position->ReadCol();
  KString sql = TextOf(Evaluator, text);
  TKDBExprToken* usingClause = Token->ReadArgument(1);
  Evaluator.EvaluateArguments(usingClause);
  TKDBLocalDatabaseManager& database = CurrentLocalDatabase(Evaluator, Token);
  // A text that does not compile fails here with its own 700 at its place in the routine.
  TKDBStatementManager* manager = database.PrepareStatement(sql, line, column);
  try {
    // The parameters belong to the manager: inputs go in before Execute, and outputs must be
    // copied out before the manager is freed.
    TKDBParamValues& params = *manager->ReadParamValues();
    Evaluator.AssignInputParams(usingClause, params);
    DiscardCursor(database, manager->Execute());
    Evaluator.AssignOutputParams(usingClause, params);
  } catch (const EKDBException& E) {
    // Freeing comes before raising, since the raise leaves this function. E stays alive for the
    // length of the handler and can still be wrapped as the inner failure.
    database.FreeStatementManager(manager);
    RaiseImmediateError(E.ErrorCode(), line, column, E.ErrorMsg(), &E);
  } catch (const EKDBAbortException&) {
    // A stop the session asked for is no failure of the statement: it ends the routine as well.
    database.FreeStatementManager(manager);
    // Handlers are tried in order, so the abort is caught ahead of the broader Exception;
    // otherwise it could be wrapped as an ordinary statement error.
    throw;
  } catch (const Exception& E) {
    database.FreeStatementManager(manager);
    // Failures that are not engine exceptions carry no engine code, so they are reported under
    // 900.
    RaiseImmediateError(900, line, column, E.Message());
  } catch (const std::exception& E) {
    database.FreeStatementManager(manager);
    RaiseImmediateError(900, line, column, FromUtf8(E.what()));
  } catch (...) {
    database.FreeStatementManager(manager);
    throw;
  }
  database.FreeStatementManager(manager);
  return nullptr;
}

// ---- Transactions and the current database --------------------------------------------------

TKDBExprToken* ExecuteStartTransaction(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // Names and timeout are evaluated before StartTransaction is called, so a failing expression
  // starts no transaction. Without a table list the array is passed empty.
  TKDBStringsArray tables;
  if (TKDBExprToken* names = Token->ReadArgument(0)) {
    for (int32_t index = 0; index < names->ReadNumArguments(); ++index)
      if (TKDBExprToken* name = names->ReadArgument(index)) tables.push_back(TextOf(Evaluator, name));
  }
  // Stays at -1 when the statement gives no timeout.
  int32_t timeout = -1;
  if (TKDBExprToken* limit = Token->ReadArgument(1)) timeout = ValueOf(Evaluator, limit).ReadAsInteger();
  CurrentLocalDatabase(Evaluator, Token).StartTransaction(tables, timeout);
  return nullptr;
}

TKDBExprToken* ExecuteCommit(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // The first flag is true for a plain COMMIT and false when the statement has an argument.
  CurrentLocalDatabase(Evaluator, Token).Commit(Token->ReadArgument(0) == nullptr, false);
  return nullptr;
}

TKDBExprToken* ExecuteRollback(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  CurrentLocalDatabase(Evaluator, Token).Rollback();
  return nullptr;
}

// Goes back to the routine's own database first and then, if another is named, opens that one and
// makes it current. A USE without a name ends after the first step.
TKDBExprToken* ExecuteUse(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBEvaluatorContext& context = Evaluator.RunningContext(Token);
  // Done before the open, so when OpenDatabase fails the context is back on its own database
  // rather than on the one an earlier USE chose.
  context.RestoreDatabaseManager();
  TKDBExprToken* name = Token->ReadArgument(0);
  if (name == nullptr) return nullptr;
  auto* own = dynamic_cast<TKDBLocalDatabaseManager*>(context.FDatabaseManager);
  if (own == nullptr) RaiseStatementNotSupported(Token);
  // Ignoring case, a routine of database Sales that runs USE sales is already home after the
  // restore and opens nothing.
  if (EqualsIgnoreCase(name->ReadName(), own->ReadDatabase()->ReadName())) return nullptr;
  TKDBDatabaseManager* other = own->ReadSessionManager()->OpenDatabase(name->ReadName(), ltShared);
  context.SetCurrentDatabaseManager(other);
  return nullptr;
}

// ---- Session settings and messages -----------------------------------------------------------

TKDBExprToken* ExecuteSetCache(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // The size is evaluated whichever cache is meant; a token ID other than 2 or 8 then changes
  // neither.
  const int32_t size = ValueOf(Evaluator, Token->ReadArgument(0)).ReadAsInteger();
  TKDBLocalSessionManager* session = CurrentLocalDatabase(Evaluator, Token).ReadSessionManager();
  if (Token->ReadTokenID() == CacheStatements)
    session->WriteStatementCacheSize(size);
  else if (Token->ReadTokenID() == CacheProcedures)
    session->WriteProcedureCacheSize(size);
  return nullptr;
}

TKDBExprToken* ExecuteSetLogMessage(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // The text is evaluated even when nobody listens, so an error in the expression shows up with or
  // without a callback.
  KString text = TextOf(Evaluator, Token->ReadArgument(0));
  TKDBEvaluatorContext& context = Evaluator.RunningContext(Token);
  if (context.FOnLogMessage) context.FOnLogMessage(text);
  return nullptr;
}

TKDBExprToken* ExecuteSetStatusMessage(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  KString text = TextOf(Evaluator, Token->ReadArgument(0));
  TKDBEvaluatorContext& context = Evaluator.RunningContext(Token);
  if (context.FOnStatusMessage) context.FOnStatusMessage(text, true);
  return nullptr;
}

TKDBExprToken* ExecuteSetProgress(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  const int32_t percent = ValueOf(Evaluator, Token->ReadArgument(0)).ReadAsInteger();
  TKDBEvaluatorContext& context = Evaluator.RunningContext(Token);
  // Without a callback nobody can ask for a stop, and FAborted keeps its value.
  if (!context.FOnProgress) return nullptr;
  // Starts as true so that a callback which leaves it alone lets the routine go on.
  bool proceed = true;
  context.FOnProgress(percent, proceed);
  // Set from each answer, not only on a refusal: proceed false makes it true, and proceed true
  // makes it false.
  context.FAborted = !proceed;
  return nullptr;
}

TKDBExprToken* ExecuteLogEvent(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // Looked up outside the try block because the handler needs the session to log the failure.
  TKDBLocalSessionManager* session = CurrentLocalDatabase(Evaluator, Token).ReadSessionManager();
  try {
    // Evaluated inside the try block so that a failure in the message expression is logged too,
    // before it passes on.
    KString text = TextOf(Evaluator, Token->ReadArgument(0));
    // The token ID of the statement is handed on as the kind of event.
    session->LogEvent(Token->ReadTokenID(), FunctionLogEvent, 0, text);
  } catch (const std::exception& E) {
    session->LogException(E, FunctionLogEvent);
    throw;
  }
  return nullptr;
}

}  // namespace

// Fills the evaluator's table with one handler per statement operator. The handlers are local to
// this source file, so a new statement needs an entry here to be reached; the cursor and statement
// functions are evaluator methods and are not listed.
void AddProceduralSQLHandlers(TKDBEvaluatorTables& Tables) {
  Tables.SetStatementHandler(toOPEN, &ExecuteOpen);
  Tables.SetStatementHandler(toFETCH, &ExecuteFetch);
  Tables.SetStatementHandler(toINSERTCURSOR, &ExecuteInsertCursorRow);
  Tables.SetStatementHandler(toUPDATECURSOR, &ExecuteUpdateCursorRow);
  Tables.SetStatementHandler(toDELETECURSOR, &ExecuteDeleteCursorRow);
  Tables.SetStatementHandler(toREFRESH, &ExecuteRefreshCursor);
  Tables.SetStatementHandler(toCLOSE, &ExecuteCloseCursor);
  Tables.SetStatementHandler(toPREPARE, &ExecutePrepare);
  Tables.SetStatementHandler(toUNPREPARE, &ExecuteUnprepare);
  Tables.SetStatementHandler(toEXECUTE, &ExecuteExecute);
  Tables.SetStatementHandler(toEXECUTEIMMEDIATE, &ExecuteImmediate);
  Tables.SetStatementHandler(toSTARTTRANS, &ExecuteStartTransaction);
  Tables.SetStatementHandler(toCOMMIT, &ExecuteCommit);
  Tables.SetStatementHandler(toROLLBACK, &ExecuteRollback);
  Tables.SetStatementHandler(toUSEDB, &ExecuteUse);
  Tables.SetStatementHandler(toSETCACHE, &ExecuteSetCache);
  Tables.SetStatementHandler(toSETLOGMSG, &ExecuteSetLogMessage);
  Tables.SetStatementHandler(toSETSTATUSMSG, &ExecuteSetStatusMessage);
  Tables.SetStatementHandler(toSETPROGRESS, &ExecuteSetProgress);
  Tables.SetStatementHandler(toLOGEVENT, &ExecuteLogEvent);
}

// ---- Cursor and statement functions -----------------------------------------------------------

void TKDBLocalExprEvaluator::EvaluateCursorFunction(TKDBExprToken* Token) {
  TKDBValue* value = Token->ReadValue();
  if (value == nullptr) return;
  TKDBExprToken* reference = Token->ReadArgument(0);
  if (reference == nullptr) RaiseStatementNotSupported(Token);
  EvaluateToken(reference);
  TCursorOf cursor = CursorOf(reference);
  // Uses the function's own line and column instead of TCursorOf::CheckOpen, so the error points
  // at the call and not at the cursor's statement.
  cursor.Value->CheckCursorOpen(cursor.Name(), Token->ReadLine(), Token->ReadCol());
  TKDBCursor& result = cursor.Result();
  switch (Token->ReadTokenOperator()) {
    case toBOF:
      value->WriteAsBoolean(result.ReadBoF());
      break;
    case toEOF:
      value->WriteAsBoolean(result.ReadEoF());
      break;
    case toROWCOUNT:
      value->WriteAsInteger(result.ReadRowCount());
      break;
    case toCOLCOUNT:
      value->WriteAsInteger(result.ReadCursorColumns().ReadCount());
      break;
    case toCOLNAME: {
      const int32_t position = ValueOf(*this, Token->ReadArgument(1)).ReadAsInteger();
      TKDBCursorColumns& columns = result.ReadCursorColumns();
      // Positions count from 1 in SQL and from 0 in the column list. With three columns, position
      // 3 reads index 2, while 0 and 4 give an empty string instead of an error.
      value->WriteAsString(position >= 1 && position <= columns.ReadCount()
                               ? columns.GetCursorColumn(position - 1)->ReadName()
                               : KString());
      break;
    }
    case toSENSITIVE: {
      TKDBLocalStatementManager* manager = cursor.Value->ReadStatementManager();
      // A statement value without a manager answers false.
      value->WriteAsBoolean(manager != nullptr && manager->ReadLiveResult());
      break;
    }
    default:
      RaiseStatementNotSupported(Token);
  }
}

void TKDBLocalExprEvaluator::EvaluateStatementFunction(TKDBExprToken* Token) {
  TKDBValue* value = Token->ReadValue();
  if (value == nullptr) return;
  TKDBExprToken* reference = Token->ReadArgument(0);
  if (reference == nullptr) RaiseStatementNotSupported(Token);
  EvaluateToken(reference);
  TKDBStatementValue& statement = StatementOf(reference);
  // Must come before the manager is used, because the lines below dereference it without a test.
  statement.CheckPrepared(Token->ReadLine(), Token->ReadCol());
  TKDBLocalStatementManager* manager = statement.ReadStatementManager();
  // Any operator other than toSTMTRESULT gets the affected row count; unlike the cursor functions,
  // there is no refusal for an unknown one.
  if (Token->ReadTokenOperator() == toSTMTRESULT)
    value->WriteAsBoolean(manager->ReadStmtResult());
  else
    value->WriteAsInteger(manager->ReadAffectedRowCount());
}

}  // namespace kdb

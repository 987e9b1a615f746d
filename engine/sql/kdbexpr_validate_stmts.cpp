// Statement validation. INSERT, UPDATE and DELETE are resolved and typed like queries (their
// body has a query's layout, with the target table as its one FROM source). Definition and
// maintenance statements mostly require their option values to be constants of the right
// type, because the executor reads those values straight from the tree.
#include "engine/base/kdbstring.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/sql/kdbexpr_tree.h"
#include "engine/sql/kdbexpr_validate_internal.h"
#include "engine/sql/kdbexpr_validator.h"

namespace kdb {

namespace {

// Lowest code an error clause may carry: CheckErrorClause rejects 9999 and accepts 10000. The same
// constant is formatted into the error message, so the limit and its text change together.
constexpr int32_t kMinUserErrorCode = 10000;

// Object kinds of CREATE and ALTER (the statement's TokenID).
enum TObjectKind : int32_t {
  // The values are compared directly with ReadTokenID(), so renumbering an entry would send its
  // statement to another case of the switch below, or to none.
  okDatabase = 1,
  okFunction = 3,
  okIndex = 4,
  okJob = 5,
  okStore = 6,
  okMigrator = 7,
  okProcedure = 8,
  okRole = 9,
  okTable = 10,
  okTextFilter = 11,
  okTextIndex = 12,
  okTrigger = 13,
  okUser = 14,
  okView = 15,
  okWordGenerator = 16,
  okModule = 17,
  // Tested by ValidateReset only; CREATE and ALTER have no case for it.
  okSessionStatistics = 18,
  // Tested by ValidateEnable only.
  okStatementLogging = 25,
};

// Job schedules (TokenID of the schedule clause) that carry an interval count.
bool ScheduleHasCount(int32_t Schedule) {
  return Schedule == 4 || Schedule == 5 || Schedule == 7 || Schedule == 8;
}
constexpr int32_t kScheduleMonthly = 3;

}  // namespace

// Option values.

void TKDBExprValidater::CheckOption(TKDBExprToken* Value, TOptionKind Kind) {
  // A missing value passes, which lets callers hand over optional slots without testing them
  // first.
  if (Value == nullptr) return;
  // The kind is tested before the type, so an expression such as 1 + 1 is refused even though it
  // would yield an integer. ValidateToken then runs ahead of the type checks in the switch.
  CheckTokenKind(Value, {ttCONST});
  ValidateToken(Value);
  switch (Kind) {
    case TOptionKind::String:
      CheckString(Value);
      break;
    case TOptionKind::Integer:
      CheckInteger(Value);
      break;
    case TOptionKind::Number:
      CheckNumeric(Value);
      break;
    case TOptionKind::Date:
      CheckDate(Value);
      break;
    case TOptionKind::Time:
      CheckTime(Value);
      break;
  }
}

// Reads one argument slot of a statement or clause and passes what it finds to CheckOption. An
// empty slot is an error only when Required is set, and that error is reported at the statement,
// because there is no value token to point to.
void TKDBExprValidater::CheckOptionAt(TKDBExprToken* Statement, int32_t Index, TOptionKind Kind,
                                      bool Required) {
  TKDBExprToken* value = Statement->ReadArgument(Index);
  if (value == nullptr) {
    if (Required) RaiseExpectedKinds(Statement, {ttCONST});
    return;
  }
  CheckOption(value, Kind);
}

// For options where an empty text makes no sense. Leaving the option out is accepted, but giving
// it as '' raises Reason at the value. The string check comes first, so the constant is read only
// from a token already known to be a text constant.
void TKDBExprValidater::CheckNonEmptyText(TKDBExprToken* Value, KStringView Reason) {
  if (Value == nullptr) return;
  CheckOption(Value, TOptionKind::String);
  if (Value->ReadTokenConstant().empty()) RaiseInvalid(Value, Reason);
}

// Checks the error code (argument 0) and the message (argument 1) of an error clause. Both are
// optional, and so is the clause itself, so callers can pass an empty slot directly.
void TKDBExprValidater::CheckErrorClause(TKDBExprToken* Clause) {
  if (Clause == nullptr) return;
  if (TKDBExprToken* code = Clause->ReadArgument(0)) {
    CheckOption(code, TOptionKind::Integer);
    int64_t value = 0;
    // A constant that cannot be turned into an integer gets the same error as one that is too
    // small, so value is compared only after a successful conversion.
    if (!ConstantIntegerValue(code, value) || value < kMinUserErrorCode)
      RaiseInvalid(code,
                   FormatText(u"an invalid error code was specified, the error code must be greater than or "
                              u"equal to %s",
                              {IntToKStr(kMinUserErrorCode)}));
  }
  CheckOption(Clause->ReadArgument(1), TOptionKind::String);
}

// INSERT, UPDATE, DELETE.

TKDBExprToken* TKDBExprValidater::ValidateTargetTable(TKDBExprToken* Statement) {
  // Shared first step of INSERT, UPDATE and DELETE: it finds the single target table, resolves it
  // and returns the body for the caller to continue with. It has to run before any column or
  // condition is validated, since those refer to the table resolved here.
  TKDBExprToken* body = Statement->ReadArgument(StatementBodySlot);
  if (!IsKind(body, ttQUERY)) RaiseExpectedKinds(body != nullptr ? body : Statement, {ttQUERY});
  TKDBExprToken* params = body->ReadArgument(QueryParamsSlot);
  // Only a negative position is replaced by 0; one that was already assigned is kept.
  if (params != nullptr && params->ReadPosition() < 0) params->WritePosition(0);
  TKDBExprToken* from = body->ReadArgument(QueryFromSlot);
  TKDBExprToken* target = from != nullptr ? from->ReadArgument(0) : nullptr;
  // The error points at the FROM clause if there is one and otherwise at the body, so it always
  // has a token to refer to.
  if (target == nullptr) RaiseExpected(from != nullptr ? from : body, u"table name");
  target->WritePosition(0);
  // The table's database is opened before the reference is resolved, because the lookup of the
  // table depends on it.
  FExpr->OpenTokenDatabase(target);
  ResolveReferenceChecked(target, ttTABLEREF, 1);
  return body;
}

// Last step of UPDATE and DELETE. The WHERE conditions must be validated before they are
// distributed over the body. Folding comes last and also runs when there is no WHERE clause.
void TKDBExprValidater::ValidateStatementConditions(TKDBExprToken* Body) {
  if (TKDBExprToken* where = Body->ReadArgument(QueryWhereSlot)) {
    ValidateConditionList(where);
    DistributeWhereConditions(Body);
  }
  FoldConditionLists(Body);
}

// Settles the column list first and then checks each source row against it, by count and then by
// position. The source is either a query or a list of VALUES rows; when a query is present, the
// rows are not looked at.
void TKDBExprValidater::ValidateInsert(TKDBExprToken* Token) {
  TKDBExprToken* body = ValidateTargetTable(Token);
  TKDBExprToken* columns = body->ReadArgument(QuerySelectSlot);
  // An INSERT without a column list gets an empty clause, so that the code below can treat a
  // missing list and an empty one alike. The release passes the new node to the body.
  if (columns == nullptr) {
    auto clause = std::make_unique<TKDBExprToken>();
    clause->WriteTokenType(ttCLAUSE);
    body->SetArgument(QuerySelectSlot, clause.release());
    columns = body->ReadArgument(QuerySelectSlot);
  }
  // Listed columns are validated one by one; an empty list is filled in from the target table. The
  // count is read only afterwards, because the expansion changes it.
  if (columns->ReadNumArguments() > 0) {
    for (int32_t index = 0; index < columns->ReadNumArguments(); ++index)
      ValidateToken(columns->ReadArgument(index));
  } else {
    FExpr->ExpandInsertColumns(body->ReadArgument(QueryFromSlot)->ReadArgument(0), columns);
  }
  int32_t columnCount = columns->ReadNumArguments();
  if (TKDBExprToken* query = body->ReadArgument(QuerySourceQuerySlot)) {
    ValidateQuery(query, 1);
    // Only visible select columns count. INSERT INTO t (a, b) SELECT x FROM s has 1 against 2 and
    // is rejected here, before the loop pairs columns by index.
    if (VisibleSelectColumnCount(query) != columnCount)
      RaiseInvalid(RowErrorToken(query), u"the number of INSERT values does not match the number of columns");
    for (int32_t index = 0; index < columnCount; ++index)
      CheckAssignable(VisibleSelectColumn(query, index), columns->ReadArgument(index));
    return;
  }
  TKDBTokenOperator previous = FParamOperator;
  // Puts the former operator back on every way out, including an exception raised by a bad row.
  // Without it, parameters validated later would still see toINPUTOUTPUT.
  TScopeExit restore([this, previous] { FParamOperator = previous; });
  FParamOperator = toINPUTOUTPUT;
  TKDBExprToken* rows = body->ReadArgument(QueryValuesSlot);
  for (int32_t index = 0; index < ArgumentCount(rows); ++index) {
    TKDBExprToken* row = rows->ReadArgument(index);
    CheckTokenKind(row, {ttROWVALUE});
    ValidateToken(row);
    // Each row is counted separately, so with two columns the rows (1, 2), (3) fail at the second
    // one. The loop below relies on the equal counts when it indexes both lists.
    if (row->ReadNumArguments() != columnCount)
      RaiseInvalid(row, u"the number of INSERT values does not match the number of columns");
    for (int32_t member = 0; member < columnCount; ++member)
      CheckAssignable(row->ReadArgument(member), columns->ReadArgument(member));
  }
}

// Targets and values sit in two parallel lists: the value at index i is assigned to the target at
// index i. All targets are validated first, so that each has its type when CheckAssignable
// compares a value with it.
void TKDBExprValidater::ValidateUpdate(TKDBExprToken* Token) {
  TKDBExprToken* body = ValidateTargetTable(Token);
  TKDBExprToken* targets = body->ReadArgument(QuerySelectSlot);
  TKDBExprToken* values = body->ReadArgument(QueryValuesSlot);
  for (int32_t index = 0; index < ArgumentCount(targets); ++index) {
    TKDBExprToken* target = targets->ReadArgument(index);
    ValidateToken(target);
    // A target may be a row, as in SET (a, b) = ..., but then each of its members must be a plain
    // column reference, just like a single target.
    if (IsKind(target, ttROWVALUE)) {
      for (int32_t member = 0; member < target->ReadNumArguments(); ++member)
        CheckTokenKind(target->ReadArgument(member), {ttCOLUMNREF});
    } else {
      CheckTokenKind(target, {ttCOLUMNREF});
    }
  }
  for (int32_t index = 0; index < ArgumentCount(targets); ++index) {
    TKDBExprToken* value = values != nullptr ? values->ReadArgument(index) : nullptr;
    // A target without a partner in the value list is reported at the target, since there is no
    // value token.
    if (value == nullptr) RaiseExpected(targets->ReadArgument(index), u"expression");
    ValidateToken(value);
    CheckAssignable(value, targets->ReadArgument(index));
  }
  ValidateStatementConditions(body);
}

void TKDBExprValidater::ValidateDelete(TKDBExprToken* Token) {
  // The inner call resolves the target table and returns the body, so the conditions are validated
  // with the table already known.
  ValidateStatementConditions(ValidateTargetTable(Token));
}

// CREATE and ALTER.

void TKDBExprValidater::ValidateCreateAlter(TKDBExprToken* Token) {
  using enum TOptionKind;
  // Shorthand for the cases below: the first number is the argument slot of the statement, and a
  // slot is optional unless true is passed. The slot layout differs for each object kind, so the
  // same number means different things in different cases.
  auto option = [this, Token](int32_t Index, TOptionKind Kind, bool Required = false) {
    CheckOptionAt(Token, Index, Kind, Required);
  };
  switch (Token->ReadTokenID()) {
    case okDatabase:
      option(1, String);
      option(3, String);
      option(4, String);
      break;
    case okFunction:
    case okProcedure:
      ValidateRoutine(Token->ReadArgument(0));
      option(1, String);
      option(2, Number);
      option(3, String);
      break;
    case okIndex:
      option(3, String);
      break;
    case okJob: {
      ValidateRoutine(Token->ReadArgument(0));
      option(2, Date, true);
      option(3, Date, true);
      TKDBExprToken* schedule = Token->ReadArgument(4);
      // A job without a schedule clause gets kind 0, which is neither monthly nor counted, so
      // slots 5 and 7 are then not checked.
      int32_t kind = schedule != nullptr ? schedule->ReadTokenID() : 0;
      if (kind == kScheduleMonthly) option(7, Integer);
      // For the schedules that carry a count, the interval in slot 5 must be present: kind 4
      // without it is an error, while kind 3 never looks at that slot.
      if (ScheduleHasCount(kind)) option(5, Integer, true);
      option(10, Time, true);
      option(11, Time, true);
      option(12, String);
      option(13, String);
      option(14, Number);
      option(15, String);
      break;
    }
    case okStore:
      for (int32_t index : {1, 2, 3, 5, 7, 9, 11, 15, 16}) option(index, String);
      break;
    case okMigrator:
    case okWordGenerator:
      option(2, String);
      break;
    case okRole:
      option(1, String);
      option(2, String);
      break;
    case okTable:
      ValidateTableDefinition(Token);
      break;
    case okTextFilter:
      // Slot 1 is mandatory when the filter is created. For ALTER this slot is not checked at all.
      if (Token->ReadTokenOperator() == toCREATE) option(1, String, true);
      option(3, String);
      break;
    case okTextIndex:
      option(3, String);
      option(4, Integer);
      break;
    case okTrigger:
      // The WHEN condition is optional, but a WHEN clause must contain an expression. It is an
      // ordinary expression and not an option, so it need not be constant; a boolean or an integer
      // result is accepted.
      if (TKDBExprToken* when = Token->ReadArgument(4)) {
        TKDBExprToken* condition = when->ReadArgument(0);
        if (condition == nullptr) RaiseExpected(when, u"expression");
        ValidateToken(condition);
        CheckBooleanOrInteger(condition);
      }
      ValidateRoutine(Token->ReadArgument(0));
      option(5, String);
      break;
    case okUser:
      option(1, String, true);
      option(2, String);
      option(3, String);
      break;
    case okView: {
      TKDBExprToken* query = Token->ReadArgument(1);
      if (!IsKind(query, ttQUERY)) RaiseExpectedKinds(query != nullptr ? query : Token, {ttQUERY});
      // Temporary tables are not visible to a view.
      ValidateQuery(query, 0);
      option(3, String);
      option(4, Number);
      option(5, String);
      break;
    }
    case okModule:
      option(1, String);
      option(2, String);
      break;
    default:
      break;
  }
}

void TKDBExprValidater::ValidateTableDefinition(TKDBExprToken* Token) {
  using enum TOptionKind;
  // With an AS clause, the table takes its rows from a query, and the element list holds at most
  // the names for the query's columns.
  if (TKDBExprToken* as = Token->ReadArgument(1)) {
    TKDBExprToken* query = as->ReadArgument(0);
    if (!IsKind(query, ttQUERY)) RaiseExpectedKinds(query != nullptr ? query : as, {ttQUERY});
    ValidateQuery(query, 1);
    TKDBExprToken* columns = Token->ReadArgument(3);
    // Defining no columns is allowed and skips the comparison. Otherwise the counts must agree:
    // three defined columns over a query with two visible ones raise the error.
    if (ArgumentCount(columns) > 0 && columns->ReadNumArguments() != VisibleSelectColumnCount(query)) {
      // Chooses where the error is shown: at the expression of the first visible column, or at the
      // whole query if there is none.
      TKDBExprToken* first = VisibleSelectColumn(query, 0);
      TKDBExprToken* at = first != nullptr && first->ReadArgument(SelectColumnExprSlot) != nullptr
                              ? first->ReadArgument(SelectColumnExprSlot)
                              : query;
      RaiseInvalid(at,
                   u"the number of query columns does not match the number of defined columns for the table");
    }
    return;
  }
  TKDBExprToken* elements = Token->ReadArgument(3);
  for (int32_t index = 0; index < ArgumentCount(elements); ++index) {
    TKDBExprToken* element = elements->ReadArgument(index);
    TKDBExprToken* item = element != nullptr ? element->ReadArgument(0) : nullptr;
    if (item == nullptr) continue;
    TKDBTokenOperator verb = element->ReadTokenOperator();
    // True when the item carries a full definition: something other than a table being added, or
    // an ALTER whose item has no operator of its own. An ALTER item with an operator, such as
    // toMOVECOLUMN, is a single change and goes to the switch below.
    bool definition = (verb == toADD && item->ReadTokenType() != ttTABLE) ||
                      (verb == toALTER && item->ReadTokenOperator() == toNONE);
    if (definition) {
      if (item->ReadTokenType() == ttCOLUMN)
        ValidateColumnDefinition(item);
      else if (item->ReadTokenType() == ttCONSTRAINT) {
        CheckErrorClause(item->ReadArgument(5));
        CheckOptionAt(item, 6, String);
      }
      continue;
    }
    if (verb != toALTER) continue;
    switch (item->ReadTokenOperator()) {
      case toMOVECOLUMN:
        // Moving a column needs its new position, whereas the restart value of an identity below
        // may be left out.
        if (item->ReadTokenType() == ttCOLUMN) CheckOptionAt(item, 6, Integer, true);
        break;
      case toRESTARTIDENTITY:
        if (item->ReadTokenType() == ttCOLUMN) CheckOptionAt(item, 7, Integer);
        break;
      case toSETDESC:
        CheckOptionAt(item, 5, String);
        break;
      default:
        break;
    }
  }
  CheckOptionAt(Token, 4, String);
  CheckOptionAt(Token, 5, Number);
  for (int32_t index = 8; index <= 15; ++index) CheckOptionAt(Token, index, Integer);
  CheckOptionAt(Token, 16, String);
}

void TKDBExprValidater::ValidateColumnDefinition(TKDBExprToken* Column) {
  using enum TOptionKind;
  TKDBExprToken* dataType = Column->ReadArgument(0);
  if (!IsKind(dataType, ttDATATYPE)) RaiseExpected(dataType != nullptr ? dataType : Column, u"data type");
  ValidateDataTypeDecl(dataType);
  // The column takes over the declared type, and it must do so before the identity check below,
  // which tests the column token itself.
  Column->AssignType(*dataType);
  // The compression clause is optional, but once written it must name an integer in its first
  // argument.
  if (TKDBExprToken* compression = Column->ReadArgument(1)) CheckOptionAt(compression, 0, Integer, true);
  TKDBExprToken* generation = Column->ReadArgument(2);
  if (generation != nullptr && (generation->ReadTokenOperator() == toIDENTITY ||
                                generation->ReadTokenOperator() == toDEFAULTIDENTITY)) {
    // An identity counts: the column must hold integers.
    CheckInteger(Column);
    for (int32_t index = 0; index < generation->ReadNumArguments(); ++index)
      CheckOptionAt(generation, index, Integer);
  }
  CheckErrorClause(Column->ReadArgument(3));
  CheckOptionAt(Column, 5, String);
  CheckOptionAt(Column, 6, Integer);
}

// Other statements.

void TKDBExprValidater::ValidateBackup(TKDBExprToken* Token) {
  CheckOptionAt(Token, 4, TOptionKind::String);
  CheckOptionAt(Token, 5, TOptionKind::Integer);
}

void TKDBExprValidater::ValidateCompare(TKDBExprToken* Token) {
  // The termination character may be omitted but not given as an empty text.
  CheckNonEmptyText(Token->ReadArgument(2), u"the statement termination character cannot be empty");
}

void TKDBExprValidater::ValidateMigrate(TKDBExprToken* Token) {
  TKDBExprToken* assignments = Token->ReadArgument(1);
  for (int32_t index = 0; index < ArgumentCount(assignments); ++index) {
    TKDBExprToken* assignment = assignments->ReadArgument(index);
    if (assignment == nullptr) continue;
    // Only the kind of the right side is checked, so a constant of any type is accepted. Without a
    // right side the assignment token is tested in its place, which also gives the error a
    // position.
    TKDBExprToken* value = assignment->ReadRightToken();
    CheckTokenKind(value != nullptr ? value : assignment, {ttCONST});
  }
}

void TKDBExprValidater::ValidateImportExport(TKDBExprToken* Token) {
  using enum TOptionKind;
  CheckNonEmptyText(Token->ReadArgument(5), u"the delimiter character cannot be empty");
  CheckNonEmptyText(Token->ReadArgument(6), u"the quote character cannot be empty");
  CheckOptionAt(Token, 7, String);
  // The time format is a text constant that carries two further optional texts as its own
  // arguments, so both levels are checked.
  if (TKDBExprToken* timeFormat = Token->ReadArgument(8)) {
    CheckOption(timeFormat, String);
    CheckOptionAt(timeFormat, 0, String);
    CheckOptionAt(timeFormat, 1, String);
  }
  CheckNonEmptyText(Token->ReadArgument(9), u"the decimal character cannot be empty");
  if (TKDBExprToken* booleans = Token->ReadArgument(10)) {
    CheckOptionAt(booleans, 0, String);
    CheckOptionAt(booleans, 1, String);
  }
  if (TKDBExprToken* maxRows = Token->ReadArgument(12)) {
    ValidateToken(maxRows);
    // CheckOption would accept only a constant. Here a unary token is allowed too, for a signed
    // number such as -1, and the integer check then looks at the type that ValidateToken gave it.
    CheckTokenKind(maxRows, {ttCONST, ttUNARY});
    CheckInteger(maxRows);
  }
}

void TKDBExprValidater::ValidateReset(TKDBExprToken* Token) {
  // Only resetting the session statistics takes an option, and there the integer is mandatory.
  // Other kinds pass unchecked.
  if (Token->ReadTokenID() == okSessionStatistics) CheckOptionAt(Token, 0, TOptionKind::Integer, true);
}

void TKDBExprValidater::ValidateSessionStatement(TKDBExprToken* Token) {
  CheckOptionAt(Token, 0, TOptionKind::Integer, true);
}

void TKDBExprValidater::ValidateEnable(TKDBExprToken* Token) {
  // Statement logging is the one kind with options to check here; both are optional integers.
  if (Token->ReadTokenID() != okStatementLogging) return;
  CheckOptionAt(Token, 0, TOptionKind::Integer);
  CheckOptionAt(Token, 1, TOptionKind::Integer);
}

void TKDBExprValidater::ValidateSetDyn(TKDBExprToken*) {}

}  // namespace kdb

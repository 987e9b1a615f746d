// The validator's frame: binding an expression, the dispatch by token kind, the error forms
// and the walks of Unlock that give back what name resolution opened. Every failure leaves
// through the bound expression's RaiseError at the leftmost token of the offending sub-tree,
// with that sub-tree's SQL text; the validator never catches.
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/sql/kdbexpr_tree.h"
#include "engine/sql/kdbexpr_validate_internal.h"
#include "engine/sql/kdbexpr_validator.h"

namespace kdb {

TKDBExprValidater::TKDBExprValidater() {
  FillTables();
}

// Without a bound expression the answer is false.
bool TKDBExprValidater::ColumnHasTextIndex(TKDBExprToken* Token) {
  return FExpr != nullptr && FExpr->ColumnHasTextIndex(Token);
}

// Saves the current binding on a stack so that one expression can be validated in the middle of
// another. Validate and Unlock each end with Unbind, so each of them needs its own Initialize
// before it. FNestingDepth is not part of the saved state, so a nested validation goes on counting
// from the depth of the outer one.
void TKDBExprValidater::Initialize(TKDBCompiledExpr* ExprToValidate) {
  FLastExprs.push_back({FExpr, FRequiredDataType, FRequiredSubType, FTransformBooleans, FParamOperator,
                        FParamNum, FAveragePartials, FPermanentSourcesOnly});
  FExpr = ExprToValidate;
  FAveragePartials = false;
  FPermanentSourcesOnly = false;
  FParamOperator = toINPUT;
  FParamNum = 1;
  FTransformBooleans = false;
}

void TKDBExprValidater::Unbind() {
  // With nothing saved only the expression is cleared; the other fields keep their last values
  // until they are set again.
  if (FLastExprs.empty()) {
    FExpr = nullptr;
    return;
  }
  const TBinding& last = FLastExprs.back();
  FExpr = last.Expr;
  FRequiredDataType = last.RequiredDataType;
  FRequiredSubType = last.RequiredSubType;
  FTransformBooleans = last.TransformBooleans;
  FParamOperator = last.ParamOperator;
  FParamNum = last.ParamNum;
  FAveragePartials = last.AveragePartials;
  FPermanentSourcesOnly = last.PermanentSourcesOnly;
  // Must stay last, because last refers to the element removed here.
  FLastExprs.pop_back();
}

namespace {

// Used by both ValidateRoot and Unlock, so that a routine validated as such is also unlocked as
// such.
bool IsRoutineKind(TKDBTokenType Type) {
  return Type == ttFUNCTION || Type == ttJOB || Type == ttPROCEDURE || Type == ttSCRIPT || Type == ttTRIGGER;
}

}  // namespace

void TKDBExprValidater::Validate() {
  // The scope exit restores the outer binding when validation throws as well as when it returns.
  // It is set up before the null test, so the early return unbinds too.
  TScopeExit unbind([this] { Unbind(); });
  if (FExpr == nullptr) return;
  TKDBExprToken* root = FExpr->ReadTokens();
  if (root != nullptr) ValidateRoot(root);
}

// Statements go through the operator table and routines to ValidateRoutine; neither is compared
// with the required type. Everything else is an expression and goes through ValidateToken.
void TKDBExprValidater::ValidateRoot(TKDBExprToken* Root) {
  if (Root->ReadTokenType() == ttDYNSTATEMENT) {
    if (TValidateMethod entry = StatementEntry(Root->ReadTokenOperator())) (this->*entry)(Root);
    return;
  }
  if (IsRoutineKind(Root->ReadTokenType())) {
    ValidateRoutine(Root);
    return;
  }
  ValidateToken(Root);
  // The root is read again from the expression, so if validation put another token there, that one
  // is checked. A required type of 0 means that no type is demanded.
  if (FRequiredDataType != 0) CheckRequiredType(FExpr->ReadTokens());
}

// The table starts at FirstFunctionOperator, so that operator is element 0 and
// LastFunctionOperator is the last one. The range test must precede the subtraction, which would
// otherwise index outside the table; callers get nullptr for an operator of another group.
TKDBExprValidater::TValidateMethod TKDBExprValidater::FunctionEntry(TKDBTokenOperator Operator) const {
  if (Operator < FirstFunctionOperator || Operator > LastFunctionOperator) return nullptr;
  return FFunctionsTable[Operator - FirstFunctionOperator];
}

TKDBExprValidater::TValidateMethod TKDBExprValidater::StatementEntry(TKDBTokenOperator Operator) const {
  if (Operator < FirstStatementOperator || Operator > LastStatementOperator) return nullptr;
  return FStatementsTable[Operator - FirstStatementOperator];
}

TKDBExprValidater::TValidateMethod TKDBExprValidater::ControlEntry(TKDBTokenOperator Operator) const {
  if (Operator < FirstControlOperator || Operator > LastControlOperator) return nullptr;
  return FControlsTable[Operator - FirstControlOperator];
}

void TKDBExprValidater::EnterNesting(TKDBExprToken* Token) {
  // The counter goes up only when the token is admitted. On the failing path it stays unchanged,
  // which matters because ValidateToken has not yet set up its decrement at that point.
  if (FNestingDepth < MaxValidateNesting) {
    ++FNestingDepth;
    return;
  }
  // Reported at the chain's first operand: the rest of it is far too long to quote.
  TKDBExprToken* first = Token;
  // Follows left operands only, in a loop: for a + b + c, parsed as (a + b) + c, it stops at a.
  while ((first->ReadTokenType() == ttBINARY || first->ReadTokenType() == ttUNARY) &&
         first->ReadLeftToken() != nullptr)
    first = first->ReadLeftToken();
  RaiseInvalid(first, u"expression nested too deeply");
}

// The recursive entry point for sub-expressions. A null token is accepted, so optional operands
// need no test by the caller, and token kinds without a case pass unchanged.
void TKDBExprValidater::ValidateToken(TKDBExprToken* Token) {
  if (Token == nullptr) return;
  EnterNesting(Token);
  // Has to follow EnterNesting, so that a refused token is not counted down without having been
  // counted up. It also brings the depth back when a validation method throws.
  TScopeExit leave([this] { --FNestingDepth; });
  switch (Token->ReadTokenType()) {
    case ttARRAYREF:
    case ttVARIABLEREF:
    case ttARRAYELEMENTREF:
      ValidateVariableRef(Token);
      break;
    case ttBINARY:
      ValidateBinary(Token);
      break;
    case ttCOLUMNREF:
      ValidateColumnRef(Token);
      break;
    case ttCONST:
      ValidateConstant(Token);
      break;
    case ttCURSORREF:
      FindCursor(Token);
      break;
    case ttDYNPARAMREF:
      CreateDynamicParam(Token);
      break;
    case ttEXTBINARY:
      ValidatePredicate(Token);
      break;
    case ttFUNCREF:
      ValidateFunctionRef(Token);
      break;
    case ttPARAMREF:
      ValidateParamRef(Token);
      break;
    case ttQUERY:
      ValidateQueryToken(Token);
      break;
    case ttROWVALUE:
      ValidateRowValue(Token);
      break;
    case ttSTATEMENTREF:
      FindStatement(Token);
      break;
    case ttUNARY:
      ValidateUnary(Token);
      break;
    default:
      break;
  }
}

// Transform holds for this sub-tree alone. The old value is put back even on a throw, so sibling
// expressions and the outer validation keep their own setting.
void TKDBExprValidater::ValidateWithTransform(TKDBExprToken* Token, bool Transform) {
  bool previous = FTransformBooleans;
  TScopeExit restore([this, previous] { FTransformBooleans = previous; });
  FTransformBooleans = Transform;
  ValidateToken(Token);
}

// Errors.

KString TKDBExprValidater::TokenText(TKDBExprToken* Token) {
  // Gives an empty text when nothing is bound, so the error forms can still compose a message.
  if (FExpr == nullptr || Token == nullptr) return KString();
  return FExpr->Build(Token, false, false, false);
}

void TKDBExprValidater::RaiseAt(TKDBExprToken* Token, const KString& Message) {
  const TKDBExprToken* at = LeftmostToken(Token);
  int32_t line = at != nullptr ? at->ReadLine() : 0;
  int32_t column = at != nullptr ? at->ReadCol() : 0;
  if (FExpr != nullptr) FExpr->RaiseError(Message, line, column);
  // Reached when no expression is bound. It also guarantees that this function does not return
  // normally, which its callers count on: the length check in ValidateDataTypeDecl goes straight
  // on to use the value.
  throw EKDBException(SQLErrorCode, Message, line, column);
}

void TKDBExprValidater::RaiseInvalid(TKDBExprToken* Token, KStringView Reason) {
  // For the row value (1, 2) and the reason "row values not allowed" the message reads: Invalid
  // expression (1, 2) found, row values not allowed.
  RaiseAt(Token, FormatText(u"Invalid expression %s found, %s", {TokenText(Token), KString(Reason)}));
}

void TKDBExprValidater::RaiseExpected(TKDBExprToken* Token, KStringView What) {
  RaiseAt(Token, FormatText(u"Expected %s but instead found %s", {KString(What), TokenText(Token)}));
}

void TKDBExprValidater::RaiseExpectedTypes(TKDBExprToken* Token, const TKDBTypeSet& Set) {
  RaiseExpected(Token, DescribeTypeSet(Set));
}

void TKDBExprValidater::RaiseExpectedKinds(TKDBExprToken* Token, std::initializer_list<TKDBTokenType> Kinds) {
  RaiseExpected(Token, DescribeTokenKinds(Kinds));
}

void TKDBExprValidater::CheckTokenKind(TKDBExprToken* Token, std::initializer_list<TKDBTokenType> Kinds) {
  // A null token counts as ttNONE, so a missing argument fails unless the list names ttNONE.
  TKDBTokenType type = Token != nullptr ? Token->ReadTokenType() : ttNONE;
  for (TKDBTokenType kind : Kinds)
    if (type == kind) return;
  RaiseExpectedKinds(Token, Kinds);
}

// Like the three checks after it, this accepts a null token; a caller for whom the token is
// mandatory has to test that separately.
void TKDBExprValidater::CheckNoRowValue(TKDBExprToken* Token) {
  if (Token != nullptr && Token->ReadTokenType() == ttROWVALUE)
    RaiseInvalid(Token, u"row values not allowed");
}

void TKDBExprValidater::CheckNoArrayRef(TKDBExprToken* Token) {
  if (Token != nullptr && Token->ReadTokenType() == ttARRAYREF)
    RaiseInvalid(Token, u"array references not allowed");
}

void TKDBExprValidater::CheckNoBlob(TKDBExprToken* Token) {
  // Looks at the data type, not the token kind, so it is meaningful only once the token has been
  // validated and carries its type.
  if (Token != nullptr && Token->ReadDataType() == DataTypeLargeObject)
    RaiseInvalid(Token, u"BLOB expressions not allowed");
}

void TKDBExprValidater::CheckNotNullConstant(TKDBExprToken* Token) {
  if (Token != nullptr && Token->ReadTokenType() == ttCONST && Token->ReadNullConstant())
    RaiseInvalid(Token, u"a constant NULL value is not allowed as a SELECT expression");
}

// Dynamic parameters.

void TKDBExprValidater::TypeDynamicParam(TKDBExprToken* Token, int32_t DataType, int32_t SubType,
                                         int32_t Length) {
  // Tokens of other kinds are ignored, so this may be called on an operand without testing it
  // first.
  if (Token == nullptr || Token->ReadTokenType() != ttDYNPARAMREF) return;
  TKDBExprToken* declaration = Token->ReadSourceToken();
  // The type is written to the declaration when there is one and then copied to the reference, so
  // that the two agree. A reference without a declaration is typed by itself.
  TKDBExprToken* typed = declaration != nullptr ? declaration : Token;
  typed->WriteDataType(DataType);
  typed->WriteSubType(SubType);
  typed->WriteLength(Length);
  // Scale and collation are reset so that nothing of an earlier type stays behind in the new one.
  typed->WriteScale(0);
  typed->WriteCollation(0);
  if (declaration != nullptr) Token->AssignType(*declaration);
}

// The counterpart of TypeDynamicParam that copies a complete type from another token, length,
// scale and collation being whatever AssignType carries over. It does not test the token kind, so
// callers check IsDynamicParam first.
void TKDBExprValidater::TakeParamType(TKDBExprToken* Token, const TKDBExprToken& From) {
  TKDBExprToken* declaration = Token->ReadSourceToken();
  if (declaration == nullptr) {
    Token->AssignType(From);
    return;
  }
  declaration->AssignType(From);
  Token->AssignType(*declaration);
}

// Unlock.

void TKDBExprValidater::Unlock() {
  // Unlock consumes a binding just as Validate does, so the expression has to be bound again with
  // Initialize before this call.
  TScopeExit unbind([this] { Unbind(); });
  if (FExpr == nullptr) return;
  TKDBExprToken* root = FExpr->ReadTokens();
  if (root == nullptr) return;
  if (root->ReadTokenType() == ttDYNSTATEMENT)
    UnlockStatement(root);
  else if (IsRoutineKind(root->ReadTokenType()))
    UnlockRoutine(root);
  else
    UnlockExpression(root);
}

// Only statements that can hold queries, routines or tables are walked. The token ID decides where
// a CREATE or ALTER keeps them: a routine in argument 0, a query in argument 1, or a query one
// level deeper beneath argument 1.
void TKDBExprValidater::UnlockStatement(TKDBExprToken* Statement) {
  TKDBExprToken* body = Statement->ReadArgument(StatementBodySlot);
  switch (Statement->ReadTokenOperator()) {
    case toALTER:
    case toCREATE:
      switch (Statement->ReadTokenID()) {
        case 3:
        case 5:
        case 8:
        case 13:
          UnlockRoutine(Statement->ReadArgument(0));
          break;
        case 10: {
          TKDBExprToken* as = Statement->ReadArgument(1);
          if (as != nullptr) UnlockQuery(as->ReadArgument(0));
          break;
        }
        case 15:
          UnlockQuery(Statement->ReadArgument(1));
          break;
        default:
          break;
      }
      break;
    case toDELETE:
    case toUPDATE:
    case toINSERT: {
      if (body == nullptr) break;
      TKDBExprToken* from = body->ReadArgument(QueryFromSlot);
      // The statement's own table is the first FROM entry, and for these statements only that
      // entry is unlocked.
      if (from != nullptr) UnlockSourceTable(from->ReadArgument(0));
      // An INSERT takes its data either from a query or from rows of values; the query wins if
      // present. The break after it keeps an INSERT out of the WHERE walk below.
      if (Statement->ReadTokenOperator() == toINSERT) {
        TKDBExprToken* source = body->ReadArgument(QuerySourceQuerySlot);
        if (source != nullptr) {
          UnlockQuery(source);
        } else if (TKDBExprToken* rows = body->ReadArgument(QueryValuesSlot)) {
          for (int32_t index = 0; index < rows->ReadNumArguments(); ++index)
            UnlockExpression(rows->ReadArgument(index));
        }
        break;
      }
      // UPDATE walks its assigned values and then falls through to the WHERE walk that it shares
      // with DELETE.
      if (Statement->ReadTokenOperator() == toUPDATE) {
        if (TKDBExprToken* values = body->ReadArgument(QueryValuesSlot))
          for (int32_t index = 0; index < values->ReadNumArguments(); ++index)
            UnlockExpression(values->ReadArgument(index));
      }
      if (TKDBExprToken* where = body->ReadArgument(QueryWhereSlot))
        for (int32_t index = 0; index < where->ReadNumArguments(); ++index)
          UnlockExpression(where->ReadArgument(index));
      break;
    }
    default:
      break;
  }
}

void TKDBExprValidater::UnlockSourceTable(TKDBExprToken* Source) {
  if (Source == nullptr) return;
  for (int32_t slot : {SourceConditionsSlot, SourceJoinsSlot}) {
    TKDBExprToken* list = Source->ReadArgument(slot);
    if (list == nullptr) continue;
    for (int32_t index = 0; index < list->ReadNumArguments(); ++index) {
      TKDBExprToken* entry = list->ReadArgument(index);
      // UnlockExpression has no case for a join token and would pass over its conditions, so they
      // are visited one by one here.
      if (entry != nullptr && entry->ReadTokenType() == ttJOIN) {
        for (int32_t condition = 0; condition < entry->ReadNumArguments(); ++condition)
          UnlockExpression(entry->ReadArgument(condition));
      } else {
        UnlockExpression(entry);
      }
    }
  }
  // A derived table holds a whole query, whose own sources are given back before the entry itself
  // is closed.
  if (Source->ReadTokenOperator() == toDERIVED) UnlockQuery(Source->ReadArgument(SourceQuerySlot));
  FExpr->CloseTokenDatabase(Source);
}

void TKDBExprValidater::UnlockExpression(TKDBExprToken* Token) {
  // Validation stops at the nesting limit, so nothing deeper was opened.
  if (Token == nullptr || FNestingDepth >= MaxValidateNesting) return;
  ++FNestingDepth;
  TScopeExit leave([this] { --FNestingDepth; });
  switch (Token->ReadTokenType()) {
    case ttBINARY:
      UnlockExpression(Token->ReadLeftToken());
      UnlockExpression(Token->ReadRightToken());
      break;
    case ttUNARY:
      UnlockExpression(Token->ReadLeftToken());
      break;
    case ttEXTBINARY:
    case ttROWVALUE:
    case ttFUNCREF:
      for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
        UnlockExpression(Token->ReadArgument(index));
      // The arguments are unlocked for every function, but only a toUDF reference has a database
      // of its own to close.
      if (Token->ReadTokenType() == ttFUNCREF && Token->ReadTokenOperator() == toUDF)
        FExpr->CloseTokenDatabase(Token);
      break;
    case ttQUERY:
      UnlockQuery(Token);
      break;
    default:
      break;
  }
}

void TKDBExprValidater::UnlockQuery(TKDBExprToken* Query) {
  // The chain of set-operation members is walked here, not by recursion.
  for (TKDBExprToken* query = Query; query != nullptr && query->ReadTokenType() == ttQUERY;
       query = query->ReadArgument(QueryNextQuerySlot)) {
    // Hidden columns are walked too, unlike in VisibleSelectColumn, because their expressions may
    // hold subqueries as well. The expression is taken out of its slot since UnlockExpression has
    // no case for a select column.
    if (TKDBExprToken* select = query->ReadArgument(QuerySelectSlot))
      for (int32_t index = 0; index < select->ReadNumArguments(); ++index) {
        TKDBExprToken* column = select->ReadArgument(index);
        if (column != nullptr) UnlockExpression(column->ReadArgument(SelectColumnExprSlot));
      }
    if (TKDBExprToken* from = query->ReadArgument(QueryFromSlot))
      for (int32_t index = 0; index < from->ReadNumArguments(); ++index) {
        TKDBExprToken* source = from->ReadArgument(index);
        UnlockSourceTable(source);
      }
    if (TKDBExprToken* where = query->ReadArgument(QueryWhereSlot))
      for (int32_t index = 0; index < where->ReadNumArguments(); ++index)
        UnlockExpression(where->ReadArgument(index));
  }
}

void TKDBExprValidater::UnlockRoutine(TKDBExprToken* Routine) {
  // A routine whose argument 4 is set is skipped entirely; otherwise its block is argument 5.
  if (Routine == nullptr || Routine->ReadArgument(4) != nullptr) return;
  UnlockBlock(Routine->ReadArgument(5));
}

void TKDBExprValidater::UnlockBlock(TKDBExprToken* Block) {
  if (Block == nullptr) return;
  // Arguments 1 and 3 are lists of entries, while argument 2 is a single entry that may be null,
  // which UnlockBlockEntry accepts.
  if (TKDBExprToken* statements = Block->ReadArgument(1))
    for (int32_t index = 0; index < statements->ReadNumArguments(); ++index)
      UnlockBlockEntry(statements->ReadArgument(index));
  UnlockBlockEntry(Block->ReadArgument(2));
  if (TKDBExprToken* handlers = Block->ReadArgument(3))
    for (int32_t index = 0; index < handlers->ReadNumArguments(); ++index)
      UnlockBlockEntry(handlers->ReadArgument(index));
}

// Recurses with UnlockBlock through nested blocks and control statements. Entries that are neither
// are left alone.
void TKDBExprValidater::UnlockBlockEntry(TKDBExprToken* Entry) {
  if (Entry == nullptr) return;
  if (Entry->ReadTokenType() == ttBLOCK) {
    UnlockBlock(Entry);
    return;
  }
  if (Entry->ReadTokenType() != ttCONTROL) return;
  switch (Entry->ReadTokenOperator()) {
    case toCALL: {
      TKDBExprToken* procedure = Entry->ReadArgument(0);
      if (procedure == nullptr) break;
      // The call's arguments are unlocked before the procedure's own database is closed.
      for (int32_t index = 0; index < procedure->ReadNumArguments(); ++index)
        UnlockExpression(procedure->ReadArgument(index));
      FExpr->CloseTokenDatabase(procedure);
      break;
    }
    case toCASE:
    case toIF:
      // Each branch is handed to UnlockBlock as a block of its own, the same way for CASE and IF.
      if (TKDBExprToken* branches = Entry->ReadArgument(1))
        for (int32_t index = 0; index < branches->ReadNumArguments(); ++index)
          UnlockBlock(branches->ReadArgument(index));
      break;
    case toLOOP:
    case toREPEAT:
      // LOOP and REPEAT keep their body in argument 0, whereas WHILE keeps it in argument 1.
      UnlockBlock(Entry->ReadArgument(0));
      break;
    case toWHILE:
      UnlockBlock(Entry->ReadArgument(1));
      break;
    case toUSEDB:
      FExpr->EndUseDatabase(Entry->ReadArgument(0));
      break;
    default:
      break;
  }
}

// The tables.

void TKDBExprValidater::FillTables() {
  RegisterRuledFunctions();

  // Uses the same offset as StatementEntry but without a range test, so an operator registered
  // here must lie between FirstStatementOperator and LastStatementOperator.
  auto statement = [this](TKDBTokenOperator Operator, TValidateMethod Method) {
    FStatementsTable[Operator - FirstStatementOperator] = Method;
  };
  // Several operators may share one method. ValidateRoot passes it nothing but the root token, so
  // the method can tell them apart only by what that token holds.
  statement(toALTER, &TKDBExprValidater::ValidateCreateAlter);
  statement(toCREATE, &TKDBExprValidater::ValidateCreateAlter);
  statement(toBACKUPDB, &TKDBExprValidater::ValidateBackup);
  statement(toSAVEDBUPDATES, &TKDBExprValidater::ValidateBackup);
  statement(toCOMPAREDB, &TKDBExprValidater::ValidateCompare);
  statement(toDELETE, &TKDBExprValidater::ValidateDelete);
  statement(toDISCONNECTSESSION, &TKDBExprValidater::ValidateSessionStatement);
  statement(toREMOVESESSION, &TKDBExprValidater::ValidateSessionStatement);
  statement(toENABLE, &TKDBExprValidater::ValidateEnable);
  statement(toEXPORTTABLE, &TKDBExprValidater::ValidateImportExport);
  statement(toIMPORTTABLE, &TKDBExprValidater::ValidateImportExport);
  statement(toINSERT, &TKDBExprValidater::ValidateInsert);
  statement(toMIGRATEDB, &TKDBExprValidater::ValidateMigrate);
  statement(toRESET, &TKDBExprValidater::ValidateReset);
  statement(toSETDYN, &TKDBExprValidater::ValidateSetDyn);
  statement(toUPDATE, &TKDBExprValidater::ValidateUpdate);

  RegisterRuledControls();
}

}  // namespace kdb

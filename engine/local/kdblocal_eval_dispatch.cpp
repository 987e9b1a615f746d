// The local evaluator's tables: statement handlers by operator, DDL handlers by verb and object
// kind, and run-time value factories by token kind, filled by the session's execution services
// when the evaluator is made. Every empty entry raises 900, so a statement or token the grammar
// produces but no layer serves is refused instead of called through null.
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_statement.h"

namespace kdb {

namespace {

// Fills the empty slots of both handler tables, so dispatch can call a slot without testing it for
// null. It needs no return value because the raise always throws.
TKDBExprToken* NotSupportedHandler(TKDBLocalExprEvaluator&, TKDBExprToken* Token) {
  RaiseStatementNotSupported(Token);
}

std::unique_ptr<TKDBValue> NotSupportedValue(TKDBLocalExprEvaluator&, TKDBExprToken* Token) {
  RaiseStatementNotSupported(Token);
}

std::unique_ptr<TKDBValue> MakeStatementValue(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return std::make_unique<TKDBStatementValue>(&Evaluator, Evaluator.ReadCharacterSet(), Token);
}

// Binds the verb at compile time, giving each DDL verb a function with the plain handler signature
// whose address fits in Statements. Running it leads to a second lookup, by object kind, in
// RunDDLHandler.
template <TKDBDDLVerb Verb>
TKDBExprToken* VerbHandler(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return Evaluator.RunDDLHandler(Verb, Token);
}

// The operator must already be known to lie in the statement range: one below FirstControlOperator
// would give a negative difference, which wraps to a huge size_t.
size_t StatementIndex(TKDBTokenOperator Operator) {
  return static_cast<size_t>(Operator - FirstControlOperator);
}

// Takes a plain integer so that an operator read from a token can be tested before it is cast and
// used as an index. Both bounds are inclusive.
bool IsStatementOperator(int32_t Operator) {
  return Operator >= FirstControlOperator && Operator <= LastStatementOperator;
}

}  // namespace

void RaiseStatementError(const TKDBExprToken* Token, const KString& Msg) {
  int32_t line = Token != nullptr ? Token->ReadLine() : 0;
  int32_t column = Token != nullptr ? Token->ReadCol() : 0;
  throw EKDBException(900,
                      FormatText(u"An error occurred with the statement at line %s and column %s (%s)",
                                 {IntegerToStr(line), IntegerToStr(column), Msg}),
                      line, column);
}

void RaiseStatementNotSupported(const TKDBExprToken* Token) {
  RaiseStatementError(Token, u"This operation is not supported");
}

// The cast yields null both when there is no current database and when its manager is of another
// class, so one test refuses both. The session manager is tested too, which lets callers
// dereference ReadSessionManager() directly.
TKDBLocalDatabaseManager& CurrentLocalDatabase(TKDBLocalExprEvaluator& Evaluator, const TKDBExprToken* Token) {
  auto* database =
      dynamic_cast<TKDBLocalDatabaseManager*>(Evaluator.RunningContext(Token).FCurrentDatabaseManager);
  if (database == nullptr || database->ReadSessionManager() == nullptr) RaiseStatementNotSupported(Token);
  return *database;
}

TKDBEvaluatorTables::TKDBEvaluatorTables() {
  // The fills must come before the single assignments below, which they would otherwise overwrite.
  Statements.fill(&NotSupportedHandler);
  for (auto& verbTable : DDL) verbTable.fill(&NotSupportedHandler);
  Statements[StatementIndex(toCREATE)] = &VerbHandler<dvCreate>;
  Statements[StatementIndex(toALTER)] = &VerbHandler<dvAlter>;
  Statements[StatementIndex(toDROP)] = &VerbHandler<dvDrop>;
  Statements[StatementIndex(toRENAME)] = &VerbHandler<dvRename>;
  Statements[StatementIndex(toENABLE)] = &VerbHandler<dvEnable>;
  Statements[StatementIndex(toDISABLE)] = &VerbHandler<dvDisable>;
  Statements[StatementIndex(toRESET)] = &VerbHandler<dvReset>;
  Statements[StatementIndex(toSETDYN)] = &VerbHandler<dvSet>;

  // Kinds whose value refers outside the tree wait for the layer that builds their class; the
  // rest get the base evaluator's typed value (null factory).
  Values.fill(nullptr);
  for (TKDBTokenType kind :
       {ttARRAY,     ttARRAYREF, ttARRAYELEMENTREF, ttCOLUMNREF,       ttLINKEDCOLUMNREF, ttROWCOLUMNREF,
        ttCURSORREF, ttDYNPARAM, ttDYNPARAMREF,     ttPARAM,           ttPARAMREF,        ttPROCREF,
        ttQUERY,     ttROWVALUE, ttROWVARIABLE,     ttSELECTCOLUMNREF, ttSTATEMENT,       ttSTATEMENTREF,
        ttTABLEREF,  ttVARIABLE, ttVARIABLEREF})
    Values[kind] = &NotSupportedValue;
  // Has to follow the loop, which also lists ttSTATEMENT and would put the refusal back.
  Values[ttSTATEMENT] = &MakeStatementValue;
  FunctionValues.fill(nullptr);
  for (TKDBTokenOperator function :
       {toAVG, toCOUNT, toLIST, toMAX, toMIN, toSTDDEV, toSUM, toSUMSQUARE, toUDF})
    FunctionValues[function] = &NotSupportedValue;
}

void TKDBEvaluatorTables::SetStatementHandler(TKDBTokenOperator Operator, TKDBStatementHandler Handler) {
  if (!IsStatementOperator(Operator))
    throw ERangeError(FormatText(u"No statement handler serves the operator %s", {IntegerToStr(Operator)}));
  // Passing null restores the refusal, so the slot never becomes null.
  Statements[StatementIndex(Operator)] = Handler != nullptr ? Handler : &NotSupportedHandler;
}

// Object kinds count from 1: kind 1 is stored in slot 0 and kind DDLObjectKindCount in the last
// slot. RunDDLHandler applies the same shift.
void TKDBEvaluatorTables::SetDDLHandler(TKDBDDLVerb Verb, int32_t ObjectKind, TKDBStatementHandler Handler) {
  if (Verb >= DDLVerbCount || ObjectKind < 1 || ObjectKind > DDLObjectKindCount)
    throw ERangeError(FormatText(u"No DDL handler serves the object kind %s", {IntegerToStr(ObjectKind)}));
  DDL[Verb][static_cast<size_t>(ObjectKind - 1)] = Handler != nullptr ? Handler : &NotSupportedHandler;
}

// Null is stored as it is, unlike in the handler setters: here it selects the base evaluator's
// typed value instead of a refusal.
void TKDBEvaluatorTables::SetTokenValueFactory(TKDBTokenType TokenType, TKDBTokenValueFactory Factory) {
  if (TokenType >= TokenTypeCount) throw ERangeError(std::string_view("No such token kind"));
  Values[TokenType] = Factory;
}

void TKDBEvaluatorTables::SetFunctionValueFactory(TKDBTokenOperator FunctionOperator,
                                                  TKDBTokenValueFactory Factory) {
  if (FunctionOperator < FirstFunctionOperator || FunctionOperator > LastFunctionOperator)
    throw ERangeError(std::string_view("No such function operator"));
  // Indexed by the operator itself, without the offset that StatementIndex subtracts.
  FunctionValues[FunctionOperator] = Factory;
}

// ---- Dispatch ------------------------------------------------------------------------------------

TKDBExprToken* TKDBLocalExprEvaluator::RunStatementHandler(TKDBExprToken* Token) {
  if (Token == nullptr) RaiseStatementNotSupported(nullptr);
  int32_t op = Token->ReadTokenOperator();
  if (!IsStatementOperator(op)) RaiseStatementNotSupported(Token);
  // The cast and the index rely on the range test just above.
  return FTables->Statements[StatementIndex(static_cast<TKDBTokenOperator>(op))](*this, Token);
}

// Drops the token the handler returns; a caller that needs it uses RunStatementHandler.
void TKDBLocalExprEvaluator::ExecuteStatement(TKDBExprToken* Token) {
  RunStatementHandler(Token);
}

TKDBExprToken* TKDBLocalExprEvaluator::RunDDLHandler(TKDBDDLVerb Verb, TKDBExprToken* Token) {
  if (Token == nullptr) RaiseStatementNotSupported(nullptr);
  // For a DDL statement the token's ID carries the object kind, so kind 3 runs the handler in slot
  // 2 of the verb's row. A kind out of range raises the statement error with its position, whereas
  // SetDDLHandler throws ERangeError.
  int32_t kind = Token->ReadTokenID();
  if (Verb >= DDLVerbCount || kind < 1 || kind > DDLObjectKindCount) RaiseStatementNotSupported(Token);
  return FTables->DDL[Verb][static_cast<size_t>(kind - 1)](*this, Token);
}

}  // namespace kdb

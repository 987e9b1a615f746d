// The procedural dialect on the local evaluator: routine bodies, blocks with their declarations,
// RETURN and FINALLY or EXCEPTION section, statement lists, conditions, loops and the control
// tokens LEAVE, ITERATE, RETRY and RAISE. Control travels as the token a handler returns, so
// leaving a loop costs no exception; only errors are exceptions. The value stack must stay
// balanced on every path: whatever a block's declarations pushed is popped when it ends, also
// when a declaration half-way through fails.
#include "engine/base/kdbcommon.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/exec/kdbexec_progress.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_statement.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

namespace {

// Slots of a DECLARE and of a cursor name.
constexpr int32_t DeclareNamesSlot = 0;
constexpr int32_t DeclareArraySizeSlot = 2;
constexpr int32_t DeclareDefaultSlot = 3;
constexpr int32_t CursorReturnSlot = 0;
constexpr int32_t CursorStatementSlot = 1;
constexpr int32_t CursorInsensitive = 2;

bool Stopped(TKDBLocalExprEvaluator& Evaluator) {
  TKDBEvaluatorContext* context = Evaluator.ReadContext();
  return context != nullptr && context->FEvaluationState == esStop;
}

bool IsOperator(const TKDBExprToken* Token, TKDBTokenOperator Operator) {
  return Token != nullptr && Token->ReadTokenOperator() == Operator;
}

// A condition's value read as a Boolean; null is not True.
bool ConditionHolds(TKDBExprToken* Condition) {
  TKDBValue* value = Condition->ReadValue();
  return value != nullptr && !value->ReadNull() && value->ReadAsBoolean();
}

// What a loop does with the result of one pass of its body.
enum TLoopStep { lsNextPass, lsEndLoop, lsPassOn };

TLoopStep LoopStep(TKDBExprToken* Loop, TKDBExprToken*& Result) {
  if (Result == nullptr) return lsNextPass;
  if (Result->ReadSourceToken() == Loop) {
    if (IsOperator(Result, toLEAVE)) {
      Result = nullptr;
      return lsEndLoop;
    }
    if (IsOperator(Result, toITERATE)) {
      Result = nullptr;
      return lsNextPass;
    }
  }
  return lsPassOn;
}

TKDBExprToken* NameAt(TKDBExprToken* Names, int32_t Index) {
  return Names != nullptr ? Names->ReadArgument(Index) : nullptr;
}

int32_t NameCount(TKDBExprToken* Names) {
  return Names != nullptr ? Names->ReadNumArguments() : 0;
}

}  // namespace

// ---- Routine bodies ------------------------------------------------------------------------------

TKDBEvaluatorContext& TKDBLocalExprEvaluator::RunningContext(const TKDBExprToken* Token) {
  // Procedural statements only run inside an evaluation that installed a context.
  if (!FContext) RaiseStatementNotSupported(Token);
  return *FContext;
}

void TKDBLocalExprEvaluator::ExecuteRoutineBody(TKDBExprToken* RoutineToken) {
  TKDBEvaluatorContext& context = RunningContext(RoutineToken);
  context.FEvaluationState = esRun;
  context.FRetryAfterException = false;
  context.FAborted = false;
  try {
    ExecuteBlock(RoutineToken->ReadArgument(RoutineBodySlot));
  } catch (...) {
    // A database a USE switched to is given back also when the body fails; the body's own
    // failure is what the caller hears of.
    try {
      context.RestoreDatabaseManager();
    } catch (...) {
    }
    throw;
  }
  context.RestoreDatabaseManager();
}

TKDBCursor* TKDBLocalExprEvaluator::TakeResultCursor(TKDBExprToken* CursorToken, bool KeepCursor,
                                                     std::unique_ptr<TKDBValue>& KeptStatement) {
  KeptStatement.reset();
  if (CursorToken == nullptr) return nullptr;
  TKDBExprToken* statement = CursorToken->ReadSourceToken();
  if (statement == nullptr) return nullptr;
  std::unique_ptr<TKDBValue> taken(statement->ReleaseValue());
  // The value an earlier activation left on the statement token was parked on the WITH RETURN
  // marker when the block ended; it is the token's again now that this one is taken.
  TKDBExprToken* cursor = statement->ReadUpperToken();
  TKDBExprToken* marker = cursor != nullptr ? cursor->ReadArgument(CursorReturnSlot) : nullptr;
  if (marker != nullptr) statement->WriteValue(marker->ReleaseValue());
  auto* value = dynamic_cast<TKDBStatementValue*>(taken.get());
  if (KeepCursor && value != nullptr && value->ReadResultCursor() != nullptr) {
    TKDBCursor* result = value->ReadResultCursor();
    value->ReleaseResult(false);
    // The statement value keeps the prepared statement the cursor reads from.
    KeptStatement = std::move(taken);
    return result;
  }
  return nullptr;
}

// ---- Blocks and statement lists ----------------------------------------------------------------

TKDBExprToken* TKDBLocalExprEvaluator::ExecuteBlock(TKDBExprToken* BlockToken) {
  if (BlockToken == nullptr) return nullptr;
  TKDBEvaluatorContext& context = RunningContext(BlockToken);
  TKDBExprToken* declarations = BlockToken->ReadArgument(BlockDeclarationsSlot);
  TKDBExprToken* section = BlockToken->ReadArgument(BlockSectionSlot);
  TKDBExprToken* finallySection =
      section != nullptr && section->ReadTokenID() == BlockSectionFinally ? section : nullptr;
  TKDBExprToken* handlerSection =
      section != nullptr && section->ReadTokenID() == BlockSectionException ? section : nullptr;

  InitializeDeclarations(declarations);
  const auto finalize = [&] {
    try {
      FinalizeDeclarations(declarations);
    } catch (...) {
      // The failure on its way out is the one to report.
    }
  };

  TKDBExprToken* result = nullptr;
  try {
    try {
      bool reraise = false;
      result = ExecuteStatementList(BlockToken->ReadArgument(BlockStatementsSlot), reraise);
      if (reraise) ReraiseCurrentException();
      TKDBExprToken* returnStatement = BlockToken->ReadArgument(BlockReturnSlot);
      if (result == nullptr && returnStatement != nullptr && !Stopped(*this)) {
        EvaluateReturnValue(returnStatement);
        TKDBExprToken* routine = FindEnclosingRoutine(BlockToken);
        TKDBExprToken* results = routine != nullptr ? routine->ReadArgument(RoutineResultSlot) : nullptr;
        TKDBExprToken* resultParam = results != nullptr ? results->ReadArgument(0) : nullptr;
        TKDBExprToken* expression = returnStatement->ReadArgument(0);
        if (resultParam != nullptr && resultParam->ReadValue() != nullptr && expression != nullptr &&
            expression->ReadValue() != nullptr)
          resultParam->ReadValue()->Assign(*expression->ReadValue());
      }
    } catch (...) {
      if (finallySection != nullptr) {
        bool ignored = false;
        ExecuteStatementList(finallySection, ignored);
      }
      throw;
    }
    if (finallySection != nullptr) {
      bool reraise = false;
      TKDBExprToken* finallyResult = ExecuteStatementList(finallySection, reraise);
      // A section that ends normally keeps the statements' token: dropping it would lose a
      // LEAVE or ITERATE addressed to an outer construct.
      if (finallyResult != nullptr) result = finallyResult;
    }
  } catch (const EKDBException& E) {
    const EKDBException* outer = context.FCurException;
    context.FCurException = &E;
    if (handlerSection == nullptr) {
      context.FCurException = outer;
      finalize();
      throw;
    }
    bool reraise = false;
    try {
      result = ExecuteStatementList(handlerSection, reraise);
    } catch (...) {
      context.FCurException = outer;
      finalize();
      throw;
    }
    // The handled exception ends with its section: an enclosing handler's is current again.
    context.FCurException = outer;
    if (reraise) {
      finalize();
      throw;
    }
  } catch (...) {
    finalize();
    throw;
  }
  FinalizeDeclarations(declarations);
  return result;
}

TKDBExprToken* TKDBLocalExprEvaluator::ExecuteStatementList(TKDBExprToken* ClauseToken, bool& Reraise) {
  Reraise = false;
  if (ClauseToken == nullptr) return nullptr;
  TKDBExprToken* result = nullptr;
  bool ranAll = true;
  for (int32_t index = 0; index < ClauseToken->ReadNumArguments(); ++index) {
    TKDBExprToken* statement = ClauseToken->ReadArgument(index);
    if (statement == nullptr) continue;
    result =
        statement->ReadTokenType() == ttBLOCK ? ExecuteBlock(statement) : ExecuteBlockStatement(statement);
    if (Stopped(*this)) return result;
    if (result == nullptr) continue;
    ranAll = false;
    if (result->ReadSourceToken() != nullptr && result->ReadSourceToken() == ClauseToken->ReadUpperToken()) {
      if (IsOperator(result, toRETRY)) RunningContext(result).FRetryAfterException = true;
      result = nullptr;
    }
    break;
  }
  if (ranAll) result = nullptr;
  if (IsOperator(result, toRAISE)) {
    TKDBExprToken* code = result->ReadArgument(0);
    if (code != nullptr) {
      EvaluateToken(code);
      KString message;
      if (TKDBExprToken* text = result->ReadArgument(1)) {
        EvaluateToken(text);
        TKDBValue* value = text->ReadValue();
        if (value != nullptr && !value->ReadNull()) message = value->ReadAsString();
      }
      throw EKDBException(code->ReadValue()->ReadAsInteger(), message);
    }
    if (RunningContext(result).FCurException != nullptr)
      Reraise = true;
    else
      ReraiseCurrentException();
  }
  return result;
}

TKDBExprToken* TKDBLocalExprEvaluator::ExecuteBlockStatement(TKDBExprToken* Token) {
  const TKDBTokenOperator op = Token->ReadTokenOperator();
  // Their conditions are announced one by one instead.
  if (op == toCASE || op == toIF || op == toWHILE) return RunStatementHandler(Token);
  Notify(Token, nullptr);
  if (Stopped(*this)) return nullptr;
  try {
    return RunStatementHandler(Token);
  } catch (const Exception& E) {
    Notify(Token, &E);
    throw;
  }
}

void TKDBLocalExprEvaluator::EvaluateControlExpression(TKDBExprToken* Token) {
  Notify(Token, nullptr);
  if (Stopped(*this)) return;
  try {
    EvaluateToken(Token);
  } catch (const Exception& E) {
    Notify(Token, &E);
    throw;
  }
}

void TKDBLocalExprEvaluator::ReraiseCurrentException() {
  TKDBEvaluatorContext* context = ReadContext();
  if (context == nullptr || context->FCurException == nullptr) return;
  const EKDBException& current = *context->FCurException;
  throw EKDBException(current.ErrorCode(), current.ErrorMsg(), current.ErrorLine(), current.ErrorColumn());
}

void TKDBLocalExprEvaluator::EvaluateReturnValue(TKDBExprToken* ReturnToken) {
  if (TKDBExprToken* expression = ReturnToken->ReadArgument(0)) EvaluateToken(expression);
}

// ---- Declarations --------------------------------------------------------------------------------

namespace {

// The first declared name of a DECLARE, which says what the statement declares.
TKDBExprToken* FirstDeclared(TKDBExprToken* Declare) {
  return NameAt(Declare->ReadArgument(DeclareNamesSlot), 0);
}

}  // namespace

void TKDBLocalExprEvaluator::InitializeDeclarations(TKDBExprToken* DeclarationsClause) {
  if (DeclarationsClause == nullptr) return;
  // Names pushed so far, so a failure gives every one of them back before it passes on.
  std::vector<TKDBExprToken*> pushed;
  const auto push = [&](TKDBExprToken* Name) {
    PushTokenValue(Name);
    pushed.push_back(Name);
    EvaluateToken(Name);
  };
  try {
    for (int32_t index = 0; index < DeclarationsClause->ReadNumArguments(); ++index) {
      TKDBExprToken* declare = DeclarationsClause->ReadArgument(index);
      if (declare == nullptr) continue;
      TKDBExprToken* first = FirstDeclared(declare);
      if (first == nullptr) continue;
      TKDBExprToken* names = declare->ReadArgument(DeclareNamesSlot);
      switch (first->ReadTokenType()) {
        case ttARRAY:
        case ttVARIABLE: {
          if (first->ReadTokenType() == ttARRAY) {
            if (TKDBExprToken* size = declare->ReadArgument(DeclareArraySizeSlot)) EvaluateToken(size);
          }
          TKDBExprToken* defaultValue = declare->ReadArgument(DeclareDefaultSlot);
          if (defaultValue != nullptr) EvaluateToken(defaultValue);
          for (int32_t name = 0; name < NameCount(names); ++name) {
            TKDBExprToken* declared = NameAt(names, name);
            if (declared == nullptr) continue;
            push(declared);
            if (defaultValue != nullptr)
              declared->ReadValue()->Assign(*defaultValue->ReadValue());
            else if (declared->ReadTokenType() == ttVARIABLE)
              declared->ReadValue()->WriteNull(true);
          }
          break;
        }
        case ttCURSOR: {
          TKDBExprToken* statement = first->ReadArgument(CursorStatementSlot);
          if (statement == nullptr) break;
          push(statement);
          if (auto* value = dynamic_cast<TKDBStatementValue*>(statement->ReadValue()))
            value->WriteWantLiveResult(first->ReadTokenID() != CursorInsensitive);
          break;
        }
        case ttSTATEMENT:
          for (int32_t name = 0; name < NameCount(names); ++name)
            if (TKDBExprToken* declared = NameAt(names, name)) push(declared);
          break;
        default:
          break;
      }
    }
  } catch (...) {
    for (auto name = pushed.rbegin(); name != pushed.rend(); ++name) PopTokenValue(*name);
    throw;
  }
}

void TKDBLocalExprEvaluator::FinalizeDeclarations(TKDBExprToken* DeclarationsClause) {
  if (DeclarationsClause == nullptr) return;
  for (int32_t index = DeclarationsClause->ReadNumArguments() - 1; index >= 0; --index) {
    TKDBExprToken* declare = DeclarationsClause->ReadArgument(index);
    if (declare == nullptr) continue;
    TKDBExprToken* first = FirstDeclared(declare);
    if (first == nullptr) continue;
    TKDBExprToken* names = declare->ReadArgument(DeclareNamesSlot);
    switch (first->ReadTokenType()) {
      case ttARRAY:
      case ttVARIABLE:
      case ttSTATEMENT:
        for (int32_t name = NameCount(names) - 1; name >= 0; --name)
          if (TKDBExprToken* declared = NameAt(names, name)) PopTokenValue(declared);
        break;
      case ttCURSOR: {
        TKDBExprToken* statement = first->ReadArgument(CursorStatementSlot);
        if (statement == nullptr) break;
        TKDBExprToken* marker = first->ReadArgument(CursorReturnSlot);
        if (marker == nullptr) {
          PopTokenValue(statement);
          break;
        }
        // This activation's value stays on the statement token for TakeResultCursor; the one the
        // stack gives back waits on the marker until the cursor is taken (an older value parked
        // there is freed).
        std::unique_ptr<TKDBValue> mine(statement->ReleaseValue());
        PopTokenValue(statement);
        std::unique_ptr<TKDBValue> previous(statement->ReleaseValue());
        statement->WriteValue(mine.release());
        std::unique_ptr<TKDBValue> older(marker->ReleaseValue());
        marker->WriteValue(previous.release());
        break;
      }
      default:
        break;
    }
  }
}

// ---- Control handlers ----------------------------------------------------------------------------

namespace {

TKDBExprToken* ExecuteOwnToken(TKDBLocalExprEvaluator&, TKDBExprToken* Token) {
  return Token;
}

TKDBExprToken* ExecuteNothing(TKDBLocalExprEvaluator&, TKDBExprToken*) {
  return nullptr;
}

TKDBExprToken* ExecuteAbort(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  Evaluator.RunningContext(Token).FAborted = true;
  return nullptr;
}

// IF and CASE: the first branch whose condition holds, else the ELSE branch.
TKDBExprToken* ExecuteBranches(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBExprToken* conditions = Token->ReadArgument(0);
  TKDBExprToken* blocks = Token->ReadArgument(1);
  if (conditions == nullptr || blocks == nullptr) return nullptr;
  for (int32_t index = 0; index < blocks->ReadNumArguments(); ++index) {
    TKDBExprToken* condition = conditions->ReadArgument(index);
    if (condition == nullptr) return Evaluator.ExecuteBlock(blocks->ReadArgument(index));
    Evaluator.EvaluateControlExpression(condition);
    if (Stopped(Evaluator)) return nullptr;
    if (ConditionHolds(condition)) return Evaluator.ExecuteBlock(blocks->ReadArgument(index));
  }
  return nullptr;
}

// The session's progress, asked once per pass of a loop as a scan asks it once per row: a loop
// whose body runs no statement that asks (an empty one, or assignments only) would otherwise
// never hear that the session wants to stop. The clock is read once per stride of passes (see
// TKDBClockStride). When the session answers stop, the engine's abort ends the evaluation: no
// EXCEPTION section takes it, so a loop around a handled block stops as well.
class TLoopProgress {
 public:
  explicit TLoopProgress(TKDBLocalExprEvaluator& Evaluator) {
    TKDBEvaluatorContext* context = Evaluator.ReadContext();
    auto* database =
        dynamic_cast<TKDBLocalDatabaseManager*>(context != nullptr ? context->FDatabaseManager : nullptr);
    FSession = database != nullptr ? database->ReadSessionManager() : nullptr;
    if (FSession != nullptr) FClock = TKDBClockStride(FSession->ReadProgressInterval());
  }

  // Before each pass.
  void Ask() {
    if (FSession == nullptr || !FClock.Due()) return;
    if (!FSession->CheckProgressInterval()) RaiseAbort(u"The execution was aborted");
  }

 private:
  TKDBLocalSessionManager* FSession = nullptr;  // borrowed
  TKDBClockStride FClock{0};
};

// What a loop does after a pass that ended with Result: true to run the next pass; false to end
// the loop with Result (null after a LEAVE of this loop, else a token for an outer construct, or
// whatever the pass gave when the run was stopped).
bool NextPass(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Loop, TKDBExprToken*& Result) {
  if (Stopped(Evaluator)) return false;
  return LoopStep(Loop, Result) == lsNextPass;
}

TKDBExprToken* ExecuteLoop(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TLoopProgress progress(Evaluator);
  for (;;) {
    progress.Ask();
    TKDBExprToken* result = Evaluator.ExecuteBlock(Token->ReadArgument(0));
    if (!NextPass(Evaluator, Token, result)) return result;
  }
}

TKDBExprToken* ExecuteWhile(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBExprToken* condition = Token->ReadArgument(0);
  TLoopProgress progress(Evaluator);
  for (;;) {
    progress.Ask();
    Evaluator.EvaluateControlExpression(condition);
    if (Stopped(Evaluator) || !ConditionHolds(condition)) return nullptr;
    TKDBExprToken* result = Evaluator.ExecuteBlock(Token->ReadArgument(1));
    if (!NextPass(Evaluator, Token, result)) return result;
  }
}

TKDBExprToken* ExecuteRepeat(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBExprToken* condition = Token->ReadArgument(1);
  TLoopProgress progress(Evaluator);
  for (;;) {
    progress.Ask();
    TKDBExprToken* result = Evaluator.ExecuteBlock(Token->ReadArgument(0));
    if (result == nullptr && !Stopped(Evaluator)) {
      Evaluator.EvaluateControlExpression(condition);
      if (Stopped(Evaluator) || ConditionHolds(condition)) return nullptr;
      continue;
    }
    // ITERATE starts the next pass at once, without testing UNTIL.
    if (!NextPass(Evaluator, Token, result)) return result;
  }
}

TKDBExprToken* ExecuteSetVariables(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index) {
    TKDBExprToken* assignment = Token->ReadArgument(index);
    if (assignment == nullptr) continue;
    TKDBExprToken* target = assignment->ReadLeftToken();
    TKDBExprToken* value = assignment->ReadRightToken();
    if (target == nullptr || value == nullptr) RaiseStatementNotSupported(assignment);
    Evaluator.EvaluateToken(target);
    Evaluator.EvaluateToken(value);
    if (target->ReadValue() == nullptr || value->ReadValue() == nullptr)
      RaiseStatementNotSupported(assignment);
    target->ReadValue()->Assign(*value->ReadValue());
  }
  return nullptr;
}

}  // namespace

void AddProceduralSQLHandlers(TKDBEvaluatorTables& Tables);
void AddRoutineCalls(TKDBEvaluatorTables& Tables);

void AddProceduralHandlers(TKDBEvaluatorTables& Tables) {
  for (TKDBTokenOperator own : {toITERATE, toLEAVE, toRAISE, toRETRY})
    Tables.SetStatementHandler(own, &ExecuteOwnToken);
  Tables.SetStatementHandler(toFOR, &ExecuteNothing);
  Tables.SetStatementHandler(toABORT, &ExecuteAbort);
  Tables.SetStatementHandler(toIF, &ExecuteBranches);
  Tables.SetStatementHandler(toCASE, &ExecuteBranches);
  Tables.SetStatementHandler(toLOOP, &ExecuteLoop);
  Tables.SetStatementHandler(toWHILE, &ExecuteWhile);
  Tables.SetStatementHandler(toREPEAT, &ExecuteRepeat);
  Tables.SetStatementHandler(toSET, &ExecuteSetVariables);
  AddProceduralSQLHandlers(Tables);
  AddRoutineCalls(Tables);
}

// ---- Functions of the dialect --------------------------------------------------------------------

void TKDBLocalExprEvaluator::EvaluateErrorFunction(TKDBExprToken* Token) {
  TKDBValue* value = Token->ReadValue();
  if (value == nullptr) return;
  TKDBEvaluatorContext* context = ReadContext();
  const EKDBException* current = context != nullptr ? context->FCurException : nullptr;
  if (Token->ReadTokenOperator() == toERRORCODE)
    value->WriteAsInteger(current != nullptr ? current->ErrorCode() : 0);
  else
    value->WriteAsString(current != nullptr ? current->ErrorMsg() : KString());
}

void TKDBLocalExprEvaluator::EvaluateAborted(TKDBExprToken* Token) {
  TKDBValue* value = Token->ReadValue();
  if (value == nullptr) return;
  TKDBEvaluatorContext* context = ReadContext();
  value->WriteAsBoolean(context != nullptr && context->FAborted);
}

}  // namespace kdb

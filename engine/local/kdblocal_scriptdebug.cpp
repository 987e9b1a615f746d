// The script debugger: the debug thread and its stops at statement boundaries, the script
// manager's Debug, Pause, StepOver, StepInto, Resume and Stop, and the inspection of a paused
// script's parameters and declared names. The session's mutex keeps the debug thread and the
// caller's thread off the session's evaluator at the same time.
#include "engine/local/kdblocal_scriptdebug.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_script.h"
#include "engine/local/kdblocal_statement.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

// ---- TKDBScriptDebugThread -----------------------------------------------------------------------

TKDBScriptDebugThread::TKDBScriptDebugThread(TKDBLocalScriptManager* ScriptManager)
    : TKDBThread(tpLower), FScriptManager(ScriptManager) {}

TKDBScriptDebugThread::~TKDBScriptDebugThread() {
  // A thread still waiting at a statement would wait for ever.
  FStopRequested.store(true);
  FEvent.Signal();
  TerminateAndWait();
}

void TKDBScriptDebugThread::Resume() {
  FPaused.store(false);
  FEvent.Signal();
}

void TKDBScriptDebugThread::RequestStop() {
  FStopRequested.store(true);
  FPaused.store(true);
  FEvent.Signal();
}

bool TKDBScriptDebugThread::ApplyStopRequest() {
  if (!FStopRequested.load()) return false;
  FStopped = true;
  FScriptManager->SetStopState();
  return true;
}

void TKDBScriptDebugThread::HandleNotification(TKDBExprToken* Token, const Exception* Failure) {
  // Between two statements the caller's engine calls on this session get their turn.
  FScriptManager->SessionMutex().YieldToWaiters();
  if (FStopped || ApplyStopRequest()) return;
  TKDBLocalSessionManager* session = FScriptManager->ReadDatabaseManager()->ReadSessionManager();
  if (!session->ReadOnDebugNotification()) return;
  const bool breakpoint = Token != nullptr && Token->ReadBreakpoint();
  const bool failureStop = Failure != nullptr && FScriptManager->ReadWantDebugExceptions();
  if (!FPaused.load() && !breakpoint && !failureStop) return;
  FPaused.store(true);
  // A signal left from before this stop (a step given while the run was not waiting) must not
  // let the run past it.
  while (FEvent.WaitFor(0) != 0) {
  }
  // Reported with the mutex held: the session parks its events while it reports, and the
  // caller's thread writes them only under the same mutex.
  session->DebugNotification(Token != nullptr ? Token->ReadLine() : 0, Failure, true);
  // A stop asked for before this check may have lost its signal to the drain; one asked for
  // after it signals the wait.
  if (!FStopRequested.load()) {
    TKDBSessionMutexRelease release(FScriptManager->SessionMutex());
    FEvent.WaitFor(InfiniteWait);
  }
  ApplyStopRequest();
}

void TKDBScriptDebugThread::Execute() {
  TKDBSessionMutexGuard hold(&FScriptManager->SessionMutex());
  TKDBLocalSessionManager* session = FScriptManager->ReadDatabaseManager()->ReadSessionManager();
  bool stopped = true;
  try {
    stopped = !FScriptManager->RunScript(this);
  } catch (const EKDBException& E) {
    if (!FScriptManager->ReadWantDebugExceptions()) {
      try {
        session->DebugNotification(E.ErrorLine(), &E, false);
      } catch (...) {
        // The run has failed already; a failing handler changes nothing of that.
      }
    }
  } catch (...) {
    // A thread body lets nothing out; the run counts as stopped.
  }
  try {
    FScriptManager->DebugFinished(stopped);
  } catch (...) {
  }
}

// ---- The script manager's debugger ---------------------------------------------------------------

void TKDBLocalScriptManager::RaiseDebuggerError(const KString& Msg) {
  throw EKDBException(701, FormatText(u"Debugger error (%s)", {Msg}));
}

void TKDBLocalScriptManager::CheckDebugging() {
  if (!FDebugging.load()) RaiseDebuggerError(u"Debugger not active");
}

TKDBSessionMutex& TKDBLocalScriptManager::SessionMutex() const {
  return FDatabaseManager->ReadSessionManager()->ReadSessionMutex();
}

void TKDBLocalScriptManager::CheckNoDebugRun() {
  TKDBHandleObjects& managers = FDatabaseManager->ReadSessionManager()->ReadScriptManagers();
  int32_t handle = 0;
  TKDBHandleObject* object = nullptr;
  while (managers.NextObject(handle, object)) {
    auto* manager = dynamic_cast<TKDBLocalScriptManager*>(object);
    if (manager != nullptr && manager->ReadDebugging())
      RaiseDebuggerError(u"Another script of this session is being debugged");
  }
}

void TKDBLocalScriptManager::Debug() {
  if (Evaluator() == nullptr || Root() == nullptr) RaiseStatementNotSupported(Root());
  // The session has one evaluator: two runs on it would each see the other's state.
  CheckNoDebugRun();
  StartDebugThread();
}

void TKDBLocalScriptManager::StartDebugThread() {
  // A finished run's thread may still be reporting its completion.
  StopDebugThread();
  FDebugging.store(true);
  try {
    FDebugThread = std::make_unique<TKDBScriptDebugThread>(this);
    FDebugThread->Start();
  } catch (...) {
    FDebugThread.reset();
    FDebugging.store(false);
    throw;
  }
}

void TKDBLocalScriptManager::StopDebugThread() {
  if (FDebugThread == nullptr) return;
  FDebugThread->RequestStop();
  // A handler on the debug thread may ask for the stop; the thread ends by itself then.
  if (FDebugThread->IsCurrentThread()) return;
  {
    // The thread needs the mutex to reach its end.
    TKDBSessionMutexRelease release(SessionMutex());
    FDebugThread->WaitFor();
  }
  FDebugThread.reset();
  FDebugging.store(false);
}

void TKDBLocalScriptManager::SetStopState() {
  if (TKDBLocalExprEvaluator* evaluator = Evaluator())
    if (TKDBEvaluatorContext* context = evaluator->ReadContext()) context->FEvaluationState = esStop;
}

void TKDBLocalScriptManager::DebugFinished(bool Stopped) {
  FDebugging.store(false);
  FDatabaseManager->ReadSessionManager()->DebugCompletion(Stopped);
}

void TKDBLocalScriptManager::Pause() {
  CheckDebugging();
  if (FDebugThread != nullptr) FDebugThread->Pause();
}

void TKDBLocalScriptManager::StepOver() {
  CheckDebugging();
  if (FDebugThread != nullptr) FDebugThread->StepOver();
}

void TKDBLocalScriptManager::StepInto() {
  CheckDebugging();
}

void TKDBLocalScriptManager::Resume() {
  CheckDebugging();
  if (FDebugThread != nullptr) FDebugThread->Resume();
}

void TKDBLocalScriptManager::Stop() {
  CheckDebugging();
  StopDebugThread();
}

// ---- Variables -----------------------------------------------------------------------------------

namespace {

constexpr int32_t DeclareNamesSlot = 0;
constexpr int32_t CursorStatementSlot = 1;

// Calls Visit(name token, declaring DECLARE or null) for every parameter of the script, then for
// every name the body block declares (a cursor's statement after the cursor), until it answers
// true; answers whether one did.
template <typename F>
bool VisitScriptNames(TKDBExprToken* Root, F&& Visit) {
  if (Root == nullptr) return false;
  if (TKDBExprToken* params = Root->ReadArgument(RoutineParamsSlot))
    for (int32_t index = 0; index < params->ReadNumArguments(); ++index)
      if (TKDBExprToken* param = params->ReadArgument(index))
        if (Visit(param)) return true;
  TKDBExprToken* body = Root->ReadArgument(RoutineBodySlot);
  TKDBExprToken* declarations = body != nullptr ? body->ReadArgument(BlockDeclarationsSlot) : nullptr;
  for (int32_t index = 0; declarations != nullptr && index < declarations->ReadNumArguments(); ++index) {
    TKDBExprToken* declare = declarations->ReadArgument(index);
    TKDBExprToken* names = declare != nullptr ? declare->ReadArgument(DeclareNamesSlot) : nullptr;
    for (int32_t name = 0; names != nullptr && name < names->ReadNumArguments(); ++name) {
      TKDBExprToken* declared = names->ReadArgument(name);
      if (declared == nullptr) continue;
      if (Visit(declared)) return true;
      if (declared->ReadTokenType() == ttCURSOR)
        if (TKDBExprToken* statement = declared->ReadArgument(CursorStatementSlot))
          if (Visit(statement)) return true;
    }
  }
  return false;
}

KString ValueText(TKDBValue* Value) {
  if (Value == nullptr || Value->ReadNull()) return u"NULL";
  return Value->ReadAsString();
}

KString BooleanText(bool Value) {
  return Value ? u"TRUE" : u"FALSE";
}

KString ReplaceLineBreaks(const KString& Text) {
  KString result;
  result.reserve(Text.size());
  for (size_t index = 0; index < Text.size(); ++index) {
    if (Text[index] == u'\r' && index + 1 < Text.size() && Text[index + 1] == u'\n') {
      result += u' ';
      ++index;
    } else {
      result += Text[index];
    }
  }
  return result;
}

// Fills the kind-dependent part of Data from the name token Token.
void DescribeVariable(TKDBExprToken* Token, bool StatementOfCursor, TKDBVariableData& Data) {
  const KString typeText =
      GetDataTypeSQL(Token->ReadDataType(), Token->ReadSubType(), Token->ReadLength(), Token->ReadScale());
  switch (StatementOfCursor ? ttSTATEMENT : Token->ReadTokenType()) {
    case ttARRAY: {
      Data.VariableType = VariableTypeArray;
      Data.DataType = typeText;
      auto* array = dynamic_cast<TKDBCardinalityValue*>(Token->ReadValue());
      TKDBValues* elements = array != nullptr ? array->ReadElements() : nullptr;
      Data.Value = u"[";
      if (elements != nullptr) {
        Data.Count = array->ReadCardinality();
        for (int32_t index = 0; index < Data.Count; ++index) {
          if (index > 0) Data.Value += u", ";
          Data.Value += ValueText(index < elements->ReadCount() ? elements->ReadItems(index) : nullptr);
        }
      }
      Data.Value += u"]";
      return;
    }
    case ttROWVARIABLE:
      Data.VariableType = VariableTypeRow;
      return;
    case ttCURSOR: {
      Data.VariableType = VariableTypeCursor;
      TKDBExprToken* statement = Token->ReadArgument(CursorStatementSlot);
      auto* value =
          statement != nullptr ? dynamic_cast<TKDBStatementValue*>(statement->ReadValue()) : nullptr;
      if (value == nullptr || value->ReadStatementManager() == nullptr) {
        Data.Value = u"Not Prepared";
        return;
      }
      TKDBCursor* cursor = value->ReadResultCursor();
      if (cursor == nullptr) {
        Data.Value = u"Not Open";
        return;
      }
      Data.Count = cursor->ReadRowCount();
      Data.Value = u"Sensitive=" + BooleanText(value->ReadStatementManager()->ReadLiveResult()) + u", BOF=" +
                   BooleanText(cursor->ReadBoF()) + u", EOF=" + BooleanText(cursor->ReadEoF());
      return;
    }
    case ttSTATEMENT: {
      Data.VariableType = VariableTypeStatement;
      auto* value = dynamic_cast<TKDBStatementValue*>(Token->ReadValue());
      TKDBLocalStatementManager* manager = value != nullptr ? value->ReadStatementManager() : nullptr;
      if (manager == nullptr) {
        Data.Value = u"Not Prepared";
        return;
      }
      Data.Count = manager->ReadAffectedRowCount();
      const KString& text = manager->ReadStatement().ReadExpression();
      Data.Value = StatementOfCursor ? text : ReplaceLineBreaks(text);
      return;
    }
    default:
      Data.VariableType = VariableTypeSimple;
      Data.DataType = typeText;
      Data.Value = ValueText(Token->ReadValue());
      return;
  }
}

}  // namespace

void TKDBLocalScriptManager::GetVariableNames(TKDBStringsList& VariableNames) {
  CheckDebugging();
  VariableNames.Clear();
  VisitScriptNames(Root(), [&](TKDBExprToken* Name) {
    VariableNames.Add(Name->ReadName());
    return false;
  });
}

TKDBVariableData TKDBLocalScriptManager::GetVariableData(const KString& VariableName) {
  TKDBVariableData data;
  if (!FDebugging.load()) return data;
  TKDBExprToken* cursorOfStatement = nullptr;
  VisitScriptNames(Root(), [&](TKDBExprToken* Name) {
    const bool found = CompareIgnoreCase(Name->ReadName(), VariableName) == 0;
    if (!found) {
      cursorOfStatement = Name->ReadTokenType() == ttCURSOR ? Name : nullptr;
      return false;
    }
    data.Name = Name->ReadName();
    data.Line = Name->ReadLine();
    data.Column = Name->ReadCol();
    const bool statementOfCursor =
        cursorOfStatement != nullptr && cursorOfStatement->ReadArgument(CursorStatementSlot) == Name;
    DescribeVariable(Name, statementOfCursor, data);
    return true;
  });
  return data;
}

}  // namespace kdb

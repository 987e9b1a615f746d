// The prepared script of a local database: compiling under the catalog's read lock, the SCRIPT
// header's parameters, running the body on the session's evaluator inside the script's own
// context with status messages, progress and error logging, breakpoints by line, and the
// database's PrepareScript and FreeScriptManager.
#include "engine/local/kdblocal_script.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_scriptdebug.h"
#include "engine/local/kdblocal_statement.h"
#include "engine/local/kdblocal_steps.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

namespace {

constexpr KStringView ScriptTypeName = u"script";
// The validator puts the reference to the WITH RETURN cursor's statement here.
constexpr int32_t ScriptResultCursorSlot = 3;

}  // namespace

// ---- TKDBDatabaseScript -------------------------------------------------------------------------

TKDBExprToken* TKDBDatabaseScript::Parse() {
  return BoundParser()
      .ParseScriptRoutine(TKDBParseOptions{} + poAllowDatabaseUse + poAllowSchemaQualifier +
                          poAllowTableQualifier + poAllowCursorReturn + poCheckEndRoutine)
      .release();
}

void TKDBDatabaseScript::ExpressionChanged() {
  TKDBCompiledExpr::ExpressionChanged();
}

// ---- TKDBLocalScriptManager ---------------------------------------------------------------------

TKDBLocalScriptManager::TKDBLocalScriptManager(TKDBLocalDatabaseManager* DatabaseManagerToUse)
    : FDatabaseManager(DatabaseManagerToUse),
      FScript(std::make_unique<TKDBDatabaseScript>()),
      FContext(std::make_unique<TKDBEvaluatorContext>()) {
  TKDBLocalSessionManager* session = FDatabaseManager->ReadSessionManager();
  FScript->WriteCatalog(FDatabaseManager->ReadCatalog());
  FScript->WriteEffectiveUser(session->ReadCurrentUser());
  BindDatabaseContext(*FContext, FDatabaseManager);
  // The session's registry hands out the handle; the database's registers under the same one.
  session->ReadScriptManagers().AddObject(this, false);
  FDatabaseManager->ReadScriptManagers().SetObject(this);
}

TKDBLocalScriptManager::~TKDBLocalScriptManager() {
  TKDBLocalSessionManager* session = FDatabaseManager->ReadSessionManager();
  try {
    // The debug thread uses everything below until it has ended.
    StopDebugThread();
    FDatabaseManager->ReadScriptManagers().ClearObject(this);
    session->ReadScriptManagers().RemoveObject(this, false);
    FResultCursor = nullptr;
    FResultStatement.reset();
    Reset();
    FScript.reset();
  } catch (const std::exception& E) {
    try {
      session->LogException(E, FunctionFreeScript);
    } catch (...) {
      // A destructor never throws; the log is the only place left to tell.
    }
  } catch (...) {
  }
}

TKDBLocalExprEvaluator* TKDBLocalScriptManager::Evaluator() const {
  return FDatabaseManager->ReadSessionManager()->ReadEvaluator();
}

std::unique_ptr<TKDBParamValues> TKDBLocalScriptManager::CreateParamValues() {
  return std::make_unique<TKDBReferencedParamValues>(
      FDatabaseManager->ReadSessionManager()->ReadCharacterSet());
}

void TKDBLocalScriptManager::BuildParamValues() {
  TKDBParamValues* params = ReadParamValues();
  params->DeleteAll();
  TKDBExprToken* header = Root()->ReadArgument(RoutineParamsSlot);
  if (header == nullptr) return;
  TKDBLocalExprEvaluator* evaluator = Evaluator();
  for (int32_t index = 0; index < header->ReadNumArguments(); ++index) {
    TKDBExprToken* param = header->ReadArgument(index);
    if (param == nullptr) continue;
    evaluator->EvaluateToken(param);
    params->Add(param->ReadValue());
  }
}

void TKDBLocalScriptManager::Prepare(const KString& ScriptToPrepare) {
  TKDBLocalExprEvaluator* evaluator = Evaluator();
  if (evaluator == nullptr) RaiseStatementNotSupported(nullptr);
  // The parameter list refers to the old tree's values.
  ReadParamValues()->DeleteAll();
  Reset();
  FScript->WriteExpression(ScriptToPrepare);
  TKDBCatalogManager* catalogManager = FDatabaseManager->ReadCatalogManager();
  catalogManager->BeginRead();
  TKDBFirstFailure steps;
  steps.Run([&] {
    FScript->Compile();
    TKDBContextScope scope(*evaluator, *FContext);
    BuildParamValues();
    TKDBEvaluatorContext* installed = evaluator->ReadContext();
    try {
      evaluator->Initialize(Root());
    } catch (...) {
      try {
        installed->RestoreDatabaseManager();
      } catch (...) {
      }
      throw;
    }
    // Initializing runs a USE of the text, which opens that database on the installed copy of
    // the context; the copy goes with the scope, so the database is given back here instead
    // of staying open for nobody. The run opens it again.
    installed->RestoreDatabaseManager();
  });
  steps.Run([&] { FScript->Unlock(); });
  steps.Run([&] { catalogManager->EndRead(); });
  steps.Raise();
}

bool TKDBLocalScriptManager::RunScript(TKDBScriptDebugThread* DebugThread) {
  TKDBLocalExprEvaluator* evaluator = Evaluator();
  TKDBExprToken* root = Root();
  if (evaluator == nullptr || root == nullptr) RaiseStatementNotSupported(root);
  TKDBLocalSessionManager* session = FDatabaseManager->ReadSessionManager();
  FElapsedTime = 0;
  FResultCursor = nullptr;
  FResultStatement.reset();
  bool stopped = false;
  try {
    session->ExecuteStatusMessage(StatusPhaseStart, ScriptTypeName, false, 0, false, 0);
    session->StartProgress();
    {
      // The pushed copy carries the debugger's hook; the script's own context stays without.
      TKDBContextScope scope(*evaluator, *FContext);
      if (DebugThread != nullptr) {
        evaluator->ReadContext()->FOnNotification = [DebugThread](TKDBExprToken* Token,
                                                                  const Exception* Failure) {
          DebugThread->HandleNotification(Token, Failure);
        };
        evaluator->ReadContext()->FNotifyExceptions = true;
      }
      evaluator->ExecuteRoutineBody(root);
      // A stop asked for after the last statement boundary still counts: the caller was told
      // the run stops, so it gives no result.
      stopped = evaluator->ReadContext()->FEvaluationState == esStop ||
                (DebugThread != nullptr && DebugThread->ReadStopRequested());
      if (!stopped)
        FResultCursor =
            evaluator->TakeResultCursor(root->ReadArgument(ScriptResultCursorSlot), true, FResultStatement);
    }
    session->EndProgress();
    FElapsedTime = session->ReadTotalProgressTime();
    session->ExecuteStatusMessage(stopped ? StatusPhaseNotCompleted : StatusPhaseCompleted,
                                  ScriptTypeName, true, FElapsedTime, false, 0);
  } catch (const std::exception& E) {
    try {
      session->EndProgress();
      FElapsedTime = session->ReadTotalProgressTime();
      session->ExecuteStatusMessage(StatusPhaseNotCompleted, ScriptTypeName, true, FElapsedTime,
                                    false, 0);
    } catch (...) {
      // The script's own failure is what the caller hears of.
    }
    session->LogException(E, FunctionExecuteScript);
    throw;
  }
  return !stopped;
}

TKDBCursor* TKDBLocalScriptManager::Execute() {
  // A run of its own under the debugger shares the tree's values: it ends first.
  StopDebugThread();
  RunScript();
  return FResultCursor;
}

void TKDBLocalScriptManager::Reset() {
  StopDebugThread();
  TKDBLocalExprEvaluator* evaluator = Evaluator();
  if (evaluator == nullptr || Root() == nullptr) return;
  TKDBContextScope scope(*evaluator, *FContext);
  evaluator->Reset(Root());
}

// ---- Breakpoints --------------------------------------------------------------------------------

namespace {

enum TBreakpointAction { baSet, baClear, baRead };

// Applies Action to the first statement (depth first, in text order) that starts at Line;
// False when none does. Found receives the flag as it was.
bool WalkStatementBreakpoints(TKDBExprToken* Statement, int32_t Line, TBreakpointAction Action, bool& Found);

bool MatchBreakpoint(TKDBExprToken* Token, int32_t Line, TBreakpointAction Action, bool& Found) {
  if (Token == nullptr || Token->ReadLine() != Line) return false;
  Found = Token->ReadBreakpoint();
  if (Action == baSet) Token->WriteBreakpoint(true);
  if (Action == baClear) Token->WriteBreakpoint(false);
  return true;
}

bool WalkBlockBreakpoints(TKDBExprToken* Block, int32_t Line, TBreakpointAction Action, bool& Found) {
  if (Block == nullptr) return false;
  const auto walkList = [&](TKDBExprToken* Clause) {
    for (int32_t index = 0; Clause != nullptr && index < Clause->ReadNumArguments(); ++index) {
      TKDBExprToken* statement = Clause->ReadArgument(index);
      if (statement == nullptr) continue;
      if (statement->ReadTokenType() == ttBLOCK ? WalkBlockBreakpoints(statement, Line, Action, Found)
                                                : WalkStatementBreakpoints(statement, Line, Action, Found))
        return true;
    }
    return false;
  };
  if (walkList(Block->ReadArgument(BlockStatementsSlot))) return true;
  TKDBExprToken* section = Block->ReadArgument(BlockSectionSlot);
  if (MatchBreakpoint(section, Line, Action, Found)) return true;
  return walkList(section);
}

bool WalkStatementBreakpoints(TKDBExprToken* Statement, int32_t Line, TBreakpointAction Action, bool& Found) {
  switch (Statement->ReadTokenOperator()) {
    case toCASE:
    case toIF: {
      TKDBExprToken* conditions = Statement->ReadArgument(0);
      TKDBExprToken* blocks = Statement->ReadArgument(1);
      for (int32_t index = 0; blocks != nullptr && index < blocks->ReadNumArguments(); ++index) {
        TKDBExprToken* condition = conditions != nullptr ? conditions->ReadArgument(index) : nullptr;
        if (MatchBreakpoint(condition, Line, Action, Found)) return true;
        if (WalkBlockBreakpoints(blocks->ReadArgument(index), Line, Action, Found)) return true;
      }
      return false;
    }
    case toLOOP:
      return WalkBlockBreakpoints(Statement->ReadArgument(0), Line, Action, Found);
    case toREPEAT:
      return WalkBlockBreakpoints(Statement->ReadArgument(0), Line, Action, Found) ||
             MatchBreakpoint(Statement->ReadArgument(1), Line, Action, Found);
    case toWHILE:
      return MatchBreakpoint(Statement->ReadArgument(0), Line, Action, Found) ||
             WalkBlockBreakpoints(Statement->ReadArgument(1), Line, Action, Found);
    case toFOR:
      return false;
    default:
      return MatchBreakpoint(Statement, Line, Action, Found);
  }
}

}  // namespace

bool TKDBLocalScriptManager::SetBreakpoint(int32_t LineNumber) {
  bool found = false;
  return Root() != nullptr &&
         WalkBlockBreakpoints(Root()->ReadArgument(RoutineBodySlot), LineNumber, baSet, found);
}

bool TKDBLocalScriptManager::RemoveBreakpoint(int32_t LineNumber) {
  bool found = false;
  return Root() != nullptr &&
         WalkBlockBreakpoints(Root()->ReadArgument(RoutineBodySlot), LineNumber, baClear, found);
}

bool TKDBLocalScriptManager::BreakpointSet(int32_t LineNumber) {
  bool found = false;
  return Root() != nullptr &&
         WalkBlockBreakpoints(Root()->ReadArgument(RoutineBodySlot), LineNumber, baRead, found) && found;
}

// ---- The database's scripts ---------------------------------------------------------------------

TKDBScriptManager* TKDBLocalDatabaseManager::PrepareScript(const KString& ScriptToPrepare) {
  try {
    CheckOpen(FormatText(u"PREPARE SCRIPT %s", {ScriptToPrepare}));
    auto manager = std::make_unique<TKDBLocalScriptManager>(this);
    manager->Prepare(ScriptToPrepare);
    // The registries hold it now.
    return manager.release();
  } catch (const std::exception& E) {
    FSessionManager->LogException(E, FunctionPrepareScript);
    throw;
  }
}

void TKDBLocalDatabaseManager::FreeScriptManager(TKDBScriptManager*& ScriptManager) {
  TKDBScriptManager* manager = ScriptManager;
  ScriptManager = nullptr;
  // Registered here and with the session: its destructor unregisters it.
  delete manager;
}

void TKDBLocalDatabaseManager::ResetScriptManagers() {
  TKDBFirstFailure steps;
  int32_t handle = 0;
  TKDBHandleObject* object = nullptr;
  while (ReadScriptManagers().NextObject(handle, object))
    if (auto* manager = dynamic_cast<TKDBLocalScriptManager*>(object))
      steps.Run([manager] { manager->Reset(); });
  steps.Raise();
}

}  // namespace kdb

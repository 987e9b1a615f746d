// Routines of a local database in use: the routine managers (lock, compile, the body's run-time
// values), the procedure manager that runs a routine with its status messages, progress and
// error log, the activations that give each call its own parameter values, and the database's
// OpenRoutine, PrepareProcedure and FreeProcedureManager with the procedure cache.
#include "engine/local/kdblocal_procedure.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_routine.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_steps.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_walkstack.h"

namespace kdb {

namespace {

// The validator puts the reference to the WITH RETURN cursor's statement here.
constexpr int32_t RoutineResultCursorSlot = 3;

}  // namespace

// ---- TKDBNestedActivation ------------------------------------------------------------------------

TKDBNestedActivation::TKDBNestedActivation(TKDBLocalSessionManager& Session) : FSession(Session) {
  if (FSession.FActivationDepth >= MaxActivationNesting)
    throw EKDBException(901, FormatText(u"Routines and triggers cannot be nested more than %s levels deep",
                                        {IntegerToStr(MaxActivationNesting)}));
  ++FSession.FActivationDepth;
}

TKDBNestedActivation::~TKDBNestedActivation() {
  --FSession.FActivationDepth;
}

// ---- TKDBActivationValues ------------------------------------------------------------------------

namespace {

// The tokens whose values are results computed in the middle of an expression. References
// forward to values held elsewhere and are left out by their class.
bool HoldsIntermediateResult(const TKDBExprToken& Token) {
  switch (Token.ReadTokenType()) {
    case ttBINARY:
    case ttUNARY:
    case ttEXTBINARY:
    case ttFUNCREF:
      return true;
    default:
      return false;
  }
}

}  // namespace

void CopyTypeOf(TKDBValue& Target, TKDBValue& Source) {
  Target.WriteDataType(Source.ReadDataType());
  Target.WriteSubType(Source.ReadSubType());
  Target.WriteLength(Source.ReadLength());
  Target.WriteScale(Source.ReadScale());
  Target.WriteCollation(Source.ReadCollation());
}

TKDBActivationValues::TKDBActivationValues(TKDBExprToken* Root) {
  VisitTokensChildrenFirst(Root, [this](TKDBExprToken* Token) {
    if (!HoldsIntermediateResult(*Token)) return;
    auto* value = dynamic_cast<TKDBContainedValue*>(Token->ReadValue());
    if (value == nullptr) return;
    auto copy = std::make_unique<TKDBContainedValue>(value->ReadCharacterSet());
    copy->WriteRaiseTruncationErrors(false);
    CopyTypeOf(*copy, *value);
    copy->Assign(*value);
    FSaved.push_back({Token, value, std::move(copy)});
  });
}

void TKDBActivationValues::Restore() noexcept {
  for (TSaved& saved : FSaved) {
    if (saved.Token->ReadValue() != saved.Target) continue;
    try {
      CopyTypeOf(*saved.Target, *saved.Copy);
      saved.Target->Assign(*saved.Copy);
    } catch (...) {
      // A copy of the value's own type goes back without a conversion that could fail.
    }
  }
}

// ---- TKDBRoutineManager --------------------------------------------------------------------------

TKDBRoutineManager::TKDBRoutineManager(TKDBLocalDatabaseManager* DatabaseManagerToUse,
                                       TKDBRoutine* RoutineToManage)
    : FDatabaseManager(DatabaseManagerToUse),
      FRoutine(RoutineToManage),
      FContext(std::make_unique<TKDBEvaluatorContext>()) {
  BindDatabaseContext(*FContext, FDatabaseManager);
}

TKDBRoutineManager::~TKDBRoutineManager() {
  try {
    Finalize();
  } catch (const std::exception& E) {
    try {
      FDatabaseManager->ReadSessionManager()->LogException(E, 0);
    } catch (...) {
      // A destructor never throws; the log is the only place left to tell.
    }
  } catch (...) {
  }
}

TKDBExprToken* TKDBRoutineManager::ReadDefinitionTokens() const {
  return FRoutine->ReadDefinition()->ReadTokens();
}

bool TKDBRoutineManager::ReadExternal() const {
  return FRoutine->ReadImplementationType() == riExternal;
}

void TKDBRoutineManager::Open() {
  TKDBLockableObject* lockable = FRoutine->ReadLockableRole();
  if (lockable != nullptr)
    FLocked = FDatabaseManager->ReadDatabaseLockManager()->LockObject(lockable, ltShared, -1);
  try {
    TKDBLocalSessionManager* session = FDatabaseManager->ReadSessionManager();
    session->RunAsSystemUser([&] {
      FRoutine->Compile();
      if (ReadExternal()) {
        FRoutine->OpenModule();
        return;
      }
      TKDBExprToken* definition = ReadDefinitionTokens();
      TKDBLocalExprEvaluator* evaluator = session->ReadEvaluator();
      if (definition == nullptr || evaluator == nullptr) RaiseStatementNotSupported(definition);
      TKDBContextScope scope(*evaluator, *FContext);
      FInitialized = true;
      TKDBEvaluatorContext* installed = evaluator->ReadContext();
      // A USE of the body switches the installed copy of the context while the tree is
      // initialized; that copy goes with the scope, so the database is given back here.
      TKDBFirstFailure steps;
      steps.Run([&] { evaluator->Initialize(definition); });
      steps.Run([&] { installed->RestoreDatabaseManager(); });
      steps.Raise();
    });
  } catch (...) {
    try {
      Finalize();
    } catch (...) {
      // The open's own failure is the one to report.
    }
    throw;
  }
}

void TKDBRoutineManager::RunActivation(const std::function<void()>& Body) {
  std::unique_ptr<TKDBActivationValues> outer;
  if (FActivations > 0) outer = std::make_unique<TKDBActivationValues>(ReadDefinitionTokens());
  ++FActivations;
  try {
    Body();
  } catch (...) {
    --FActivations;
    if (outer) outer->Restore();
    throw;
  }
  --FActivations;
  if (outer) outer->Restore();
}

void TKDBRoutineManager::Finalize() {
  TKDBFirstFailure steps;
  if (FInitialized) {
    FInitialized = false;
    TKDBLocalExprEvaluator* evaluator = FDatabaseManager->ReadSessionManager()->ReadEvaluator();
    TKDBExprToken* definition = ReadDefinitionTokens();
    if (evaluator != nullptr && definition != nullptr)
      steps.Run([&] {
        TKDBContextScope scope(*evaluator, *FContext);
        evaluator->Reset(definition);
      });
  }
  if (ReadExternal()) steps.Run([&] { FRoutine->CloseModule(); });
  if (FLocked) {
    FLocked = false;
    steps.Run([&] {
      FDatabaseManager->ReadDatabaseLockManager()->UnlockObject(FRoutine->ReadLockableRole(), ltShared);
    });
  }
  steps.Raise();
}

// ---- TKDBOpenRoutines ------------------------------------------------------------------------------

TKDBOpenRoutines::~TKDBOpenRoutines() {
  // Each manager's destructor finalizes quietly.
  FManagers.clear();
}

TKDBRoutineManager* TKDBOpenRoutines::Open(TKDBRoutine* Routine) {
  auto found = FManagers.find(Routine);
  if (found != FManagers.end()) {
    ++found->second->FUseCount;
    return found->second.get();
  }
  auto manager = std::make_unique<TKDBRoutineManager>(FDatabaseManager, Routine);
  manager->Open();
  manager->FUseCount = 1;
  TKDBRoutineManager* opened = manager.get();
  FManagers.emplace(Routine, std::move(manager));
  return opened;
}

void TKDBOpenRoutines::Close(TKDBRoutineManager* Manager) {
  if (Manager == nullptr) return;
  auto found = FManagers.find(Manager->ReadRoutine());
  if (found == FManagers.end() || found->second.get() != Manager) return;
  if (--Manager->FUseCount > 0) return;
  // Taken out first: freeing the body's values may close other routines of this list.
  std::unique_ptr<TKDBRoutineManager> closing = std::move(found->second);
  FManagers.erase(found);
  closing->Finalize();
}

// ---- TKDBLocalProcedureManager -----------------------------------------------------------------------

TKDBLocalProcedureManager::TKDBLocalProcedureManager(TKDBLocalDatabaseManager* DatabaseManagerToUse)
    : FDatabaseManager(DatabaseManagerToUse), FContext(std::make_unique<TKDBEvaluatorContext>()) {
  TKDBLocalSessionManager* session = FDatabaseManager->ReadSessionManager();
  BindDatabaseContext(*FContext, FDatabaseManager);
  // The session's registry hands out the handle; the database's registers under the same one.
  session->ReadProcedureManagers().AddObject(this, false);
  FDatabaseManager->ReadProcedureManagers().SetObject(this);
}

TKDBLocalProcedureManager::~TKDBLocalProcedureManager() {
  TKDBLocalSessionManager* session = FDatabaseManager->ReadSessionManager();
  try {
    FDatabaseManager->ReadProcedureManagers().ClearObject(this);
    session->ReadProcedureManagers().RemoveObject(this, false);
    FResultStatement.reset();
    Reset();
  } catch (const std::exception& E) {
    try {
      session->LogException(E, FunctionFreeProcedure);
    } catch (...) {
      // A destructor never throws; the log is the only place left to tell.
    }
  } catch (...) {
  }
}

TKDBCatalog* TKDBLocalProcedureManager::ReadCatalog() const {
  return FDatabaseManager->ReadCatalog();
}

TKDBLocalExprEvaluator* TKDBLocalProcedureManager::Evaluator() const {
  return FDatabaseManager->ReadSessionManager()->ReadEvaluator();
}

std::unique_ptr<TKDBParamValues> TKDBLocalProcedureManager::CreateParamValues() {
  return std::make_unique<TKDBReferencedParamValues>(
      FDatabaseManager->ReadSessionManager()->ReadCharacterSet());
}

TKDBExprToken* TKDBLocalProcedureManager::ParamsClause() const {
  TKDBExprToken* definition = FRoutineManager != nullptr ? FRoutineManager->ReadDefinitionTokens() : nullptr;
  return definition != nullptr ? definition->ReadArgument(RoutineParamsSlot) : nullptr;
}

TKDBExprToken* TKDBLocalProcedureManager::ResultParamToken() const {
  TKDBExprToken* definition = FRoutineManager != nullptr ? FRoutineManager->ReadDefinitionTokens() : nullptr;
  TKDBExprToken* results = definition != nullptr ? definition->ReadArgument(RoutineResultSlot) : nullptr;
  return results != nullptr && results->ReadNumArguments() > 0 ? results->ReadArgument(0) : nullptr;
}

void TKDBLocalProcedureManager::RefreshParamValues() {
  TKDBParamValues* params = ReadParamValues();
  params->DeleteAll();
  if (TKDBExprToken* clause = ParamsClause()) {
    for (int32_t index = 0; index < clause->ReadNumArguments(); ++index)
      if (TKDBExprToken* param = clause->ReadArgument(index)) params->Add(param->ReadValue());
  }
  if (TKDBExprToken* result = ResultParamToken()) params->Add(result->ReadValue());
}

void TKDBLocalProcedureManager::BuildParamValues() {
  TKDBLocalExprEvaluator* evaluator = Evaluator();
  if (evaluator == nullptr) RaiseStatementNotSupported(nullptr);
  if (TKDBExprToken* clause = ParamsClause()) {
    for (int32_t index = 0; index < clause->ReadNumArguments(); ++index)
      if (TKDBExprToken* param = clause->ReadArgument(index)) evaluator->EvaluateToken(param);
  }
  if (TKDBExprToken* result = ResultParamToken()) evaluator->EvaluateToken(result);
  RefreshParamValues();
}

void TKDBLocalProcedureManager::Prepare(const KString& ProcedureToPrepare) {
  ReadParamValues()->DeleteAll();
  Reset();
  FProcedureName = ProcedureToPrepare;
  FRoutineManager = FDatabaseManager->OpenRoutine(KString(), ProcedureToPrepare);
  BuildParamValues();
}

void TKDBLocalProcedureManager::Reset() {
  ReadParamValues()->DeleteAll();
  TKDBRoutineManager* manager = FRoutineManager;
  FRoutineManager = nullptr;
  if (manager != nullptr) FDatabaseManager->CloseRoutine(manager);
}

TKDBValue* TKDBLocalProcedureManager::GetResultValue() const {
  TKDBExprToken* result = ResultParamToken();
  return result != nullptr ? result->ReadValue() : nullptr;
}

void TKDBLocalProcedureManager::EnterCall() {
  if (FRoutineManager == nullptr) RaiseNotPrepared();
  TKDBLocalExprEvaluator* evaluator = Evaluator();
  std::vector<TKDBExprToken*> tokens;
  if (TKDBExprToken* clause = ParamsClause()) {
    for (int32_t index = 0; index < clause->ReadNumArguments(); ++index)
      if (TKDBExprToken* param = clause->ReadArgument(index)) tokens.push_back(param);
  }
  if (TKDBExprToken* result = ResultParamToken()) tokens.push_back(result);
  // Every parameter is moved aside, also those whose argument is the caller's own parameter or
  // an INOUT: the call's caller copied the arguments already, and the caller's activation finds
  // its own values again when the call ends.
  size_t pushed = 0;
  try {
    for (TKDBExprToken* token : tokens) {
      evaluator->PushTokenValue(token);
      ++pushed;
      evaluator->EvaluateToken(token);
      token->ReadValue()->WriteNull(true);
    }
  } catch (...) {
    while (pushed > 0) evaluator->PopTokenValue(tokens[--pushed]);
    RefreshParamValues();
    throw;
  }
  RefreshParamValues();
}

void TKDBLocalProcedureManager::LeaveCall() {
  TKDBLocalExprEvaluator* evaluator = Evaluator();
  if (TKDBExprToken* result = ResultParamToken()) evaluator->PopTokenValue(result);
  if (TKDBExprToken* clause = ParamsClause()) {
    for (int32_t index = clause->ReadNumArguments() - 1; index >= 0; --index)
      if (TKDBExprToken* param = clause->ReadArgument(index)) evaluator->PopTokenValue(param);
  }
  RefreshParamValues();
}

void TKDBLocalProcedureManager::RunBody(TKDBLocalExprEvaluator& Evaluator) {
  TKDBRoutineManager& routine = *FRoutineManager;
  if (routine.ReadExternal()) {
    routine.ReadRoutine()->CallExternalRoutine(*ReadParamValues());
    return;
  }
  routine.RunActivation([&] { Evaluator.ExecuteRoutineBody(routine.ReadDefinitionTokens()); });
}

TKDBCursor* TKDBLocalProcedureManager::Execute() {
  if (FRoutineManager == nullptr) RaiseNotPrepared();
  TKDBLocalExprEvaluator* evaluator = Evaluator();
  if (evaluator == nullptr) RaiseStatementNotSupported(nullptr);
  TKDBLocalSessionManager* session = FDatabaseManager->ReadSessionManager();
  const KString typeName = FRoutineManager->ReadRoutine()->ReadDefinition()->ReadTypeName();
  TKDBExprToken* cursorReference =
      FRoutineManager->ReadDefinitionTokens()->ReadArgument(RoutineResultCursorSlot);
  FElapsedTime = 0;
  FResultStatement.reset();
  TKDBCursor* result = nullptr;
  try {
    if (!FInRoutine) {
      session->ExecuteStatusMessage(StatusPhaseStart, typeName, false, 0, false, 0);
      session->StartProgress();
    }
    session->RunAsSystemUser([&] {
      TKDBNestedActivation nesting(*session);
      TKDBContextScope scope(*evaluator, *FContext);
      try {
        RunBody(*evaluator);
      } catch (...) {
        // The body's WITH RETURN statement value goes with the failure.
        std::unique_ptr<TKDBValue> dropped;
        try {
          evaluator->TakeResultCursor(cursorReference, false, dropped);
        } catch (...) {
        }
        throw;
      }
      result = evaluator->TakeResultCursor(cursorReference, !FFreeReturnCursorStatement, FResultStatement);
    });
    if (!FInRoutine) {
      session->EndProgress();
      FElapsedTime = session->ReadTotalProgressTime();
      session->ExecuteStatusMessage(StatusPhaseCompleted, typeName, true, FElapsedTime, false, 0);
    }
  } catch (const std::exception& E) {
    if (!FInRoutine) {
      try {
        session->EndProgress();
        FElapsedTime = session->ReadTotalProgressTime();
        session->ExecuteStatusMessage(StatusPhaseNotCompleted, typeName, true, FElapsedTime, false, 0);
      } catch (...) {
        // The routine's own failure is what the caller hears of.
      }
    }
    session->LogException(E, FunctionExecuteProcedure);
    throw;
  }
  return result;
}

void TKDBLocalProcedureManager::RaiseNotPrepared() {
  throw EKDBException(
      901, FormatText(u"An attempt was made to execute the unprepared procedure %s", {FProcedureName}));
}

// ---- The database's routines --------------------------------------------------------------------------

TKDBRoutineManager* TKDBLocalDatabaseManager::OpenRoutine(const KString& SchemaName,
                                                          const KString& RoutineName) {
  // Privileges come from both files: a role granted or revoked by another session counts at the
  // next open here, as a grant on the routine does.
  TKDBConfigManager& config = *FSessionManager->ReadConfigManager();
  config.BeginRead();
  try {
    FCatalogManager->BeginRead();
  } catch (...) {
    config.EndRead();
    throw;
  }
  TKDBRoutineManager* manager = nullptr;
  try {
    TKDBSchema* schema = FindSchema(SchemaName);
    TKDBUser* user = FSessionManager->ReadCurrentUser();
    // Functions and procedures share one name space; a routine the user may not execute is
    // hidden as if it did not exist.
    TKDBSchemaList* list = schema->ReadFunctions();
    if (list->FindByName(RoutineName, nullptr, false) == nullptr) list = schema->ReadProcedures();
    auto* routine = static_cast<TKDBRoutine*>(list->FindByName(RoutineName, user, true));
    if (!FOpenRoutines) FOpenRoutines = std::make_unique<TKDBOpenRoutines>(this);
    manager = FOpenRoutines->Open(routine);
  } catch (...) {
    FCatalogManager->EndRead();
    config.EndRead();
    throw;
  }
  FCatalogManager->EndRead();
  config.EndRead();
  return manager;
}

void TKDBLocalDatabaseManager::CloseRoutine(TKDBRoutineManager* Manager) {
  if (FOpenRoutines) FOpenRoutines->Close(Manager);
}

TKDBProcedureManager* TKDBLocalDatabaseManager::PrepareProcedure(const KString& ProcedureToPrepare) {
  try {
    CheckOpen(FormatText(u"PREPARE PROCEDURE %s", {ProcedureToPrepare}));
    TKDBCachedProcedureManagers* cache = FStatementCaches ? FStatementCaches->Procedures.get() : nullptr;
    // Key 0 stands for no caching: no cache, or a name whose CRC happens to be 0.
    uint32_t key = 0;
    if (cache != nullptr) {
      key = StringCRC32(ProcedureToPrepare);
      if (TKDBBaseObject* hit = cache->Get(key, ProcedureToPrepare)) {
        ++FStatementCaches->ProcedureHits;
        return static_cast<TKDBLocalProcedureManager*>(hit);
      }
    }
    auto manager = std::make_unique<TKDBLocalProcedureManager>(this);
    manager->Prepare(ProcedureToPrepare);
    if (key != 0) {
      ++FStatementCaches->ProcedureMisses;
      cache->Add(key, manager.get());
    }
    // The registries (and, when cached, the cache) hold it now.
    return manager.release();
  } catch (const std::exception& E) {
    FSessionManager->LogException(E, FunctionPrepareProcedure);
    throw;
  }
}

void TKDBLocalDatabaseManager::FreeProcedureManager(TKDBProcedureManager*& ProcedureManager) {
  TKDBProcedureManager* manager = ProcedureManager;
  ProcedureManager = nullptr;
  if (manager == nullptr) return;
  auto* local = dynamic_cast<TKDBLocalProcedureManager*>(manager);
  TKDBCachedProcedureManagers* cache = FStatementCaches ? FStatementCaches->Procedures.get() : nullptr;
  if (local != nullptr && local->ReadCached() && cache != nullptr) {
    cache->Put(local);
    return;
  }
  // Registered here: its destructor unregisters it.
  delete manager;
}

void TKDBLocalDatabaseManager::ResetProcedureManagers() {
  TKDBFirstFailure steps;
  int32_t handle = 0;
  TKDBHandleObject* object = nullptr;
  while (ReadProcedureManagers().NextObject(handle, object))
    if (auto* manager = dynamic_cast<TKDBLocalProcedureManager*>(object))
      steps.Run([manager] { manager->Reset(); });
  steps.Raise();
}

}  // namespace kdb

// The prepared statement of a local database: compiling under the catalog's read lock, the
// parameters as the values of the tree's dynamic parameters, running through an executor or
// the evaluator's handlers inside the statement's own context, statement logging, and the
// statement value of scripts and routines.
#include "engine/local/kdblocal_statement.h"

#include <algorithm>
#include <vector>

#include "engine/base/kdbenginemgr.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_steps.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/storage/kdbstorage_container.h"

namespace kdb {

namespace {

// What a statement's text calls itself in status messages.
constexpr KStringView StatementTypeName = u"statement";

}  // namespace

// The session pointer is read once here and captured by value in all three callbacks, so the
// session has to outlive every use of Context. Binding again replaces the database and the
// callbacks together.
void BindDatabaseContext(TKDBEvaluatorContext& Context, TKDBLocalDatabaseManager* Database) {
  TKDBLocalSessionManager* session = Database->ReadSessionManager();
  Context.SetDatabaseManager(Database);
  Context.FOnProgress = [session](int32_t PercentDone, bool& Continue) {
    // The session's answer goes back through Continue: a false SetProgress tells the code that
    // reported the progress to stop.
    Continue = session->SetProgress(PercentDone);
  };
  Context.FOnStatusMessage = [session](const KString& Msg, bool UserStatus) {
    session->StatusMessage(Msg, UserStatus);
  };
  Context.FOnLogMessage = [session](const KString& Msg) { session->LogMessage(Msg); };
}

// Returns the exception instead of throwing it, so each caller writes its own throw. Line and
// Column are passed on twice: as words in the text and as the position the exception carries.
EKDBException NestedStatementError(int32_t Code, int32_t Line, int32_t Column, const KString& Msg,
                                   const EKDBException* Inner) {
  return NestedError(Code,
                     FormatText(u"An error occurred with the statement at line %s and column %s",
                                {IntegerToStr(Line), IntegerToStr(Column)}),
                     Msg, Inner, Line, Column);
}

// ---- TKDBDatabaseStatement ---------------------------------------------------------------------

TKDBExprToken* TKDBDatabaseStatement::Parse() {
  // The parser's result is released from its smart pointer, so whoever calls Parse owns the
  // returned tree.
  return BoundParser()
      .ParseStatement(TKDBParseOptions{} + poAllowParameters + poAllowQueries + poAllowDatabaseQualifier +
                      poAllowSchemaQualifier + poAllowTableQualifier + poAllowInto)
      .release();
}

void TKDBDatabaseStatement::ExpressionChanged() {
  TKDBCompiledExpr::ExpressionChanged();
}

// ---- TKDBLocalStatementManager -----------------------------------------------------------------

TKDBLocalStatementManager::TKDBLocalStatementManager(TKDBLocalDatabaseManager* DatabaseManagerToUse)
    : FDatabaseManager(DatabaseManagerToUse),
      FStatement(std::make_unique<TKDBDatabaseStatement>()),
      FResultCursorName(u"Query"),
      FContext(std::make_unique<TKDBEvaluatorContext>()) {
  // Catalog and effective user are set here and not in Prepare, which compiles with whatever the
  // statement already holds.
  FStatement->WriteCatalog(FDatabaseManager->ReadCatalog());
  FStatement->WriteEffectiveUser(FDatabaseManager->ReadSessionManager()->ReadCurrentUser());
  BindDatabaseContext(*FContext, FDatabaseManager);
  // Registration comes last: if an earlier step throws, the database's registry never holds a
  // half-built manager.
  FDatabaseManager->ReadStatementManagers().AddObject(this, false);
}

TKDBLocalStatementManager::~TKDBLocalStatementManager() {
  try {
    // Leaves the registry first, so the database no longer lists a manager that is being taken
    // apart. Reset still needs both the executor and the tree, and the executor was made from the
    // tree's root, hence the order Reset, executor, statement.
    FDatabaseManager->ReadStatementManagers().RemoveObject(this, false);
    Reset();
    FExecutor.reset();
    FStatement.reset();
  } catch (const std::exception& E) {
    try {
      FDatabaseManager->ReadSessionManager()->LogException(E, FunctionFreeStatement);
    } catch (...) {
      // A destructor never throws; the log is the only place left to tell.
    }
  } catch (...) {
  }
}

TKDBLocalExprEvaluator* TKDBLocalStatementManager::ReadEvaluator() const {
  return FDatabaseManager->ReadSessionManager()->ReadEvaluator();
}

std::unique_ptr<TKDBParamValues> TKDBLocalStatementManager::CreateParamValues() {
  return std::make_unique<TKDBReferencedParamValues>(
      FDatabaseManager->ReadSessionManager()->ReadCharacterSet());
}

// Decides between the two ways of running: true means an executor and status messages, false means
// the evaluator's handlers. A ttDYNSTATEMENT root with toINSERT answers true, one with toCREATE
// false, and a manager without a tree false.
bool TKDBLocalStatementManager::IsQueryOrDataChange() const {
  TKDBExprToken* root = Root();
  if (root == nullptr) return false;
  if (root->ReadTokenType() == ttQUERY) return true;
  TKDBTokenOperator op = root->ReadTokenOperator();
  return root->ReadTokenType() == ttDYNSTATEMENT && (op == toDELETE || op == toINSERT || op == toUPDATE);
}

// Refills the list from scratch, so a second call never appends to the first call's parameters; a
// null ParamsToken leaves it empty. Null arguments are skipped and later ones move up: arguments
// (a, null, c) give a list with c at index 1, not 2.
void TKDBLocalStatementManager::BuildParamValues(TKDBExprToken* ParamsToken) {
  TKDBParamValues* params = ReadParamValues();
  params->DeleteAll();
  if (ParamsToken == nullptr) return;
  TKDBLocalExprEvaluator* evaluator = ReadEvaluator();
  for (int32_t index = 0; index < ParamsToken->ReadNumArguments(); ++index) {
    TKDBExprToken* param = ParamsToken->ReadArgument(index);
    if (param == nullptr) continue;
    // Evaluation has to precede ReadValue. After a Reset the tree's run-time values are gone, and
    // this is where RebuildQueryExecutor gets the parameters' values back.
    evaluator->EvaluateToken(param);
    params->Add(param->ReadValue());
  }
}

// Compiling, collecting parameters and making the executor form one guarded step, so that a
// failure in any of them still reaches the two releases at the end. Only then does Raise report
// the failure.
void TKDBLocalStatementManager::Prepare(const KString& StatementToPrepare) {
  TKDBLocalExprEvaluator* evaluator = ReadEvaluator();
  // A closed session has no evaluator; refusing here leaves the statement's previous text
  // untouched.
  if (evaluator == nullptr) RaiseStatementNotSupported(nullptr);
  FStatement->WriteExpression(StatementToPrepare);
  TKDBCatalogManager* catalogManager = FDatabaseManager->ReadCatalogManager();
  catalogManager->BeginRead();
  TKDBFirstFailure steps;
  steps.Run([&] {
    FStatement->Compile();
    // Parameter tokens are evaluated below, which must happen in this statement's context and not
    // in the one the evaluator is currently running. The scope ends with the lambda, before the
    // locks are released.
    TKDBContextScope scope(*evaluator, *FContext);
    TKDBExprToken* root = Root();
    const bool query = root->ReadTokenType() == ttQUERY;
    if (query || IsQueryOrDataChange()) {
      // A query root carries the parameter slot itself, while INSERT, UPDATE and DELETE carry it
      // one level down, in their body. A missing body gives an empty parameter list.
      TKDBExprToken* body = query ? root : root->ReadArgument(StatementBodySlot);
      BuildParamValues(body != nullptr ? body->ReadArgument(QueryParamsSlot) : nullptr);
      // The executor's factory receives this manager, so the parameter list is filled before it is
      // called. RebuildQueryExecutor keeps the same order.
      CreateExecutor(root);
    } else if (root->ReadTokenType() == ttDYNSTATEMENT && root->ReadTokenOperator() == toCREATE &&
               root->ReadTokenID() == DDLKindTable) {
      // A table created from a query gets no executor, as the evaluator runs it, but the
      // parameters inside that query must still be exposed so that the caller can bind them.
      TKDBExprToken* source = root->ReadArgument(1);
      if (source != nullptr && source->ReadTokenType() == ttQUERY)
        BuildParamValues(source->ReadArgument(QueryParamsSlot));
    }
  });
  // This and the next step run even when the work above failed; otherwise the catalog would stay
  // locked for reading. The statement is unlocked first, while the read lock is still held.
  steps.Run([&] { FStatement->Unlock(); });
  steps.Run([&] { catalogManager->EndRead(); });
  steps.Raise();
}

// The default case may stand for DELETE only because both callers pass nothing but a query,
// INSERT, UPDATE or DELETE root. A new kind of data change needs its own case here as well as in
// IsQueryOrDataChange.
void TKDBLocalStatementManager::CreateExecutor(TKDBExprToken* Root) {
  TKDBExecutedStatement kind = TKDBExecutedStatement::Query;
  if (Root->ReadTokenType() == ttDYNSTATEMENT) {
    switch (Root->ReadTokenOperator()) {
      case toINSERT:
        kind = TKDBExecutedStatement::Insert;
        break;
      case toUPDATE:
        kind = TKDBExecutedStatement::Update;
        break;
      default:
        kind = TKDBExecutedStatement::Delete;
        break;
    }
  }
  // Queries and data changes run only through their executors; a session whose execution layer
  // runs no such kind refuses the statement here, before anything is cached.
  FExecutor = FDatabaseManager->ReadSessionManager()->ReadExecutionServices().CreateStatementExecutor(
      kind, *this, Root);
  if (FExecutor == nullptr) RaiseStatementNotSupported(Root);
}

namespace {

// Copies how a value is typed, not what it contains; the content follows with Assign, once the
// target has its type.
void TakeTypeAttributes(TKDBValue& Target, TKDBValue& Source) {
  Target.WriteDataType(Source.ReadDataType());
  Target.WriteSubType(Source.ReadSubType());
  Target.WriteLength(Source.ReadLength());
  Target.WriteScale(Source.ReadScale());
  Target.WriteCollation(Source.ReadCollation());
}

}  // namespace

// Saves the bound values, drops the old executor, collects the parameters again, restores the
// values and makes a new executor, all without compiling again. It opens no context scope of its
// own although it evaluates tokens, so it must be called inside one, as Execute does. It reads the
// parameter slot from the root itself and therefore fits queries only.
void TKDBLocalStatementManager::RebuildQueryExecutor() {
  TKDBExprToken* root = Root();
  TKDBParamValues& params = *ReadParamValues();
  // The values die with the tree's run-time values below: keep copies, type first.
  TKDBParamValues saved(params.ReadCharacterSet());
  for (int32_t index = 0; index < params.ReadCount(); ++index) {
    TKDBValue& source = *params.ReadItems(index);
    TKDBParamValue& copy = *saved.CreateNew();
    TakeTypeAttributes(copy, source);
    copy.Assign(source);
  }
  // Reset empties the parameter list and frees the tree's values, so it may run only after the
  // copies are complete. It also resets the old executor, which therefore has to be alive until
  // the next line.
  Reset();
  FExecutor.reset();
  TKDBCatalogManager* catalogManager = FDatabaseManager->ReadCatalogManager();
  catalogManager->BeginRead();
  TKDBFirstFailure steps;
  steps.Run([&] {
    BuildParamValues(root->ReadArgument(QueryParamsSlot));
    // The smaller count keeps the index inside both lists. With 3 parameters now and 2 saved,
    // indexes 0 and 1 are restored and the third stays as it was evaluated.
    for (int32_t index = 0; index < std::min(params.ReadCount(), saved.ReadCount()); ++index) {
      TKDBValue& target = *params.ReadItems(index);
      TKDBValue& copy = *saved.ReadItems(index);
      // A parameter the text left untyped was typed by whoever bound it; it keeps that type.
      if (target.ReadDataType() == 0 && copy.ReadDataType() != 0) TakeTypeAttributes(target, copy);
      target.Assign(copy);
    }
    // Comes after the restore, so the factory sees parameters with the types and values the caller
    // bound.
    CreateExecutor(root);
  });
  steps.Run([&] { FStatement->Unlock(); });
  steps.Run([&] { catalogManager->EndRead(); });
  steps.Raise();
}

namespace {

// Pre-order walk over every node below Root (operands, then arguments), without recursion:
// trees can be deep.
template <typename Visit>
void VisitTokens(TKDBExprToken* Root, Visit visit) {
  // Room for a statement's usual tree at once: a walk runs before every execution, and growing
  // the list a node at a time would allocate again at each doubling.
  constexpr size_t UsualPending = 64;
  std::vector<TKDBExprToken*> pending;
  pending.reserve(UsualPending);
  if (Root != nullptr) pending.push_back(Root);
  while (!pending.empty()) {
    TKDBExprToken* token = pending.back();
    pending.pop_back();
    // The node is read again after the visit to find its children, so a visitor must not free or
    // unlink it.
    visit(token);
    // The list is a stack, so children go on in reverse. For a node with operands L and R and
    // arguments A0 and A1 the pushes are A1, A0, R, L, and the visits come out as L, R, A0, A1,
    // each with its own subtree before the next.
    for (int32_t index = token->ReadNumArguments() - 1; index >= 0; --index)
      if (TKDBExprToken* argument = token->ReadArgument(index)) pending.push_back(argument);
    if (TKDBExprToken* right = token->ReadRightToken()) pending.push_back(right);
    if (TKDBExprToken* left = token->ReadLeftToken()) pending.push_back(left);
  }
}

void InitializeExecutionTokenValue(TKDBExprToken* Node) {
  // A node without a value needs no test: dynamic_cast of a null pointer gives null. The cast goes
  // sideways to an interface the value class implements in addition, so ordinary values are
  // skipped too.
  if (auto* execution = dynamic_cast<TKDBExecutionTokenValue*>(Node->ReadValue()))
    execution->InitializeForExecution();
}

}  // namespace

// Walks the whole tree on every call and keeps nothing, unlike TKDBRunStartValues, which remembers
// the nodes between runs.
void InitializeExecutionTokenValues(TKDBExprToken* Root) {
  VisitTokens(Root, InitializeExecutionTokenValue);
}

void ResetExecutionTokenValues(TKDBExprToken* Root) {
  VisitTokens(Root, [](TKDBExprToken* node) {
    if (auto* execution = dynamic_cast<TKDBExecutionTokenValue*>(node->ReadValue()))
      execution->ResetForExecution();
  });
}

// The two tests in the visitor are independent, so a value that is both a parameter reference and
// an execution value lands in both lists.
void TKDBRunStartValues::Gather(TKDBExprToken* Root) {
  FParamReferences.clear();
  FExecutionValues.clear();
  VisitTokens(Root, [this](TKDBExprToken* node) {
    TKDBValue* value = node->ReadValue();
    if (value == nullptr) return;
    if (node->ReadTokenType() == ttDYNPARAMREF)
      if (auto* reference = dynamic_cast<TKDBReferenceValue*>(value)) FParamReferences.push_back(reference);
    if (auto* execution = dynamic_cast<TKDBExecutionTokenValue*>(value))
      FExecutionValues.push_back(execution);
  });
  // Root and generation are noted only after the walk has finished. If the walk throws, the old
  // pair stays, which no longer matches, and the next Initialize gathers again instead of using
  // half-filled lists.
  FRoot = Root;
  FGeneration = ReadTokenTreeGeneration();
}

// With lists gathered at generation 40, a run that still finds 40 and the same root skips the
// walk. If a Reset in between released values and moved the number to 43, the stored pointers may
// be dead and the tree is walked again.
void TKDBRunStartValues::Initialize(TKDBExprToken* Root, bool TypeParameters) {
  if (Root != FRoot || ReadTokenTreeGeneration() != FGeneration) Gather(Root);
  if (TypeParameters) {
    for (TKDBReferenceValue* reference : FParamReferences) {
      // The caller may have bound another type than the one seen at the last run.
      if (TKDBValue* bound = reference->GetReferencedValue()) {
        reference->WriteDataType(bound->ReadDataType());
        reference->WriteSubType(bound->ReadSubType());
        reference->WriteScale(bound->ReadScale());
      }
    }
  }
  // Happens on every call, whether or not the lists were gathered anew, because each run needs
  // fresh execution values.
  for (TKDBExecutionTokenValue* execution : FExecutionValues) execution->InitializeForExecution();
}

// Runs through the executor if there is one, otherwise through the evaluator, inside the
// statement's own context either way. Queries and data changes are framed by a start and an end
// status message; a failure is reported as not completed, logged and thrown on.
TKDBCursor* TKDBLocalStatementManager::Execute() {
  TKDBExprToken* root = Root();
  TKDBLocalExprEvaluator* evaluator = ReadEvaluator();
  // A manager that was never prepared (or whose session closed) has nothing to run.
  if (root == nullptr || evaluator == nullptr) RaiseStatementNotSupported(root);
  TKDBLocalSessionManager* session = FDatabaseManager->ReadSessionManager();
  const bool dataStatement = IsQueryOrDataChange();
  // Only the evaluator's branch sets this again, so a statement run by an executor always answers
  // false.
  FStmtResult = false;
  bool completed = true;
  // Counted before the run, so a run that fails counts too.
  ++FExecutionCount;
  TKDBCursor* result = nullptr;
  try {
    if (dataStatement)
      session->ExecuteStatusMessage(StatusPhaseStart, StatementTypeName, false, 0, false, 0);
    {
      TKDBContextScope scope(*evaluator, *FContext);
      if (FExecutor != nullptr) {
        // Starts from the executor's present wishes, so a data change keeps its LiveResult and
        // Constrained and has only the plan wish overwritten below.
        TKDBExecutorWants wants = FExecutor->ReadWants();
        if (root->ReadTokenType() == ttQUERY) {
          // Also before the first run: the executor was made for the default wish, and its
          // nested queries cannot be prepared a second time without a rebuild.
          if (ReadWantLiveResult() != wants.LiveResult) {
            // LiveResult defaults to true, so a caller that wants a copy from a new default
            // executor causes one rebuild. The wish is then written as false, and later runs with
            // the same wish find both sides equal and keep the executor.
            RebuildQueryExecutor();
            // Read again because the rebuild replaced FExecutor, and the new one starts with
            // wishes of its own.
            wants = FExecutor->ReadWants();
          }
          wants.LiveResult = ReadWantLiveResult();
          wants.Constrained = ReadWantConstrained();
        }
        // Must follow a possible rebuild, which frees and remakes the tree's values, and must
        // precede the run, which relies on typed parameters and fresh execution values.
        FRunStart.Initialize(root, true);
        wants.ExecutionPlan = ReadWantExecutionPlan();
        FExecutor->WriteWants(wants);
        // A false answer is a stop by the progress handler, not an error: the run is reported as
        // not completed, but it is still logged and its result returned.
        completed = FExecutor->Execute(result);
      } else {
        evaluator->ExecuteStatement(root);
        // No executor measures this run, so the session's progress time stands in for it;
        // ReadElapsedTime hands it out later.
        FElapsedTime = session->ReadTotalProgressTime();
        // Read while the scope is still open, as the evaluator's context is this statement's only
        // until then.
        FStmtResult = evaluator->ReadContext()->FStatementResult;
      }
    }
    // A run that throws skips this line, so failed statements reach the exception log but not the
    // statement log.
    LogStatement();
    if (dataStatement)
      session->ExecuteStatusMessage(completed ? StatusPhaseCompleted : StatusPhaseNotCompleted,
                                    StatementTypeName, true, ReadElapsedTime(), true,
                                    ReadAffectedRowCount());
  } catch (const std::exception& E) {
    if (dataStatement) {
      try {
        session->ExecuteStatusMessage(StatusPhaseNotCompleted, StatementTypeName, true,
                                      ReadElapsedTime(), true, ReadAffectedRowCount());
      } catch (...) {
        // The statement's own failure is what the caller hears of.
      }
    }
    session->LogException(E, FunctionExecuteStatement);
    // Rethrows the original object with its type intact; TKDBStatementValue::Execute tells a
    // session's stop from a real failure by that type.
    throw;
  }
  return result;
}

void TKDBLocalStatementManager::LogStatement() {
  TKDBLocalSessionManager* session = FDatabaseManager->ReadSessionManager();
  TKDBEngineManager* engine = session->ReadEngineManager();
  TKDBEngineManagerSettings& settings = engine->ReadSettings();
  // The minimum itself still counts: with a minimum of 100, a run of 99 is skipped and one of 100
  // is logged.
  if (!settings.ReadStatementLogging() || ReadElapsedTime() < settings.ReadMinStatementExecutionTime())
    return;
  engine->ReadLoggedStatements().Add(session->ReadCurrentUserName(), session->ReadProcessName(),
                                     session->ReadHandle(), session->ReadName(), session->ReadDescription(),
                                     FDatabaseManager->ReadDatabase()->ReadName(),
                                     FStatement->ReadExpression(), ReadElapsedTime(), ReadAffectedRowCount());
}

// Each part is a step of its own, so one failure does not keep the others from being cleaned up;
// the first is raised at the end. The executor and the execution values are reset while the tree's
// values still exist, since the evaluator frees those last. On a manager that was never prepared
// only the parameter list is touched.
void TKDBLocalStatementManager::Reset() {
  TKDBFirstFailure steps;
  if (FExecutor != nullptr) steps.Run([&] { FExecutor->Reset(); });
  if (Root() != nullptr) steps.Run([&] { ResetExecutionTokenValues(Root()); });
  // The parameter list refers to the tree's values, which go now: it must not outlive them.
  // Without room left either, a caller that binds before preparing again gets the list's index
  // error instead of an empty slot to write through.
  steps.Run([&] {
    TKDBParamValues& params = *ReadParamValues();
    params.DeleteAll();
    params.WriteCapacity(0);
  });
  TKDBLocalExprEvaluator* evaluator = ReadEvaluator();
  // Once the session has closed there is no evaluator, and the tree's values stay until the tree
  // itself is freed.
  if (evaluator != nullptr && Root() != nullptr) {
    steps.Run([&] {
      TKDBContextScope scope(*evaluator, *FContext);
      evaluator->Reset(Root());
    });
  }
  steps.Raise();
}

// Root needs no null test, because an executor is made only from a compiled root. Data changes
// answer false whatever their executor says.
bool TKDBLocalStatementManager::ReadLiveResult() {
  return FExecutor != nullptr && Root()->ReadTokenType() == ttQUERY ? FExecutor->ReadLiveResult() : false;
}

KString TKDBLocalStatementManager::ReadExecutionPlan() {
  return FExecutor != nullptr ? FExecutor->ReadExecutionPlan() : KString();
}

int32_t TKDBLocalStatementManager::ReadAffectedRowCount() {
  return FExecutor != nullptr ? FExecutor->ReadAffectedRowCount() : 0;
}

// Without an executor only a ttDYNSTATEMENT root reports the time noted by Execute; any other root
// answers 0. LogStatement compares this number, so such a statement is logged only if the minimum
// is 0.
uint32_t TKDBLocalStatementManager::ReadElapsedTime() {
  if (FExecutor != nullptr) return FExecutor->ReadElapsedTime();
  TKDBExprToken* root = Root();
  return root != nullptr && root->ReadTokenType() == ttDYNSTATEMENT ? FElapsedTime : 0;
}

// ---- TKDBStatementValue ------------------------------------------------------------------------

TKDBStatementValue::TKDBStatementValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                                       TKDBExprToken* TokensToUse)
    : TKDBReferenceValue(CharacterSetToUse), FEvaluator(EvaluatorToUse), FTokens(TokensToUse) {}

TKDBStatementValue::~TKDBStatementValue() {
  try {
    UnPrepare();
  } catch (...) {
    // A destructor never throws; the database forgets the statement when it closes.
  }
}

// The row was made by the cursor and goes first. The field is cleared before anything is deleted,
// so a repeated call finds nothing left to free.
void TKDBStatementValue::ReleaseResult(bool FreeCursor) {
  FResultCursorRow.reset();
  TKDBCursor* cursor = FResultCursor;
  FResultCursor = nullptr;
  if (!FreeCursor || cursor == nullptr || FDatabaseManager == nullptr) return;
  // The database's registry owns a result cursor; one it no longer holds is not ours to free.
  // Deleting it unregisters it from the database and the session: removing it here first
  // would clear its handle, and the session's registry would keep it after it is gone.
  if (FDatabaseManager->ReadCursors().FindObject(cursor->ReadHandle()) != cursor) return;
  delete cursor;
}

// The old statement is given up before the new one is tried, so a failed Prepare leaves the name
// unprepared and not with its former statement.
void TKDBStatementValue::Prepare(const KString& StatementToPrepare, int32_t StartLine, int32_t StartColumn) {
  UnPrepare();
  TKDBEvaluatorContext* context = FEvaluator != nullptr ? FEvaluator->ReadContext() : nullptr;
  auto* database = context != nullptr
                       ? dynamic_cast<TKDBLocalDatabaseManager*>(context->FCurrentDatabaseManager)
                       : nullptr;
  // One test covers a missing evaluator, a missing context, no current database and a database
  // manager of another kind, as the cast gives null for the last two.
  if (database == nullptr) RaiseStatementNotSupported(FTokens);
  database->Open(ltNone);
  // Stored right after Open and before the statement is prepared. If PrepareStatement throws, the
  // next UnPrepare finds a database without a manager, skips the freeing and still gives back the
  // use that Open took.
  FDatabaseManager = database;
  FStatementManager = static_cast<TKDBLocalStatementManager*>(
      database->PrepareStatement(StatementToPrepare, StartLine, StartColumn));
}

// The result goes first because ReleaseResult needs FDatabaseManager to look the cursor up. The
// statement manager is then freed while the database is still open, and Close ends the use taken
// in Prepare. Both fields are cleared before that, so calling this again does nothing.
void TKDBStatementValue::UnPrepare() {
  TKDBLocalDatabaseManager* database = FDatabaseManager;
  TKDBFirstFailure steps;
  steps.Run([&] { ReleaseResult(true); });
  FDatabaseManager = nullptr;
  TKDBStatementManager* manager = FStatementManager;
  FStatementManager = nullptr;
  if (database != nullptr) {
    if (manager != nullptr) steps.Run([&] { database->FreeStatementManager(manager); });
    steps.Run([&] { database->Close(false); });
  }
  steps.Raise();
}

void TKDBStatementValue::CheckPrepared(int32_t Line, int32_t Column) {
  if (FStatementManager == nullptr)
    RaiseNotPrepared(FTokens != nullptr ? FTokens->ReadName() : KString(), Line, Column);
}

void TKDBStatementValue::Execute(TKDBExprToken* ParamsToken, int32_t Line, int32_t Column) {
  // A second run without closing the first result frees the earlier cursor here, even if the check
  // that follows fails.
  ReleaseResult(true);
  // Stands outside the try block: its error already names the statement and the position and would
  // otherwise be wrapped a second time.
  CheckPrepared(Line, Column);
  try {
    // Has to be set before the run, since the manager compares it with its executor's wish there
    // and rebuilds when they differ.
    FStatementManager->WriteWantLiveResult(FWantLiveResult);
    // Usable across the run because a rebuild refills this same list. The items in it are
    // replaced, though, so no pointer to a single item should be kept over Execute.
    TKDBParamValues& params = *FStatementManager->ReadParamValues();
    FEvaluator->AssignInputParams(ParamsToken, params);
    TKDBExprToken* upper = FTokens != nullptr ? FTokens->ReadUpperToken() : nullptr;
    // Only a statement that sits directly below a cursor declaration names its result after that
    // cursor; otherwise the manager keeps the name it has.
    if (upper != nullptr && upper->ReadTokenType() == ttCURSOR)
      FStatementManager->WriteResultCursorName(upper->ReadName());
    FResultCursor = FStatementManager->Execute();
    // Output parameters are copied back only after a run that did not throw.
    FEvaluator->AssignOutputParams(ParamsToken, params);
    if (FResultCursor != nullptr) {
      FResultCursorRow = FResultCursor->CreateRow(true);
      FResultCursor->GetCurrentRow(*FResultCursorRow, false);
    }
  } catch (const EKDBException& E) {
    // Keeps the original code and passes the exception itself on, which lets NestedError shorten
    // nested texts. The two handlers for other kinds of exception have no such inner error and use
    // code 900 with null.
    throw NestedStatementError(E.ErrorCode(), Line, Column, E.ErrorMsg(), &E);
  } catch (const EKDBAbortException&) {
    // A stop the session asked for is no failure of the statement.
    throw;
  } catch (const Exception& E) {
    throw NestedStatementError(900, Line, Column, E.Message(), nullptr);
  } catch (const std::exception& E) {
    throw NestedStatementError(900, Line, Column, FromUtf8(E.what()), nullptr);
  }
}

void TKDBStatementValue::CheckCursorOpen(const KString& Name, int32_t Line, int32_t Column) {
  if (FResultCursor == nullptr) RaiseCursorClosed(Name, Line, Column);
}

void TKDBStatementValue::CheckActiveRow(const KString& Name, int32_t Line, int32_t Column) {
  CheckCursorOpen(Name, Line, Column);
  // Row number 0 means the cursor stands on no row. The open check must come first, since the
  // cursor is dereferenced here.
  if (FResultCursor->ReadRowNumber() == 0) RaiseNoActiveRow(Name, Line, Column);
}

namespace {

[[noreturn]] void RaiseCursorError(const KString& Name, int32_t Line, int32_t Column, const KString& Msg) {
  throw EKDBException(1000, FormatText(u"An error occurred with the cursor %s at line %s and column %s (%s)",
                                       {Name, IntegerToStr(Line), IntegerToStr(Column), Msg}));
}

}  // namespace

void TKDBStatementValue::RaiseCursorClosed(const KString& Name, int32_t Line, int32_t Column) {
  RaiseCursorError(Name, Line, Column, u"An attempt was made to access a closed cursor");
}

void TKDBStatementValue::RaiseNoActiveRow(const KString& Name, int32_t Line, int32_t Column) {
  RaiseCursorError(Name, Line, Column, u"The cursor has no active row");
}

void TKDBStatementValue::RaiseNotPrepared(const KString& Name, int32_t Line, int32_t Column) {
  throw EKDBException(
      900,
      FormatText(u"An error occurred with the statement at line %s and column %s (%s)",
                 {IntegerToStr(Line), IntegerToStr(Column),
                  FormatText(u"An attempt was made to execute the unprepared statement %s", {Name})}),
      Line, Column);
}

void TKDBStatementValue::RaiseColumnCountMismatch(const KString& Name, const KString& What, int32_t Line,
                                                  int32_t Column) {
  RaiseCursorError(
      Name, Line, Column,
      FormatText(u"The number of columns in the cursor does not match the source or target values for the %s",
                 {What}));
}

// ---- Caches ------------------------------------------------------------------------------------

namespace {

// The two types are unrelated by inheritance, so only a dynamic cast on the actual object can find
// the interface; it gives null for a manager that lacks it.
TKDBCacheableManager* AsCacheable(TKDBBaseObject* Manager) {
  return dynamic_cast<TKDBCacheableManager*>(Manager);
}

}  // namespace

TKDBCachedManagers::TKDBCachedManagers(TKDBLocalDatabaseManager* DatabaseManagerToUse, int32_t Size)
    : FDatabaseManager(DatabaseManagerToUse), FManagers(Size) {
  // The callback holds this object's address, so the cache must stay where it was built; the
  // deleted copy operations keep to that.
  FManagers.WriteOnRemove([this](TKDBBaseObject* Manager) { ManagerRemoved(Manager); });
}

TKDBCachedManagers::~TKDBCachedManagers() {
  try {
    Clear(false);
  } catch (...) {
    // Forgetting entries does not fail; nothing to report from a destructor.
  }
}

TKDBBaseObject* TKDBCachedManagers::Get(uint32_t ID, const KString& Text) {
  // The ID alone does not decide. If texts A and B share one ID, a request for B passes over the
  // entry of A, and without an idle entry for B the answer is null.
  return FManagers.Get(ID, [&Text](TKDBBaseObject* Manager) {
    TKDBCacheableManager* cacheable = AsCacheable(Manager);
    return cacheable != nullptr && cacheable->ReadCacheText() == Text;
  });
}

// The type is checked before anything is stored, so no entry lacks a Cached flag. The flag is set
// only after the insertion worked; if that throws, the manager remains unmarked and its user still
// has to free it.
void TKDBCachedManagers::Add(uint32_t ID, TKDBBaseObject* Manager) {
  TKDBCacheableManager* cacheable = AsCacheable(Manager);
  if (cacheable == nullptr) throw EInvalidOperation(std::string_view("Only prepared managers can be cached"));
  FManagers.Add(ID, Manager);
  cacheable->WriteCached(true);
}

void TKDBCachedManagers::Put(TKDBBaseObject* Manager) {
  FManagers.Put(Manager);
}

void TKDBCachedManagers::Clear(bool NotInUseOnly) {
  // Without freeing, the database's registry still holds every manager and frees them as it
  // closes.
  FManagers.Clear(NotInUseOnly);
}

// Clearing the flag passes ownership back to whoever is using the manager. It is virtual and
// reached through the callback set in the constructor.
void TKDBCachedManagers::ManagerRemoved(TKDBBaseObject* Manager) {
  if (TKDBCacheableManager* cacheable = AsCacheable(Manager)) cacheable->WriteCached(false);
}

}  // namespace kdb

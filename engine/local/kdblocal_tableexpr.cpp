// Table expressions run through the session's evaluator: a default, generated or computed
// column's expression or a check condition is prepared in a context of its table's database,
// and each row it is evaluated for becomes that context's current row for the evaluation. A
// nested evaluation of the same tree (a function in it writes the same table) keeps the outer
// one's intermediate values aside.
#include "engine/local/kdblocal_tableexpr.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_procedure.h"
#include "engine/local/kdblocal_statement.h"

namespace kdb {

TKDBLocalDatabaseManager* FindSessionDatabase(TKDBLocalSessionManager& Session, const TKDBCatalog* Catalog) {
  if (Catalog == nullptr) return nullptr;
  int32_t handle = 0;
  TKDBHandleObject* object = nullptr;
  while (Session.ReadDatabaseManagers().NextObject(handle, object)) {
    auto* database = dynamic_cast<TKDBLocalDatabaseManager*>(object);
    if (database != nullptr && database->ReadCatalog() == Catalog) return database;
  }
  return nullptr;
}

namespace {

TKDBVirtualTable* TableOf(TKDBCatalogExpr& Expression) {
  return dynamic_cast<TKDBVirtualTable*>(Expression.GetCurrentTable());
}

}  // namespace

bool TKDBLocalTableExpressions::Handles(TKDBCatalogExpr& Expression) {
  return dynamic_cast<TKDBColumnExpr*>(&Expression) != nullptr ||
         dynamic_cast<TKDBCheckExpr*>(&Expression) != nullptr;
}

TKDBLocalExprEvaluator& TKDBLocalTableExpressions::Evaluator() {
  TKDBLocalExprEvaluator* evaluator = FSession->ReadEvaluator();
  if (evaluator == nullptr)
    throw EKDBException(
        9999,
        u"The expression cannot be evaluated: no statement evaluator is connected (the session is not open)");
  return *evaluator;
}

TKDBLocalTableExpressions::TPrepared& TKDBLocalTableExpressions::Prepared(TKDBCatalogExpr& Expression) {
  auto found = FExpressions.find(&Expression);
  if (found != FExpressions.end()) {
    // A tree compiled afresh lost the run-time values of the one prepared: its entry goes.
    if (found->second.Tokens == Expression.ReadTokens() || found->second.Activations > 0)
      return found->second;
    FComputed.erase(found->second.Tokens);
    FExpressions.erase(found);
  }
  TKDBVirtualTable* table = TableOf(Expression);
  TKDBLocalDatabaseManager* database =
      table != nullptr ? FindSessionDatabase(*FSession, table->ReadCatalog()) : nullptr;
  if (database == nullptr)
    throw EKDBException(
        9999, FormatText(u"An error occurred with the %s %s (%s)",
                         {Expression.ReadTypeName(), table != nullptr ? table->ReadName() : KString(),
                          u"The table's database is not open in this session"}));
  TKDBLocalExprEvaluator& evaluator = Evaluator();
  TPrepared prepared;
  prepared.Table = table;
  prepared.Context = std::make_unique<TKDBEvaluatorContext>();
  BindDatabaseContext(*prepared.Context, database);
  prepared.Context->FCurrentTable = table;
  // Sub-queries and routines the expression names are set up as the system user, as the
  // table's triggers are; the rows are evaluated as the user who writes them.
  FSession->RunAsSystemUser([&] {
    if (!Expression.ReadCompiled()) Expression.Compile();
    TKDBContextScope scope(evaluator, *prepared.Context);
    try {
      evaluator.Initialize(Expression.ReadTokens());
    } catch (...) {
      // Whatever the tree got before the failure goes with it.
      try {
        evaluator.Reset(Expression.ReadTokens());
      } catch (...) {
        // The preparation's own failure is what the table manager hears of.
      }
      throw;
    }
  });
  prepared.Tokens = Expression.ReadTokens();
  TPrepared& entry = FExpressions.emplace(&Expression, std::move(prepared)).first->second;
  if (dynamic_cast<TKDBComputedColumnExpr*>(&Expression) != nullptr && entry.Tokens != nullptr)
    FComputed[entry.Tokens] = &Expression;
  return entry;
}

void TKDBLocalTableExpressions::Initialize(TKDBCatalogExpr& Expression) {
  TKDBVirtualTable* table = TableOf(Expression);
  if (table == nullptr || FindSessionDatabase(*FSession, table->ReadCatalog()) == nullptr) return;
  Prepared(Expression);
}

void TKDBLocalTableExpressions::Forget(TKDBCatalogExpr& Expression, TPrepared& Prepared) noexcept {
  try {
    if (TKDBLocalExprEvaluator* evaluator = FSession->ReadEvaluator()) {
      TKDBContextScope scope(*evaluator, *Prepared.Context);
      // Only the tree that was prepared: a tree compiled since has no values of ours.
      if (Prepared.Tokens == Expression.ReadTokens()) evaluator->Reset(Prepared.Tokens);
    }
  } catch (...) {
    // Freeing run-time values has nothing to report to a table manager that is finishing.
  }
  FComputed.erase(Prepared.Tokens);
  FExpressions.erase(&Expression);
}

void TKDBLocalTableExpressions::Reset(TKDBCatalogExpr& Expression) noexcept {
  auto found = FExpressions.find(&Expression);
  if (found == FExpressions.end() || found->second.Activations > 0) return;
  Forget(Expression, found->second);
}

void TKDBLocalTableExpressions::Run(TKDBExprToken* Tokens, const TKDBEvaluatorContext& Context,
                                    TKDBVirtualTable* Table, int32_t& Activations, TKDBRowValues& Row,
                                    TKDBValue& Target) {
  if (Tokens == nullptr) {
    Target.WriteNull(true);
    return;
  }
  TKDBLocalExprEvaluator& evaluator = Evaluator();
  // A run from inside a run of this tree: the outer one's operands wait for it to go on.
  std::unique_ptr<TKDBActivationValues> outer;
  if (Activations > 0) outer = std::make_unique<TKDBActivationValues>(Tokens);
  try {
    TKDBActivationScope activation(Activations);
    TKDBContextScope scope(evaluator, Context);
    TKDBEvaluatorContext& context = *evaluator.ReadContext();
    context.FCurrentTable = Table;
    context.FCurrentRowValues = &Row;
    evaluator.Evaluate(Tokens);
    TKDBValue* result = Tokens->ReadValue();
    if (result == nullptr)
      Target.WriteNull(true);
    else
      Target.Assign(*result);
  } catch (...) {
    if (outer) outer->Restore();
    throw;
  }
  if (outer) outer->Restore();
}

void TKDBLocalTableExpressions::Evaluate(TKDBCatalogExpr& Expression, TKDBRowValues& Row, TKDBValue& Target) {
  TPrepared& prepared = Prepared(Expression);
  Run(prepared.Tokens, *prepared.Context, prepared.Table, prepared.Activations, Row, Target);
}

void TKDBLocalTableExpressions::EvaluateComputed(TKDBRowValues& Row, TKDBExprToken* Tokens,
                                                 TKDBValue& Value) {
  auto found = FComputed.find(Tokens);
  if (found != FComputed.end()) {
    Evaluate(*found->second, Row, Value);
    return;
  }
  // A row of a table no manager of this session prepared: the evaluation in effect, or the
  // session itself, gives the database.
  TKDBLocalExprEvaluator& evaluator = Evaluator();
  const TKDBEvaluatorContext* current = evaluator.ReadContext();
  const TKDBEvaluatorContext& base = current != nullptr ? *current : *FSession->ReadContext();
  Run(Tokens, base, nullptr, FUnpreparedActivations, Row, Value);
}

}  // namespace kdb

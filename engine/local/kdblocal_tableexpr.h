// Column defaults, generated and computed columns and check conditions of a session's tables at
// run time: each expression's tree is prepared in the session's evaluator, in a context bound to
// its table's database, while its table manager is in use, and evaluated per row with that row
// as the context's current row.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "engine/local/kdblocal_eval.h"

namespace kdb {

class TKDBCatalog;
class TKDBCatalogExpr;
class TKDBLocalDatabaseManager;
class TKDBLocalSessionManager;
class TKDBVirtualTable;

// The database of Session that holds Catalog; null when none is open there. Borrowed.
TKDBLocalDatabaseManager* FindSessionDatabase(TKDBLocalSessionManager& Session, const TKDBCatalog* Catalog);

// The table expressions of one session that its table managers have prepared.
//
// States of one expression: unknown -> prepared (Initialize, or its first Evaluate: the tree
// compiled and its run-time values made in a context bound to the table's database) ->
// evaluated any number of times, nested evaluations included -> forgotten by Reset (its run-time
// values freed). A tree compiled afresh since its preparation is prepared again before it is
// evaluated. Invariants: FExpressions holds exactly the prepared expressions, each with the tree
// it prepared; FComputed maps the tree of every prepared computed column to its expression;
// Activations counts the evaluations of that expression under way.
class TKDBLocalTableExpressions : public TKDBBaseObject {
 public:
  // Borrowed; the session outlives the list.
  explicit TKDBLocalTableExpressions(TKDBLocalSessionManager* SessionToUse) : FSession(SessionToUse) {}
  ~TKDBLocalTableExpressions() override = default;
  TKDBLocalTableExpressions(const TKDBLocalTableExpressions&) = delete;
  TKDBLocalTableExpressions& operator=(const TKDBLocalTableExpressions&) = delete;

  // Whether Expression is a column's default, generated or computed expression or a check
  // constraint's condition.
  static bool Handles(TKDBCatalogExpr& Expression);
  // Prepares or frees the run-time values of Expression's tree; Reset never raises. A table of
  // a database this session has not opened is prepared at its first evaluation, which then
  // says why it cannot be.
  void Initialize(TKDBCatalogExpr& Expression);
  void Reset(TKDBCatalogExpr& Expression) noexcept;
  // Evaluates Expression with Row as the current row and assigns the result to Target (NULL
  // when the expression has no tree). Failures of the expression pass on unchanged.
  void Evaluate(TKDBCatalogExpr& Expression, TKDBRowValues& Row, TKDBValue& Target);
  // The same for a computed column's tree (borrowed). A tree no table prepared is evaluated in
  // a copy of the context in effect, or of the session's when there is none.
  void EvaluateComputed(TKDBRowValues& Row, TKDBExprToken* Tokens, TKDBValue& Value);

 private:
  struct TPrepared {
    TKDBVirtualTable* Table = nullptr;  // borrowed: the expression's table
    std::unique_ptr<TKDBEvaluatorContext> Context;
    TKDBExprToken* Tokens = nullptr;  // borrowed from the expression: the tree prepared
    int32_t Activations = 0;
  };

  TKDBLocalExprEvaluator& Evaluator();
  // The prepared entry of Expression, preparing it when it is unknown or its tree changed.
  TPrepared& Prepared(TKDBCatalogExpr& Expression);
  void Forget(TKDBCatalogExpr& Expression, TPrepared& Prepared) noexcept;
  // Evaluates Tokens over Row in a copy of Context, with Table as the current table, into
  // Target. Activations counts the run; a nested run of the same tree gives the outer one its
  // intermediate values back.
  void Run(TKDBExprToken* Tokens, const TKDBEvaluatorContext& Context, TKDBVirtualTable* Table,
           int32_t& Activations, TKDBRowValues& Row, TKDBValue& Target);

  TKDBLocalSessionManager* FSession;  // borrowed
  std::map<TKDBCatalogExpr*, TPrepared> FExpressions;
  std::map<TKDBExprToken*, TKDBCatalogExpr*> FComputed;
  // Evaluations of computed trees that no table prepared.
  int32_t FUnpreparedActivations = 0;
};

}  // namespace kdb

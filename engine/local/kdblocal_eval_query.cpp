// The evaluator's hooks for queries, FROM sources and aggregates: they forward to the query
// layer, which registers its functions once for the process. The table is read without a lock
// on every call (aggregates run once per source row), so it is published through an atomic
// pointer to a copy that is never freed.
#include <atomic>

#include "engine/local/kdblocal_eval.h"

namespace kdb {

namespace {

std::atomic<const TKDBQueryEvaluation*> RegisteredQueryEvaluation{nullptr};

const TKDBQueryEvaluation* QueryHooks() {
  return RegisteredQueryEvaluation.load(std::memory_order_acquire);
}

}  // namespace

void RegisterQueryEvaluation(const TKDBQueryEvaluation& Hooks) {
  // Kept for the life of the process: evaluators on other threads may be reading the old one.
  RegisteredQueryEvaluation.store(new TKDBQueryEvaluation(Hooks), std::memory_order_release);
}

bool FillTableFromQuery(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* QueryToken,
                        const std::function<TKDBBaseTable*()>& CreateTable, bool IncludeRows) {
  const TKDBQueryEvaluation* hooks = QueryHooks();
  if (hooks == nullptr || hooks->FillTable == nullptr) RaiseStatementNotSupported(QueryToken);
  return hooks->FillTable(Evaluator, QueryToken, CreateTable, IncludeRows);
}

void TKDBLocalExprEvaluator::EvaluateQuery(TKDBExprToken* Token) {
  const TKDBQueryEvaluation* hooks = QueryHooks();
  if (hooks == nullptr) RaiseStatementNotSupported(Token);
  hooks->EvaluateQuery(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateTableRef(TKDBExprToken* Token) {
  const TKDBQueryEvaluation* hooks = QueryHooks();
  if (hooks == nullptr) RaiseStatementNotSupported(Token);
  hooks->EvaluateTableRef(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateCount(TKDBExprToken* Token) {
  if (const TKDBQueryEvaluation* hooks = QueryHooks()) hooks->EvaluateAggregate(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateList(TKDBExprToken* Token) {
  if (const TKDBQueryEvaluation* hooks = QueryHooks()) hooks->EvaluateAggregate(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateMax(TKDBExprToken* Token) {
  if (const TKDBQueryEvaluation* hooks = QueryHooks()) hooks->EvaluateAggregate(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateMin(TKDBExprToken* Token) {
  if (const TKDBQueryEvaluation* hooks = QueryHooks()) hooks->EvaluateAggregate(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateSum(TKDBExprToken* Token) {
  if (const TKDBQueryEvaluation* hooks = QueryHooks()) hooks->EvaluateAggregate(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateSumSquare(TKDBExprToken* Token) {
  if (const TKDBQueryEvaluation* hooks = QueryHooks()) hooks->EvaluateAggregate(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateInQuery(TKDBExprToken* ValueToken, int32_t PartialLength,
                                             TKDBExprToken* QueryToken, TKDBExprToken* InToken) {
  const TKDBQueryEvaluation* hooks = QueryHooks();
  if (hooks == nullptr) RaiseStatementNotSupported(QueryToken);
  hooks->EvaluateInQuery(*this, ValueToken, PartialLength, QueryToken, InToken);
}

void TKDBLocalExprEvaluator::EvaluateExists(TKDBExprToken* QueryToken, TKDBExprToken* Token) {
  const TKDBQueryEvaluation* hooks = QueryHooks();
  if (hooks == nullptr) RaiseStatementNotSupported(QueryToken);
  hooks->EvaluateExists(*this, QueryToken, Token);
}

}  // namespace kdb

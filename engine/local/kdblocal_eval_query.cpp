// The evaluator's hooks for queries, FROM sources and aggregates: they forward to the session's
// execution services, which a session without an execution layer answers by refusing the query
// and leaving the aggregate alone.
#include "engine/local/kdblocal_eval.h"

namespace kdb {

void TKDBLocalExprEvaluator::EvaluateQuery(TKDBExprToken* Token) {
  FExecution.EvaluateQuery(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateTableRef(TKDBExprToken* Token) {
  FExecution.EvaluateTableRef(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateCount(TKDBExprToken* Token) {
  FExecution.EvaluateAggregate(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateList(TKDBExprToken* Token) {
  FExecution.EvaluateAggregate(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateMax(TKDBExprToken* Token) {
  FExecution.EvaluateAggregate(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateMin(TKDBExprToken* Token) {
  FExecution.EvaluateAggregate(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateSum(TKDBExprToken* Token) {
  FExecution.EvaluateAggregate(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateSumSquare(TKDBExprToken* Token) {
  FExecution.EvaluateAggregate(*this, Token);
}

void TKDBLocalExprEvaluator::EvaluateInQuery(TKDBExprToken* ValueToken, int32_t PartialLength,
                                             TKDBExprToken* QueryToken, TKDBExprToken* InToken) {
  FExecution.EvaluateInQuery(*this, ValueToken, PartialLength, QueryToken, InToken);
}

void TKDBLocalExprEvaluator::EvaluateExists(TKDBExprToken* QueryToken, TKDBExprToken* Token) {
  FExecution.EvaluateExists(*this, QueryToken, Token);
}

}  // namespace kdb

// Condition preparation of filters and query conditions: normalization, linked columns, bitmap
// reset and the optimizer's annotations.
#include "engine/sql/kdbexpr_compiled.h"

namespace kdb {

void TKDBCompiledExpr::Normalize(bool CaseInsensitiveMatch, bool NoPartialMatch) {
  (void)CaseInsensitiveMatch;
  (void)NoPartialMatch;
}

void TKDBCompiledExpr::SetupLinkedColumns(TKDBExprToken* TargetTableToken) {
  (void)TargetTableToken;
}

void TKDBCompiledExpr::ResetBitmaps() {}

void TKDBCompiledExpr::Optimize() {}

}  // namespace kdb

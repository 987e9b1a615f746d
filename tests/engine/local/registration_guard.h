// The evaluator's handlers and value classes are registered for the whole process, and tests
// share the process in any order. A test that needs a table of its own (nothing registered, or
// one handler more) holds this guard: it gives the process back the tables it found, so neither
// what other tests registered leaks in nor what this test registers leaks out.
#pragma once

#include <memory>

#include "engine/local/kdblocal_eval.h"

namespace kdb::testing {

class TScopedEvaluatorTables {
 public:
  enum class TStart { Empty, AsRegistered };
  // Empty: the tables of a process that registered nothing (evaluators made from now on refuse
  // every statement and every value class that is not built in); AsRegistered: as they are.
  explicit TScopedEvaluatorTables(TStart Start = TStart::Empty) {
    if (Start == TStart::Empty) RegisterEvaluatorTables(TKDBEvaluatorTables());
  }
  ~TScopedEvaluatorTables() { RegisterEvaluatorTables(*FSaved); }
  TScopedEvaluatorTables(const TScopedEvaluatorTables&) = delete;
  TScopedEvaluatorTables& operator=(const TScopedEvaluatorTables&) = delete;

 private:
  // Taken before the constructor's body runs.
  std::unique_ptr<TKDBEvaluatorTables> FSaved = CopyRegisteredEvaluatorTables();
};

}  // namespace kdb::testing

// The base of the executors of data statements (queries, INSERT, UPDATE and DELETE): the
// evaluator and an evaluation context of its own, the statement's tree, the affected row count,
// the timing of the last execution and the execution-plan text, a report the statement manager
// hands to the application on request. Plan lines wrap at 80 characters, and numbers in the plan
// are written with "." whatever the process's separator settings, so a plan reads the same
// everywhere.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/base/kdbstring_builder.h"
#include "engine/exec/kdbexec_progress.h"
#include "engine/local/kdblocal_eval.h"

namespace kdb {

class TKDBCatalog;
class TKDBExecutionManager;
class TKDBExprToken;

// Measures an execution: never stops it and reports nothing (what the user sees as progress
// comes from the session, which the executors call themselves).
class TKDBExecutionProgress final : public TKDBQuietProgress {
 public:
  // ExecutionManagerToUse is borrowed: the manager that owns this progress object.
  explicit TKDBExecutionProgress(TKDBExecutionManager* ExecutionManagerToUse)
      : FExecutionManager(ExecutionManagerToUse) {}

  TKDBExecutionManager* ReadExecutionManager() const { return FExecutionManager; }

  bool DoProgress() override { return true; }
  bool DoAbortCheck() override { return true; }

 private:
  TKDBExecutionManager* FExecutionManager;  // borrowed: the owner
};

// One executor of one prepared statement of one session (used by that session's thread only).
//
// State: the plan text lives from one execution to the next (an executor decides when to clear
// and rewrite it); AffectedRowCount and ElapsedTime describe the last execution, zeroed by the
// base Execute at its start. StartExecution and FinishExecution bracket the timing; executors
// call FinishExecution on every way out so ElapsedTime is set also after a failure.
class TKDBExecutionManager : public TKDBBaseObject {
 public:
  // Plan lines wrap at this width; rules of the plan sections are this long.
  static constexpr int32_t PlanLineWidth = 80;

  // EvaluatorToUse and TokensToUse are borrowed and outlive the manager. The manager's context
  // is bound to the current database of the evaluator's installed context (none outside one).
  TKDBExecutionManager(TKDBLocalExprEvaluator* EvaluatorToUse, TKDBExprToken* TokensToUse);
  ~TKDBExecutionManager() override;
  TKDBExecutionManager(const TKDBExecutionManager&) = delete;
  TKDBExecutionManager& operator=(const TKDBExecutionManager&) = delete;

  // Appends Value as the next line (CR LF before it unless the text is empty): wrapped at the
  // last blank or comma of any line growing past 80 characters with WrapLines, unchanged without.
  // An empty Value adds an empty line, except as the very first line, where it adds nothing.
  virtual void AddExecutionPlanLine(KStringView Value, bool WrapLines);
  virtual void ClearExecutionPlan();
  // The base does nothing here (and has no parameters).
  virtual void Prepare() {}
  virtual bool HasParams() { return false; }
  virtual void InitializeParams() {}
  virtual void Reset() {}
  // The base: counts and timing zeroed, InitializeParams; False. Every executor calls it first.
  virtual bool Execute();

  // Borrowed.
  TKDBLocalExprEvaluator* ReadEvaluator() const { return FEvaluator; }
  TKDBEvaluatorContext& ReadContext() const { return *FContext; }
  TKDBExprToken* ReadTokens() const { return FTokens; }
  TKDBProgress& ReadProgress() const { return *FProgress; }
  // The catalog of the context's database; null without a local database. Borrowed.
  TKDBCatalog* ReadCatalog() const;

  int32_t ReadAffectedRowCount() const { return FAffectedRowCount; }
  void WriteAffectedRowCount(int32_t Value) { FAffectedRowCount = Value; }
  uint32_t ReadElapsedTime() const { return FElapsedTime; }

  KString GetExecutionPlan() const { return FExecutionPlanBuilder->ToString(); }
  void SetExecutionPlan(KStringView Value);
  void StartExecution();
  // ElapsedTime := the milliseconds since StartExecution.
  void FinishExecution();

  // Plan pieces the executors share: an empty line, a rule of Count copies of Character, and
  // the closing section of an execution that ended without an exception (Verb says what
  // happened to the rows counted: "returned", "inserted", ...).
  void AddExecutionPlanBlank() { AddExecutionPlanLine(KStringView(), true); }
  void AddExecutionPlanRule(char16_t Character, int32_t Count);
  void AddExecutionPlanClosing(bool Aborted, KStringView Verb = u"returned");
  // Seconds of Milliseconds as plan text: "1.5" for 1500, "2" for 2000.
  static KString FormatPlanSeconds(uint32_t Milliseconds);

 private:
  TKDBLocalExprEvaluator* FEvaluator;  // borrowed: the session's evaluator
  std::unique_ptr<TKDBEvaluatorContext> FContext;
  TKDBExprToken* FTokens;  // borrowed: the statement's or query's tree
  std::unique_ptr<TKDBStringBuilder> FExecutionPlanBuilder;
  int32_t FAffectedRowCount = 0;
  std::unique_ptr<TKDBProgress> FProgress;
  uint32_t FElapsedTime = 0;
};

}  // namespace kdb

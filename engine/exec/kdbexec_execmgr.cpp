// The executors' common base: context, timing and the plan text with its line wrapping, rules
// and closing section.
#include "engine/exec/kdbexec_execmgr.h"

#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/local/kdblocal_database.h"

namespace kdb {

namespace {

// The builder starts this large at the first line: most plans fit without growing.
constexpr int32_t InitialPlanCapacity = 2048;

}  // namespace

TKDBExecutionManager::TKDBExecutionManager(TKDBLocalExprEvaluator* EvaluatorToUse, TKDBExprToken* TokensToUse)
    : FEvaluator(EvaluatorToUse),
      FContext(std::make_unique<TKDBEvaluatorContext>()),
      FTokens(TokensToUse),
      FExecutionPlanBuilder(std::make_unique<TKDBStringBuilder>()),
      FProgress(std::make_unique<TKDBExecutionProgress>(this)) {
  // The database is taken once, here: a context the evaluator installs later does not rebind this
  // manager. A null evaluator or no installed context leaves the database null.
  const TKDBEvaluatorContext* current = EvaluatorToUse != nullptr ? EvaluatorToUse->ReadContext() : nullptr;
  FContext->SetDatabaseManager(current != nullptr ? current->FCurrentDatabaseManager : nullptr);
}

TKDBExecutionManager::~TKDBExecutionManager() {
  // Explicit resets fix the order; left to the members, reverse declaration order would free the
  // progress object first.
  FExecutionPlanBuilder.reset();
  FContext.reset();
  FProgress.reset();
}

TKDBCatalog* TKDBExecutionManager::ReadCatalog() const {
  // The cast gives null both for an unbound context and for a database that is not local.
  auto* database = dynamic_cast<TKDBLocalDatabaseManager*>(FContext->FDatabaseManager);
  return database != nullptr ? database->ReadCatalog() : nullptr;
}

bool TKDBExecutionManager::Execute() {
  FAffectedRowCount = 0;
  FElapsedTime = 0;
  // Runs the derived class's override after the zeroing, so an exception from a parameter leaves
  // zeros, not the previous execution's figures.
  InitializeParams();
  return false;
}

void TKDBExecutionManager::StartExecution() {
  FProgress->Start();
}

void TKDBExecutionManager::FinishExecution() {
  FProgress->Finish();
  FElapsedTime = FProgress->ReadTotalTime();
}

// ---- Plan text ------------------------------------------------------------------------------------

void TKDBExecutionManager::AddExecutionPlanLine(KStringView Value, bool WrapLines) {
  TKDBStringBuilder& plan = *FExecutionPlanBuilder;
  if (plan.ReadCapacity() == 0) plan.ResizeCapacity(InitialPlanCapacity);
  // The break precedes a line: "a", an empty line and "b" give "a", CR LF, CR LF, "b".
  if (plan.ReadLength() > 0) plan.Append(u"\r\n");
  if (WrapLines)
    plan.Append(WrapTextLines(Value, u"\r\n", u" ,", PlanLineWidth, false));
  else
    plan.Append(Value);
}

void TKDBExecutionManager::ClearExecutionPlan() {
  FExecutionPlanBuilder->ResizeLength(0);
}

void TKDBExecutionManager::SetExecutionPlan(KStringView Value) {
  FExecutionPlanBuilder->ResizeLength(0);
  FExecutionPlanBuilder->Append(Value);
}

void TKDBExecutionManager::AddExecutionPlanRule(char16_t Character, int32_t Count) {
  AddExecutionPlanLine(RepeatText(KStringView(&Character, 1), Count), true);
}

KString TKDBExecutionManager::FormatPlanSeconds(uint32_t Milliseconds) {
  // Dividing as double keeps the fraction: 1234 gives 1.234, where integer division would give 1.
  return DoubleToStr(static_cast<double>(Milliseconds) / 1000.0, u'.');
}

// Call FinishExecution first, or the time printed is still the zero set by Execute. Three rows,
// "inserted" and 1500 ms give "3 row(s) inserted in 1.5 secs".
void TKDBExecutionManager::AddExecutionPlanClosing(bool Aborted, KStringView Verb) {
  KString pattern = KString(Aborted ? u"The execution was aborted, %s row(s) " : u"%s row(s) ");
  // Verb becomes part of the format pattern, so it must hold no placeholder of its own.
  pattern.append(Verb);
  pattern.append(u" in %s secs");
  AddExecutionPlanRule(u'=', PlanLineWidth);
  AddExecutionPlanLine(
      FormatText(pattern, {IntegerToStr(FAffectedRowCount), FormatPlanSeconds(FElapsedTime)}), true);
  AddExecutionPlanRule(u'=', PlanLineWidth);
  AddExecutionPlanBlank();
}

}  // namespace kdb

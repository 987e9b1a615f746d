// Condition preparation of long filter conditions: Normalize and Optimize (annotate, reorder,
// demote) over AND chains of growing length, parsed from text once per run. Both must grow
// about linearly with the chain (n log n for the reordering), never quadratically.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/base/kdbstring.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/sql/kdbexpr_parser.h"
#include "platform/rtl/formatnum.h"

using namespace kdb;

namespace {

// A filter over one table where every third column has an index.
class TBenchFilter : public TKDBCompiledExpr {
 public:
  explicit TBenchFilter(KStringView Text) {
    WriteParser(&FParser);
    WriteExpression(Text);
  }
  ~TBenchFilter() override { Clear(); }
  TKDBExprToken* Parse() override {
    ReadParser()->Initialize(this);
    return ReadParser()->ParseExpr({}).release();
  }
  int32_t GetRowCount() override { return 1000000; }
  int32_t GetRowSize() override { return 64; }
  KString GetPlanTableName() override { return u"t"; }
  void OptimizeCondition(TKDBExprToken* Token) override {
    TKDBCompiledExpr::OptimizeCondition(Token);
    const TKDBExprToken* column = Token->ReadLeftToken();
    if (column == nullptr || column->ReadTokenType() != ttCOLUMNREF) return;
    const KString& name = column->ReadName();
    const int32_t number = StrToInt(name.substr(1));
    TKDBNodeChoice& choice = WriteChoice(Token);
    choice.OptimizeName = u"t";
    choice.OptimizeCount = GetRowCount();
    choice.OptimizeCost = int64_t{GetRowCount()} * GetRowSize();
    if (number % 3 != 0) return;
    choice.OptimizeType = OptimizeIndexScan;
    choice.OptimizeCount = number + 1;
    choice.OptimizeCost = int64_t{number + 1} * 16;
    choice.OptimizeName = u"t.I" + name;
  }

 private:
  TKDBExprParser FParser;
};

// "0 < c0 AND 1 < c1 AND ..." over 50 columns.
KString ChainText(int64_t Terms) {
  KString text;
  for (int64_t term = 0; term < Terms; ++term) {
    if (term > 0) text += u" AND ";
    text += IntToKStr(static_cast<int32_t>(term)) + u" < c" + IntToKStr(static_cast<int32_t>(term % 50));
  }
  return text;
}

void BM_NormalizeAndOptimize(benchmark::State& State, bool Costs) {
  const KString text = ChainText(State.range(0));
  for (auto _ : State) {
    State.PauseTiming();
    TBenchFilter filter(text);
    filter.Compile();
    filter.WriteCostOptimization(Costs);
    filter.WriteNoIndexThreshhold(0.5);
    State.ResumeTiming();
    filter.Normalize(true, false);
    filter.Optimize();
    benchmark::DoNotOptimize(filter.ReadTokens());
    State.PauseTiming();
    filter.Clear();
    State.ResumeTiming();
  }
}

void BM_NormalizeAndOptimizeWithoutCosts(benchmark::State& State) {
  BM_NormalizeAndOptimize(State, false);
}
void BM_NormalizeAndOptimizeWithCosts(benchmark::State& State) {
  BM_NormalizeAndOptimize(State, true);
}

BENCHMARK(BM_NormalizeAndOptimizeWithoutCosts)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalizeAndOptimizeWithCosts)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

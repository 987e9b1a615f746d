// Queries against SQLite in one run, on the same seeded data in one temporary folder (the tables
// of query_workloads.h). Cases: an indexed-column filter with a new parameter each time (100
// lookups per iteration), a non-indexed filter over all of T, the join of U with T on T's indexed
// Num (also with T named first), GROUP BY with COUNT and SUM over T, ORDER BY a non-indexed column
// over T; 100 range scans of 100 rows each through the index on Num (Num >= ? AND Num < ?) in
// tables of 1,000, 10,000 and 100,000 rows, whose time per row should not grow with the table;
// LIKE '%17%' over every row of T10K; 1,000 lookups by primary key in T10K, T1K and T, whose time
// should not grow with the table either; the first 100 rows of T10K ordered by a non-indexed
// column (RANGE 1 TO 100, SQLite's LIMIT 100); 100 runs of one prepared join of T10K and T1K whose
// values swing which side is smaller; a prepared join of two tables of 1,000 rows, and of two of
// 10,000, run again. Kelvra's side runs prepared statements of a local session (whose results are
// live by default; component_query_bench runs the same cases through the query component);
// flushing is off on both sides.
//
// A query without parameters is prepared anew in each iteration on both sides: Kelvra keeps a
// prepared query's result while its tables are unchanged, and the cases measure running the
// query, not reading a kept result.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>

#include "bench/query_workloads.h"
#include "tests/support/tempfolder.h"

using namespace kdb;
using namespace kdb::testing;
using namespace bench::queries;

namespace {

testing_support::TTempFolder& Scratch() {
  static testing_support::TTempFolder folder("kdbquerybench");
  return folder;
}

// ---- Kelvra ------------------------------------------------------------------------------------

class KelvraSide : public bench::KelvraDatabase {
 public:
  KelvraSide() : KelvraDatabase(Scratch().Folder()) {
    CreateTables(Database(), BuildTables);
    FillTables(Database());
  }
};

KelvraSide& Kelvra() {
  static KelvraSide side;
  return side;
}

// Reads every visible column of every row of Cursor into Tally.
void ReadAll(TKDBCursor& Cursor, TTally& Tally) {
  std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
  TKDBCursorColumns& columns = Cursor.ReadCursorColumns();
  for (Cursor.First(); !Cursor.ReadEoF(); Cursor.Next()) {
    Cursor.GetCurrentRow(*row, false);
    ++Tally.Rows;
    for (int32_t index = 0; index < columns.ReadCount(); ++index) {
      TKDBValue* value =
          row->ReadValues().GetValue(columns.GetCursorColumn(index)->ReadSourceColumn()->ReadPosition());
      if (value->ReadNull()) continue;
      if (value->IsTextType())
        Tally.Sum += static_cast<double>(value->ReadAsString().size());
      else
        Tally.Sum += value->ReadAsDouble();
    }
  }
}

void KelvraRun(benchmark::State& State, const TWorkload& Work) {
  KelvraSide& side = Kelvra();
  // A query without parameters would be answered from its kept result after the first run.
  const bool preparedOnce = Work.Param != nullptr;
  TKDBLocalStatementManager* statement = preparedOnce ? side.Prepare(Work.Sql) : nullptr;
  TTally tally;
  for (auto _ : State) {
    tally = TTally{};
    if (!preparedOnce) statement = side.Prepare(Work.Sql);
    for (int32_t execution = 0; execution < Work.Executions; ++execution) {
      for (int32_t index = 0; index < Work.ParamCount; ++index)
        statement->ReadParamValues()->ReadItems(index)->WriteAsInteger(Work.Param(execution, index));
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      ReadAll(*cursor, tally);
    }
    if (!preparedOnce) side.Free(statement);
  }
  if (preparedOnce) side.Free(statement);
  bench::ReportResult(State, tally.Rows, tally.Sum);
}

// ---- SQLite ------------------------------------------------------------------------------------

SQLiteSide& SQLite() {
  static SQLiteSide side(Scratch() / "q.sqlite");
  return side;
}

using Workload = TWorkloadCases<KelvraRun, SQLite>;

const bench::TRatioCase Cases[] = {
    Workload::Case<Filter>(),       Workload::Case<Scan>(),          Workload::Case<Join>(),
    Workload::Case<JoinReversed>(), Workload::Case<JoinHashed>(),    Workload::Case<JoinWhere>(),
    Workload::Case<Group>(),        Workload::Case<Order>(),         Workload::Case<Range1K>(true),
    Workload::Case<Range10K>(true), Workload::Case<Range100K>(true), Workload::Case<Like>(),
    Workload::Case<Point>(),        Workload::Case<OrderRange>(),    Workload::Case<JoinPrepared>(),
    Workload::Case<Point1K>(),      Workload::Case<Point100K>(),     Workload::Case<Join1K>(),
    Workload::Case<Join10K>(),
};

}  // namespace

int main(int argc, char** argv) {
  // Each side's databases are built before anything of it is timed.
  return bench::RunRatioCases(argc, argv, Cases, "2", {[] { Kelvra(); }, [] { SQLite(); }});
}
